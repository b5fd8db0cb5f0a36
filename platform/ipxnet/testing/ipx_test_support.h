// For tests: a scripted end of an IPXNET tunnel on a real UDP socket on a loopback
// address, as a DOSBox player's end behaves (register, send packets with its own node
// as source, answer pings if asked to), and small helpers to build and read packets. Header only,
// so that the library itself does not carry it. Include it after winsock.h.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "child_process.h"
#include "ipx_packet.h"
#include "temp_dir.h"

namespace ipxnet_testing {

namespace ipx = ipxnet::ipx;
using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A whole packet: header (length field set to the real size unless told otherwise) and data.
inline Bytes Packet(const ipx::Address& destination, const ipx::Address& source, const Bytes& data,
                    std::uint8_t type = ipx::kPacketTypePlain,
                    std::optional<std::uint16_t> length_field = std::nullopt) {
  ipx::Header header;
  header.length = length_field.value_or(static_cast<std::uint16_t>(ipx::kHeaderSize + data.size()));
  header.type = type;
  header.destination = destination;
  header.source = source;
  Bytes packet(ipx::kHeaderSize);
  ipx::WriteHeader(header,
                   std::span<std::uint8_t, ipx::kHeaderSize>(packet.data(), ipx::kHeaderSize));
  return Concat(packet, data);
}

inline ipx::Node LoopbackNode(std::uint16_t port) {
  return ipx::NodeOf(htonl(INADDR_LOOPBACK), htons(port));
}

class TunnelEnd {
 public:
  // An end that talks to the tunnel server on 127.0.0.1:server_port, from a port the
  // system picks on the given loopback address (127.0.0.1 unless told; every 127.x.y.z
  // is this machine's, so ends can have addresses of their own).
  explicit TunnelEnd(std::uint16_t server_port, std::uint32_t address = htonl(INADDR_LOOPBACK))
      : server_port_(server_port), address_(address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      throw std::runtime_error("cannot bind the tunnel end's socket");
    }
    port_ = ntohs(a.sin_port);
  }
  ~TunnelEnd() { ::close(fd_); }
  TunnelEnd(const TunnelEnd&) = delete;
  TunnelEnd& operator=(const TunnelEnd&) = delete;

  std::uint16_t port() const { return port_; }
  // The node the server gives this end: its address and port.
  ipx::Node node() const { return ipx::NodeOf(address_, htons(port_)); }
  ipx::Address At(std::uint16_t socket) const { return {{}, node(), socket}; }

  bool SendRaw(const Bytes& datagram) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server_port_);
    return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(datagram.size());
  }
  // A packet from this end's own node and the given socket.
  bool Send(const ipx::Address& destination, std::uint16_t from_socket, const Bytes& data) const {
    return SendRaw(Packet(destination, At(from_socket), data));
  }

  // The registration as DOSBox's own client sends it (source node zero), or with
  // this end's node as source (a reconnect).
  Bytes Registration(bool with_own_node = false) const {
    const ipx::Node source = with_own_node ? node() : ipx::Node{};
    const auto p =
        ipx::ControlPacket({{}, {}, ipx::kTunnelSocket}, {{}, source, ipx::kTunnelSocket});
    return Bytes(p.begin(), p.end());
  }

  // Registers and waits for the answer (pings that come meanwhile are skipped,
  // unanswered); the node it names, or nothing.
  std::optional<ipx::Node> Register(int milliseconds, bool with_own_node = false) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    if (!SendRaw(Registration(with_own_node))) return std::nullopt;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      const auto answer = Receive(static_cast<int>(left.count()));
      if (!answer) return std::nullopt;
      const auto header = ipx::ParseHeader(*answer);
      if (!header || header->destination.socket != ipx::kTunnelSocket) return std::nullopt;
      if (!ipx::IsPingRequest(*header)) return header->destination.node;
    }
  }

  // Registers with a hub of Brelvo's, which routes to an end only once it has answered
  // the ping that follows the answer (as DOSBox does by itself), and waits until the
  // hub has taken that answer: a packet to this end's own node then comes back. The
  // node the registration's answer names, or nothing.
  std::optional<ipx::Node> Join(int milliseconds, bool with_own_node = false) {
    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    const auto deadline = begin + std::chrono::milliseconds(milliseconds);
    if (!SendRaw(Registration(with_own_node))) return std::nullopt;
    const Bytes echo = Packet(At(ipx::kTunnelSocket), At(ipx::kTunnelSocket), ToBytes("joined"));
    std::optional<ipx::Node> node;
    bool answered = false;
    auto next_echo = begin;
    while (Clock::now() < deadline) {
      // An end that has its slot confirmed already gets no ping: it tries after a while.
      const bool ready =
          node && (answered || Clock::now() - begin > std::chrono::milliseconds(300));
      if (ready && Clock::now() >= next_echo) {
        SendRaw(echo);
        next_echo = Clock::now() + std::chrono::milliseconds(500);
      }
      const auto datagram = Receive(20);
      if (!datagram) continue;
      if (node && *datagram == echo) return node;
      const auto header = ipx::ParseHeader(*datagram);
      if (!header || header->destination.socket != ipx::kTunnelSocket) continue;
      if (ipx::IsPingRequest(*header)) {
        AnswerPing(*header);
        answered = true;
      } else if (!node) {
        node = header->destination.node;
      }
    }
    return std::nullopt;
  }

  // The next datagram within the time, whatever it is.
  std::optional<Bytes> Receive(int milliseconds) const {
    ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n < 0) {
      pollfd p{fd_, POLLIN, 0};
      if (milliseconds == 0 || ::poll(&p, 1, milliseconds) != 1) return std::nullopt;
      n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n < 0) return std::nullopt;
    }
    return Bytes(buffer_.begin(), buffer_.begin() + n);
  }

  // The next packet that is not on socket 2 (pings of the server are answered if
  // answer_pings is set, else skipped), within the time.
  std::optional<Bytes> ReceiveData(int milliseconds, bool answer_pings = true) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto datagram = Receive(static_cast<int>(left.count()));
      if (!datagram) return std::nullopt;
      const auto header = ipx::ParseHeader(*datagram);
      if (header && header->destination.socket == ipx::kTunnelSocket) {
        if (answer_pings && ipx::IsPingRequest(*header)) AnswerPing(*header);
        continue;
      }
      return datagram;
    }
  }

  void AnswerPing(const ipx::Header& ping) const {
    const auto p =
        ipx::ControlPacket({{}, ping.source.node, ipx::kTunnelSocket}, At(ipx::kTunnelSocket));
    SendRaw(Bytes(p.begin(), p.end()));
  }

  // Nothing but socket-2 traffic arrives within the time.
  bool Quiet(int milliseconds) { return !ReceiveData(milliseconds, false).has_value(); }

 private:
  std::uint16_t server_port_;
  std::uint32_t address_;
  std::uint16_t port_ = 0;
  int fd_ = -1;
  mutable Bytes buffer_ = Bytes(65536);
};

