// Tests that look beneath the Windows Sockets interface: what reaches the kernel
// socket, how resolver results become codes, and the IPX seam, driven through the
// socket layer with a provider that carries IPX datagrams between sockets of this
// process.
#include "winsock.h"
#include "winsock_errors.h"
#include "winsock_provider.h"
// The POSIX headers below take over several Windows Sockets names as macros, some with
// other values; the Windows values are taken first, as kWsAfInet and so on.
#include "winsock_values.h"

#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

// With optimisation glibc makes the byte-order functions macros; winsock has its own.
#undef htons
#undef ntohs
#undef htonl
#undef ntohl

#include <gtest/gtest.h>

#include "winsock_test_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ws = winsock;
using namespace std::chrono_literals;

namespace {

using winsock_testing::kPatience;
using winsock_testing::Started;
using winsock_testing::WaitReadable;

// The port stays 0 from the value-initialisation. CallsReachTheProvider needs the record only for
// its wrong family, so no datagram ever goes to this address.
ws::TSockAddr LoopbackAnyPort() {
  ws::TSockAddr record{};
  record.in.sin_family = ws::kWsAfInet;
  record.in.sin_addr.s_addr = ws::inet_addr("127.0.0.1");
  return record;
}

// ---------------------------------------------------------------------------

using WinsockKernel = Started;

// The handle of a socket is its kernel descriptor, so the test can put its questions straight to
// the kernel with getsockopt() and fcntl().
TEST_F(WinsockKernel, SocketsAreUdpAndCloseOnExec) {
  const ws::SOCKET s = ws::socket(ws::kWsAfInet, ws::kWsSockDgram, 0);
  ASSERT_NE(s, ws::INVALID_SOCKET);
  const int fd = static_cast<int>(s);
  int type = 0, protocol = 0;
  socklen_t length = sizeof type;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length), 0);
  // getsockopt() writes the size of its answer back into length, so it is set afresh before each
  // call.
  length = sizeof protocol;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length), 0);
  EXPECT_EQ(type, SOCK_DGRAM);
  EXPECT_EQ(protocol, IPPROTO_UDP);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(ws::closesocket(s), 0);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // really closed
}

TEST_F(WinsockKernel, BroadcastOptionReachesTheSocket) {
  const ws::SOCKET s = ws::socket(ws::kWsAfInet, ws::kWsSockDgram, 0);
  ASSERT_NE(s, ws::INVALID_SOCKET);
  // The 0 after the 1 shows that the option can be cleared again, and 7 shows that a non-zero
  // value other than 1 turns it on.
  for (const std::int32_t wanted : {1, 0, 7}) {
    ASSERT_EQ(ws::setsockopt(s, ws::kWsSolSocket, ws::kWsSoBroadcast,
                             reinterpret_cast<const char*>(&wanted), 4),
              0);
    int value = -1;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_BROADCAST, &value, &length), 0);
    // Only on and off are compared, because the kernel keeps the option as a flag and does not
    // hand back the 7.
    EXPECT_EQ(value != 0, wanted != 0) << wanted;
  }
  EXPECT_EQ(ws::closesocket(s), 0);
}

// The saved errno decides the answer only for EAI_SYSTEM, whose two rows differ in nothing else:
// EMFILE gives WSAEMFILE and ENOBUFS gives WSAENOBUFS. The other rows pass 0.
TEST(WinsockResolver, ErrorTable) {
  struct Case {
    int eai;
    int saved_errno;
    int wsa;
  };
  const Case cases[] = {
      {EAI_NONAME, 0, ws::WSAHOST_NOT_FOUND}, {EAI_AGAIN, 0, ws::WSATRY_AGAIN},
      {EAI_NODATA, 0, ws::WSANO_DATA},        {EAI_ADDRFAMILY, 0, ws::WSANO_DATA},
      {EAI_FAIL, 0, ws::WSANO_RECOVERY},      {EAI_MEMORY, 0, ws::WSAENOBUFS},
      {EAI_SYSTEM, EMFILE, ws::WSAEMFILE},    {EAI_SYSTEM, ENOBUFS, ws::WSAENOBUFS},
      {EAI_SERVICE, 0, ws::WSANO_RECOVERY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ws::ErrorFromResolver(c.eai, c.saved_errno), c.wsa) << c.eai << "/" << c.saved_errno;
  }
}

