// What the tests under load share: the resources a process holds, sizes that suit the
// build (smaller under the sanitizers, which slow everything down), game clients that
// connect through a listener one after another and then play at the game's rates against
// a fake server, a flood of requests, and the brelvo binary with its standard output
// counted line by line.
#pragma once

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <thread>

#include "test_support.h"

namespace brelvo_testing {

// ---- The build and its sizes ------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
constexpr const char* BuildKind = "address";
#elif defined(__SANITIZE_THREAD__)
constexpr const char* BuildKind = "thread";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr const char* BuildKind = "address";
#elif __has_feature(thread_sanitizer)
constexpr const char* BuildKind = "thread";
#else
constexpr const char* BuildKind = "plain";
#endif
#else
constexpr const char* BuildKind = "plain";
#endif

// The size named by the environment variable Name if it is set, else the one for this
// build.
inline int Sized(const char* Name, int Plain, int Address, int Thread) {
  if (const char* Text = std::getenv(Name); Text != nullptr && *Text != '\0')
    return std::atoi(Text);
  const std::string Kind = BuildKind;
  return Kind == "address" ? Address : Kind == "thread" ? Thread : Plain;
}

// ---- What a process holds ---------------------------------------------------------------

// The address sanitizer's runtime has it: empties its quarantine of freed blocks and
// gives free memory back to the system.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

// Gives the memory that the allocator holds free back to the system, so that resident
// memory shows what is in use: the C library's allocator, and the address sanitizer's
// where it runs. (The thread sanitizer's runtime keeps what it keeps.)
inline void ReleaseFreeMemory() {
  if (__sanitizer_purge_allocator) __sanitizer_purge_allocator();
  malloc_trim(0);
}

// The sanitizers' runtimes have it: the bytes of the blocks allocated and not freed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

// The bytes of this process's heap in use, in KiB: of the blocks allocated and not yet
// freed, whatever the allocator keeps of freed ones for itself (the address sanitizer's
// quarantine, free pages) left out.
inline long HeapInUseKb() {
  if (__sanitizer_get_current_allocated_bytes)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
  const struct mallinfo2 Info = mallinfo2();
  return static_cast<long>((Info.uordblks + Info.hblkhd) / 1024);
}

struct Holdings {
  int Descriptors = -1;
  int Threads = -1;
  long RssKb = -1;
};

// Open descriptors (entries of /proc/PID/fd), threads and resident memory of a process;
// PID "self" for this one.
inline Holdings HoldingsOf(const std::string& Pid = "self") {
  Holdings H;
  std::error_code Error;
  int Count = 0;
  for (auto It = std::filesystem::directory_iterator("/proc/" + Pid + "/fd", Error);
       !Error && It != std::filesystem::directory_iterator(); It.increment(Error))
    ++Count;
  if (!Error) H.Descriptors = Count;
  std::ifstream Status("/proc/" + Pid + "/status");
  for (std::string Line; std::getline(Status, Line);) {
    if (Line.rfind("Threads:", 0) == 0) H.Threads = std::atoi(Line.c_str() + 8);
    if (Line.rfind("VmRSS:", 0) == 0) H.RssKb = std::atol(Line.c_str() + 6);
  }
  return H;
}

inline std::string Describe(const Holdings& H) {
  char Memory[32];
  std::snprintf(Memory, sizeof Memory, "%.1f MiB", H.RssKb / 1024.0);
  return std::to_string(H.Descriptors) + " descriptors, " + std::to_string(H.Threads) +
         " threads, " + Memory + " resident";
}

// Raises this process's soft limit of open files to its hard limit, as the program does.
inline void RaiseDescriptorLimit() {
  rlimit Limit{};
  if (getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < Limit.rlim_max) {
    Limit.rlim_cur = Limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &Limit);
  }
}

// The soft limit of open files.
inline long DescriptorLimit() {
  rlimit Limit{};
  getrlimit(RLIMIT_NOFILE, &Limit);
  return static_cast<long>(Limit.rlim_cur);
}

// ---- Control datagrams ------------------------------------------------------------------

inline const std::string ConnectRequestDatagram =
    std::string("\x80\x00\x00\x0c\x01QUAKE\x00\x03", 12);

// The request of each kind that a flood cycles through, and the log line that the
// listener writes for it.
struct FloodRequest {
  std::string Datagram;
  std::string LogLine;  // followed by the sender, "127.0.0.1 Port N"
};
inline const std::vector<FloodRequest>& FloodRequests() {
  static const std::vector<FloodRequest> Requests = {
      {ConnectRequestDatagram, "Connection Request from "},
      {std::string("\x80\x00\x00\x0c\x02QUAKE\x00\x03", 12), "Server Info Request from "},
      {std::string("\x80\x00\x00\x06\x03\x00", 6), "Player Info Request from "},
      {std::string("\x80\x00\x00\x06\x04\x00", 6), "Rule Info Request from "},
  };
  return Requests;
}

