// IPX sockets through the Windows Sockets calls, with the IPX network that brelvo.ini's
// [IPX] section describes: hosted here (scripted tunnel ends register with it) or
// joined (a hub of our own stands for the other machine's server). Real UDP on
// 127.0.0.1 throughout.
#include "ipx_client.h"
#include "ipx_hub.h"
#include "ipx_network.h"
#include "ipxnet.h"
#include "winsock.h"
#include "winsock_provider.h"
// The Windows values (kWsAfIpx, ...), taken before the POSIX headers define macros of
// these names.
#include "winsock_values.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>

#include <thread>

#include "ipx_test_support.h"

#undef htons
#undef ntohs
#undef htonl
#undef ntohl

namespace {

namespace ws = winsock;
using namespace ipxnet_testing;
using namespace std::chrono_literals;

constexpr int kPatienceMs = 3000;

int Threads() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

ws::TSockAddr Record(const ipx::Address& address) {
  ws::TSockAddr record{};
  record.ipx.sa_family = ws::kWsAfIpx;
  std::memcpy(record.ipx.sa_netnum, address.network.data(), 4);
  std::memcpy(record.ipx.sa_nodenum, address.node.data(), 6);
  record.ipx.sa_socket = ws::htons(address.socket);
  return record;
}

ipx::Address AddressOf(const ws::TSockAddr& record) {
  ipx::Address address;
  std::memcpy(address.network.data(), record.ipx.sa_netnum, 4);
  std::memcpy(address.node.data(), record.ipx.sa_nodenum, 6);
  address.socket = ws::ntohs(record.ipx.sa_socket);
  return address;
}

// One IPX socket, closed at the end.
class IpxSocket {
 public:
  IpxSocket() : handle_(ws::socket(ws::kWsAfIpx, ws::kWsSockDgram, ws::NSPROTO_IPX)) {}
  ~IpxSocket() {
    if (ok()) ws::closesocket(handle_);
  }
  IpxSocket(const IpxSocket&) = delete;
  IpxSocket& operator=(const IpxSocket&) = delete;

  bool ok() const { return handle_ != ws::INVALID_SOCKET; }
  ws::SOCKET handle() const { return handle_; }
  // 0, or the error code.
  int Bind(std::uint16_t number, ipx::Node node = {}) {
    const ws::TSockAddr name = Record({{}, node, number});
    return ws::bind(handle_, &name, sizeof name) == 0 ? 0 : ws::WSAGetLastError();
  }
  int Broadcast(bool on) {
    const std::int32_t value = on;
    return ws::setsockopt(handle_, ws::kWsSolSocket, ws::kWsSoBroadcast,
                          reinterpret_cast<const char*>(&value), sizeof value) == 0
               ? 0
               : ws::WSAGetLastError();
  }
  std::optional<ipx::Address> Name() const {
    ws::TSockAddr name{};
    int length = sizeof name;
    if (ws::getsockname(handle_, &name, &length) != 0) return std::nullopt;
    EXPECT_EQ(name.ipx.sa_family, ws::kWsAfIpx);
    return AddressOf(name);
  }
  // The number sent, or the error code as a negative number.
  int SendTo(const ipx::Address& to, const Bytes& data) {
    const ws::TSockAddr record = Record(to);
    const int sent = ws::sendto(handle_, reinterpret_cast<const char*>(data.data()),
                                static_cast<int>(data.size()), 0, &record, sizeof record);
    return sent >= 0 ? sent : -ws::WSAGetLastError();
  }
  // The next datagram within the time and its sender; nothing (error in *error).
  std::optional<Bytes> Receive(int milliseconds, ipx::Address* from = nullptr,
                               int buffer_size = 2048, int* error = nullptr) {
    if (!Readable(milliseconds)) return std::nullopt;
    Bytes buffer(static_cast<size_t>(buffer_size));
    ws::TSockAddr sender{};
    int length = sizeof sender;
    const int n = ws::recvfrom(handle_, reinterpret_cast<char*>(buffer.data()), buffer_size, 0,
                               &sender, &length);
    if (n < 0) {
      if (error) *error = ws::WSAGetLastError();
      return std::nullopt;
    }
    buffer.resize(static_cast<size_t>(n));
    if (from) *from = AddressOf(sender);
    return buffer;
  }
  bool Readable(int milliseconds) const {
    ws::fd_set set;
    ws::FD_ZERO(&set);
    ws::FD_SET(handle_, &set);
    ws::timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return ws::select(0, &set, nullptr, nullptr, &limit) == 1;
  }