// The look-up a provider can make (the hub, for this host's own address) is the one
// gethostbyname makes for a name that is neither dotted nor this host's own, and needs
// no started library.
TEST(WinsockResolver, ProvidersResolveNamesAsGethostbynameDoes) {
  // gethostname() may leave a cut name unterminated. It is given one byte less than the array
  // holds, so the last zero stays as the terminator.
  char own[256] = {};
  ::gethostname(own, sizeof own - 1);
  // Host names ignore case. On a host with this name gethostbyname would take its path for the
  // host's own name, and the two results below would not come from the same look-up.
  if (strcasecmp(own, "localhost") == 0) GTEST_SKIP() << "this host is named localhost";
  std::vector<ws::u_long> addresses;
  ASSERT_EQ(ws::ResolveHostName("localhost", &addresses), 0);
  ASSERT_FALSE(addresses.empty());
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), ws::htonl(0x7f000001)), addresses.end());
  // std::unique finds only neighbouring repeats, so a copy is sorted for it. addresses itself
  // keeps the resolver's order for the comparison at the end.
  std::vector<ws::u_long> unique = addresses;
  std::sort(unique.begin(), unique.end());
  EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end()) << "an address twice";

  // The library is started only now, so the look-up above has run without a start made by this
  // test.
  ws::WSAData data{};
  ASSERT_EQ(ws::WSAStartup(2, &data), 0);
  const ws::hostent* host = ws::gethostbyname("localhost");
  ASSERT_NE(host, nullptr);
  std::vector<ws::u_long> listed;
  // The list ends with a null pointer. Each entry points to four address bytes in network order,
  // and memcpy reads them without relying on their alignment.
  for (char** a = host->h_addr_list; *a != nullptr; ++a) {
    ws::u_long address;
    std::memcpy(&address, *a, 4);
    listed.push_back(address);
  }
  // Comparing the vectors checks the order as well as the addresses.
  EXPECT_EQ(listed, addresses);
  ws::WSACleanup();
}

// ---------------------------------------------------------------------------
// IPX through the seam

// IPX within this process: every socket is a pair of local datagram sockets. The
// handle is the reading end; a datagram for the socket is written into the other end
// with the sender's 16-byte record in front of it. Datagrams for a socket number that
// nobody has bound are dropped, as on a real network.
class LoopbackIpx : public ws::IpxProvider {
 public:
  // Type and protocol are checked before the pair is made, so a refused call leaves no descriptor
  // behind.
  int Open(int type, int protocol, int* descriptor) override {
    if (type != ws::kWsSockDgram) return ws::WSAESOCKTNOSUPPORT;
    if (protocol != ws::NSPROTO_IPX) return ws::WSAEPROTONOSUPPORT;
    int pair[2];
    // A datagram pair keeps message boundaries: one send() in SendTo is one recv() in ReceiveFrom,
    // record and payload together.
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return ws::WSAEMFILE;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_[pair[0]] = Socket{pair[1], 0};
    *descriptor = pair[0];
    return 0;
  }

  // A socket takes a number once. A second Bind fails with WSAEINVAL, also when the number came
  // from an earlier SendTo on the unbound socket.
  int Bind(int descriptor, const ws::sockaddr_ipx& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sockets_.find(descriptor);
    if (it == sockets_.end()) return ws::WSAENOTSOCK;
    if (it->second.number != 0) return ws::WSAEINVAL;
    ws::u_short number = ws::ntohs(name.sa_socket);
    // Binding to 0 asks for a number of the provider's choice: the first such request gets 0x4000,
    // the next 0x4001.
    if (number == 0) number = next_dynamic_++;
    // The loop meets the socket's own entry too, but that still holds 0 and so does not clash with
    // a number such as 0x5000.
    for (const auto& [fd, other] : sockets_) {
      if (other.number == number) return ws::WSAEADDRINUSE;
    }
    it->second.number = number;
    return 0;
  }