inline std::string AcceptReplyDatagram(unsigned short Port) {
  return std::string("\x80\x00\x00\x09\x81", 5) + static_cast<char>(Port & 0xff) +
         static_cast<char>(Port >> 8) + std::string("\x00\x00", 2);
}

// Receives one datagram that is waiting on Peer (no wait); false when none is.
inline bool ReceiveNow(const UdpPeer& Peer, std::string& Data, unsigned short* FromPort = nullptr) {
  char Buffer[9000];
  sockaddr_in From{};
  socklen_t Length = sizeof From;
  const ssize_t Got = recvfrom(Peer.Fd(), Buffer, sizeof Buffer, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&From), &Length);
  if (Got < 0) return false;
  Data.assign(Buffer, static_cast<size_t>(Got));
  if (FromPort) *FromPort = ntohs(From.sin_port);
  Peer.Heard(From);
  return true;
}

// Waits at most Milliseconds for a datagram on Peer, calling Pump between short waits.
inline bool ReceiveWithin(const UdpPeer& Peer, std::string& Data, int Milliseconds,
                          const std::function<void()>& Pump, unsigned short* FromPort = nullptr) {
  const auto Deadline = Clock::now() + std::chrono::milliseconds(Milliseconds);
  for (;;) {
    if (ReceiveNow(Peer, Data, FromPort)) return true;
    if (Clock::now() > Deadline) return false;
    Pump();
    pollfd P{Peer.Fd(), POLLIN, 0};
    poll(&P, 1, 1);
  }
}

// ---- Game clients through a listener ----------------------------------------------------

// Clients, each with a socket of its own, and the fake server: the socket that takes
// requests and one socket per client for its game traffic, as a game server has.
class GameLoad {
 public:
  struct Counts {
    long Sent = 0;        // by the clients
    long AtServer = 0;    // received by the server's per-client sockets
    long Echoed = 0;      // sent back by them
    long AtClients = 0;   // received by the clients
    long Misrouted = 0;   // from a port or with a client number other than expected
    long OutOfOrder = 0;  // a sequence number other than the next one
  };

  explicit GameLoad(int Clients) {
    for (int i = 0; i < Clients; ++i) {
      Players.push_back(std::make_unique<Player>());
      Players.back()->Rate = 20 + (i * 37) % 51;  // 20 to 70 a second
    }
  }
  int Size() const { return static_cast<int>(Players.size()); }
  const UdpPeer& Server() const { return ServerSocket; }
  const Counts& Totals() const { return Totals_; }
  // Client Index's socket, the server's socket for its game traffic, and the ports of
  // its connection relay once it has connected.
  const UdpPeer& ClientOf(int Index) const { return Players[Index]->Client; }
  const UdpPeer& GameOf(int Index) const { return Players[Index]->Game; }
  unsigned short ClientSideOf(int Index) const { return Players[Index]->ClientSide; }
  unsigned short ServerSideOf(int Index) const { return Players[Index]->ServerSide; }

  // Connects every client through the listener on ListenPort, one after another (the
  // listener answers the client that it heard last). Pump runs while waiting. False with
  // a reason in Error when a handshake does not complete.
  bool Connect(unsigned short ListenPort, const std::function<void()>& Pump, std::string& Error) {
    for (int i = 0; i < Size(); ++i) {
      Player& P = *Players[i];
      std::string Got;
      unsigned short From = 0;
      if (!P.Client.SendTo(ListenPort, ConnectRequestDatagram) ||
          !ReceiveWithin(ServerSocket, Got, 10000, Pump, &From) || Got != ConnectRequestDatagram) {
        Error = "client " + std::to_string(i) + ": the request did not reach the server";
        return false;
      }
      P.ServerSide = From;
      ServerSocket.SendTo(From, AcceptReplyDatagram(P.Game.Port()));
      if (!ReceiveWithin(P.Client, Got, 10000, Pump, &From) || From != ListenPort ||
          Got.size() != 9) {
        Error = "client " + std::to_string(i) + ": no accept reply";
        return false;
      }
      P.ClientSide = static_cast<unsigned short>(static_cast<unsigned char>(Got[5]) |
                                                 static_cast<unsigned char>(Got[6]) << 8);
    }
    return true;
  }