 private:
  ws::SOCKET handle_;
};

std::string HostSettings(std::uint16_t port, const std::string& more = "") {
  return "[Proxy]\nIPX=1\n[IPX]\nMode=Host\nAddress=127.0.0.1\nPort=" + std::to_string(port) +
         "\n" + more;
}

// The library started, with the IPX network hooked to it as the program hooks it, in a
// folder whose brelvo.ini is given; ended afterwards.
class Started {
 public:
  explicit Started(const std::string& settings) : folder_(settings) {
    ipxnet::InstallStartStopHook();
    ws::WSAData data{};
    result_ = ws::WSAStartup(2, &data);
  }
  ~Started() {
    if (result_ == 0) ws::WSACleanup();
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  int result() const { return result_; }

 private:
  SettingsFolder folder_;
  int result_ = -1;
};

// ---------------------------------------------------------------------------
// Settings

TEST(IpxSettings, SectionIPXChoosesTheNetwork) {
  using Mode = ipxnet::IpxSettings::Mode;
  struct Case {
    std::string text;
    Mode mode;
    std::uint16_t port;
    std::string server;
    std::string problem_key;  // empty: no problem
  };
  const Case cases[] = {
      {"", Mode::kNone, 213, "", ""},
      {"[Proxy]\nIPX=1\n", Mode::kNone, 213, "", ""},
      {"[IPX]\n", Mode::kHost, 213, "", ""},
      {"[ipx]\nmode=host\nport=21300\n", Mode::kHost, 21300, "", ""},
      {"[IPX]\nPort=$5334\n", Mode::kHost, 0x5334, "", ""},
      {"[IPX]\nPort=65749\n", Mode::kHost, 213, "", ""},  // taken modulo 65536
      {"[IPX]\nPort=21x\n", Mode::kHost, 213, "", ""},    // no integer: the default
      {"[IPX]\nMode=Join\nServer=dosbox.example.org\n", Mode::kJoin, 213, "dosbox.example.org", ""},
      {"[IPX]\nMode=JOIN\nServer='10.0.0.2'\nPort=5000\n", Mode::kJoin, 5000, "10.0.0.2", ""},
      {"[IPX]\nMode=Join\n", Mode::kNone, 213, "", "Mode"},
      {"[IPX]\nMode=Server\n", Mode::kNone, 213, "", "Mode"},
      {"[IPX]\nPort=0\n", Mode::kNone, 0, "", "Port"},
      {"[IPX]\nPort=65536\n", Mode::kNone, 0, "", "Port"},
      {"[IPX]\nAddress=localhost\n", Mode::kNone, 213, "", "Address"},
  };
  for (const Case& c : cases) {
    SettingsFolder folder(c.text);
    const ipxnet::IpxSettings settings = ipxnet::ReadIpxSettings("brelvo.ini");
    EXPECT_EQ(settings.mode, c.mode) << c.text;
    EXPECT_EQ(settings.port, c.port) << c.text;
    EXPECT_EQ(settings.server, c.server) << c.text;
    EXPECT_EQ(settings.problem_key, c.problem_key) << c.text << settings.problem;
    EXPECT_EQ(settings.problem.empty(), c.problem_key.empty()) << c.text << settings.problem;
  }
  {
    SettingsFolder folder("[IPX]\nAddress=127.0.0.1\nSlotTimeout=5\nTunnelPort=4000\n");
    const ipxnet::IpxSettings settings = ipxnet::ReadIpxSettings("brelvo.ini");
    EXPECT_EQ(settings.address, ws::htonl(0x7f000001));
    EXPECT_EQ(settings.slot_timeout, 5s);
    EXPECT_EQ(settings.tunnel_port, 4000);
  }
  // A time that is no integer, or below 0, gives the default.
  for (const char* timeout : {"-5", "5s", ""}) {
    SettingsFolder folder(std::string("[IPX]\nSlotTimeout=") + timeout + "\n");
    EXPECT_EQ(ipxnet::ReadIpxSettings("brelvo.ini").slot_timeout, 60s) << timeout;
  }
}

// The network reads the file it is told of, by a name relative to the current folder or
// not, at the next first WSAStartup; until then, brelvo.ini in the current folder.
TEST(IpxSettings, TheNetworkReadsTheSettingsFileItIsToldOf) {
  const std::uint16_t port = FreeUdpPort();
  SettingsFolder folder("[Proxy]\nIPX=1\n");  // brelvo.ini here has no [IPX]
  std::filesystem::create_directory(folder.path() / "sub");
  std::ofstream(folder.path() / "sub" / "other.ini") << HostSettings(port);
  const std::string absolute = (folder.path() / "sub" / "other.ini").string();
  ipxnet::InstallStartStopHook();
  for (const std::string& name : {std::string("sub/other.ini"), absolute}) {
    SCOPED_TRACE(name);
    ipxnet::UseSettingsFile(name);
    ws::WSAData data{};
    ASSERT_EQ(ws::WSAStartup(2, &data), 0);
    const ws::SOCKET s = ws::socket(ws::kWsAfIpx, ws::kWsSockDgram, ws::NSPROTO_IPX);
    EXPECT_NE(s, ws::INVALID_SOCKET) << ws::WSAGetLastError();
    if (s != ws::INVALID_SOCKET) ws::closesocket(s);
    ws::WSACleanup();
  }
  ipxnet::UseSettingsFile("brelvo.ini");
  ws::WSAData data{};
  ASSERT_EQ(ws::WSAStartup(2, &data), 0);
  EXPECT_EQ(ws::socket(ws::kWsAfIpx, ws::kWsSockDgram, ws::NSPROTO_IPX), ws::INVALID_SOCKET);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEAFNOSUPPORT);
  ws::WSACleanup();
}

TEST(IpxSettings, TheHostedNetworksLimits) {
  struct Case {
    std::string text;
    std::size_t slots_per_address;
    std::uint32_t broadcasts_per_second;
  };
  const Case cases[] = {
      {"[IPX]\n", 32, 50},
      {"[IPX]\nSlotsPerAddress=16\nBroadcastsPerSecond=5\n", 16, 5},
      {"[IPX]\nSlotsPerAddress=0\nBroadcastsPerSecond=0\n", 0, 0},  // no limits
      {"[IPX]\nSlotsPerAddress=-1\nBroadcastsPerSecond=many\n", 32, 50},
  };
  for (const Case& c : cases) {
    SettingsFolder folder(c.text);
    const ipxnet::IpxSettings settings = ipxnet::ReadIpxSettings("brelvo.ini");
    EXPECT_EQ(settings.slots_per_address, c.slots_per_address) << c.text;
    EXPECT_EQ(settings.broadcasts_per_second, c.broadcasts_per_second) << c.text;
  }
}

TEST(IpxSettings, WithoutAUsableSectionThereIsNoIpxNetwork) {
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {"[Proxy]\nIPX=1\n", ""},
      {"[IPX]\nMode=Bogus\n", "IPX: no IPX network: Mode=Bogus is neither Host nor Join\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    {
      Started started(c.text);
      ASSERT_EQ(started.result(), 0);
      EXPECT_EQ(ws::socket(ws::kWsAfIpx, ws::kWsSockDgram, ws::NSPROTO_IPX), ws::INVALID_SOCKET);
      EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEAFNOSUPPORT);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

TEST(IpxSettings, APortThatCannotBeHadIsReported) {
  const std::uint16_t port = FreeUdpPort();
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = ::htons(port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  testing::internal::CaptureStderr();
  {
    Started started(HostSettings(port));
    EXPECT_EQ(ws::socket(ws::kWsAfIpx, ws::kWsSockDgram, ws::NSPROTO_IPX), ws::INVALID_SOCKET);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEAFNOSUPPORT);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "IPX: cannot host the IPX network on UDP port " + std::to_string(port) +
                " (WSAError : 10048)\n");
  ::close(fd);
}

// ---------------------------------------------------------------------------
// Hosted here

class Hosted : public ::testing::Test {
 protected:
  void SetUp() override {
    port = FreeUdpPort();
    started = std::make_unique<Started>(HostSettings(port));
    ASSERT_EQ(started->result(), 0);
    own = LoopbackNode(port);
  }
  void TearDown() override { started.reset(); }

  std::unique_ptr<TunnelEnd> Join() {
    auto end = std::make_unique<TunnelEnd>(port);
    EXPECT_EQ(end->Join(kPatienceMs), end->node());
    return end;
  }

  std::uint16_t port = 0;
  ipx::Node own{};
  std::unique_ptr<Started> started;
};

TEST_F(Hosted, BindHandsOutNumbersAndNamesThisNode) {
  IpxSocket a, b, d;
  auto c = std::make_unique<IpxSocket>();
  ASSERT_TRUE(a.ok() && b.ok() && c->ok() && d.ok());
  EXPECT_EQ(d.Name(), std::nullopt);  // not bound yet
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINVAL);
  struct Case {
    IpxSocket* socket;
    std::uint16_t number;
    ipx::Node node;
    int error;
    std::uint16_t bound;
  };
  const Case cases[] = {
      {&a, 0, {}, 0, 0x4000},
      {&b, 0, own, 0, 0x4001},  // this node's own number may be named
      {c.get(), 26000, {}, 0, 26000},
      {&a, 0x5000, {}, ws::WSAEINVAL, 0x4000},  // bound already
      {&d, 26000, {}, ws::WSAEADDRINUSE, 0},
      {&d, 2, {}, ws::WSAEADDRINUSE, 0},  // the tunnel's
      {&d, 0x5000, LoopbackNode(1), ws::WSAEADDRNOTAVAIL, 0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.socket->Bind(k.number, k.node), k.error) << k.number;
    if (k.bound == 0) continue;
    const auto name = k.socket->Name();
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->network, ipx::Network{});
    EXPECT_EQ(name->node, own);
    EXPECT_EQ(name->socket, k.bound);
  }
  // A closed socket's number is free again; dynamic numbers go on upwards.
  c.reset();
  IpxSocket e, f;
  EXPECT_EQ(e.Bind(26000), 0);
  EXPECT_EQ(f.Bind(0), 0);
  EXPECT_EQ(f.Name()->socket, 0x4002);
  EXPECT_EQ(d.Bind(0), 0);
  EXPECT_EQ(d.Name()->socket, 0x4003);
}

