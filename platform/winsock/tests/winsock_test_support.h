// What the socket layer's tests share: how long any wait of theirs may take, a fixture
// that starts the library for one test and ends it afterwards, and a wait for a datagram.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "winsock.h"

namespace winsock_testing {

// Every wait in these tests ends after this long at the latest.
constexpr auto kPatience = std::chrono::seconds(10);

class Started : public ::testing::Test {
 protected:
  void SetUp() override {
    winsock::WSAData data{};
    ASSERT_EQ(winsock::WSAStartup(2, &data), 0);
  }
  void TearDown() override { EXPECT_EQ(winsock::WSACleanup(), 0); }
};

// Waits (at most kPatience) until a datagram waits on s; does not take it.
inline bool WaitReadable(winsock::SOCKET s) {
  winsock::fd_set set;
  winsock::FD_ZERO(&set);
  winsock::FD_SET(s, &set);
  winsock::timeval limit{static_cast<std::int32_t>(kPatience / std::chrono::seconds(1)), 0};
  return winsock::select(0, &set, nullptr, nullptr, &limit) == 1;
}

}  // namespace winsock_testing
