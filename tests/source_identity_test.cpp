// Source identities alone: one address per client address (whatever its port), held
// while any holder lives, in the loopback block or from the configured list; and the
// reading of a SourceAddresses value.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "SourceIdentity.h"

namespace {

using Pool = SourceIdentity::Pool;

std::uint32_t HostOrder(const SourceIdentity& Identity) {
  return winsock::ntohl(Identity.Address());
}
PeerAddress Client(std::uint32_t Address, winsock::u_short Port) {
  return PeerAddress::Inet(winsock::htonl(Address), winsock::htons(Port));
}

TEST(SourceIdentity, OneAddressPerClientAddressWhateverItsPortWhileAnyHolderLives) {
  const int Before = SourceIdentity::InUse();
  {
    SourceIdentity First = SourceIdentity::For(Client(0x0a000005, 27001), Pool::Loopback);
    SourceIdentity SamePlayerNewPort =
        SourceIdentity::For(Client(0x0a000005, 27002), Pool::Loopback);
    SourceIdentity Other = SourceIdentity::For(Client(0x0a000006, 27001), Pool::Loopback);
    ASSERT_FALSE(First.Empty());
    EXPECT_EQ(HostOrder(First), HostOrder(SamePlayerNewPort));
    EXPECT_NE(HostOrder(First), HostOrder(Other));
    EXPECT_EQ(SourceIdentity::InUse(), Before + 2);

    // The first holder goes: the address stays the client's while another holds it.
    const std::uint32_t Address = HostOrder(First);
    First = SourceIdentity();
    EXPECT_EQ(HostOrder(SourceIdentity::For(Client(0x0a000005, 27003), Pool::Loopback)), Address);
    SamePlayerNewPort = SourceIdentity();
    EXPECT_EQ(SourceIdentity::InUse(), Before + 1);
  }
  EXPECT_EQ(SourceIdentity::InUse(), Before);
}

TEST(SourceIdentity, LoopbackAddressesAreDistinctInTheBlockAndNeverEndIn0Or255) {
  const int Before = SourceIdentity::InUse();
  std::vector<SourceIdentity> Held;
  std::set<std::uint32_t> Seen;
  // More than one /24 of the block, so that the turn passes an address ending in 255
  // and the next one ending in 0.
  for (std::uint32_t i = 0; i < 600; ++i) {
    Held.push_back(SourceIdentity::For(Client(0x0b000000 + i, 1), Pool::Loopback));
    ASSERT_FALSE(Held.back().Empty());
    const std::uint32_t Address = HostOrder(Held.back());
    EXPECT_GE(Address, SourceIdentity::FirstLoopbackAddress);
    EXPECT_LT(Address, SourceIdentity::FirstLoopbackAddress + SourceIdentity::LoopbackAddressCount);
    EXPECT_NE(Address & 0xff, 0u);
    EXPECT_NE(Address & 0xff, 0xffu);
    EXPECT_TRUE(Seen.insert(Address).second) << "handed out twice";
  }
  EXPECT_EQ(SourceIdentity::InUse(), Before + 600);
  Held.clear();
  EXPECT_EQ(SourceIdentity::InUse(), Before);
}

TEST(SourceIdentity, AHoldMovesWithItsHolderAndGoesBackOnce) {
  const int Before = SourceIdentity::InUse();
  SourceIdentity Empty;
  EXPECT_TRUE(Empty.Empty());
  EXPECT_EQ(Empty.Address(), 0u);
  {
    SourceIdentity First = SourceIdentity::For(Client(0x0c000001, 1), Pool::Loopback);
    const std::uint32_t Address = HostOrder(First);
    SourceIdentity Moved(std::move(First));
    EXPECT_TRUE(First.Empty());  // NOLINT(bugprone-use-after-move): a moved-from hold is empty
    EXPECT_EQ(HostOrder(Moved), Address);
    EXPECT_EQ(SourceIdentity::InUse(), Before + 1);

    SourceIdentity Other = SourceIdentity::For(Client(0x0c000002, 1), Pool::Loopback);
    EXPECT_EQ(SourceIdentity::InUse(), Before + 2);
    Other = std::move(Moved);  // Other's own address goes back, Moved's comes over
    EXPECT_EQ(SourceIdentity::InUse(), Before + 1);
    EXPECT_EQ(HostOrder(Other), Address);
    Other = SourceIdentity();
    EXPECT_EQ(SourceIdentity::InUse(), Before);
  }
  EXPECT_EQ(SourceIdentity::InUse(), Before);
}

// The configured list is handed out one address per client address; with all of them
// held a new client gets none, and an address comes back when its last holder goes.
TEST(SourceIdentity, TheConfiguredAddressesRunOutAndComeBack) {
  SourceIdentity::Configure({0x0a000014, 0x0a000015});
  {
    SourceIdentity A = SourceIdentity::For(Client(0x7f00000b, 1), Pool::Configured);
    SourceIdentity B = SourceIdentity::For(Client(0x7f00000c, 1), Pool::Configured);
    SourceIdentity AgainA = SourceIdentity::For(Client(0x7f00000b, 2), Pool::Configured);
    ASSERT_FALSE(A.Empty());
    ASSERT_FALSE(B.Empty());
    EXPECT_EQ(std::set<std::uint32_t>({HostOrder(A), HostOrder(B)}),
              std::set<std::uint32_t>({0x0a000014, 0x0a000015}));
    EXPECT_EQ(HostOrder(AgainA), HostOrder(A));
    EXPECT_TRUE(SourceIdentity::For(Client(0x7f00000d, 1), Pool::Configured).Empty());

    const std::uint32_t Freed = HostOrder(B);
    B = SourceIdentity();
    EXPECT_EQ(HostOrder(SourceIdentity::For(Client(0x7f00000d, 1), Pool::Configured)), Freed);
    // The pools are apart: the same client has a loopback identity of its own.
    EXPECT_GE(HostOrder(SourceIdentity::For(Client(0x7f00000b, 1), Pool::Loopback)),
              SourceIdentity::FirstLoopbackAddress);
  }
  SourceIdentity::Configure({});
  EXPECT_FALSE(SourceIdentity::HaveConfigured());
}

TEST(SourceIdentity, ReadsListsOfAddressesAndRanges) {
  struct Case {
    const char* Text;
    std::vector<std::uint32_t> Expected;
  };
  const Case Good[] = {
      {"", {}},
      {"  ", {}},
      {"10.0.0.40", {0x0a000028}},
      {"10.0.0.20-10.0.0.22, 10.0.0.40", {0x0a000014, 0x0a000015, 0x0a000016, 0x0a000028}},
      {" 10.0.0.255 - 10.0.1.1 ,10.0.0.255", {0x0a0000ff, 0x0a000100, 0x0a000101}},
      {"192.168.1.7-192.168.1.7", {0xc0a80107}},
  };
  for (const Case& C : Good) {
    std::vector<std::uint32_t> Addresses{1, 2, 3};
    std::string Problem;
    EXPECT_TRUE(SourceIdentity::ParseList(C.Text, Addresses, Problem)) << C.Text << ": " << Problem;
    EXPECT_EQ(Addresses, C.Expected) << C.Text;
  }
  const char* const Bad[] = {"10.0.0",       "10.0.0.256",        "10.0.0.1,",
                             "host.example", "10.0.0.9-10.0.0.1", "10.0.0.1 10.0.0.2",
                             "1.2.3.4.5",    "10.0.0.1-",         "0.0.0.0-1.0.0.0",
                             "10.0.0.01234"};
  for (const char* Text : Bad) {
    std::vector<std::uint32_t> Addresses;
    std::string Problem;
    EXPECT_FALSE(SourceIdentity::ParseList(Text, Addresses, Problem)) << Text;
    EXPECT_FALSE(Problem.empty()) << Text;
  }
}

}  // namespace
