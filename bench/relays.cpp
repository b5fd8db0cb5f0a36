// The relays of relays.h: the echo server itself, the minimal forwarder (plain and
// batched), Brelvo, and socat.
#include "relays.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "wire.h"

namespace bench {

namespace {

// 4 << 20 is 4,194,304 bytes (4 MiB), requested for each flow socket that OpenFlow makes.
constexpr int kSocketBuffer = 4 << 20;
// Shared by Handshake and Socat::Connect. Both divide patience_s by it, so more attempts mean
// shorter ones and not a longer total: 10 s of patience gives ten waits of 1 s.
constexpr int kHandshakeAttempts = 10;

// A new client socket for the flow, with buffers as large as the system allows.
void OpenFlow(Flow& flow) {
  // The flow may still hold the socket of an earlier Connect. It has to be closed before fd is
  // overwritten, or the old descriptor would be lost.
  CloseFlow(flow);
  flow.fd = OpenUdp(0);
  SetBuffers(flow.fd, kSocketBuffer);
}

// On a UDP socket connect sends nothing: it sets the peer address and makes the kernel deliver
// only datagrams from that peer. True therefore does not prove that anything listens on the port.
bool ConnectTo(Flow& flow, std::uint16_t port) {
  const sockaddr_in address = Loopback(port);
  return ::connect(flow.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Waits up to wait_s for an accept reply from the listener; returns the port it names.
std::optional<std::uint16_t> AwaitAccept(int fd, std::uint16_t listener_port, double wait_s) {
  // The deadline is set once, so datagrams that are skipped below do not extend the wait.
  const Clock::time_point end =
      Clock::now() + std::chrono::milliseconds(static_cast<int>(wait_s * 1000));
  while (Clock::now() < end) {
    pollfd ready = {fd, POLLIN, 0};
    // Waiting in slices of 10 ms brings both a timeout and a poll error back to the deadline
    // check; the function can overrun wait_s by about one slice.
    if (::poll(&ready, 1, 10) <= 0) continue;
    std::uint8_t reply[2048];
    sockaddr_in sender{};
    socklen_t sender_length = sizeof sender;
    const ssize_t length = ::recvfrom(fd, reply, sizeof reply, MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&sender), &sender_length);
    // The socket is still unconnected here, so datagrams from other ports can arrive; only the
    // listener's count. The test for a negative length must come first, because the length is cast
    // to an unsigned size below.
    if (length < 0 || ntohs(sender.sin_port) != listener_port) continue;
    const auto port = AcceptedPort(reply, static_cast<std::size_t>(length));
    if (port) return port;
  }
  return std::nullopt;
}

// The game's connect handshake with the listener at listener_port; the flow then talks
// to the port the accept reply names.
bool Handshake(Flow& flow, std::uint16_t listener_port, double patience_s) {
  // The socket stays unconnected while it talks to the listener and is connected once, to the port
  // from the reply, which need not be the listener's.
  OpenFlow(flow);
  const sockaddr_in listener = Loopback(listener_port);
  // UDP may drop the request or the reply, so the request is repeated. All attempts use the same
  // socket, so a late reply to an earlier request still completes the handshake.
  for (int attempt = 0; attempt < kHandshakeAttempts; ++attempt) {
    ::sendto(flow.fd, kConnectRequest.data(), kConnectRequest.size(), 0,
             reinterpret_cast<const sockaddr*>(&listener), sizeof listener);
    const auto port = AwaitAccept(flow.fd, listener_port, patience_s / kHandshakeAttempts);
    if (port) return ConnectTo(flow, *port);
  }
  return false;
}

// ---- The echo server itself: the limit -------------------------------------------------

class DirectRelay : public Relay {
 public:
  // There is no process to own here: Start and Stop do nothing, and the base class answers NaN for
  // CPU time and -1 for the process id.
  explicit DirectRelay(const RelaySetup& setup) : setup_(setup) {}
  std::string Name() const override { return "direct"; }
  void Start() override {}
  void Stop() override {}
  bool Connect(Flow& flow) override { return Handshake(flow, setup_.echo_port, setup_.patience_s); }

 private:
  RelaySetup setup_;
};

// ---- A relay process with a listener that does the handshake -------------------------

class ListenerRelay : public Relay {
 public:
  // A derived Start must set both child_ and listener_port_ before Connect is used; the rest of
  // the life cycle is handled here.
  explicit ListenerRelay(const RelaySetup& setup) : setup_(setup) {}
  // Also ends the child when Start threw after creating it, for instance because the expected
  // output never came.
  ~ListenerRelay() override { ListenerRelay::Stop(); }
  // The bench:: prefix is needed: inside the class, Stop means this member, which hides the free
  // function. The same holds for CpuSeconds below.
  void Stop() override { bench::Stop(child_, setup_.stop_grace_s); }
  bool Connect(Flow& flow) override { return Handshake(flow, listener_port_, setup_.patience_s); }
  double CpuSeconds() const override { return bench::CpuSeconds(Pid()); }
  pid_t Pid() const override { return child_ ? child_->Pid() : -1; }

 protected:
  RelaySetup setup_;
  Child child_;
  std::uint16_t listener_port_ = 0;
};

class MinimalForwarder : public ListenerRelay {
 public:
  MinimalForwarder(const RelaySetup& setup, bool batched)
      : ListenerRelay(setup), batched_(batched) {}
  std::string Name() const override { return batched_ ? "batched" : "minimal"; }

  // The child chooses its own port and reports it, so no port has to be reserved beforehand. Start
  // blocks until that line arrives or patience_s has passed.
  void Start() override {
    test_support::ChildOptions options = ChildOptionsFor(
        {setup_.self, "forward", "--server-port", std::to_string(setup_.echo_port)}, setup_.core);
    if (batched_) options.argv.push_back("--batched");
    child_ = std::make_unique<test_support::ChildProcess>(options);
    const auto line = child_->NextLine(static_cast<int>(setup_.patience_s * 1000));
    // rfind with position 0 can match only at the start, which makes it a prefix test. From "port
    // 40123", substr(5) leaves "40123".
    if (!line || line->rfind("port ", 0) != 0) throw std::runtime_error("forwarder did not start");
    listener_port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
  }

 private:
  bool batched_;
};

class Brelvo : public ListenerRelay {
 public:
  // Extra: more lines of its [Proxy] section.
  Brelvo(const RelaySetup& setup, std::string name, std::string program, std::string extra = "")
      : ListenerRelay(setup),
        name_(std::move(name)),
        program_(std::move(program)),
        extra_(std::move(extra)) {}
  std::string Name() const override { return name_; }

  void Start() override {
    const std::filesystem::path dir = MakeFolder();
    // The port is picked before the process exists because it has to be written into the
    // configuration, and Handshake needs the same number.
    listener_port_ = FreePort();
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the child is started.
    std::ofstream(dir / "brelvo.ini")
        << "[Proxy]\nRemoteHost=127.0.0.1\nRemotePort=" << setup_.echo_port
        << "\nLocalPort=" << listener_port_ << "\nIPX=0\nDebug=0\n"
        << extra_;
    // The wrapper's words come first and the program follows as their argument; with an empty
    // wrapper the program itself becomes argv[0].
    test_support::ChildOptions options = ChildOptionsFor(setup_.brelvo_wrapper, setup_.core);
    options.argv.insert(options.argv.end(), {program_, "--headless"});
    options.directory = dir.string();
    // ChildOptionsFor sets up a pipe for standard output. A pipe that nobody drains fills up and
    // then stalls the writer, which would spoil the measurement.
    options.out =
        test_support::Sink::File((dir / "brelvo.log").string());  // a file never blocks it
    options.err = test_support::Sink::File((dir / "brelvo.err").string());
    child_ = std::make_unique<test_support::ChildProcess>(options);
    // Read only until it is up: nothing of this process goes to it while it is measured.
    if (!child_->WaitForOutput("TCP/IP initialized", static_cast<int>(setup_.patience_s * 1000)))
      throw std::runtime_error("brelvo did not start (see " + dir.string() + ")");
  }

 private:
  std::filesystem::path MakeFolder() {
    // Shared by all Brelvo objects, so each Start gets its own folder (brelvo-1, brelvo-2) and
    // does not overwrite the configuration or logs of an earlier one.
    static int count = 0;
    const std::filesystem::path dir =
        std::filesystem::path(setup_.work_dir) / ("brelvo-" + std::to_string(++count));
    std::filesystem::create_directories(dir);
    return dir;
  }

  std::string name_;
  std::string program_;
  std::string extra_;
};

// ---- socat: one process per client peer, no handshake ---------------------------------

class Socat : public Relay {
 public:
  explicit Socat(const RelaySetup& setup) : setup_(setup) {}
  ~Socat() override { Socat::Stop(); }
  std::string Name() const override { return "socat"; }
  pid_t Pid() const override { return child_ ? child_->Pid() : -1; }

  void Start() override {
    if (setup_.socat.empty()) throw std::runtime_error("socat is not installed");
    port_ = FreePort();
    // With fork the listening process stays and hands each new client to a child process; Stop and
    // CpuSeconds have to deal with those children too.
    test_support::ChildOptions options =
        ChildOptionsFor({setup_.socat, "UDP4-LISTEN:" + std::to_string(port_) + ",fork,reuseaddr",
                         "UDP4:127.0.0.1:" + std::to_string(setup_.echo_port)},
                        setup_.core);
    options.out = test_support::Sink::File(setup_.work_dir + "/socat.out");
    options.err = test_support::Sink::File(setup_.work_dir + "/socat.err");
    child_ = std::make_unique<test_support::ChildProcess>(options);
    SleepSeconds(0.2);  // socat prints nothing when it listens; Connect retries anyway
  }

  void Stop() override {
    if (!child_) return;
    // The children must be found while the listener still lives: once it is gone they get another
    // parent and ChildrenOf would no longer list them.
    for (const pid_t peer : ChildrenOf(child_->Pid())) StopForeign(peer);
    bench::Stop(child_);
  }

  // A first datagram makes socat fork the process that serves this client from then on.
  bool Connect(Flow& flow) override {
    // One socket serves all attempts. A new one would have another source port, look like another
    // client and make socat fork again.
    OpenFlow(flow);
    if (!ConnectTo(flow, port_)) return false;
    for (int attempt = 0; attempt < kHandshakeAttempts; ++attempt) {
      if (RoundTrip(flow, kPayloadHeader, setup_.patience_s / kHandshakeAttempts)) return true;
    }
    return false;
  }

  // The listening process and every process it forked for a client.
  double CpuSeconds() const override {
    double total = bench::CpuSeconds(Pid());
    // Looked up afresh at each call, since the set of children changes as clients connect.
    for (const pid_t peer : ChildrenOf(Pid())) total += bench::CpuSeconds(peer);
    return total;
  }

 private:
  RelaySetup setup_;
  Child child_;
  std::uint16_t port_ = 0;
};

}  // namespace

// NaN and not 0, so that the report shows no figure instead of a relay that costs nothing.
double Relay::CpuSeconds() const { return std::nan(""); }

// MakeRelay also accepts "brelvo-alt", which is not in this list.
const std::vector<std::string>& RelayKinds() {
  static const std::vector<std::string> kinds = {"direct", "minimal",        "batched",
                                                 "brelvo", "brelvo-oneport", "socat"};
  return kinds;
}

// The relay is returned unstarted. The three brelvo kinds share one class and pass kind on as
// their name; an unknown kind throws, so the result is never null.
std::unique_ptr<Relay> MakeRelay(const std::string& kind, const RelaySetup& setup) {
  if (kind == "direct") return std::make_unique<DirectRelay>(setup);
  if (kind == "minimal") return std::make_unique<MinimalForwarder>(setup, false);
  if (kind == "batched") return std::make_unique<MinimalForwarder>(setup, true);
  if (kind == "brelvo") return std::make_unique<Brelvo>(setup, kind, setup.brelvo);
  if (kind == "brelvo-alt") return std::make_unique<Brelvo>(setup, kind, setup.brelvo_alt);
  if (kind == "brelvo-oneport")
    return std::make_unique<Brelvo>(setup, kind, setup.brelvo, "OnePort=1\n");
  if (kind == "socat") return std::make_unique<Socat>(setup);
  throw std::invalid_argument("unknown relay: " + kind);
}

}  // namespace bench