TEST_F(Hosted, SendingBuildsTheWholeHeader) {
  auto end = Join();
  IpxSocket bound, unbound;
  ASSERT_EQ(bound.Bind(0x4002), 0);
  ASSERT_EQ(bound.SendTo(end->At(0x4003), ToBytes("hello")), 5);
  auto got = end->ReceiveData(kPatienceMs);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Packet(end->At(0x4003), {{}, own, 0x4002}, ToBytes("hello"), 4));

  // An unbound socket gets a dynamic number with its first datagram.
  ASSERT_EQ(unbound.SendTo(end->At(0x4003), {}), 0);
  got = end->ReceiveData(kPatienceMs);
  ASSERT_TRUE(got.has_value());
  const auto name = unbound.Name();
  ASSERT_TRUE(name.has_value());
  EXPECT_GE(name->socket, 0x4000);
  EXPECT_EQ(*got, Packet(end->At(0x4003), {{}, own, name->socket}, {}, 4));

  // The largest datagram the tunnel carries, and one byte more.
  const Bytes largest(ipx::kMaxDataSize, 0x5a);
  ASSERT_EQ(bound.SendTo(end->At(1), largest), static_cast<int>(largest.size()));
  got = end->ReceiveData(kPatienceMs);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), ipx::kMaxPacketSize);
  EXPECT_EQ(bound.SendTo(end->At(1), Bytes(ipx::kMaxDataSize + 1)), -ws::WSAEMSGSIZE);
  EXPECT_EQ(bound.SendTo(end->At(0), ToBytes("x")), -ws::WSAEADDRNOTAVAIL);
  EXPECT_TRUE(end->Quiet(100));
}

