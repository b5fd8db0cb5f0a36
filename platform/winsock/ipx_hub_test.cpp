// The hosted IPX network, with scripted tunnel ends on real UDP sockets on 127.0.0.1:
// registration as DOSBox's server answers it, routing, pings, freeing silent slots,
// and bad input of every kind.
#include "ipx_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "ipx_test_support.h"

namespace {

using namespace ipx_testing;
using namespace std::chrono_literals;
using winsock::IpxHub;
using winsock::IpxHubOptions;

constexpr int kPatienceMs = 3000;

class Hub : public ::testing::Test {
 protected:
  void Start(std::chrono::seconds timeout = 60s, std::size_t max_slots = 256) {
    IpxHubOptions options;
    options.address = htonl(INADDR_LOOPBACK);
    options.port = 0;
    options.slot_timeout = timeout;
    options.max_slots = max_slots;
    int error = 0;
    hub = IpxHub::Start(options, &error);
    ASSERT_TRUE(hub) << error;
  }
  // A new end, registered.
  std::unique_ptr<TunnelEnd> Join() {
    auto end = std::make_unique<TunnelEnd>(hub->port());
    const auto node = end->Register(kPatienceMs);
    EXPECT_TRUE(node.has_value());
    if (node) {
      EXPECT_EQ(*node, end->node());
    }
    return end;
  }
  std::uint64_t Dropped() const { return hub->counters().dropped; }
  bool WaitFor(const std::function<bool()>& done, int ms = kPatienceMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::shared_ptr<IpxHub> hub;
};

TEST_F(Hub, AnswersARegistrationAsDosboxsServerDoes) {
  Start();
  EXPECT_EQ(hub->node(), LoopbackNode(hub->port()));
  TunnelEnd end(hub->port());
  ASSERT_TRUE(end.SendRaw(end.Registration()));
  const auto answer = end.Receive(kPatienceMs);
  ASSERT_TRUE(answer.has_value());
  // To the end's node on socket 2, from network 1, node 0.0.0.0 and the hub's port.
  const auto expected = ipx::ControlPacket({{}, end.node(), 2},
                                           {{0, 0, 0, 1}, ipx::NodeOf(0, htons(hub->port())), 2});
  EXPECT_EQ(*answer, Bytes(expected.begin(), expected.end()));
  EXPECT_EQ(hub->counters().slots, 1u);
}

TEST_F(Hub, RegisteringAgainNeverTakesASecondSlot) {
  Start();
  auto a = Join();
  auto b = Join();
  for (bool with_own_node : {false, true, false}) {
    EXPECT_EQ(a->Register(kPatienceMs, with_own_node), a->node());
  }
  EXPECT_EQ(hub->counters().slots, 2u);
  // So every packet for it arrives once.
  ASSERT_TRUE(b->Send(a->At(0x4002), 0x4003, ToBytes("once")));
  const auto got = a->ReceiveData(kPatienceMs);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(DataOf(*got), ToBytes("once"));
  EXPECT_TRUE(a->Quiet(300));
}

TEST_F(Hub, RoutesUnicastToItsNodeAndBroadcastToAllOthersUnchanged) {
  Start();
  auto a = Join();
  auto b = Join();
  auto c = Join();
  struct Case {
    const char* name;
    ipx::Node destination;
    bool to_b, to_c;
  };
  const Case cases[] = {
      {"unicast to b", b->node(), true, false},
      {"unicast to c", c->node(), false, true},
      {"broadcast", ipx::kBroadcastNode, true, true},
      {"broadcast by the first four bytes", {0xff, 0xff, 0xff, 0xff, 0, 0}, true, true},
      {"unicast to no one", LoopbackNode(1), false, false},
  };
  for (const Case& k : cases) {
    const Bytes packet = Packet({{}, k.destination, 0x6590}, a->At(0x4002), ToBytes(k.name));
    ASSERT_TRUE(a->SendRaw(packet));
    for (auto [end, wanted] : {std::pair{b.get(), k.to_b}, std::pair{c.get(), k.to_c}}) {
      if (wanted) {
        const auto got = end->ReceiveData(kPatienceMs);
        ASSERT_TRUE(got.has_value()) << k.name;
        EXPECT_EQ(*got, packet) << k.name;  // byte for byte
      }
    }
    // Nobody hears more than that, and the sender never hears itself.
    EXPECT_TRUE(a->Quiet(100)) << k.name;
    EXPECT_TRUE(b->Quiet(100)) << k.name;
    EXPECT_TRUE(c->Quiet(100)) << k.name;
  }
  const auto counters = hub->counters();
  EXPECT_EQ(counters.forwarded, 6u);
  EXPECT_EQ(counters.dropped, 1u);
  EXPECT_EQ(counters.delivered, 2u);  // the broadcasts reach the hub's own node too
}

TEST_F(Hub, AnswersPingsFromItsOwnNodeAndPassesThemOn) {
  Start();
  auto a = Join();
  auto b = Join();
  const auto ping = ipx::ControlPacket({{}, ipx::kBroadcastNode, 2}, a->At(2));
  ASSERT_TRUE(a->SendRaw(Bytes(ping.begin(), ping.end())));
  const auto answer = a->Receive(kPatienceMs);
  ASSERT_TRUE(answer.has_value());
  const auto expected = ipx::ControlPacket(a->At(2), {{}, hub->node(), 2});
  EXPECT_EQ(*answer, Bytes(expected.begin(), expected.end()));
  const auto passed = b->Receive(kPatienceMs);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(*passed, Bytes(ping.begin(), ping.end()));
}

TEST_F(Hub, WhenFullARegistrationGetsNoAnswer) {
  Start(60s, 2);
  auto a = Join();
  auto b = Join();
  TunnelEnd c(hub->port());
  EXPECT_FALSE(c.Register(300).has_value());
  // Nor may it take a slot by naming itself.
  ASSERT_TRUE(c.Send(a->At(0x4002), 0x4002, ToBytes("let me in")));
  EXPECT_TRUE(a->Quiet(300));
  EXPECT_EQ(hub->counters().slots, 2u);
  // Those in keep their slots.
  EXPECT_EQ(a->Register(kPatienceMs), a->node());
}

// A slot that answers nothing is pinged and then freed; one that answers pings stays.
// The freed end gets its slot back with its next packet, which is routed as usual.
TEST_F(Hub, SilentSlotsArePingedThenFreedAndTakenBackByTheirOwner) {
  Start(3s);
  auto silent = Join();
  auto lively = Join();
  // The lively end answers every ping for five seconds; the silent one reads none.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) lively->ReceiveData(50, true);
  EXPECT_EQ(hub->counters().slots, 1u);

  int pings = 0;
  while (auto datagram = silent->Receive(0)) {
    const auto header = ipx::ParseHeader(*datagram);
    ASSERT_TRUE(header.has_value());
    EXPECT_TRUE(ipx::IsPingRequest(*header));
    EXPECT_EQ(header->source.node, hub->node());
    ++pings;
  }
  EXPECT_GE(pings, 1);

  ASSERT_TRUE(silent->Send(lively->At(0x4002), 0x4002, ToBytes("back")));
  const auto got = lively->ReceiveData(kPatienceMs);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(DataOf(*got), ToBytes("back"));
  EXPECT_EQ(hub->counters().slots, 2u);
}

// Bad datagrams from a registered end: each is dropped (counted once), reaches no one,
// and the good packet right after it arrives as the next thing its receiver gets.
TEST_F(Hub, BadDatagramsAreDroppedAndNeverReachAnyone) {
  Start();
  auto a = Join();
  auto b = Join();
  auto c = Join();
  TunnelEnd stranger(hub->port());  // never registered
  const Bytes data = ToBytes("payload");
  auto with_length = [&](Bytes packet, std::size_t length) {
    packet[2] = static_cast<std::uint8_t>(length >> 8);
    packet[3] = static_cast<std::uint8_t>(length & 0xff);
    return packet;
  };
  const Bytes to_b = Packet(b->At(0x4002), a->At(0x4002), data);
  Bytes oversized(ipx::kMaxPacketSize + 1, 0);
  std::copy(to_b.begin(), to_b.begin() + 30, oversized.begin());
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {0xff}},
      {"29 bytes of a broadcast", Bytes(29, 0xff)},
      {"a header without its data", Bytes(to_b.begin(), to_b.begin() + 30)},
      {"length field one too long", with_length(to_b, to_b.size() + 1)},
      {"length field one too short", with_length(to_b, to_b.size() - 1)},
      {"length field 0xffff", with_length(to_b, 0xffff)},
      {"longer than the tunnel carries", with_length(oversized, oversized.size())},
      {"far longer", with_length(Bytes(9000, 0xff), 9000)},
      {"source node of another end", Packet(c->At(0x4002), b->At(0x4002), data)},
      {"broadcast in another end's name", Packet({{}, ipx::kBroadcastNode, 0x6590}, c->At(1), data)},
      {"source node of nobody here", Packet(b->At(0x4002), {{}, LoopbackNode(9), 1}, data)},
      {"registration with a wrong length field",
       with_length(a->Registration(), ipx::kHeaderSize + 1)},
      {"unicast to a node that is not there", Packet({{}, LoopbackNode(7), 1}, a->At(1), data)},
  };
  for (const Case& k : cases) {
    const std::uint64_t dropped = Dropped();
    ASSERT_TRUE(a->SendRaw(k.datagram)) << k.name;
    const Bytes good = Packet(b->At(0x4002), a->At(0x4002), ToBytes(std::string("after ") + k.name));
    ASSERT_TRUE(a->SendRaw(good));
    const auto got = b->ReceiveData(kPatienceMs);
    ASSERT_TRUE(got.has_value()) << k.name;
    EXPECT_EQ(*got, good) << k.name;
    EXPECT_TRUE(WaitFor([&] { return Dropped() == dropped + 1; })) << k.name;
    EXPECT_TRUE(a->Quiet(50)) << k.name;
    EXPECT_TRUE(c->Quiet(50)) << k.name;
  }
  // A stranger's datagram in someone else's name neither reaches anyone nor gets a slot.
  ASSERT_TRUE(stranger.SendRaw(Packet(b->At(0x4002), a->At(0x4002), data)));
  EXPECT_TRUE(b->Quiet(200));
  EXPECT_EQ(hub->counters().slots, 3u);
}

