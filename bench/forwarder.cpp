// The minimal forwarder of forwarder.h: the listener (main thread) and the connection
// threads, plain and batched.
#include "forwarder.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "wire.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIdleMs = 15000;      // a connection ends after 15 s of silence, as Brelvo's do
constexpr int kBufferBytes = 8192;  // Brelvo's receive buffer size
constexpr int kBatch = 32;
constexpr int kSlotBytes = 2048;  // larger datagrams are dropped by the batched variant

struct Connection {
  int client_fd = -1;  // faces the game client
  int server_fd = -1;  // faces the game server's accepted port
  sockaddr_in client{};
  sockaddr_in server{};
};

// ---- Plain: one datagram per wake-up and direction ---------------------------------

void ForwardOne(int from, int to, const sockaddr_in& destination, char* buffer) {
  const ssize_t length = ::recv(from, buffer, kBufferBytes, MSG_DONTWAIT);
  if (length < 0) return;
  ::sendto(to, buffer, static_cast<size_t>(length), 0,
           reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
}

void RelayPlain(Connection c) {
  char buffer[kBufferBytes];
  pollfd fds[2] = {{c.client_fd, POLLIN, 0}, {c.server_fd, POLLIN, 0}};
  // Ends after kIdleMs of silence (or with the process).
  for (;;) {
    const int ready = ::poll(fds, 2, kIdleMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (fds[0].revents & POLLIN) ForwardOne(c.client_fd, c.server_fd, c.server, buffer);
    if (fds[1].revents & POLLIN) ForwardOne(c.server_fd, c.client_fd, c.client, buffer);
  }
  ::close(c.client_fd);
  ::close(c.server_fd);
}

// ---- Batched: everything that waits, in one receive and one send call -----------------

struct Batch {
  mmsghdr messages[kBatch];
  iovec vectors[kBatch];
  char data[kBatch][kSlotBytes];
};

void ForwardBatch(int from, int to, const sockaddr_in& destination, Batch& batch) {
  for (int i = 0; i < kBatch; ++i) {
    batch.vectors[i] = {batch.data[i], kSlotBytes};
    batch.messages[i].msg_hdr = {};
    batch.messages[i].msg_hdr.msg_iov = &batch.vectors[i];
    batch.messages[i].msg_hdr.msg_iovlen = 1;
  }
  const int count = ::recvmmsg(from, batch.messages, kBatch, MSG_DONTWAIT, nullptr);
  if (count <= 0) return;
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (batch.messages[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
    batch.vectors[kept] = {batch.data[i], batch.messages[i].msg_len};
    msghdr& header = batch.messages[kept].msg_hdr;
    header = {};
    header.msg_iov = &batch.vectors[kept];
    header.msg_iovlen = 1;
    header.msg_name = const_cast<sockaddr_in*>(&destination);
    header.msg_namelen = sizeof destination;
    ++kept;
  }
  ::sendmmsg(to, batch.messages, static_cast<unsigned>(kept), 0);
}

void RelayBatched(Connection c) {
  Batch batch;
  pollfd fds[2] = {{c.client_fd, POLLIN, 0}, {c.server_fd, POLLIN, 0}};
  // Ends after kIdleMs of silence (or with the process).
  for (;;) {
    const int ready = ::poll(fds, 2, kIdleMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (fds[0].revents & POLLIN) ForwardBatch(c.client_fd, c.server_fd, c.server, batch);
    if (fds[1].revents & POLLIN) ForwardBatch(c.server_fd, c.client_fd, c.client, batch);
  }
  ::close(c.client_fd);
  ::close(c.server_fd);
}

// ---- The listener ----------------------------------------------------------------------

class Listener {
 public:
  explicit Listener(const ForwarderOptions& options)
      : options_(options),
        client_fd_(OpenUdp(0)),
        server_fd_(OpenUdp(0)),
        server_main_(Loopback(options.server_port)) {}

  std::uint16_t Port() const { return LocalPort(client_fd_); }

  void Run() {
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(options_.lifetime_s));
    pollfd fds[2] = {{client_fd_, POLLIN, 0}, {server_fd_, POLLIN, 0}};
    while (Clock::now() < end) {
      if (::poll(fds, 2, 1000) <= 0) continue;
      if (fds[0].revents & POLLIN) FromClient();
      if (fds[1].revents & POLLIN) FromServer();
    }
  }

 private:
  // Everything a client sends the listener goes to the server's main port; the client
  // heard last is the one an accept reply is for.
  void FromClient() {
    socklen_t length = sizeof last_client_;
    const ssize_t size = ::recvfrom(client_fd_, buffer_, sizeof buffer_, MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&last_client_), &length);
    if (size < 0) return;
    ::sendto(server_fd_, buffer_, static_cast<size_t>(size), 0,
             reinterpret_cast<const sockaddr*>(&server_main_), sizeof server_main_);
  }

  void FromServer() {
    const ssize_t size = ::recv(server_fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
    if (size < 0) return;
    const auto* data = reinterpret_cast<const std::uint8_t*>(buffer_);
    const auto accepted = AcceptedPort(data, static_cast<size_t>(size));
    if (accepted) {
      HandOff(*accepted);
      return;
    }
    SendToClient(buffer_, static_cast<size_t>(size));
  }

  // The accepted connection gets its own thread; the client learns its port from the
  // rewritten reply.
  void HandOff(std::uint16_t accepted_port) {
    Connection c;
    try {
      c.client_fd = OpenUdp(0);
      c.server_fd = OpenUdp(0);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "forwarder: %s\n", error.what());
      if (c.client_fd >= 0) ::close(c.client_fd);
      return;
    }
    c.client = last_client_;
    c.server = Loopback(accepted_port);
    const auto reply = AcceptReply(LocalPort(c.client_fd));
    if (options_.batched)
      std::thread(RelayBatched, c).detach();
    else
      std::thread(RelayPlain, c).detach();
    SendToClient(reply.data(), reply.size());
  }

  void SendToClient(const void* data, size_t size) {
    ::sendto(client_fd_, data, size, 0, reinterpret_cast<const sockaddr*>(&last_client_),
             sizeof last_client_);
  }

  ForwarderOptions options_;
  int client_fd_;
  int server_fd_;
  sockaddr_in server_main_;
  sockaddr_in last_client_{};
  char buffer_[kBufferBytes];
};

}  // namespace

int RunForwarder(const ForwarderOptions& options) {
  Listener listener(options);
  std::printf("port %u\n", listener.Port());
  std::fflush(stdout);
  listener.Run();
  return 0;
}

}  // namespace bench