  // Nothing is stored: the broadcast option is accepted when at least 4 bytes are given, and
  // SendTo delivers the same way with or without it.
  int SetOption(int descriptor, int level, int optname, const char*, int optlen) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sockets_.count(descriptor) == 0) return ws::WSAENOTSOCK;
    if (level != ws::kWsSolSocket || optname != ws::kWsSoBroadcast) {
      return ws::WSAENOPROTOOPT;
    }
    return optlen < 4 ? ws::WSAEFAULT : 0;
  }

  int GetName(int descriptor, ws::sockaddr_ipx* name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sockets_.find(descriptor);
    if (it == sockets_.end()) return ws::WSAENOTSOCK;
    if (it->second.number == 0) return ws::WSAEINVAL;
    *name = Record(it->second.number);
    return 0;
  }

  // Works without the mutex, since it touches only the descriptor and a local buffer, not the
  // socket table.
  int ReceiveFrom(int descriptor, char* buf, int len, ws::sockaddr_ipx* from,
                  int* received) override {
    // Room for the sender's record and 65536 bytes of payload, so that the real length is known
    // before it is compared with len.
    std::vector<char> packet(sizeof(ws::sockaddr_ipx) + 65536);
    // The pair is in blocking mode, so MSG_DONTWAIT is what keeps this call from waiting, as the
    // seam demands.
    const ssize_t n = ::recv(descriptor, packet.data(), packet.size(), MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN ? ws::WSAEWOULDBLOCK : ws::WSAENETDOWN;
    // With the 16-byte record in front, "hello" arrives as 21 bytes, which leaves a payload of 5.
    // A negative result means that not even the record was whole.
    const ssize_t payload = n - static_cast<ssize_t>(sizeof(ws::sockaddr_ipx));
    if (payload < 0) return ws::WSAENETDOWN;
    // Copied before the length check, so the sender is known even when the datagram turns out too
    // long.
    if (from) std::memcpy(from, packet.data(), sizeof *from);
    // recv() has already taken the datagram off the queue, so an oversize one is consumed, as the
    // seam asks: 8 bytes for a len of 4 give WSAEMSGSIZE and do not come again.
    if (payload > len) return ws::WSAEMSGSIZE;
    std::memcpy(buf, packet.data() + sizeof(ws::sockaddr_ipx), static_cast<size_t>(payload));
    *received = static_cast<int>(payload);
    return 0;
  }

  // The mutex is held through the send, so Close cannot close a feed between finding it here and
  // writing to it.
  int SendTo(int descriptor, const char* buf, int len, const ws::sockaddr_ipx& to,
             int* sent) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto self = sockets_.find(descriptor);
    if (self == sockets_.end()) return ws::WSAENOTSOCK;
    // An unbound sender gets a number first, so that the receiver sees an address it can answer.
    // From then on the socket counts as bound.
    if (self->second.number == 0) self->second.number = next_dynamic_++;
    *sent = len;
    const ws::u_short number = ws::ntohs(to.sa_socket);
    for (const auto& [fd, other] : sockets_) {
      // Only the socket number is compared; network and node are ignored. The sender is not left
      // out, so a datagram to its own number comes back to it.
      if (other.number != number) continue;
      std::vector<char> packet(sizeof(ws::sockaddr_ipx) + static_cast<size_t>(len));
      const ws::sockaddr_ipx sender = Record(self->second.number);
      std::memcpy(packet.data(), &sender, sizeof sender);
      std::memcpy(packet.data() + sizeof sender, buf, static_cast<size_t>(len));
      // A full queue is answered with WSAENOBUFS at once. Waiting here would hold the mutex and
      // stop the other calls that need it.
      if (::send(other.feed, packet.data(), packet.size(), MSG_DONTWAIT) < 0) {
        return ws::WSAENOBUFS;
      }
    }
    return 0;
  }

  void Close(int descriptor) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sockets_.find(descriptor);
    if (it == sockets_.end()) return;
    ::close(it->second.feed);
    ::close(it->first);
    // The entry goes while the mutex is still held. The kernel may give the closed number to the
    // next Open straight away, and that Open can enter it only after the old entry is gone.
    sockets_.erase(it);
  }

  size_t open_sockets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sockets_.size();
  }

  // Takes the number in host order and puts it on a fixed network 1, node 1, so records differ
  // only in their socket number. Bytes not set here start as zero, which matters where whole
  // records are compared.
  static ws::sockaddr_ipx Record(ws::u_short number) {
    ws::sockaddr_ipx record{};
    record.sa_family = ws::kWsAfIpx;
    const ws::u_char net[4] = {0, 0, 0, 1};
    const ws::u_char node[6] = {0, 0, 0, 0, 0, 1};
    std::memcpy(record.sa_netnum, net, sizeof net);
    std::memcpy(record.sa_nodenum, node, sizeof node);
    record.sa_socket = ws::htons(number);
    return record;
  }

 private:
  struct Socket {
    int feed;            // writing end of the pair
    ws::u_short number;  // bound socket number, 0 while unbound
  };
  // Guards sockets_ and next_dynamic_, since the socket layer may call from several threads.
  std::mutex mutex_;
  // Keyed by the reading end of the pair, which is the socket's handle.
  std::map<int, Socket> sockets_;
  ws::u_short next_dynamic_ = 0x4000;
};