TEST_F(Hosted, ReceivingGivesTheSendersAddress) {
  auto end = Join();
  IpxSocket listener;
  ASSERT_EQ(listener.Bind(26000), 0);
  struct Case {
    ipx::Network network;
    std::uint16_t socket;
    Bytes data;
  };
  const Case cases[] = {
      {{}, 0x4002, ToBytes("from the control socket")},
      {{0, 0, 0, 1}, 0x6590, ToBytes("from network 1")},
      {{}, 0x4003, {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(end->SendRaw(Packet({{}, own, 26000}, {c.network, end->node(), c.socket}, c.data)));
    ipx::Address from;
    const auto got = listener.Receive(kPatienceMs, &from);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.data);
    EXPECT_EQ(from, (ipx::Address{c.network, end->node(), c.socket}));
  }
  // A datagram longer than the buffer is consumed and refused.
  ASSERT_TRUE(end->Send({{}, own, 26000}, 0x4002, ToBytes("too long")));
  int error = 0;
  EXPECT_FALSE(listener.Receive(kPatienceMs, nullptr, 4, &error).has_value());
  EXPECT_EQ(error, ws::WSAEMSGSIZE);
  EXPECT_FALSE(listener.Readable(100));
  // For a socket number nobody has, nothing arrives anywhere.
  ASSERT_TRUE(end->Send({{}, own, 0x7777}, 0x4002, ToBytes("nobody")));
  EXPECT_FALSE(listener.Readable(200));
}

TEST_F(Hosted, BroadcastsNeedTheOptionAndAreHeardEverywhere) {
  auto a = Join();
  auto b = Join();
  IpxSocket sender, local;
  ASSERT_EQ(sender.Bind(0x4002), 0);
  ASSERT_EQ(local.Bind(26000), 0);
  const ipx::Address everyone{{}, ipx::kBroadcastNode, 26000};
  EXPECT_EQ(sender.SendTo(everyone, ToBytes("who is there")), -ws::WSAEACCES);
  ASSERT_EQ(sender.Broadcast(true), 0);
  ASSERT_EQ(sender.SendTo(everyone, ToBytes("who is there")), 12);
  const Bytes expected = Packet(everyone, {{}, own, 0x4002}, ToBytes("who is there"));
  for (TunnelEnd* end : {a.get(), b.get()}) {
    const auto got = end->ReceiveData(kPatienceMs);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected);
  }
  ipx::Address from;
  EXPECT_EQ(local.Receive(kPatienceMs, &from), ToBytes("who is there"));
  EXPECT_EQ(from, (ipx::Address{{}, own, 0x4002}));
  EXPECT_FALSE(local.Readable(100));  // once
  EXPECT_EQ(sender.Broadcast(false), 0);
  EXPECT_EQ(sender.SendTo(everyone, ToBytes("x")), -ws::WSAEACCES);
}

TEST_F(Hosted, PacketsForThisNodeStayHere) {
  auto end = Join();
  IpxSocket a, b;
  ASSERT_EQ(a.Bind(0x4002), 0);
  ASSERT_EQ(b.Bind(0x4003), 0);
  ASSERT_EQ(a.SendTo({{}, own, 0x4003}, ToBytes("next door")), 9);
  ipx::Address from;
  EXPECT_EQ(b.Receive(kPatienceMs, &from), ToBytes("next door"));
  EXPECT_EQ(from.socket, 0x4002);
  EXPECT_TRUE(end->Quiet(200));
}

