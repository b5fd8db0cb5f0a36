// The hosted IPX network with a real DOSBox as a player (skipped where DOSBox is not
// installed): it registers, answers the hub's ping that confirms its slot, finds the
// hub with "ipxnet ping", and keeps its slot while it runs by answering the hub's
// pings, and loses it once it is gone.
#include "ipx_hub.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "ipx_test_support.h"
#include "wait.h"

namespace {

using namespace ipxnet_testing;
using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return test_support::WaitUntil(done, limit, [] { std::this_thread::sleep_for(20ms); });
}

std::shared_ptr<ipxnet::IpxHub> StartHub(std::chrono::seconds timeout) {
  ipxnet::IpxHubOptions options;
  options.address = htonl(INADDR_LOOPBACK);
  options.port = 0;
  options.slot_timeout = timeout;
  int error = 0;
  return ipxnet::IpxHub::Start(options, &error);
}

TEST(DosboxPlayer, RegistersAndFindsTheHubByPing) {
  if (Dosbox::Program().empty()) GTEST_SKIP() << "DOSBox is not installed";
  auto hub = StartHub(60s);
  ASSERT_TRUE(hub);
  Dosbox dosbox({"ipxnet connect 127.0.0.1 " + std::to_string(hub->port()),
                 "ipxnet ping > PING.TXT", "exit"});
  ASSERT_TRUE(dosbox.WaitExit(60000)) << dosbox.File("output.txt");
  EXPECT_EQ(hub->counters().registrations, 1u);
  const std::string ping = dosbox.File("PING.TXT");
  EXPECT_NE(ping.find("Response from 127.0.0.1, port " + std::to_string(hub->port())),
            std::string::npos)
      << ping << dosbox.File("output.txt");
}

TEST(DosboxPlayer, KeepsItsSlotWhileItRunsAndLosesItWhenGone) {
  if (Dosbox::Program().empty()) GTEST_SKIP() << "DOSBox is not installed";
  auto hub = StartHub(3s);
  ASSERT_TRUE(hub);
  Dosbox dosbox({"ipxnet connect 127.0.0.1 " + std::to_string(hub->port())});  // then idles
  // It answers the ping that follows the registration's answer by itself.
  ASSERT_TRUE(WaitFor([&] { return hub->counters().confirmed == 1; }, 60s))
      << dosbox.File("output.txt");
  EXPECT_EQ(hub->counters().slots, 1u);

  // More than two time-outs of silence on its side: the hub's pings keep it in.
  TunnelEnd end(hub->port());
  ASSERT_TRUE(end.Join(3000).has_value());
  const auto until = std::chrono::steady_clock::now() + 7s;
  while (std::chrono::steady_clock::now() < until) {
    end.ReceiveData(50, true);
    ASSERT_GE(hub->counters().slots, 2u);
  }
  // It answers a ping of ours too, from its own node.
  const auto ping = ipx::ControlPacket({{}, ipx::kBroadcastNode, 2}, end.At(2));
  ASSERT_TRUE(end.SendRaw(Bytes(ping.begin(), ping.end())));
  std::vector<ipx::Node> answered;
  while (auto answer = end.Receive(1500)) {
    const auto header = ipx::ParseHeader(*answer);
    if (header && header->destination == end.At(2) && !ipx::IsBroadcast(header->destination.node))
      answered.push_back(header->source.node);
  }
  ASSERT_EQ(answered.size(), 2u);  // the hub and DOSBox
  const ipx::Node player = answered[0] == hub->node() ? answered[1] : answered[0];
  EXPECT_EQ(ipx::AddressOfNode(player), htonl(INADDR_LOOPBACK));

  dosbox.Kill();
  EXPECT_TRUE(WaitFor(
      [&] {
        end.ReceiveData(20, true);
        return hub->counters().slots == 1;
      },
      10s));
}

}  // namespace