// Installs a LoopbackIpx for one test and puts the default provider back after.
class WinsockIpxSeam : public Started {
 protected:
  void SetUp() override {
    Started::SetUp();
    ws::SetIpxProvider(provider_);
  }
  void TearDown() override {
    ws::SetIpxProvider(nullptr);
    Started::TearDown();
  }

  // Returns INVALID_SOCKET when either step fails, and closes the socket if bind() was the one, so
  // that no open socket is left in the provider's count. A number of 0 lets the provider choose.
  ws::SOCKET OpenBound(ws::u_short number) {
    const ws::SOCKET s = ws::socket(ws::kWsAfIpx, ws::kWsSockDgram, ws::NSPROTO_IPX);
    if (s == ws::INVALID_SOCKET) return s;
    ws::TSockAddr name{};
    name.ipx = LoopbackIpx::Record(number);
    if (ws::bind(s, &name, sizeof name) != 0) {
      ws::closesocket(s);
      return ws::INVALID_SOCKET;
    }
    return s;
  }

  // The fixture keeps its own reference, so a test can still ask for open_sockets() after the
  // provider has been taken out.
  std::shared_ptr<LoopbackIpx> provider_ = std::make_shared<LoopbackIpx>();
};

TEST_F(WinsockIpxSeam, CallsReachTheProvider) {
  const ws::SOCKET server = OpenBound(0x5000);
  const ws::SOCKET client = OpenBound(0);
  ASSERT_NE(server, ws::INVALID_SOCKET);
  ASSERT_NE(client, ws::INVALID_SOCKET);
  EXPECT_EQ(provider_->open_sockets(), 2u);

  ws::TSockAddr server_name{}, client_name{};
  int length = sizeof server_name;
  ASSERT_EQ(ws::getsockname(server, &server_name, &length), 0);
  EXPECT_EQ(server_name.ipx.sa_family, ws::kWsAfIpx);
  EXPECT_EQ(ws::ntohs(server_name.ipx.sa_socket), 0x5000);
  ASSERT_EQ(ws::getsockname(client, &client_name, &length), 0);
  EXPECT_NE(client_name.ipx.sa_socket, 0);

  const std::int32_t on = 1;
  EXPECT_EQ(ws::setsockopt(client, ws::kWsSolSocket, ws::kWsSoBroadcast,
                           reinterpret_cast<const char*>(&on), 4),
            0);
  // SetOption knows only the broadcast option, so its WSAENOPROTOOPT has to come back through the
  // socket layer unchanged.
  EXPECT_EQ(ws::setsockopt(client, ws::kWsSolSocket, 0x0004, reinterpret_cast<const char*>(&on), 4),
            ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOPROTOOPT);

  // Select sees the provider's descriptor among IP sockets.
  const ws::SOCKET udp = ws::socket(ws::kWsAfInet, ws::kWsSockDgram, 0);
  ASSERT_NE(udp, ws::INVALID_SOCKET);
  ASSERT_EQ(ws::sendto(client, "hello", 5, 0, &server_name, sizeof server_name), 5);
  ws::fd_set set;
  ws::FD_ZERO(&set);
  ws::FD_SET(udp, &set);
  ws::FD_SET(client, &set);
  ws::FD_SET(server, &set);
  ws::timeval limit{static_cast<std::int32_t>(kPatience / 1s), 0};
  // select() ignores its first argument and rewrites the set to hold only the ready sockets. The
  // server was added third, yet must now stand first and alone.
  ASSERT_EQ(ws::select(0, &set, nullptr, nullptr, &limit), 1);
  EXPECT_EQ(set.fd_array[0], server);

  char buf[8];
  ws::TSockAddr from{};
  int from_len = sizeof from;
  ASSERT_EQ(ws::recvfrom(server, buf, sizeof buf, 0, &from, &from_len), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(from_len, 16);
  // The sender's record that SendTo put in front must equal what getsockname() gave for the
  // client.
  EXPECT_EQ(std::memcmp(&from, &client_name, sizeof from), 0);

  // Oversize answers pass through; IP records are refused before the provider.
  ASSERT_EQ(ws::sendto(client, "too long", 8, 0, &server_name, sizeof server_name), 8);
  // Waiting first lets a lost datagram fail the test here instead of leaving the recvfrom() below
  // blocked.
  ASSERT_TRUE(WaitReadable(server));
  EXPECT_EQ(ws::recvfrom(server, buf, 4, 0, nullptr, nullptr), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEMSGSIZE);
  const ws::TSockAddr ip = LoopbackAnyPort();
  EXPECT_EQ(ws::sendto(client, "x", 1, 0, &ip, sizeof ip), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEAFNOSUPPORT);
  EXPECT_EQ(ws::bind(udp, &server_name, sizeof server_name), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEAFNOSUPPORT);

  EXPECT_EQ(ws::closesocket(server), 0);
  EXPECT_EQ(ws::closesocket(client), 0);
  EXPECT_EQ(ws::closesocket(udp), 0);
  EXPECT_EQ(provider_->open_sockets(), 0u);
  EXPECT_EQ(ws::closesocket(server), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
}

TEST_F(WinsockIpxSeam, OpenErrorsComeFromTheProvider) {
  // LoopbackIpx accepts no protocol but NSPROTO_IPX. The default provider would have said
  // WSAEAFNOSUPPORT, so the code tells which provider answered.
  EXPECT_EQ(ws::socket(ws::kWsAfIpx, ws::kWsSockDgram, 17), ws::INVALID_SOCKET);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEPROTONOSUPPORT);
  EXPECT_EQ(provider_->open_sockets(), 0u);
}

// The provider never blocks; a blocking recvfrom waits on its descriptor.
TEST_F(WinsockIpxSeam, BlockingReceiveWaitsOnTheProviderDescriptor) {
  const ws::SOCKET server = OpenBound(0x5001);
  const ws::SOCKET client = OpenBound(0);
  ASSERT_NE(server, ws::INVALID_SOCKET);
  ASSERT_NE(client, ws::INVALID_SOCKET);
  auto received = std::async(std::launch::async, [&] {
    char buf[16];
    const int n = ws::recvfrom(server, buf, sizeof buf, 0, nullptr, nullptr);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("failed");
  });
  // Gives the other thread time to block in recvfrom() before the datagram is sent.
  std::this_thread::sleep_for(100ms);
  ws::TSockAddr to{};
  to.ipx = LoopbackIpx::Record(0x5001);
  ASSERT_EQ(ws::sendto(client, "later", 5, 0, &to, sizeof to), 5);
  // The cleanup wakes the blocked recvfrom(), without which get() would wait for ever. The new
  // start gives TearDown's WSACleanup a period to end.
  if (received.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "recvfrom still blocked; ending it with a cleanup";
    ws::WSACleanup();
    ws::WSAData data{};
    ws::WSAStartup(2, &data);
  }
  EXPECT_EQ(received.get(), "later");
  EXPECT_EQ(ws::closesocket(server), 0);
  EXPECT_EQ(ws::closesocket(client), 0);
}

// A socket stays with the provider that made it when another one is installed.
TEST_F(WinsockIpxSeam, SocketsKeepTheirProvider) {
  const ws::SOCKET s = OpenBound(0x5002);
  ASSERT_NE(s, ws::INVALID_SOCKET);
  ws::SetIpxProvider(nullptr);
  EXPECT_EQ(ws::socket(ws::kWsAfIpx, ws::kWsSockDgram, ws::NSPROTO_IPX), ws::INVALID_SOCKET);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEAFNOSUPPORT);

  ws::TSockAddr name{};
  int length = sizeof name;
  ASSERT_EQ(ws::getsockname(s, &name, &length), 0);
  EXPECT_EQ(ws::ntohs(name.ipx.sa_socket), 0x5002);
  EXPECT_EQ(ws::closesocket(s), 0);
  // The count reaches 0 only if closesocket() went to the provider that made the socket, not to
  // the one installed now.
  EXPECT_EQ(provider_->open_sockets(), 0u);
}

}  // namespace