  // Every client sends at its rate until Seconds have passed, and the server echoes
  // each datagram; Pump runs every 20 ms. Datagrams are counted and checked as they come.
  void Play(double Seconds, const std::function<void()>& Pump) {
    Loop(Seconds, Mode::Play, Pump, [] { return false; });
  }

  // Receives what is still on its way, the server still echoing, until every datagram is
  // accounted for or Milliseconds have passed.
  void Drain(int Milliseconds, const std::function<void()>& Pump) {
    Loop(Milliseconds / 1000.0, Mode::Drain, Pump, [this] {
      return Totals_.AtServer == Totals_.Sent && Totals_.AtClients == Totals_.Echoed;
    });
  }

  // Only receives, sending nothing, until Stop() holds or Milliseconds have passed: for
  // when the relays go away, whose ports other sockets may take at once.
  void Listen(int Milliseconds, const std::function<void()>& Pump,
              const std::function<bool()>& Stop) {
    Loop(Milliseconds / 1000.0, Mode::Listen, Pump, Stop);
  }

 private:
  struct Player {
    UdpPeer Client, Game;
    unsigned short ServerSide = 0;  // the connection relay's server-facing port
    unsigned short ClientSide = 0;  // its client-facing port
    int Rate = 20;
    std::uint32_t NextSend = 0, NextAtServer = 0, NextAtClient = 0;
    Clock::time_point Due{};
  };

  static std::string Datagram(std::uint32_t Client, std::uint32_t Sequence) {
    std::string D(16 + Sequence % 64, '\0');  // 16 to 79 bytes, as game datagrams are
    std::memcpy(&D[0], "BRLV", 4);
    std::memcpy(&D[4], &Client, 4);
    std::memcpy(&D[8], &Sequence, 4);
    for (size_t i = 12; i < D.size(); ++i) D[i] = static_cast<char>(Client + Sequence + i);
    return D;
  }

  // Checks a datagram of the game traffic of client Index; counts it.
  void Check(const std::string& D, std::uint32_t Index, std::uint32_t& Next, bool Routed) {
    std::uint32_t Client = 0, Sequence = 0;
    if (D.size() >= 12) std::memcpy(&Client, &D[4], 4), std::memcpy(&Sequence, &D[8], 4);
    if (!Routed || Client != Index || D != Datagram(Client, Sequence)) {
      ++Totals_.Misrouted;
      return;
    }
    if (Sequence != Next) ++Totals_.OutOfOrder;
    Next = Sequence + 1;
  }

  enum class Mode { Play, Drain, Listen };

  void Loop(double Seconds, Mode Doing, const std::function<void()>& Pump,
            const std::function<bool()>& Stop) {
    const int Epoll = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < Size(); ++i) {
      for (int Side = 0; Side < 2; ++Side) {
        epoll_event E{};
        E.events = EPOLLIN;
        E.data.u64 = static_cast<std::uint64_t>(i) * 2 + Side;
        epoll_ctl(Epoll, EPOLL_CTL_ADD, Side ? Players[i]->Game.Fd() : Players[i]->Client.Fd(), &E);
      }
    }
    const auto Start = Clock::now();
    const auto End = Start + std::chrono::microseconds(static_cast<long>(Seconds * 1e6));
    for (int i = 0; i < Size(); ++i)  // spread the first datagrams over a tenth of a second
      Players[i]->Due = Start + std::chrono::microseconds((i * 7919) % 100000);
    auto NextPump = Start;
    std::string D;
    epoll_event Events[64];
    while (Clock::now() < End && !Stop()) {
      const auto Now = Clock::now();
      if (Doing == Mode::Play) {
        for (int i = 0; i < Size(); ++i) {
          Player& P = *Players[i];
          while (P.Due <= Now) {
            if (P.Client.SendTo(P.ClientSide, Datagram(static_cast<std::uint32_t>(i), P.NextSend)))
              ++P.NextSend, ++Totals_.Sent;
            P.Due += std::chrono::microseconds(1000000 / P.Rate);
          }
        }
      }
      if (Now >= NextPump) {
        Pump();
        NextPump = Now + std::chrono::milliseconds(20);
      }
      const int Ready = epoll_wait(Epoll, Events, 64, 1);
      for (int e = 0; e < Ready; ++e) {
        const std::uint32_t Index = static_cast<std::uint32_t>(Events[e].data.u64 / 2);
        Player& P = *Players[Index];
        unsigned short From = 0;
        if (Events[e].data.u64 % 2 == 1) {
          while (ReceiveNow(P.Game, D, &From)) {
            ++Totals_.AtServer;
            Check(D, Index, P.NextAtServer, From == P.ServerSide);
            if (Doing != Mode::Listen && P.Game.SendTo(From, D)) ++Totals_.Echoed;
          }
        } else {
          while (ReceiveNow(P.Client, D, &From)) {
            ++Totals_.AtClients;
            Check(D, Index, P.NextAtClient, From == P.ClientSide);
          }
        }
      }
    }
    close(Epoll);
  }

  UdpPeer ServerSocket;
  std::vector<std::unique_ptr<Player>> Players;
  Counts Totals_;
};

