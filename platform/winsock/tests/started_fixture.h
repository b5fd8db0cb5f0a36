// What the socket layer's tests share: how long any wait of theirs may take, and a
// fixture that starts the library for one test and ends it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "winsock.h"

namespace winsock_tests {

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

}  // namespace winsock_tests