// While one end floods the hub with garbage and another end has gone away, two others
// still get every packet they send each other.
TEST_F(Hub, ABadOrDeadEndNeverStallsTheOthers) {
  Start();
  auto flooder = Join();
  auto b = Join();
  auto c = Join();
  ipx::Node gone_node;
  {
    auto gone = Join();
    gone_node = gone->node();
  }  // its socket is closed: what the hub sends it is refused by the kernel

  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255), length(0, 1600);
    // Bursts of 20 every millisecond: heavy, but within what the hub reads, so that
    // nothing is lost in the kernel before the hub sees it.
    for (int burst = 0; burst < 20000 && !stop; ++burst) {
      for (int i = 0; i < 10; ++i) {
        Bytes garbage(static_cast<size_t>(length(random)));
        for (auto& x : garbage) x = static_cast<std::uint8_t>(byte(random));
        flooder->SendRaw(garbage);
        flooder->Send({{}, gone_node, 1}, 1, garbage);  // well formed, for the dead end
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  // The flood is well under way before the two start, and goes on while they talk.
  ASSERT_TRUE(WaitFor([&] { return Dropped() >= 2000; }, 10000));
  const std::uint64_t dropped_before = Dropped();
  constexpr int kRounds = 20, kWindow = 25;
  int received = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kWindow; ++i) {
      ASSERT_TRUE(b->Send(c->At(0x4002), 0x4002, ToBytes(std::to_string(round * kWindow + i))));
    }
    for (int i = 0; i < kWindow; ++i) {
      const auto got = c->ReceiveData(kPatienceMs);
      if (!got) break;
      EXPECT_EQ(DataOf(*got), ToBytes(std::to_string(round * kWindow + i)));
      ++received;
    }
  }
  const std::uint64_t dropped_meanwhile = Dropped() - dropped_before;
  stop = true;
  flood.join();
  EXPECT_EQ(received, kRounds * kWindow);
  EXPECT_GT(dropped_meanwhile, 0u);
}