TEST_F(Hosted, SelectWaitsOnIpxAndUdpSocketsTogether) {
  auto end = Join();
  IpxSocket a, b;
  ASSERT_EQ(a.Bind(0x4002), 0);
  ASSERT_EQ(b.Bind(0x4003), 0);
  const ws::SOCKET udp = ws::socket(ws::kWsAfInet, ws::kWsSockDgram, 0);
  ASSERT_NE(udp, ws::INVALID_SOCKET);
  ws::fd_set set;
  ws::FD_ZERO(&set);
  for (ws::SOCKET s : {udp, a.handle(), b.handle()}) ws::FD_SET(s, &set);
  ws::timeval none{0, 200000};
  EXPECT_EQ(ws::select(0, &set, nullptr, nullptr, &none), 0);

  ASSERT_TRUE(end->Send({{}, own, 0x4003}, 1, ToBytes("b")));
  ws::FD_ZERO(&set);
  for (ws::SOCKET s : {udp, a.handle(), b.handle()}) ws::FD_SET(s, &set);
  ws::timeval limit{3, 0};
  ASSERT_EQ(ws::select(0, &set, nullptr, nullptr, &limit), 1);
  EXPECT_EQ(set.fd_array[0], b.handle());
  EXPECT_EQ(b.Receive(0), ToBytes("b"));
  EXPECT_FALSE(b.Readable(0));  // taken: not readable any more
  ws::closesocket(udp);
}

TEST_F(Hosted, PingsAreAnsweredFromThisNode) {
  auto end = Join();
  const auto ping = ipx::ControlPacket({{}, ipx::kBroadcastNode, 2}, end->At(2));
  ASSERT_TRUE(end->SendRaw(Bytes(ping.begin(), ping.end())));
  const auto answer = end->Receive(kPatienceMs);
  ASSERT_TRUE(answer.has_value());
  const auto expected = ipx::ControlPacket(end->At(2), {{}, own, 2});
  EXPECT_EQ(*answer, Bytes(expected.begin(), expected.end()));
}

// ---------------------------------------------------------------------------
// Starting and ending

// The socket layer reads no settings and starts no network by itself: [IPX] is there
// only once the network is hooked to it, from the next first WSAStartup on, and gone
// again from the next one after the hook is taken out.
TEST(IpxNetwork, StartsOnlyOnceHookedToTheLibrary) {
  const std::uint16_t port = FreeUdpPort();
  SettingsFolder folder(HostSettings(port));
  ws::SetStartStopHook(nullptr, nullptr);
  const auto ipx_socket_error = [] {
    const ws::SOCKET s = ws::socket(ws::kWsAfIpx, ws::kWsSockDgram, ws::NSPROTO_IPX);
    const int error = s == ws::INVALID_SOCKET ? ws::WSAGetLastError() : 0;
    if (s != ws::INVALID_SOCKET) ws::closesocket(s);
    return error;
  };
  ws::WSAData data{};
  ASSERT_EQ(ws::WSAStartup(2, &data), 0);
  EXPECT_EQ(ipx_socket_error(), ws::WSAEAFNOSUPPORT);
  ipxnet::InstallStartStopHook();
  EXPECT_EQ(ipx_socket_error(), ws::WSAEAFNOSUPPORT);  // not before the next first start
  ASSERT_EQ(ws::WSACleanup(), 0);
  ASSERT_EQ(ws::WSAStartup(2, &data), 0);
  EXPECT_EQ(ipx_socket_error(), 0);
  TunnelEnd end(port);
  EXPECT_EQ(end.Register(kPatienceMs), end.node());
  ws::SetStartStopHook(nullptr, nullptr);
  ASSERT_EQ(ws::WSACleanup(), 0);  // no stop hook now: the network stays up
  EXPECT_TRUE(end.Register(kPatienceMs).has_value());
  ipxnet::InstallStartStopHook();
  ASSERT_EQ(ws::WSAStartup(2, &data), 0);  // a start puts the network up afresh
  ASSERT_EQ(ws::WSACleanup(), 0);
  EXPECT_FALSE(end.Register(200).has_value());
}

TEST(IpxNetwork, StartsWithTheLibraryAndEndsWithItManyTimes) {
  const std::uint16_t port = FreeUdpPort();
  SettingsFolder folder(HostSettings(port));
  ipxnet::InstallStartStopHook();
  int threads_before = 0;  // counted after the first cycle: a sanitizer may add its own
  for (int cycle = 0; cycle < 20; ++cycle) {
    if (cycle == 1) threads_before = Threads();
    ws::WSAData data{};
    ASSERT_EQ(ws::WSAStartup(2, &data), 0);
    ASSERT_EQ(ws::WSAStartup(2, &data), 0);  // nested: one network for both
    TunnelEnd end(port);
    ASSERT_EQ(end.Register(kPatienceMs), end.node()) << cycle;
    const ws::SOCKET left_open = ws::socket(ws::kWsAfIpx, ws::kWsSockDgram, ws::NSPROTO_IPX);
    ASSERT_NE(left_open, ws::INVALID_SOCKET);
    ASSERT_EQ(ws::WSACleanup(), 0);
    ASSERT_TRUE(end.Register(kPatienceMs).has_value());  // still running
    ASSERT_EQ(ws::WSACleanup(), 0);
    // Ended: its port answers no more and can be had again; the socket left open is
    // still released by closesocket.
    EXPECT_FALSE(end.Register(200).has_value());
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = ::htons(port);
    a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    EXPECT_EQ(ws::closesocket(left_open), 0);
  }
  EXPECT_EQ(Threads(), threads_before);
}

