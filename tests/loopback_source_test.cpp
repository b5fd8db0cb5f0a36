// The pool of loopback source addresses alone: leases in their block, each held once,
// given back when their holder goes and moved with it.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "LoopbackSource.h"

namespace {

std::uint32_t HostOrder(const LoopbackSource& Lease) { return winsock::ntohl(Lease.Address()); }

TEST(LoopbackSource, LeasesAreDistinctInTheBlockAndNeverEndIn0Or255) {
  const int Before = LoopbackSource::InUse();
  std::vector<LoopbackSource> Leases;
  std::set<std::uint32_t> Seen;
  // More than one /24 of the block, so that the turn passes an address ending in 255
  // and the next one ending in 0.
  for (int i = 0; i < 600; ++i) {
    Leases.push_back(LoopbackSource::Take());
    ASSERT_FALSE(Leases.back().Empty());
    const std::uint32_t Address = HostOrder(Leases.back());
    EXPECT_GE(Address, LoopbackSource::FirstAddress);
    EXPECT_LT(Address, LoopbackSource::FirstAddress + LoopbackSource::AddressCount);
    EXPECT_NE(Address & 0xff, 0u);
    EXPECT_NE(Address & 0xff, 0xffu);
    EXPECT_TRUE(Seen.insert(Address).second) << "handed out twice";
  }
  EXPECT_EQ(LoopbackSource::InUse(), Before + 600);
  Leases.clear();
  EXPECT_EQ(LoopbackSource::InUse(), Before);
}

TEST(LoopbackSource, ALeaseMovesWithItsHolderAndGoesBackOnce) {
  const int Before = LoopbackSource::InUse();
  LoopbackSource Empty;
  EXPECT_TRUE(Empty.Empty());
  {
    LoopbackSource First = LoopbackSource::Take();
    const std::uint32_t Address = HostOrder(First);
    LoopbackSource Moved(std::move(First));
    EXPECT_TRUE(First.Empty());  // NOLINT(bugprone-use-after-move): a moved-from lease is empty
    EXPECT_EQ(HostOrder(Moved), Address);
    EXPECT_EQ(LoopbackSource::InUse(), Before + 1);

    LoopbackSource Other = LoopbackSource::Take();
    EXPECT_EQ(LoopbackSource::InUse(), Before + 2);
    Other = std::move(Moved);  // Other's own lease goes back, Moved's comes over
    EXPECT_EQ(LoopbackSource::InUse(), Before + 1);
    EXPECT_EQ(HostOrder(Other), Address);
    Other = LoopbackSource();
    EXPECT_EQ(LoopbackSource::InUse(), Before);
  }
  EXPECT_EQ(LoopbackSource::InUse(), Before);
}

}  // namespace