// Sends Count requests to the listener on ListenPort from Senders sockets in turn
// (request i from socket i % Senders, of kind i % 4), never more than Window of them
// on their way, so that none is lost for want of room in a socket's queue. A request is
// on its way until the server socket has received it. Pump runs at every turn. Returns
// the number that reached the server.
inline long Flood(long Count, unsigned short ListenPort, const UdpPeer& Server,
                  const std::vector<std::unique_ptr<UdpPeer>>& Senders,
                  const std::function<void()>& Pump, int Window = 32) {
  long Sent = 0, Arrived = 0;
  auto LastProgress = Clock::now();
  std::string D;
  while (Arrived < Count && Clock::now() - LastProgress < std::chrono::seconds(20)) {
    while (Sent < Count && Sent - Arrived < Window) {
      const auto& R = FloodRequests()[Sent % 4];
      if (!Senders[Sent % Senders.size()]->SendTo(ListenPort, R.Datagram)) break;
      ++Sent;
    }
    Pump();
    bool Any = false;
    while (ReceiveNow(Server, D)) ++Arrived, Any = true;
    if (Any) {
      LastProgress = Clock::now();
    } else {
      pollfd P{Server.Fd(), POLLIN, 0};
      poll(&P, 1, 1);
    }
  }
  return Arrived;
}

// The log line of flood request Index, sent as Flood sends it.
inline std::string FloodLogLine(long Index, const std::vector<std::unique_ptr<UdpPeer>>& Senders) {
  return FloodRequests()[Index % 4].LogLine + "127.0.0.1 Port " +
         std::to_string(Senders[Index % Senders.size()]->Port());
}

// Round trips through a connection relay: Client sends to the relay's client-facing
// port, Game (the server's socket for this connection) echoes to its server-facing port,
// and Client receives it, one at a time, until Stop() holds or Seconds pass.
struct RoundTrips {
  long Count = 0;
  long Wrong = 0;    // a datagram that was not the one sent
  long Missing = 0;  // a datagram that did not come back within a second
  double Seconds = 0;
  double PerSecond() const { return Seconds > 0 ? Count / Seconds : 0; }
};
inline RoundTrips MeasureRoundTrips(
    const UdpPeer& Client, unsigned short ClientSide, const UdpPeer& Game,
    unsigned short ServerSide, double Seconds,
    const std::function<bool()>& Stop = [] { return false; }) {
  RoundTrips R;
  const auto Start = Clock::now();
  const auto End = Start + std::chrono::microseconds(static_cast<long>(Seconds * 1e6));
  std::string Got;
  while (Clock::now() < End && !Stop()) {
    const std::string Ping = "round trip " + std::to_string(R.Count);
    Client.SendTo(ClientSide, Ping);
    if (!Game.Receive(Got, 1000)) {
      ++R.Missing;
      continue;
    }
    Game.SendTo(ServerSide, Got);
    if (!Client.Receive(Got, 1000)) {
      ++R.Missing;
      continue;
    }
    if (Got != Ping) ++R.Wrong;
    ++R.Count;
  }
  R.Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
  return R;
}

// ---- The brelvo binary with its output counted ------------------------------------------

// A child under load: its standard output, which runs to as many lines as the load has
// requests, is read as lines and counted (Lines, LastLine, OnEachLine), the first 64 KiB
// of it kept (Out); standard error is kept whole.
inline ChildOptions CountedOutput(const std::vector<std::string>& Argv, const std::string& Cwd) {
  ChildOptions Options;
  Options.argv = Argv;
  Options.directory = Cwd;
  Options.keep_output = 65536;
  return Options;
}

// What a sanitizer or a crash leaves on standard error, or empty.
inline std::string CrashReport(const std::string& Err) {
  for (const char* Mark :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
        "ThreadSanitizer:", "runtime error:", "Segmentation fault", "Aborted"}) {
    const size_t At = Err.find(Mark);
    if (At != std::string::npos) return Err.substr(At, 2000);
  }
  return "";
}

}  // namespace brelvo_testing