// A fresh folder, made the working folder while this lives (brelvo.ini is read from
// there), and removed with its contents afterwards.
class SettingsFolder {
 public:
  explicit SettingsFolder(const std::string& settings)
      : path_(folder_.Path()), cwd_(folder_.Path()) {
    folder_.Write("brelvo.ini", settings);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  test_support::TempDir folder_{"brelvo-ipx"};
  std::filesystem::path path_;
  test_support::ScopedCwd cwd_;  // given back before the folder goes
};

// A UDP port that was free a moment ago.
inline std::uint16_t FreeUdpPort() {
  // Below the range the system hands out for port 0, so that the sockets of tests running
  // at the same time cannot take it while a test has let go of it for a moment.
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  static std::uint32_t calls = 0;  // successive calls start elsewhere
  std::uint32_t seed =
      static_cast<std::uint32_t>(::getpid()) * 2654435761u ^ (++calls * 0x9E3779B9u) ^
      static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 1000 && low > 11024; ++attempt) {
    seed = seed * 1664525u + 1013904223u;
    const auto port = static_cast<std::uint16_t>(low - 10000 + (seed >> 8) % 10000);
    if (port >= 26000 && port < 26100) continue;  // the game's ports, used by other tests
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    if (free) return port;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A real DOSBox, without a display or sound, running the given commands at start in a
// folder of its own (mounted as C:, where its output can be redirected to files). It
// is killed, by its process id, when this ends.
class Dosbox {
 public:
  // The DOSBox program on the search path, or empty when it is not installed.
  static std::string Program() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const std::string candidate = dir + "/dosbox";
      if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
  }

  explicit Dosbox(const std::vector<std::string>& commands) : folder_(folder_dir_.Path()) {
    std::filesystem::create_directory(folder_ / "c");
    std::ofstream conf(folder_ / "dosbox.conf");
    conf << "[sdl]\noutput=surface\n[mixer]\nnosound=true\n[ipx]\nipx=true\n[autoexec]\n"
         << "mount c \"" << (folder_ / "c").string() << "\"\nc:\n";
    for (const std::string& command : commands) conf << command << "\n";
    conf.close();

    test_support::ChildOptions options;
    options.argv = {Program(), "-conf", (folder_ / "dosbox.conf").string()};
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.rfind("SDL_", 0) == 0)
        options.environment.push_back({entry.substr(0, entry.find('=')), nullptr});
    }
    options.environment.push_back({"SDL_VIDEODRIVER", "dummy"});
    options.environment.push_back({"SDL_AUDIODRIVER", "dummy"});
    options.environment.push_back({"HOME", folder_.string()});
    options.environment.push_back({"DISPLAY", nullptr});
    options.out = test_support::Sink::File((folder_ / "output.txt").string());
    options.err = test_support::Sink::SameAsOutput();
    child_.emplace(options);
  }
  Dosbox(const Dosbox&) = delete;
  Dosbox& operator=(const Dosbox&) = delete;

  pid_t pid() const { return child_->Pid(); }
  void Kill() { child_->Kill(); }
  // Waits for DOSBox to end by itself, at most the given time.
  bool WaitExit(int milliseconds) { return child_->WaitUntilEnded(milliseconds); }
  // A file that the DOS side wrote on C: (its name in upper case), or what DOSBox wrote
  // on its standard output and error ("output.txt" in the folder).
  std::string File(const std::string& name) const {
    const bool own = name == "output.txt";
    std::ifstream in(own ? folder_ / name : folder_ / "c" / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  test_support::TempDir folder_dir_{"brelvo-dosbox"};
  std::filesystem::path folder_;
  std::optional<test_support::ChildProcess> child_;  // ended before the folder goes
};

inline Bytes DataOf(const Bytes& packet) {
  return packet.size() < ipx::kHeaderSize ? Bytes()
                                          : Bytes(packet.begin() + ipx::kHeaderSize, packet.end());
}

}  // namespace ipxnet_testing
