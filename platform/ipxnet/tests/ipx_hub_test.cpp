// The hosted IPX network, with scripted tunnel ends on real UDP sockets on loopback
// addresses: registration as DOSBox's server answers it, routing, the pings that confirm
// and keep slots, the limits, and bad input of every kind.
#include "ipx_hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "ipx_test_support.h"
#include "wait.h"

namespace {

using namespace ipxnet_testing;
using namespace std::chrono_literals;
using ipxnet::IpxHub;
using ipxnet::IpxHubOptions;

constexpr int kPatienceMs = 3000;

// 127.0.0.N: addresses of their own for the ends of a test.
std::uint32_t Loopback(std::uint8_t n) { return htonl(0x7f000000u | n); }

class Hub : public ::testing::Test {
 protected:
  void Start(std::chrono::seconds timeout = 60s, std::size_t max_slots = 256) {
    IpxHubOptions options;
    options.slot_timeout = timeout;
    options.max_slots = max_slots;
    Start(options);
  }
  void Start(IpxHubOptions options) {
    options.address = htonl(INADDR_LOOPBACK);
    options.port = 0;
    int error = 0;
    hub = IpxHub::Start(options, &error);
    ASSERT_TRUE(hub) << error;
  }
  // A new end, registered and confirmed.
  std::unique_ptr<TunnelEnd> Join(std::uint32_t address = htonl(INADDR_LOOPBACK)) {
    auto end = std::make_unique<TunnelEnd>(hub->port(), address);
    const auto node = end->Join(kPatienceMs);
    EXPECT_TRUE(node.has_value());
    if (node) {
      EXPECT_EQ(*node, end->node());
    }
    return end;
  }
  std::uint64_t Dropped() const { return hub->counters().dropped; }
  bool WaitFor(const std::function<bool()>& done, int ms = kPatienceMs) {
    return test_support::WaitUntil(done, std::chrono::milliseconds(ms));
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
  // Then a ping as "ipxnet ping" sends it, from a node that is neither the hub's nor
  // the end's: the slot is not routed to until that ping is answered.
  const auto ping = end.Receive(kPatienceMs);
  ASSERT_TRUE(ping.has_value());
  const auto header = ipx::ParseHeader(*ping);
  ASSERT_TRUE(header.has_value());
  EXPECT_TRUE(ipx::IsPingRequest(*header));
  EXPECT_EQ(header->source.socket, 2);
  EXPECT_NE(header->source.node, hub->node());
  EXPECT_NE(header->source.node, end.node());
  EXPECT_EQ(hub->counters().slots, 1u);
  EXPECT_EQ(hub->counters().unconfirmed, 1u);
  end.AnswerPing(*header);
  EXPECT_TRUE(WaitFor([&] { return hub->counters().unconfirmed == 0; }));
  EXPECT_EQ(hub->counters().confirmed, 1u);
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
  const auto before = hub->counters();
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
  EXPECT_EQ(counters.forwarded - before.forwarded, 6u);
  EXPECT_EQ(counters.dropped - before.dropped, 1u);
  EXPECT_EQ(counters.delivered - before.delivered, 2u);  // broadcasts reach the hub's node too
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

// A registration's answer, if it names the end's node: what the hub sends back.
bool IsAnswerTo(const Bytes& datagram, const TunnelEnd& end) {
  const auto header = ipx::ParseHeader(datagram);
  return header && datagram.size() == ipx::kHeaderSize &&
         header->destination == end.At(ipx::kTunnelSocket) &&
         ipx::AddressOfNode(header->source.node) == 0;
}

// Registrations and packets sent in the name of an address that never answers (its
// sockets here, 40 ports of one address, stand for a spoofing sender's victim): it gets
// the answer to each registration, and pings, 16 at once and then 8 a second at most,
// but nothing of what the network's members send, and its packets reach no one.
TEST_F(Hub, AnAddressThatNeverAnswersGetsAnswersAndFewPingsOnly) {
  using Clock = std::chrono::steady_clock;
  Start();
  auto a = Join();
  auto b = Join();
  std::vector<std::unique_ptr<TunnelEnd>> victims;
  std::size_t sent = 0;
  const std::uint64_t received_before = hub->counters().received;
  const auto begin = Clock::now();
  for (int i = 0; i < 40; ++i) {
    victims.push_back(std::make_unique<TunnelEnd>(hub->port(), Loopback(3)));
    TunnelEnd& victim = *victims.back();
    const Bytes datagrams[] = {victim.Registration(),
                               Packet(a->At(0x4002), victim.At(0x4002), ToBytes("in its name")),
                               Packet({{}, ipx::kBroadcastNode, 0x6590}, victim.At(0x4002),
                                      Bytes(ipx::kMaxDataSize, 0x42)),
                               victim.Registration(true)};
    for (const Bytes& datagram : datagrams) {
      ASSERT_TRUE(victim.SendRaw(datagram));
      sent += datagram.size();
    }
  }
  ASSERT_TRUE(WaitFor([&] { return hub->counters().received == received_before + 4 * 40; }));
  EXPECT_EQ(hub->counters().slots, 2u + 32);  // the address's share; the oldest made room
  constexpr int kBroadcasts = 10;
  for (int i = 0; i < kBroadcasts; ++i) {
    ASSERT_TRUE(a->Send({{}, ipx::kBroadcastNode, 0x6590}, 0x4002, Bytes(ipx::kMaxDataSize, 1)));
  }
  for (const auto& victim : victims)
    ASSERT_TRUE(a->Send(victim->At(0x4002), 0x4002, ToBytes("hi")));
  for (int i = 0; i < kBroadcasts; ++i) ASSERT_TRUE(b->ReceiveData(kPatienceMs).has_value()) << i;
  EXPECT_TRUE(b->Quiet(200));
  EXPECT_TRUE(a->Quiet(0));

  std::size_t got = 0;
  int pings = 0;
  for (const auto& victim : victims) {
    int answers = 0, others = 0;
    while (auto datagram = victim->Receive(0)) {
      got += datagram->size();
      const auto header = ipx::ParseHeader(*datagram);
      if (IsAnswerTo(*datagram, *victim)) {
        ++answers;
      } else if (header && ipx::IsPingRequest(*header) && header->source.node != hub->node()) {
        ++pings;
      } else {
        ++others;
      }
    }
    EXPECT_EQ(answers, 2);
    EXPECT_EQ(others, 0);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  EXPECT_GE(pings, 16);
  EXPECT_LE(pings, 16 + static_cast<int>(seconds * 8) + 1);
  EXPECT_LE(got, 40 * 2 * ipx::kHeaderSize + pings * ipx::kHeaderSize);
  EXPECT_LT(got, sent);
}

// What a sender that cannot read the ping may send in the name of the address it
// registered: none of it confirms the slot, which gets nothing routed meanwhile; the
// answer to the ping's own source node, from the address itself, does.
TEST_F(Hub, OnlyTheAnswerToThePingConfirmsASlot) {
  Start();
  auto a = Join();
  auto b = Join();
  TunnelEnd victim(hub->port(), Loopback(2));
  ASSERT_TRUE(victim.SendRaw(victim.Registration()));
  const auto answer = victim.Receive(kPatienceMs);
  ASSERT_TRUE(answer && IsAnswerTo(*answer, victim));
  const auto ping = victim.Receive(kPatienceMs);
  ASSERT_TRUE(ping.has_value());
  const auto header = ipx::ParseHeader(*ping);
  ASSERT_TRUE(header && ipx::IsPingRequest(*header));
  const ipx::Node secret = header->source.node;
  ipx::Node guess = secret;
  guess[5] ^= 1;
  TunnelEnd neighbour(hub->port(), Loopback(2));  // the same address, another port

  auto control = [](const ipx::Address& to, const ipx::Address& from) {
    const auto p = ipx::ControlPacket(to, from);
    return Bytes(p.begin(), p.end());
  };
  auto answer_to = [&](const ipx::Node& node, std::uint16_t socket, const TunnelEnd& from) {
    return control({{}, node, socket}, from.At(ipx::kTunnelSocket));
  };
  struct Case {
    const char* name;
    const TunnelEnd* from;
    Bytes datagram;
  };
  const Case cases[] = {
      {"an answer to the hub's node", &victim, answer_to(hub->node(), 2, victim)},
      {"an answer to a guess one bit off", &victim, answer_to(guess, 2, victim)},
      {"an answer to a broadcast", &victim, answer_to(ipx::kBroadcastNode, 2, victim)},
      {"the value on another socket", &victim, answer_to(secret, 3, victim)},
      {"the value from another port of the address", &neighbour, answer_to(secret, 2, neighbour)},
      {"a ping of its own", &victim, control({{}, ipx::kBroadcastNode, 2}, victim.At(2))},
      {"data to a member", &victim, Packet(a->At(0x4002), victim.At(0x4002), ToBytes("hello"))},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(k.from->SendRaw(k.datagram)) << k.name;
    const std::string text = std::string("after ") + k.name;
    ASSERT_TRUE(a->Send({{}, ipx::kBroadcastNode, 0x6590}, 0x4002, ToBytes(text)));
    ASSERT_TRUE(a->Send(victim.At(0x4002), 0x4002, ToBytes(text)));
    const auto got = b->ReceiveData(kPatienceMs);
    ASSERT_TRUE(got.has_value()) << k.name;
    EXPECT_EQ(DataOf(*got), ToBytes(text)) << k.name;
    EXPECT_TRUE(victim.Quiet(50)) << k.name;
    EXPECT_TRUE(a->Quiet(0)) << k.name;
    EXPECT_TRUE(b->Quiet(0)) << k.name;
  }
  EXPECT_EQ(hub->counters().confirmed, 2u);  // a and b

  victim.AnswerPing(*header);
  ASSERT_TRUE(WaitFor([&] { return hub->counters().confirmed == 3; }));
  ASSERT_TRUE(a->Send({{}, ipx::kBroadcastNode, 0x6590}, 0x4002, ToBytes("welcome")));
  const auto got = victim.ReceiveData(kPatienceMs);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(DataOf(*got), ToBytes("welcome"));
}

// DOSBox's "ipxnet ping" at once after "ipxnet connect" takes everything that comes
// for 1.5 s as answers, the hub's ping too, and answers none itself: the hub answers
// that ping from its own node, as for anyone, and pings again once that time is over.
TEST_F(Hub, APingAtOnceAfterRegisteringIsAnsweredAndTheHubPingsAgainAfterIt) {
  using Clock = std::chrono::steady_clock;
  Start();
  auto member = Join();
  TunnelEnd end(hub->port());
  ASSERT_TRUE(end.SendRaw(end.Registration()));
  const auto answer = end.Receive(kPatienceMs);
  ASSERT_TRUE(answer && IsAnswerTo(*answer, end));
  const auto first = end.Receive(kPatienceMs);  // taken for an answer, not answered
  ASSERT_TRUE(first.has_value());
  const auto ping = ipx::ControlPacket({{}, ipx::kBroadcastNode, 2}, end.At(2));
  const auto sent = Clock::now();
  ASSERT_TRUE(end.SendRaw(Bytes(ping.begin(), ping.end())));
  const auto reply = end.Receive(kPatienceMs);
  ASSERT_TRUE(reply.has_value());
  const auto expected = ipx::ControlPacket(end.At(2), {{}, hub->node(), 2});
  EXPECT_EQ(*reply, Bytes(expected.begin(), expected.end()));
  EXPECT_FALSE(member->Receive(200).has_value());  // passed on to no one

  const auto again = end.Receive(4000);
  ASSERT_TRUE(again.has_value());
  EXPECT_GE(Clock::now() - sent, 1500ms);
  EXPECT_EQ(*again, *first);
  const auto header = ipx::ParseHeader(*again);
  ASSERT_TRUE(header.has_value());
  end.AnswerPing(*header);
  EXPECT_TRUE(WaitFor([&] { return hub->counters().unconfirmed == 0; }));
}

// One address holds at most its share of the slots, and others still get in. An
// unconfirmed slot goes by itself after a while, and where an address's share or the
// table is full, the oldest unconfirmed slot (of that address, or of any) makes room:
// registrations in the name of addresses that never answer keep no one out.
TEST_F(Hub, SlotsPerAddressAndUnconfirmedSlotsKeepNoOneOut) {
  IpxHubOptions options;
  options.slots_per_address = 3;
  options.max_slots = 6;
  options.confirm_window = 1000ms;
  Start(options);
  // 127.0.0.4: three confirmed ends, then no answer for a fourth.
  std::vector<std::unique_ptr<TunnelEnd>> full;
  for (int i = 0; i < 3; ++i) full.push_back(Join(Loopback(4)));
  TunnelEnd fourth(hub->port(), Loopback(4));
  EXPECT_FALSE(fourth.Register(300).has_value());
  ASSERT_TRUE(fourth.Send(full[0]->At(0x4002), 0x4002, ToBytes("in by naming itself")));
  EXPECT_TRUE(full[0]->Quiet(200));
  EXPECT_EQ(hub->counters().slots, 3u);

  // 127.0.0.5: an end that never answers has its slot for the window only.
  auto member = Join(Loopback(5));
  TunnelEnd ghost1(hub->port(), Loopback(5)), ghost2(hub->port(), Loopback(5));
  ASSERT_TRUE(ghost1.Register(kPatienceMs).has_value());
  EXPECT_EQ(hub->counters().unconfirmed, 1u);
  EXPECT_TRUE(WaitFor([&] { return hub->counters().unconfirmed == 0; }, 3000));
  EXPECT_EQ(hub->counters().slots, 4u);
  // Two such fill the table with the three of 127.0.0.4 and the member. A third end
  // of that address takes its share's room...
  ASSERT_TRUE(ghost1.Register(kPatienceMs).has_value());
  ASSERT_TRUE(ghost2.Register(kPatienceMs).has_value());
  EXPECT_EQ(hub->counters().slots, 6u);
  auto latecomer = Join(Loopback(5));  // the oldest unconfirmed, ghost1, made room
  EXPECT_EQ(hub->counters().slots, 6u);
  EXPECT_EQ(hub->counters().unconfirmed, 1u);
  // ... and an end of another address the table's.
  auto other = Join(Loopback(6));
  EXPECT_EQ(hub->counters().slots, 6u);
  EXPECT_EQ(hub->counters().unconfirmed, 0u);
  for (TunnelEnd* end : {latecomer.get(), other.get()}) {
    ASSERT_TRUE(member->Send(end->At(0x4002), 0x4002, ToBytes("you are in")));
    const auto got = end->ReceiveData(kPatienceMs);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(DataOf(*got), ToBytes("you are in"));
  }
  // A table full of confirmed ends: no answer, and nobody loses a slot.
  TunnelEnd refused(hub->port(), Loopback(7));
  EXPECT_FALSE(refused.Register(300).has_value());
  EXPECT_EQ(hub->counters().slots, 6u);
  EXPECT_EQ(hub->counters().confirmed, 6u);
}

// Each slot may send so many broadcasts a second (and as many at once after a quiet
// second); the rest is dropped. Unicasts and other slots' broadcasts are not limited.
TEST_F(Hub, EachSlotSendsAtMostSoManyBroadcastsASecond) {
  using Clock = std::chrono::steady_clock;
  IpxHubOptions options;
  options.broadcasts_per_second = 10;
  Start(options);
  auto a = Join();
  auto b = Join();
  auto c = Join();
  auto count_at_b = [&] {
    int broadcasts = 0, unicasts = 0;
    while (auto got = b->ReceiveData(300)) {
      const auto header = ipx::ParseHeader(*got);
      (header && ipx::IsBroadcast(header->destination.node) ? broadcasts : unicasts)++;
    }
    return std::pair{broadcasts, unicasts};
  };
  for (int round = 0; round < 2; ++round) {
    const auto begin = Clock::now();
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(a->Send({{}, ipx::kBroadcastNode, 0x6590}, 0x4002, ToBytes("all")));
      ASSERT_TRUE(a->Send(b->At(0x4002), 0x4002, ToBytes("one")));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const auto [broadcasts, unicasts] = count_at_b();
    EXPECT_GE(broadcasts, 10) << round;
    EXPECT_LE(broadcasts, 10 + static_cast<int>(seconds * 10) + 1) << round;
    EXPECT_EQ(unicasts, 30) << round;
    // Another slot still has its own.
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(c->Send({{}, ipx::kBroadcastNode, 0x6590}, 0x4002, ToBytes("c")));
    }
    EXPECT_EQ(count_at_b().first, 10) << round;
    std::this_thread::sleep_for(1s);  // and a's are there again
  }
}

// A slot whose end answers no ping is pinged and then freed, even while packets keep
// coming in its name; one whose end answers the pings stays. A freed end that sends
// again is pinged from a new value (that packet is lost) and has a slot again once it
// answers.
TEST_F(Hub, SlotsStayWhileTheirEndsAnswerPings) {
  using Clock = std::chrono::steady_clock;
  Start(3s);
  auto silent = Join();
  auto deaf = Join();  // sends, reads nothing
  auto lively = Join();
  // For five seconds the lively end answers every ping, and the deaf one sends to it.
  const auto begin = Clock::now();
  auto last_from_deaf = begin;
  while (Clock::now() < begin + 5s) {
    ASSERT_TRUE(deaf->Send(lively->At(0x4002), 0x4002, ToBytes("deaf")));
    const auto got = lively->ReceiveData(50, true);
    if (got && DataOf(*got) == ToBytes("deaf")) last_from_deaf = Clock::now();
  }
  EXPECT_GT(last_from_deaf - begin, 2s);  // routed while its slot lasted
  EXPECT_LT(last_from_deaf - begin, 4s);  // and not after the time-out
  // The lively end's slot, and the deaf one's new one, unconfirmed (it keeps sending).
  EXPECT_EQ(hub->counters().slots, 2u);
  EXPECT_EQ(hub->counters().unconfirmed, 1u);

  std::optional<ipx::Node> secret;
  int pings = 0;
  while (auto datagram = silent->Receive(0)) {
    const auto header = ipx::ParseHeader(*datagram);
    ASSERT_TRUE(header.has_value());
    ASSERT_TRUE(ipx::IsPingRequest(*header));
    EXPECT_NE(header->source.node, hub->node());
    if (secret) {
      EXPECT_EQ(header->source.node, *secret);  // the same for a slot's life
    }
    secret = header->source.node;
    ++pings;
  }
  EXPECT_GE(pings, 1);

  ASSERT_TRUE(silent->Send(lively->At(0x4002), 0x4002, ToBytes("lost")));
  const auto ping = silent->Receive(kPatienceMs);
  ASSERT_TRUE(ping.has_value());
  const auto header = ipx::ParseHeader(*ping);
  ASSERT_TRUE(header && ipx::IsPingRequest(*header));
  EXPECT_NE(header->source.node, secret);
  silent->AnswerPing(*header);
  ASSERT_TRUE(silent->Send(lively->At(0x4002), 0x4002, ToBytes("back")));
  const auto got = lively->ReceiveData(kPatienceMs);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(DataOf(*got), ToBytes("back"));
  EXPECT_EQ(hub->counters().slots, 3u);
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
      {"broadcast in another end's name",
       Packet({{}, ipx::kBroadcastNode, 0x6590}, c->At(1), data)},
      {"source node of nobody here", Packet(b->At(0x4002), {{}, LoopbackNode(9), 1}, data)},
      {"registration with a wrong length field",
       with_length(a->Registration(), ipx::kHeaderSize + 1)},
      {"unicast to a node that is not there", Packet({{}, LoopbackNode(7), 1}, a->At(1), data)},
  };
  for (const Case& k : cases) {
    const std::uint64_t dropped = Dropped();
    ASSERT_TRUE(a->SendRaw(k.datagram)) << k.name;
    const Bytes good =
        Packet(b->At(0x4002), a->At(0x4002), ToBytes(std::string("after ") + k.name));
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
  const ipx::Node nodes[] = {b->node(),           c->node(),       a->node(),
                             ipx::kBroadcastNode, LoopbackNode(3), {0, 0, 0, 0, 1, 2}};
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
          // The hub's own pings come from a value of its own, no node of this test's.
          if (ipx::IsPingRequest(*header) &&
              std::find(std::begin(nodes), std::end(nodes), header->source.node) == std::end(nodes))
            continue;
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
