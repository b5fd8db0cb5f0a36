// The listener and a slow name server: the server field names a host that a name server
// of our own answers, on 127.0.0.1 port 53, in a network and mount namespace that this
// process makes for itself at start (with /etc/resolv.conf and the host part of
// /etc/nsswitch.conf bound over the real ones), so that no look-up leaves the test.
// Where this user may not make namespaces, every test skips.
// The program's headers first: the socket stand-in's names would meet the system's
// macros of the same names otherwise.
#include "brelvo_fixture.h"
#include "vcl.h"
#include "vcl_testing.h"

#include "temp_dir.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <atomic>
#include <map>
#include <thread>

using namespace brelvo_testing;

namespace {

bool Isolated = false;         // the namespaces could be made
std::string IsolationProblem;  // why not

// One private file, named Name in Files, bound over Target.
bool BindOver(const std::string& Target, const std::string& Content,
              const test_support::TempDir& Files, const std::string& Name) {
  return Files.Write(Name, Content) &&
         mount(Files.PathOf(Name).c_str(), Target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool EnterPrivateNamespaces(const test_support::TempDir& Files) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    IsolationProblem = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      !BindOver("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n", Files,
                "resolv.conf") ||
      !BindOver("/etc/nsswitch.conf", "hosts: files dns\n", Files, "nsswitch.conf")) {
    IsolationProblem = std::string("mount: ") + std::strerror(errno);
    return false;
  }
  // The new network namespace has a loopback device that is down.
  const int S = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq Request{};
  std::strncpy(Request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool Up = S >= 0 && ioctl(S, SIOCGIFFLAGS, &Request) == 0 &&
                  (Request.ifr_flags |= IFF_UP, ioctl(S, SIOCSIFFLAGS, &Request) == 0);
  if (S >= 0) close(S);
  if (!Up) IsolationProblem = "no loopback device";
  return Up;
}

// A name server on 127.0.0.1:53 that answers A queries for the names it knows, after a
// delay, NXDOMAIN for the rest, and counts the queries for each name.
class SlowNameServer {
 public:
  SlowNameServer(std::map<std::string, std::string> Names, int DelayMs)
      : Names_(std::move(Names)), DelayMs_(DelayMs), Socket_(53) {
    Thread_ = std::thread([this] { Serve(); });
  }
  ~SlowNameServer() {
    Stop_ = true;
    Thread_.join();
  }
  int Queries(const std::string& Name) {
    std::lock_guard<std::mutex> Lock(Mutex_);
    return Queries_[Name];
  }

 private:
  void Serve() {
    const auto Deadline = Clock::now() + std::chrono::seconds(120);
    while (!Stop_ && Clock::now() < Deadline) {
      std::string Query;
      unsigned short From = 0;
      if (!Socket_.Receive(Query, 20, &From) || Query.size() < 17) continue;
      // Header (12 bytes), then the name as labels, then type and class.
      std::string Name;
      size_t At = 12;
      while (At < Query.size() && Query[At] != 0) {
        const size_t Length = static_cast<unsigned char>(Query[At]);
        if (!Name.empty()) Name += '.';
        Name += Query.substr(At + 1, Length);
        At += Length + 1;
      }
      if (At + 5 > Query.size()) continue;
      const size_t QuestionEnd = At + 5;
      const bool TypeA = Query[At + 1] == 0 && Query[At + 2] == 1;
      {
        std::lock_guard<std::mutex> Lock(Mutex_);
        ++Queries_[Name];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(DelayMs_));
      std::string Reply = Query.substr(0, QuestionEnd);
      Reply[2] = static_cast<char>(0x81);  // a response, recursion desired
      Reply[6] = Reply[7] = Reply[8] = Reply[9] = Reply[10] = Reply[11] = 0;
      const auto Known = Names_.find(Name);
      if (Known == Names_.end()) {
        Reply[3] = static_cast<char>(0x83);  // recursion available, no such name
      } else {
        Reply[3] = static_cast<char>(0x80);
        if (TypeA) {
          Reply[7] = 1;
          in_addr A{};
          inet_pton(AF_INET, Known->second.c_str(), &A);
          Reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
          Reply.append(reinterpret_cast<const char*>(&A), 4);
        }
      }
      Socket_.SendTo(From, Reply);
    }
  }

  std::map<std::string, std::string> Names_;
  int DelayMs_;
  UdpPeer Socket_;
  std::thread Thread_;
  std::atomic<bool> Stop_{false};
  std::mutex Mutex_;
  std::map<std::string, int> Queries_;
};

const std::string InfoRequest = std::string("\x80\x00\x00\x0c\x02QUAKE\x00\x03", 12);

class NameServer : public Brelvo {
 protected:
  void SetUp() override {
    if (!Isolated) GTEST_SKIP() << "no private network and mount namespace: " << IsolationProblem;
    FoundBefore = ListenerRelay::FoundNameLifetime;
    MissingBefore = ListenerRelay::MissingNameLifetime;
    Port = UnusedListenPort();
  }
  void TearDown() override {
    Brelvo::TearDown();
    ListenerRelay::FoundNameLifetime = FoundBefore;
    ListenerRelay::MissingNameLifetime = MissingBefore;
  }
  void OpenNaming(const std::string& Host, unsigned short ServerPort) {
    Open("[Proxy]\nIPX=0\nDebug=1\nRemoteHost=" + Host + "\nRemotePort=" +
         std::to_string(ServerPort) + "\nLocalPort=" + std::to_string(Port) + "\n");
  }
  // One datagram on Peer within Milliseconds, handling the main thread's calls meanwhile.
  static bool Receive(UdpPeer& Peer, std::string& Data, int Milliseconds = 5000) {
    return WaitFor([&] { return Peer.Receive(Data, 2); }, Milliseconds,
                   [] { vcl::Application->ProcessMessages(); });
  }
  int Logged(const std::string& Line) const {
    const auto L = Log();
    return static_cast<int>(std::count(L.begin(), L.end(), Line));
  }

  unsigned short Port = 0;
  std::chrono::milliseconds FoundBefore{}, MissingBefore{};
};

// Clients that keep coming while the name server takes its time: the name is asked
// once, every request reaches the server, and once the answer's time is up it is asked
// again.
TEST_F(NameServer, ANameIsAskedOnceForClientsThatComeMeanwhile) {
  SlowNameServer Names({{"game.test", "127.0.0.1"}}, 300);
  UdpPeer Server;
  OpenNaming("game.test", Server.Port());
  ListenerRelay::FoundNameLifetime = std::chrono::milliseconds(2000);
  constexpr int Clients = 8;
  std::vector<std::unique_ptr<UdpPeer>> Players;
  for (int i = 0; i < Clients; ++i) {
    Players.push_back(std::make_unique<UdpPeer>());
    ASSERT_TRUE(Players.back()->SendTo(Port, InfoRequest));
  }
  std::string Got;
  int Arrived = 0;
  while (Arrived < Clients && Receive(Server, Got)) ++Arrived;
  EXPECT_EQ(Arrived, Clients);
  EXPECT_EQ(Names.Queries("game.test"), 1);

  Settle([] { return false; }, 2100);
  ASSERT_TRUE(Players[0]->SendTo(Port, InfoRequest));
  EXPECT_TRUE(Receive(Server, Got));
  EXPECT_EQ(Names.Queries("game.test"), 2);
}

// An edit of the server field takes effect with the next datagram, kept answer or not.
TEST_F(NameServer, AnEditedFieldIsLookedUpWithTheNextDatagram) {
  SlowNameServer Names({{"game.test", "127.0.0.1"}, {"other.test", "127.0.0.3"}}, 50);
  UdpPeer First, Second(0, "127.0.0.3");
  OpenNaming("game.test", First.Port());
  UdpPeer Player;
  std::string Got;
  ASSERT_TRUE(Player.SendTo(Port, InfoRequest));
  ASSERT_TRUE(Receive(First, Got));

  Form->ED_Address->SetText("other.test");
  Form->ED_RemotePort->SetText(std::to_string(Second.Port()));
  ASSERT_TRUE(Player.SendTo(Port, InfoRequest));
  EXPECT_TRUE(Receive(Second, Got));
  EXPECT_FALSE(Receive(First, Got, 200));
  EXPECT_EQ(Names.Queries("other.test"), 1);

  // And back: the first name's answer is asked for anew.
  Form->ED_Address->SetText("game.test");
  Form->ED_RemotePort->SetText(std::to_string(First.Port()));
  ASSERT_TRUE(Player.SendTo(Port, InfoRequest));
  EXPECT_TRUE(Receive(First, Got));
  EXPECT_EQ(Names.Queries("game.test"), 2);
}

// A name that does not exist is not asked for at every datagram either; each datagram is
// still logged as unresolved, and after the answer's time the name is asked again.
TEST_F(NameServer, ANameThatIsNotFoundIsNotAskedAgainAtOnce) {
  SlowNameServer Names({}, 100);
  UdpPeer Server;
  OpenNaming("nosuch.test", Server.Port());
  ListenerRelay::MissingNameLifetime = std::chrono::milliseconds(1500);
  UdpPeer Player;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Player.SendTo(Port, InfoRequest));
  EXPECT_TRUE(Settle([&] { return Logged("Can't resolve Servername") == 5; }, 5000));
  EXPECT_EQ(Names.Queries("nosuch.test"), 1);
  std::string Got;
  EXPECT_FALSE(Receive(Server, Got, 100));

  Settle([] { return false; }, 1600);
  ASSERT_TRUE(Player.SendTo(Port, InfoRequest));
  EXPECT_TRUE(Settle([&] { return Logged("Can't resolve Servername") == 6; }, 5000));
  EXPECT_EQ(Names.Queries("nosuch.test"), 2);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread starts: a process with threads cannot enter a mount namespace.
  test_support::TempDir Files("brelvo-ns");
  Isolated = EnterPrivateNamespaces(Files);
  vcl_testing::UseOffscreenDisplay();
  vcl::Application->SetHeadless(true);
  vcl::Application->Initialize();
  const int Result = RUN_ALL_TESTS();
  delete vcl::Application;
  vcl::Application = nullptr;
  return Result;
}