// [IPX]'s limits reach the hosted network: one slot for 127.0.0.1, two broadcasts a
// second for each slot.
TEST(IpxNetwork, TheHostedNetworkTakesItsLimitsFromTheSettings) {
  const std::uint16_t port = FreeUdpPort();
  Started started(HostSettings(port, "SlotsPerAddress=1\nBroadcastsPerSecond=2\n"));
  ASSERT_EQ(started.result(), 0);
  TunnelEnd first(port), second(port), elsewhere(port, ws::htonl(0x7f000009));
  ASSERT_EQ(first.Join(kPatienceMs), first.node());
  EXPECT_FALSE(second.Register(300).has_value());
  ASSERT_EQ(elsewhere.Join(kPatienceMs), elsewhere.node());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(first.Send({{}, ipx::kBroadcastNode, 0x6590}, 0x4002, ToBytes("all")));
  }
  int heard = 0;
  while (elsewhere.ReceiveData(300)) ++heard;
  EXPECT_EQ(heard, 2);
}

TEST(IpxNetwork, SocketsLeftOpenFailAfterTheEnd) {
  const std::uint16_t port = FreeUdpPort();
  SettingsFolder folder(HostSettings(port));
  ipxnet::InstallStartStopHook();
  ws::WSAData data{};
  ASSERT_EQ(ws::WSAStartup(2, &data), 0);
  IpxSocket socket;
  ASSERT_TRUE(socket.ok());
  ASSERT_EQ(socket.Bind(0), 0);
  ASSERT_EQ(ws::WSACleanup(), 0);
  ASSERT_EQ(ws::WSAStartup(2, &data), 0);  // a new period with a new network
  EXPECT_EQ(socket.SendTo({{}, LoopbackNode(1), 1}, ToBytes("late")), -ws::WSAENETDOWN);
  IpxSocket fresh;
  EXPECT_EQ(fresh.Bind(0), 0);
  EXPECT_EQ(fresh.Name()->socket, 0x4000);  // the new network numbers from the start
  ASSERT_EQ(ws::WSACleanup(), 0);
}

// ---------------------------------------------------------------------------
// Joined: Brelvo as one end of another server's network

class Joined : public ::testing::Test {
 protected:
  void SetUp() override {
    ipxnet::IpxHubOptions options;
    options.address = ws::htonl(0x7f000001);
    options.port = 0;
    int error = 0;
    hub = ipxnet::IpxHub::Start(options, &error);
    ASSERT_TRUE(hub) << error;
    tunnel_port = FreeUdpPort();
    started = std::make_unique<Started>(
        "[IPX]\nMode=Join\nServer=127.0.0.1\nPort=" + std::to_string(hub->port()) +
        "\nTunnelPort=" + std::to_string(tunnel_port) + "\n");
    ASSERT_EQ(started->result(), 0);
    brelvo = LoopbackNode(tunnel_port);
  }
  void TearDown() override {
    started.reset();
    hub.reset();
  }
  std::unique_ptr<TunnelEnd> Join() {
    auto end = std::make_unique<TunnelEnd>(hub->port());
    EXPECT_EQ(end->Join(kPatienceMs), end->node());
    return end;
  }

  std::shared_ptr<ipxnet::IpxHub> hub;
  std::uint16_t tunnel_port = 0;
  ipx::Node brelvo{};
  std::unique_ptr<Started> started;
};

TEST_F(Joined, TheServerNamesThisNode) {
  EXPECT_EQ(hub->counters().slots, 1u);
  IpxSocket socket;
  ASSERT_TRUE(socket.ok());
  ASSERT_EQ(socket.Bind(26000), 0);
  EXPECT_EQ(socket.Name(), (ipx::Address{{}, brelvo, 26000}));
}

TEST_F(Joined, PacketsGoBothWaysThroughTheServer) {
  auto end = Join();
  auto other = Join();
  IpxSocket listener;
  ASSERT_EQ(listener.Bind(26000), 0);
  ASSERT_EQ(listener.Broadcast(true), 0);

  ASSERT_TRUE(end->Send({{}, brelvo, 26000}, 0x4002, ToBytes("to brelvo")));
  ipx::Address from;
  EXPECT_EQ(listener.Receive(kPatienceMs, &from), ToBytes("to brelvo"));
  EXPECT_EQ(from, end->At(0x4002));
  ASSERT_TRUE(end->Send({{}, ipx::kBroadcastNode, 26000}, 0x4002, ToBytes("to all")));
  EXPECT_EQ(listener.Receive(kPatienceMs, &from), ToBytes("to all"));
  auto heard = other->ReceiveData(kPatienceMs);
  ASSERT_TRUE(heard.has_value());
  EXPECT_EQ(DataOf(*heard), ToBytes("to all"));

  ASSERT_EQ(listener.SendTo(end->At(0x4002), ToBytes("answer")), 6);
  auto got = end->ReceiveData(kPatienceMs);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Packet(end->At(0x4002), {{}, brelvo, 26000}, ToBytes("answer"), 4));
  EXPECT_TRUE(other->Quiet(100));

  // This node's broadcast reaches the others, and is heard here once.
  ASSERT_EQ(listener.SendTo({{}, ipx::kBroadcastNode, 26000}, ToBytes("mine")), 4);
  for (TunnelEnd* e : {end.get(), other.get()}) {
    got = e->ReceiveData(kPatienceMs);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(DataOf(*got), ToBytes("mine"));
  }
  EXPECT_EQ(listener.Receive(kPatienceMs), ToBytes("mine"));
  EXPECT_FALSE(listener.Readable(200));
}

