// The wait for a condition: it ends as soon as the condition holds, runs the step
// between looks, and gives up at its limit.
#include "wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitUntil, EndsWhenTheConditionHoldsAndRunsTheStepBetweenLooks) {
  int looks = 0, steps = 0;
  EXPECT_TRUE(WaitUntil([&] { return ++looks == 4; }, 10s, [&] { ++steps; }));
  EXPECT_EQ(looks, 4);
  EXPECT_EQ(steps, 3);

  std::atomic<bool> set{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    set = true;
  });
  const auto start = Clock::now();
  EXPECT_TRUE(WaitUntil([&] { return set.load(); }, 10s));
  setter.join();
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(WaitUntil, GivesUpAtItsLimit) {
  const auto start = Clock::now();
  EXPECT_FALSE(WaitUntil([] { return false; }, 100ms));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 5s);
}

}  // namespace
}  // namespace test_support
