// How many datagrams a second get through the IPX network, on 127.0.0.1 only:
//   ipx_bench hub [SECONDS]            the hosted hub, pairs of tunnel ends sending
//                                      unicast packets to each other
//   ipx_bench dosbox [SECONDS]         the same load through DOSBox's own server
//                                      ("ipxnet startserver"), for comparison
//   ipx_bench relay BRELVO [SECONDS]   a game client's datagrams through the brelvo
//                                      program's hub and one of its IPX connection
//                                      relays to an echo game server and back
//   ipx_bench amplify                  what the hub sends an address that never asked
//                                      for every byte sent in its name
// Every sender keeps at most a window of datagrams in flight, so what is measured is
// the rate at which they are passed on, not how many the kernel drops. Everything
// started here (threads, DOSBox, brelvo) ends when its measurement does.
#include "ipx_hub.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ipx_test_support.h"

namespace {

using namespace ipxnet_testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWindow = 64;        // per pair, towards Brelvo
constexpr int kDosboxWindow = 16;  // per pair: DOSBox's server drops beyond ~256 waiting
constexpr int kPairs = 4;
constexpr std::size_t kDataSize = 64;  // about a game datagram

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// kPairs ends send to kPairs others through the tunnel server on port, for the time.
// Returns the datagrams received per second, all pairs together. With join, each end
// answers the ping that follows the registration's answer, as a hub of Brelvo's asks.
double RunPairs(std::uint16_t port, std::chrono::duration<double> length, std::uint64_t window,
                bool join) {
  std::vector<std::unique_ptr<TunnelEnd>> senders, receivers;
  for (int i = 0; i < kPairs; ++i) {
    for (auto* list : {&senders, &receivers}) {
      auto end = std::make_unique<TunnelEnd>(port);
      if (!(join ? end->Join(3000) : end->Register(3000))) {
        std::fprintf(stderr, "no answer to a registration on port %u\n", port);
        return 0;
      }
      list->push_back(std::move(end));
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> total{0};
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  for (int i = 0; i < kPairs; ++i) {
    threads.emplace_back([&, i] {
      TunnelEnd& from = *senders[i];
      TunnelEnd& to = *receivers[i];
      const Bytes data(kDataSize, 0x42);
      std::uint64_t sent = 0, received = 0;
      while (!stop) {
        while (sent - received < window) {
          from.Send(to.At(0x4002), 0x4002, data);
          ++sent;
        }
        // A lost datagram must not stop the pair: after a quiet while the window opens.
        if (to.ReceiveData(200, true)) {
          ++received;
          total.fetch_add(1, std::memory_order_relaxed);
        } else {
          received = sent;
        }
      }
    });
  }
  std::this_thread::sleep_for(length);
  const std::uint64_t counted = total.load();
  const double elapsed = Seconds(Clock::now() - begin);
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(counted) / elapsed;
}

int Hub(std::chrono::duration<double> length) {
  ipxnet::IpxHubOptions options;
  options.address = htonl(INADDR_LOOPBACK);
  options.port = 0;
  int error = 0;
  auto hub = ipxnet::IpxHub::Start(options, &error);
  if (!hub) return std::fprintf(stderr, "hub: cannot start (%d)\n", error), 1;
  const double rate = RunPairs(hub->port(), length, kWindow, true);
  const auto counters = hub->counters();
  std::printf("hub: %.0f datagrams/s (%d pairs, window %d, %zu-byte packets, %llu dropped)\n", rate,
              kPairs, kWindow, kDataSize + ipx::kHeaderSize,
              static_cast<unsigned long long>(counters.dropped));
  return 0;
}

int DosboxServer(std::chrono::duration<double> length) {
  if (Dosbox::Program().empty()) return std::fprintf(stderr, "dosbox: not installed\n"), 1;
  const std::uint16_t port = FreeUdpPort();
  Dosbox dosbox({"ipxnet startserver " + std::to_string(port)});
  bool up = false;
  for (int i = 0; i < 60 && !up; ++i) {
    TunnelEnd probe(port);  // takes a slot of the 16, as every end there does
    up = probe.Register(500).has_value();
  }
  if (!up) return std::fprintf(stderr, "dosbox: its server did not answer\n"), 1;
  const double rate = RunPairs(port, length, kDosboxWindow, false);
  std::printf("dosbox server: %.0f datagrams/s (%d pairs, window %d, %zu-byte packets)\n", rate,
              kPairs, kDosboxWindow, kDataSize + ipx::kHeaderSize);
  return 0;
}

// ---------------------------------------------------------------------------
// Amplification

// A sender that can put another address as its datagrams' source (here it uses the
// sockets of that victim, 253 ports of 127.0.0.2, which read nothing back) registers
// each of them, and then, as a member of the network, sends ten broadcasts of the
// largest size. Everything the victim's sockets receive is counted, after each step.
int Amplify() {
  ipxnet::IpxHubOptions options;
  options.address = htonl(INADDR_LOOPBACK);
  options.port = 0;
  int error = 0;
  auto hub = ipxnet::IpxHub::Start(options, &error);
  if (!hub) return std::fprintf(stderr, "amplify: cannot start the hub (%d)\n", error), 1;
  TunnelEnd member(hub->port());
  if (!member.Join(3000)) return std::fprintf(stderr, "amplify: the member is not in\n"), 1;
  constexpr int kVictimPorts = 253, kBroadcasts = 10;
  std::vector<std::unique_ptr<TunnelEnd>> victim;
  for (int i = 0; i < kVictimPorts; ++i) {
    victim.push_back(std::make_unique<TunnelEnd>(hub->port(), htonl(0x7f000002)));
  }
  // What the victim's sockets have received by a quarter of a second after the sends.
  auto victim_bytes = [&] {
    std::this_thread::sleep_for(250ms);
    std::size_t bytes = 0;
    for (auto& end : victim) {
      while (auto datagram = end->Receive(0)) bytes += datagram->size();
    }
    return bytes;
  };
  std::size_t sent_registrations = 0, sent_broadcasts = 0;
  for (auto& end : victim) {
    const Bytes registration = end->Registration();
    end->SendRaw(registration);
    sent_registrations += registration.size();
  }
  const std::size_t after_registrations = victim_bytes();
  const Bytes data(ipx::kMaxDataSize, 0x42);
  for (int i = 0; i < kBroadcasts; ++i) {
    member.Send({{}, ipx::kBroadcastNode, 0x6590}, 0x4002, data);
    sent_broadcasts += ipx::kHeaderSize + data.size();
  }
  const std::size_t after_broadcasts = victim_bytes();
  const std::size_t sent = sent_registrations + sent_broadcasts;
  std::printf("amplify: %d registrations in the name of %d ports of one address (%zu bytes): "
              "%zu bytes back to them, %.2f per byte\n",
              kVictimPorts, kVictimPorts, sent_registrations, after_registrations,
              static_cast<double>(after_registrations) / static_cast<double>(sent_registrations));
  std::printf("amplify: then %d broadcasts of %zu bytes by a member: %zu bytes more to them; "
              "all together %zu bytes for %zu sent, %.2f per byte (%zu slots in use)\n",
              kBroadcasts, ipx::kHeaderSize + data.size(), after_broadcasts,
              after_registrations + after_broadcasts, sent,
              static_cast<double>(after_registrations + after_broadcasts) /
                  static_cast<double>(sent),
              hub->counters().slots);
  return 0;
}

// ---------------------------------------------------------------------------
// Through the brelvo program

// A game server that accepts every connect request with a socket of its own, which
// sends every datagram back.
class EchoServer {
 public:
  EchoServer() {
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return main_.port(); }

 private:
  // A UDP socket on 127.0.0.1, on a port the system picks.
  struct Udp {
    Udp() {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t n = sizeof a;
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
      port_ = ntohs(a.sin_port);
    }
    ~Udp() { ::close(fd); }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;
    std::uint16_t port() const { return port_; }
    int fd;
    std::uint16_t port_;
  };

  void Run() {
    std::uint8_t buffer[2048];
    while (!stop_) {
      pollfd fds[2] = {{main_.fd, POLLIN, 0}, {game_.fd, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!fds[i].revents) continue;
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got =
            ::recvfrom(fds[i].fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got < 0) continue;
        if (i == 0 && got >= 5 && buffer[4] == 0x01) {  // a connect request
          const std::uint16_t p = game_.port();
          const std::uint8_t accept[9] = {0x80,
                                          0,
                                          0,
                                          9,
                                          0x81,
                                          static_cast<std::uint8_t>(p & 0xff),
                                          static_cast<std::uint8_t>(p >> 8),
                                          0,
                                          0};
          ::sendto(main_.fd, accept, sizeof accept, 0, reinterpret_cast<sockaddr*>(&from), n);
        } else {
          ::sendto(fds[i].fd, buffer, static_cast<size_t>(got), 0,
                   reinterpret_cast<sockaddr*>(&from), n);
        }
      }
    }
  }

  Udp main_, game_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// --headless: the program shows no window and needs no display, whatever this runs on.
std::unique_ptr<test_support::ChildProcess> SpawnBrelvo(const std::string& program,
                                                        const std::string& folder) {
  test_support::ChildOptions options;
  options.argv = {program, "--headless"};
  options.directory = folder;
  options.out = test_support::Sink::Discard();
  options.err = test_support::Sink::Discard();
  return std::make_unique<test_support::ChildProcess>(options);
}

void EndChild(test_support::ChildProcess& child) { child.Stop(5000); }

int Relay(const std::string& program, std::chrono::duration<double> length) {
  if (::access(program.c_str(), X_OK) != 0) {
    return std::fprintf(stderr, "relay: %s is not a program\n", program.c_str()), 1;
  }
  EchoServer server;
  const std::uint16_t port = FreeUdpPort();
  const std::string settings =
      "[Proxy]\nTCPIP=0\nIPX=1\nRemoteHost=127.0.0.1\nRemotePort=" + std::to_string(server.port()) +
      "\nLocalPort=26000\n[IPX]\nMode=Host\nAddress=127.0.0.1\nPort=" + std::to_string(port) + "\n";
  const std::string absolute = std::filesystem::absolute(program).string();
  SettingsFolder folder(settings);
  const auto brelvo_process = SpawnBrelvo(absolute, folder.path().string());

  TunnelEnd client(port);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = client.Join(200).has_value();
  }
  if (!up) {
    EndChild(*brelvo_process);
    return std::fprintf(stderr, "relay: brelvo's hub did not answer\n"), 1;
  }
  const ipx::Node brelvo = LoopbackNode(port);
  const Bytes connect = {0, 0, 0, 0, 0x80, 0, 0, 12, 0x01, 'Q', 'U', 'A', 'K', 'E', 0, 3};
  client.Send({{}, brelvo, 26000}, 0x4002, connect);
  const auto accept = client.ReceiveData(3000);
  if (!accept || accept->size() < ipx::kHeaderSize + 4 + 9) {
    EndChild(*brelvo_process);
    return std::fprintf(stderr, "relay: no accept reply\n"), 1;
  }
  const Bytes reply = DataOf(*accept);
  const std::uint16_t socket = static_cast<std::uint16_t>(reply[4 + 5] | reply[4 + 6] << 8);

  Bytes datagram(4 + kDataSize, 0x42);
  std::uint64_t sent = 0, received = 0, counted = 0;
  const auto begin = Clock::now();
  while (Clock::now() - begin < length) {
    while (sent - received < kWindow) {
      client.Send({{}, brelvo, socket}, 0x4002, datagram);
      ++sent;
    }
    if (client.ReceiveData(200, true)) {
      ++received;
      ++counted;
    } else {
      received = sent;
    }
  }
  const double elapsed = Seconds(Clock::now() - begin);
  EndChild(*brelvo_process);
  // Each echo passed the relay twice: once on the way in, once on the way back.
  std::printf("connection relay: %.0f datagrams/s through it (%.0f round trips/s, window %d, "
              "%zu-byte game datagrams)\n",
              2 * counted / elapsed, counted / elapsed, kWindow, kDataSize);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string what = argc > 1 ? argv[1] : "";
  auto seconds = [&](int index) {
    return std::chrono::duration<double>(argc > index ? std::atof(argv[index]) : 3.0);
  };
  if (what == "hub") return Hub(seconds(2));
  if (what == "dosbox") return DosboxServer(seconds(2));
  if (what == "relay" && argc > 2) return Relay(argv[2], seconds(3));
  if (what == "amplify") return Amplify();
  std::fprintf(stderr,
               "usage: ipx_bench hub [SECONDS] | dosbox [SECONDS] | relay BRELVO [SECONDS] | "
               "amplify\n");
  return 2;
}
