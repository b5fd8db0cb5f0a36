// The listener under a flood of requests, in-process: it logs every one, and the window's
// log keeps only its newest lines, within its memory bound, while standard output gets
// them all.
//
// Sizes (environment variables, defaults by build: plain / address / thread):
//   BRELVO_FLOOD_REQUESTS   200000 / 40000 / 30000 requests, each many times more than
//                           the log holds (about 5,000 lines)
//   BRELVO_FLOOD_MEMORY_KB  8192 / 98304 / 32768 KiB: how much more resident memory
//                           than the log's bound this process may hold after the flood
//                           (the address sanitizer keeps freed blocks aside, up to 256 MiB,
//                           and not all of what it frees again goes back to the system)
#include <thread>

#include "brelvo_fixture.h"
#include "load_support.h"

using namespace brelvo_testing;

namespace {

// Sends this process's standard output into a pipe whose lines a thread counts, until
// Stop() puts the old standard output back.
class StdoutLines {
 public:
  StdoutLines() {
    int Fds[2];
    if (pipe2(Fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::fflush(stdout);
    Saved_ = dup(STDOUT_FILENO);
    dup2(Fds[1], STDOUT_FILENO);
    close(Fds[1]);
    Reader_ = std::thread([this, Fd = Fds[0]] {
      char Buffer[65536];
      for (ssize_t N; (N = read(Fd, Buffer, sizeof Buffer)) > 0 || (N < 0 && errno == EINTR);)
        for (ssize_t i = 0; i < N; ++i) Count_ += Buffer[i] == '\n';
      close(Fd);
    });
  }
  ~StdoutLines() { Stop(); }
  // Ends the capture once the log's lines are written; the number of lines written
  // meanwhile.
  long Stop() {
    if (Saved_ >= 0) {
      EXPECT_TRUE(vcl::Application->StandardOutput().Flush(30000))
          << "standard output still has lines";
      std::fflush(stdout);
      dup2(Saved_, STDOUT_FILENO);  // the pipe's last write end goes: the reader ends
      close(Saved_);
      Saved_ = -1;
      Reader_.join();
    }
    return Count_;
  }

 private:
  int Saved_ = -1;
  long Count_ = 0;
  std::thread Reader_;
};

class Flooded : public Brelvo {
 protected:
  void SetUp() override {
    Port = UnusedListenPort();
    Output = std::make_unique<StdoutLines>();
    Open("[Proxy]\nIPX=0\nDebug=1\nRemoteHost=127.0.0.1\nRemotePort=" +
         std::to_string(Server.Port()) + "\nLocalPort=" + std::to_string(Port) + "\n");
    const std::string Listening = ":" + std::to_string(Port);
    ASSERT_GE(Log().size(), 2u);
    ASSERT_TRUE(Log()[1].ends_with(Listening)) << Log()[1];
    for (int i = 0; i < 16; ++i) Senders.push_back(std::make_unique<UdpPeer>());
  }
  void TearDown() override {
    Brelvo::TearDown();
    Output.reset();
  }

  const long Requests = Sized("BRELVO_FLOOD_REQUESTS", 200000, 40000, 30000);
  unsigned short Port = 0;
  UdpPeer Server;
  std::vector<std::unique_ptr<UdpPeer>> Senders;
  std::unique_ptr<StdoutLines> Output;
};

TEST_F(Flooded, TheLogKeepsItsNewestLinesWithinItsMemoryAndStandardOutputGetsThemAll) {
  vcl::TMemo& Memo = *Form->Memo1;
  EXPECT_EQ(Memo.MaxBytes(), vcl::TMemo::DefaultMaxBytes);
  const long MemoryKb = Sized("BRELVO_FLOOD_MEMORY_KB", 8192, 98304, 32768);
  const int LinesBefore = Memo.Lines().Count();
  ReleaseFreeMemory();
  const Holdings Before = HoldingsOf();
  const long HeapBefore = HeapInUseKb();

  // The flood from another thread, this one handling the listener's log lines as they
  // come and watching the log's size.
  std::atomic<bool> FloodOver{false};
  long Arrived = 0;
  const auto Start = Clock::now();
  std::thread Flooder([&] {
    Arrived = Flood(Requests, Port, Server, Senders, [] {});
    FloodOver = true;
  });
  std::size_t MostBytes = 0;
  WaitFor([&] { return FloodOver.load(); }, 240000,
          [&] {
            vcl::Application->ProcessMessages();
            MostBytes = std::max(MostBytes, Memo.Bytes());
            sched_yield();
          });
  FloodOver = true;
  Flooder.join();
  const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();

  // The newest request of all, from a socket of its own.
  UdpPeer Last;
  const std::string LastLine =
      "Rule Info Request from 127.0.0.1 Port " + std::to_string(Last.Port());
  ASSERT_TRUE(Last.SendTo(Port, FloodRequests()[3].Datagram));
  std::string Got;
  EXPECT_TRUE(ReceiveWithin(Server, Got, 10000, [] { vcl::Application->ProcessMessages(); }));
  EXPECT_TRUE(Settle([&] { return Memo.Lines()[Memo.Lines().Count() - 1] == LastLine; }, 10000));
  const long StdoutCount = Output->Stop();
  ReleaseFreeMemory();
  const Holdings After = HoldingsOf();
  const long HeapAfter = HeapInUseKb();

  EXPECT_EQ(Arrived, Requests);
  EXPECT_EQ(StdoutCount, LinesBefore + Requests + 1);
  // The log went up to its bound and no further: one more line would not have fitted.
  const int Held = Memo.Lines().Count();
  const std::size_t LineBytes = vcl::TMemo::LineBytes + vcl::TMemo::CharBytes * LastLine.size();
  EXPECT_LE(MostBytes, Memo.MaxBytes());
  EXPECT_LE(Memo.Bytes(), Memo.MaxBytes());
  EXPECT_GT(Memo.Bytes() + LineBytes, Memo.MaxBytes());
  ASSERT_GT(Held, 2);
  ASSERT_LT(Held, Requests);
  EXPECT_EQ(Memo.Lines()[Held - 1], LastLine);
  // The oldest lines went, in order: the log holds the flood's last requests.
  for (int Line : {0, Held / 2, Held - 2})
    EXPECT_EQ(Memo.Lines()[Line], FloodLogLine(Requests - Held + 1 + Line, Senders)) << Line;
  // What the log's bound says is what it takes: of the heap in use (the lines held, and
  // little else), and of resident memory, with what the allocator keeps to itself.
  const long BoundKb = static_cast<long>(Memo.MaxBytes() / 1024);
  EXPECT_LE(HeapAfter - HeapBefore, BoundKb + 2048)
      << "heap in use " << HeapBefore << " KiB before the flood, " << HeapAfter << " KiB after";
  EXPECT_LE(After.RssKb - Before.RssKb, BoundKb + MemoryKb)
      << "resident " << Before.RssKb << " KiB before the flood, " << After.RssKb << " KiB after";

  std::printf("flood in-process (%s build): %ld requests in %.1f s, log %d lines (%.2f of %.2f "
              "MiB), %ld lines on standard output; heap in use %.1f MiB before, %.1f MiB after; "
              "resident %.1f MiB before, %.1f MiB after\n",
              BuildKind, Requests, Seconds, Held, Memo.Bytes() / 1048576.0,
              Memo.MaxBytes() / 1048576.0, StdoutCount, HeapBefore / 1024.0, HeapAfter / 1024.0,
              Before.RssKb / 1024.0, After.RssKb / 1024.0);
}

}  // namespace