TEST_F(Joined, PingsAreAnsweredFromThisNode) {
  auto end = Join();
  const auto ping = ipx::ControlPacket({{}, ipx::kBroadcastNode, 2}, end->At(2));
  ASSERT_TRUE(end->SendRaw(Bytes(ping.begin(), ping.end())));
  // The hub answers for itself, Brelvo for its node.
  std::vector<ipx::Node> answered;
  while (auto answer = end->Receive(1000)) {
    const auto header = ipx::ParseHeader(*answer);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->destination, end->At(2));
    answered.push_back(header->source.node);
  }
  EXPECT_EQ(answered.size(), 2u);
  EXPECT_NE(std::find(answered.begin(), answered.end(), brelvo), answered.end());
  EXPECT_NE(std::find(answered.begin(), answered.end(), hub->node()), answered.end());
}

// The network's server, scripted on a plain UDP socket on 127.0.0.1: it reads what a
// client sends and answers registrations when told to.
class ScriptedServer {
 public:
  ScriptedServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      throw std::runtime_error("cannot bind the scripted server's socket");
    }
    port_ = ::ntohs(a.sin_port);
  }
  ~ScriptedServer() { ::close(fd_); }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The next registration (anything else is skipped), within the time.
  std::optional<ipx::Header> NextRegistration(int milliseconds = kPatienceMs) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
        return std::nullopt;
      std::uint8_t buffer[64];
      socklen_t length = sizeof from_;
      const ssize_t got =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from_), &length);
      if (got < 0) return std::nullopt;
      const auto header =
          ipx::ParseHeader(std::span<const std::uint8_t>(buffer, static_cast<size_t>(got)));
      if (header && ipx::IsRegistration(*header)) return header;
    }
  }
  // Answers the last registration as DOSBox's server does, naming the given node.
  bool Answer(const ipx::Node& named) const {
    const auto answer = ipx::ControlPacket({{}, named, 2}, {{0, 0, 0, 1}, {}, 2});
    return ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from_),
                    sizeof from_) == static_cast<ssize_t>(answer.size());
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in from_{};
};

std::shared_ptr<ipxnet::IpxClient> ClientOf(const ScriptedServer& server,
                                            std::chrono::milliseconds retry,
                                            std::chrono::milliseconds refresh) {
  ipxnet::IpxClientOptions options;
  options.server_address = ::htonl(INADDR_LOOPBACK);
  options.server_port = server.port();
  options.retry = retry;
  options.refresh = refresh;
  int error = 0;
  auto client = ipxnet::IpxClient::Start(options, &error);
  EXPECT_TRUE(client) << error;
  return client;
}

// A server that answers late is asked again in this node's name, and a restarted one
// learns this node again from the next registration, in the same slot.
TEST(IpxClient, RegistersAgainWithoutASecondSlot) {
  ScriptedServer server;
  auto client = ClientOf(server, 200ms, 300ms);
  ASSERT_TRUE(client);
  const ipx::Node own = LoopbackNode(client->local_port());

  // Unanswered: asked again, each time in the socket's own name.
  for (int i = 0; i < 2; ++i) {
    const auto registration = server.NextRegistration();
    ASSERT_TRUE(registration.has_value());
    EXPECT_EQ(registration->source.node, own);
  }
  EXPECT_FALSE(client->node().has_value());
  // The answer names another node (as behind a NAT): that one is used from then on.
  const ipx::Node named = {10, 1, 2, 3, 0x12, 0x34};
  ASSERT_TRUE(server.Answer(named));
  ASSERT_TRUE(client->WaitRegistered(std::chrono::milliseconds(kPatienceMs)));
  EXPECT_EQ(client->node(), named);
  EXPECT_EQ(client->sockets()->node(), named);
  std::optional<ipx::Header> refresh;
  do {
    refresh = server.NextRegistration();
    ASSERT_TRUE(refresh.has_value());
  } while (refresh->source.node != named && client->registrations_sent() < 20);
  EXPECT_EQ(refresh->source.node, named);
  client->Stop();
}

