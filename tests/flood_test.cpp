// The listener under a flood of requests, in-process: it logs every one, and the window's
// log keeps only its newest lines while standard output gets them all.
//
// Sizes (environment variable, defaults by build: plain / address / thread):
//   BRELVO_FLOOD_REQUESTS  200000 / 40000 / 30000 requests. Below the log's own bound
//   (100,000 lines) the test lowers the bound to a third of the flood, so that the flood
//   still goes past it.
#include <thread>

#include "brelvo_fixture.h"
#include "load_support.h"

using namespace testing_support;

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
  // Ends the capture; the number of lines written meanwhile.
  long Stop() {
    if (Saved_ >= 0) {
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

TEST_F(Flooded, TheLogKeepsItsNewestLinesAndStandardOutputGetsThemAll) {
  vcl::TMemo& Memo = *Form->Memo1;
  EXPECT_EQ(Memo.MaxLines(), vcl::TMemo::DefaultMaxLines);
  if (Requests <= Memo.MaxLines()) Memo.SetMaxLines(static_cast<int>(Requests / 3));
  const int Bound = Memo.MaxLines();
  const int LinesBefore = Memo.Lines().Count();

  // The flood from another thread, this one handling the listener's log lines as they
  // come and watching the log's length.
  std::atomic<bool> FloodOver{false};
  long Arrived = 0;
  const auto Start = Clock::now();
  std::thread Flooder([&] {
    Arrived = Flood(Requests, Port, Server, Senders, [] {});
    FloodOver = true;
  });
  int MostLines = 0;
  WaitFor([&] { return FloodOver.load(); }, 240000, [&] {
    vcl::Application->ProcessMessages();
    MostLines = std::max(MostLines, Memo.Lines().Count());
    sched_yield();
  });
  FloodOver = true;
  Flooder.join();
  const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();

  // The newest request of all, from a socket of its own.
  UdpPeer Last;
  const std::string LastLine = "Rule Info Request from 127.0.0.1 Port " + std::to_string(Last.Port());
  ASSERT_TRUE(Last.SendTo(Port, FloodRequests()[3].Datagram));
  std::string Got;
  EXPECT_TRUE(ReceiveWithin(Server, Got, 10000, [] { vcl::Application->ProcessMessages(); }));
  EXPECT_TRUE(Settle([&] { return Memo.Lines()[Memo.Lines().Count() - 1] == LastLine; }, 10000));
  const long StdoutCount = Output->Stop();

  EXPECT_EQ(Arrived, Requests);
  EXPECT_LE(MostLines, Bound);
  ASSERT_EQ(Memo.Lines().Count(), Bound);
  EXPECT_EQ(Memo.Lines()[Bound - 1], LastLine);
  // The oldest lines went, in order: the log holds the flood's last requests.
  for (int Line : {0, Bound / 2, Bound - 2})
    EXPECT_EQ(Memo.Lines()[Line], FloodLogLine(Requests - Bound + 1 + Line, Senders)) << Line;
  EXPECT_EQ(StdoutCount, LinesBefore + Requests + 1);

  std::printf("flood in-process (%s build): %ld requests in %.1f s, log bound %d lines (most "
              "held %d), %ld lines on standard output\n",
              BuildKind, Requests, Seconds, Bound, MostLines, StdoutCount);
}

}  // namespace