// Seeded random datagrams from a registered end, half of them well-formed packets with
// random fields: whatever the others receive is a whole packet from the sender's own
// node, for their node or a broadcast.
TEST_F(Hub, RandomTrafficOnlyEverReachesItsRightfulReceiver) {
  Start();
  auto a = Join();
  auto b = Join();
  auto c = Join();
  std::mt19937 random(1234);
  std::uniform_int_distribution<int> byte(0, 255), length(0, 1500), pick(0, 5);
  const ipx::Node nodes[] = {b->node(), c->node(), a->node(), ipx::kBroadcastNode,
                             LoopbackNode(3), {0, 0, 0, 0, 1, 2}};
  for (int i = 0; i < 3000; ++i) {
    Bytes datagram;
    if (pick(random) < 3) {
      Bytes data(static_cast<size_t>(length(random)) % 200);
      for (auto& x : data) x = static_cast<std::uint8_t>(byte(random));
      const ipx::Node source = pick(random) == 0 ? nodes[pick(random)] : a->node();
      datagram = Packet({{}, nodes[pick(random)], static_cast<std::uint16_t>(byte(random))},
                        {{}, source, 1}, data, static_cast<std::uint8_t>(byte(random)));
    } else {
      datagram.resize(static_cast<size_t>(length(random)));
      for (auto& x : datagram) x = static_cast<std::uint8_t>(byte(random));
    }
    a->SendRaw(datagram);
    if (i % 50 == 49) {
      for (TunnelEnd* end : {b.get(), c.get()}) {
        while (auto got = end->Receive(0)) {
          const auto header = ipx::ParseHeader(*got);
          ASSERT_TRUE(header.has_value());
          if (header->destination.socket == 2 && header->source.node == hub->node()) continue;
          EXPECT_EQ(header->source.node, a->node());
          EXPECT_TRUE(ipx::IsBroadcast(header->destination.node) ||
                      header->destination.node == end->node());
        }
      }
    }
  }
  // And the hub still serves everyone.
  ASSERT_TRUE(c->Send(b->At(0x4002), 0x4002, ToBytes("still here")));
  std::optional<Bytes> got;
  while ((got = b->ReceiveData(kPatienceMs)) && DataOf(*got) != ToBytes("still here")) {
  }
  EXPECT_TRUE(got.has_value());
}

TEST_F(Hub, StopEndsItsThreadAndFreesThePort) {
  Start();
  const std::uint16_t port = hub->port();
  hub->Stop();
  hub.reset();
  // The port can be had again at once.
  IpxHubOptions options;
  options.address = htonl(INADDR_LOOPBACK);
  options.port = port;
  int error = 0;
  auto again = IpxHub::Start(options, &error);
  ASSERT_TRUE(again) << error;
  TunnelEnd end(port);
  EXPECT_TRUE(end.Register(kPatienceMs).has_value());
}

}  // namespace