// An answered registration is followed by the next one only after the refresh time; one
// that finds the server gone is repeated at the retry pace until the server is back, so
// that a server down for longer than a refresh knows this node again soon after it is up.
TEST(IpxClient, AnUnansweredRefreshIsRepeatedUntilAnswered) {
  ScriptedServer server;
  constexpr auto kRefresh = 800ms;
  auto client = ClientOf(server, 100ms, kRefresh);
  ASSERT_TRUE(client);
  const ipx::Node own = LoopbackNode(client->local_port());
  using Clock = std::chrono::steady_clock;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(server.NextRegistration().has_value()) << round;
    ASSERT_TRUE(server.Answer(own));
    const auto answered = Clock::now();
    // The server keeps quiet from here on (gone, or restarting).
    ASSERT_TRUE(server.NextRegistration(kPatienceMs).has_value()) << round;
    EXPECT_GE(Clock::now() - answered, kRefresh - 100ms) << round;
    for (int again = 0; again < 3; ++again) {
      const auto asked = Clock::now();
      ASSERT_TRUE(server.NextRegistration(kPatienceMs).has_value()) << round;
      EXPECT_LT(Clock::now() - asked, kRefresh - 200ms) << round << ": not at the retry pace";
    }
  }
  client->Stop();
}

TEST_F(Joined, ARestartedServerKnowsThisNodeAgain) {
  // The client here refreshes every 5 seconds; a client of its own does it sooner.
  ipxnet::IpxClientOptions options;
  options.server_address = ws::htonl(0x7f000001);
  options.server_port = hub->port();
  options.refresh = 300ms;
  int error = 0;
  auto client = ipxnet::IpxClient::Start(options, &error);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitRegistered(std::chrono::milliseconds(kPatienceMs)));
  EXPECT_EQ(hub->counters().slots, 2u);
  const std::uint16_t port = hub->port();
  hub.reset();
  ipxnet::IpxHubOptions again;
  again.address = ws::htonl(0x7f000001);
  again.port = port;
  hub = ipxnet::IpxHub::Start(again, &error);
  ASSERT_TRUE(hub) << error;
  // Two refreshes more than the one that brought the node back (600 ms at the client's
  // pace, given longer on a busy machine): still one slot.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (hub->counters().registrations < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(hub->counters().slots, 1u);
  EXPECT_GE(hub->counters().registrations, 3u);
  client->Stop();
}

TEST(IpxNetwork, AServerThatDoesNotAnswerIsReported) {
  const std::uint16_t port = FreeUdpPort();  // nobody there
  testing::internal::CaptureStderr();
  const auto begin = std::chrono::steady_clock::now();
  {
    Started started("[IPX]\nMode=Join\nServer=127.0.0.1\nPort=" + std::to_string(port) + "\n");
    ASSERT_EQ(started.result(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, ipxnet::kJoinWait);
    EXPECT_EQ(ws::socket(ws::kWsAfIpx, ws::kWsSockDgram, ws::NSPROTO_IPX), ws::INVALID_SOCKET);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENETDOWN);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "IPX: no answer from the IPX network's server at 127.0.0.1 port " +
                std::to_string(port) + " yet; IPX sockets cannot be made until it answers\n");
}

}  // namespace

// ---------------------------------------------------------------------------
// With a real DOSBox server (skipped where DOSBox is not installed)

// Brelvo joins, ends, and starts again from the same tunnel port: DOSBox's server takes
// the second registration as the same player, so a packet for Brelvo's node arrives
// once, not once per slot.
TEST(IpxNetwork, ARestartedBrelvoTakesBackItsSlotOnADosboxServer) {
  if (Dosbox::Program().empty()) GTEST_SKIP() << "DOSBox is not installed";
  const std::uint16_t port = FreeUdpPort();
  Dosbox dosbox({"ipxnet startserver " + std::to_string(port)});
  TunnelEnd end(port);
  bool up = false;
  for (int i = 0; i < 60 && !up; ++i) up = end.Register(500).has_value();
  ASSERT_TRUE(up) << dosbox.File("output.txt");

  const std::uint16_t tunnel_port = FreeUdpPort();
  const std::string settings = "[IPX]\nMode=Join\nServer=127.0.0.1\nPort=" + std::to_string(port) +
                               "\nTunnelPort=" + std::to_string(tunnel_port) + "\n";
  const ipx::Node brelvo = LoopbackNode(tunnel_port);
  for (int start = 0; start < 3; ++start) {
    Started started(settings);
    ASSERT_EQ(started.result(), 0);
    IpxSocket socket;
    ASSERT_TRUE(socket.ok()) << "start " << start << ": " << ws::WSAGetLastError();
    ASSERT_EQ(socket.Bind(0x5000), 0);
    EXPECT_EQ(socket.Name(), (ipx::Address{{}, brelvo, 0x5000}));
    ASSERT_TRUE(end.Send({{}, brelvo, 0x5000}, 0x4002, ToBytes("just once")));
    EXPECT_EQ(socket.Receive(kPatienceMs), ToBytes("just once")) << "start " << start;
    EXPECT_FALSE(socket.Readable(500)) << "start " << start << ": a copy per slot";
  }
}
