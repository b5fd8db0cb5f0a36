// Small fixtures shared by the program's tests: a temporary folder and a child process
// with its output (of the test support library), a capture of standard error, and a
// plain UDP socket on loopback.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "stderr_capture.h"
#include "temp_dir.h"
#include "wait.h"

namespace brelvo_testing {

using Clock = std::chrono::steady_clock;

// The temporary folder, the working folder for a scope, the child process and the
// capture of standard error of the shared test support library, by the names the
// program's tests know them.
using test_support::ChildOptions;
using test_support::ChildProcess;
using test_support::EnvironmentChanges;
using test_support::ScopedCwd;
using test_support::Sink;
using test_support::StderrCapture;
using test_support::TempDir;

// Repeats Step (by default a sleep of 5 ms) until Done is true or Milliseconds have
// passed.
inline bool WaitFor(const std::function<bool()>& Done, int Milliseconds,
                    const std::function<void()>& Step = {}) {
  return test_support::WaitUntil(Done, std::chrono::milliseconds(Milliseconds), Step);
}

// A UDP socket bound to 127.0.0.1 or another loopback address (port 0: one the system
// chooses). Brelvo reaches a server on this machine from a loopback address of each
// client's own, so a port that this socket has heard from is answered at the address it
// was heard from; any other port at 127.0.0.1.
class UdpPeer {
 public:
  explicit UdpPeer(unsigned short Port = 0, const char* Address = "127.0.0.1")
      : Address_(inet_addr(Address)), Fd_(Bound(Port)) {}
  ~UdpPeer() { close(Fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  // Binds the socket anew: the same address, a port of the system's choice that differs
  // from the one before (the new socket is bound while the old one still holds that).
  // What waited in the old socket is gone with it.
  void Rebind() {
    const int Fresh = Bound(0);
    close(Fd_);
    Fd_ = Fresh;
  }

  unsigned short Port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(Fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  bool SendTo(unsigned short Port, const std::string& Data) const {
    sockaddr_in a = HeardFrom(Port);
    return sendto(Fd_, Data.data(), Data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(Data.size());
  }
  // One datagram within Milliseconds, or false. Source port in *FromPort and source
  // address (dotted) in *FromAddress if given.
  bool Receive(std::string& Data, int Milliseconds, unsigned short* FromPort = nullptr,
               std::string* FromAddress = nullptr) const {
    pollfd p{Fd_, POLLIN, 0};
    if (poll(&p, 1, Milliseconds) != 1) return false;
    char buf[65536];
    sockaddr_in from{};
    socklen_t n = sizeof from;
    const ssize_t got = recvfrom(Fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (got < 0) return false;
    Data.assign(buf, static_cast<size_t>(got));
    if (FromPort) *FromPort = ntohs(from.sin_port);
    if (FromAddress) *FromAddress = inet_ntoa(from.sin_addr);
    Heard(from);
    return true;
  }
  int Fd() const { return Fd_; }

  // The address that a port never heard from is sent to from now on (dotted; 127.0.0.1
  // until this is called).
  void Towards(const std::string& Host) { Towards_ = inet_addr(Host.c_str()); }
  // Where this socket last heard Port from (the address of Towards if never).
  sockaddr_in HeardFrom(unsigned short Port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = Towards_;
    std::lock_guard<std::mutex> Hold(HeardLock_);
    for (const auto& Heard : Heard_)
      if (Heard.sin_port == a.sin_port) a = Heard;
    return a;
  }
  // Notes a sender heard from on this socket outside Receive (or on another socket).
  void Heard(const sockaddr_in& From) const {
    std::lock_guard<std::mutex> Hold(HeardLock_);
    for (auto& Heard : Heard_)
      if (Heard.sin_port == From.sin_port) {
        Heard = From;
        return;
      }
    if (Heard_.size() >= 4096) Heard_.erase(Heard_.begin());
    Heard_.push_back(From);
  }

  // A socket bound to Port at the peer's address.
  int Bound(unsigned short Port) const {
    const int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = Address_;
    if (Fd < 0 || bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (Fd >= 0) close(Fd);
      throw std::runtime_error("cannot bind test socket");
    }
    return Fd;
  }

  in_addr_t Address_;
  in_addr_t Towards_ = htonl(INADDR_LOOPBACK);
  int Fd_ = -1;
  mutable std::mutex HeardLock_;
  mutable std::vector<sockaddr_in> Heard_;
};

// True when a UDP socket can be bound to Port on every address now.
inline bool PortIsFree(unsigned short Port) {
  const int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  A.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool Free = Fd >= 0 && bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
  if (Fd >= 0) close(Fd);
  return Free;
}

// A UDP port that nothing uses now, for a listener. It is chosen below the range from
// which the system hands out ports to sockets bound to port 0, so that the many sockets
// which tests running at the same time open cannot take it before the listener binds it,
// and away from the game's own ports (26000 and the few above it), which other tests take.
inline unsigned short UnusedListenPort() {
  int Low = 32768, High = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> Low >> High;
  if (Low <= 11024) {
    UdpPeer Probe;
    return Probe.Port();
  }
  std::uint32_t Seed = static_cast<std::uint32_t>(getpid()) * 2654435761u ^
                       static_cast<std::uint32_t>(Clock::now().time_since_epoch().count());
  for (int Attempt = 0; Attempt < 1000; ++Attempt) {
    Seed = Seed * 1664525u + 1013904223u;
    const auto Port = static_cast<unsigned short>(Low - 10000 + (Seed >> 8) % 10000);
    if ((Port < 26000 || Port >= 26100) && PortIsFree(Port)) return Port;
  }
  throw std::runtime_error("no unused port below the ephemeral range");
}

// Uses up every descriptor this process may open, its soft limit lowered to Limit for
// the purpose, until Release or the end of the scope give them back.
class NoSpareDescriptors {
 public:
  explicit NoSpareDescriptors(rlim_t Limit) {
    getrlimit(RLIMIT_NOFILE, &Saved_);
    rlimit Tight = Saved_;
    Tight.rlim_cur = Limit;
    Lowered_ = setrlimit(RLIMIT_NOFILE, &Tight) == 0;
    for (rlim_t i = 0; Lowered_ && i < 2 * Limit; ++i) {
      const int Fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (Fd < 0) break;
      Fillers_.push_back(Fd);
    }
  }
  ~NoSpareDescriptors() { Release(); }
  NoSpareDescriptors(const NoSpareDescriptors&) = delete;
  NoSpareDescriptors& operator=(const NoSpareDescriptors&) = delete;

  bool Ok() const { return Lowered_; }
  // Gives one descriptor back.
  void Spare() {
    if (Fillers_.empty()) return;
    close(Fillers_.back());
    Fillers_.pop_back();
  }
  void Release() {
    for (int Fd : Fillers_) close(Fd);
    Fillers_.clear();
    if (Lowered_) setrlimit(RLIMIT_NOFILE, &Saved_);
    Lowered_ = false;
  }

 private:
  rlimit Saved_{};
  bool Lowered_ = false;
  std::vector<int> Fillers_;
};

}  // namespace brelvo_testing
