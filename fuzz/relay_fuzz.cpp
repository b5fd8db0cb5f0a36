// Fuzz target: the datagram handlers of a listener relay and of connection relays, on
// real loopback sockets. The program's window is opened in-process as the program opens
// it, naming a fake game server; a fake client talks to the listener and to connection
// relays, and a game socket stands for the port on which the server takes a connection's
// traffic. Each datagram of the input is sent once the one before has come out where it
// should, so every one is checked: forwarded whole and unchanged, or with the accept
// reply's port and the server info reply's address rewritten as the reference model
// says, and nothing lost, duplicated or sent elsewhere.
//
// Input: records of [route: 1 byte] [length: 2 bytes, least significant first] [bytes].
// The route's bits:
//   0-1  0 client to listener, 1 server to listener, 2 client to a connection relay,
//        3 game socket to a connection relay
//   2-5  which connection relay: the standing one or one that this input made
//   6    stretched to 8192 bytes (even length) or 8193 (odd): the longest datagram that
//        is relayed and the shortest that is not
// A server datagram with the accept reply's code names the game socket's port (the
// harness plays the server); at most two per input and 48 live connections make a
// relay, beyond that the code is changed to an unknown one. A connect request of the
// client's, which has live relays, goes out from one of those relays' server-facing
// sockets instead of a route. A game datagram that would answer such a request (a
// control header and an accept or reject code) has its control flag cleared: the game
// socket plays the server's accepted port, and what answers there is tested elsewhere.
#include <poll.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "GameDatagram.h"
#include "Un_Proxy.h"
#include "reference.h"
#include "test_support.h"
#include "vcl_testing.h"

using namespace brelvo_testing;

namespace {

constexpr std::size_t Largest = 8192;  // the relays' buffer
constexpr int MaxRecords = 24;
constexpr int WaitMs = 5000;

const std::string InfoRequest = std::string("\x80\x00\x00\x0c\x02QUAKE\x00\x03", 12);
const std::string ConnectRequest = std::string("\x80\x00\x00\x0c\x01QUAKE\x00\x03", 12);
const std::string PlayerReply = std::string("\x80\x00\x00\x06\x84\x00", 6);

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "relay_fuzz: %s\n", What.c_str());
  std::abort();
}

struct Relay {
  unsigned short ClientSide = 0;  // where the client sends its game traffic
  unsigned short ServerSide = 0;  // where the server sends it: the client's route, handed over
};

class Harness {
 public:
  Harness() {
    {
      // The settings are read once, at start, from the current folder.
      TempDir Dir;
      Dir.Write("brelvo.ini", "[Proxy]\nIPX=0\nDebug=1\nRemoteHost=127.0.0.1\nRemotePort=" +
                                  std::to_string(Server.Port()) +
                                  "\nLocalPort=" + std::to_string(ListenPort) + "\n");
      ScopedCwd Cwd(Dir.Path());
      Form = new TFrm_Brelvo(nullptr);
      Frm_Brelvo = Form;
      Form->DoCreate();
    }
    Form->Memo1->SetMaxLines(1000);
    const std::string Prefix = "TCP/IP initialized  : ";
    for (int i = 0; i < Form->Memo1->Lines().Count(); ++i) {
      const std::string Line = Form->Memo1->Lines()[i];
      if (Line.rfind(Prefix, 0) == 0) OwnAddress = Line.substr(Prefix.size());
    }
    if (OwnAddress.empty()) Fail("the listener did not start");
    Base = Connect();
  }

  // Ends every relay; the window and the toolkit stay for the end of the process.
  void End() {
    Frm_Brelvo = nullptr;
    winsock::WSACleanup();
    if (!vcl::TThread::WaitForAll(5000)) Fail("relay threads still running at the end");
  }

  void Run(const std::uint8_t* Data, std::size_t Size) {
    if (Clock::now() - BaseUsed > std::chrono::seconds(10)) Base = Connect();
    std::vector<Relay> Relays{Base};
    int HandOffs = 0;
    std::size_t At = 0;
    for (int Record = 0; Record < MaxRecords && At + 3 <= Size; ++Record) {
      const std::uint8_t Route = Data[At];
      const std::size_t Length =
          std::min<std::size_t>(Data[At + 1] | Data[At + 2] << 8, Size - At - 3);
      std::string Datagram(reinterpret_cast<const char*>(Data) + At + 3, Length);
      At += 3 + Length;
      if (Route & 0x40) Datagram = Stretched(Datagram, Largest + (Length & 1));
      const std::size_t Via = ((Route >> 2) & 0x0f) % Relays.size();
      switch (Route & 3) {
        case 0: ToListener(Datagram); break;
        case 1: {
          Relay Made;
          const bool MayHandOff = HandOffs < 2 && ConnectionCount < 48;
          if (FromServer(Datagram, MayHandOff, &Made)) ++HandOffs, Relays.push_back(Made);
          break;
        }
        case 2: Through(Relays[Via], Datagram, true); break;
        case 3: Through(Relays[Via], Datagram, false); break;
      }
      if (Via == 0 && (Route & 3) >= 2) BaseUsed = Clock::now();
    }
  }

 private:
  static std::string Stretched(const std::string& Piece, std::size_t Size) {
    std::string s;
    if (Piece.empty()) return std::string(Size, '\0');
    while (s.size() < Size) s += Piece;
    s.resize(Size);
    return s;
  }

  // One datagram on Peer, handling the main thread's calls (the listener's log lines and
  // its reading of the server fields) while waiting.
  static bool Await(UdpPeer& Peer, std::string& Data, unsigned short& From) {
    const auto Deadline = Clock::now() + std::chrono::milliseconds(WaitMs);
    while (Clock::now() < Deadline) {
      vcl::Application->ProcessMessages();
      pollfd p{Peer.Fd(), POLLIN, 0};
      const timespec Slice{0, 100000};
      if (ppoll(&p, 1, &Slice, nullptr) == 1) return Peer.Receive(Data, 0, &From);
    }
    return false;
  }

  // The next datagram on Peer is Expected, from port From (any port when From is 0);
  // returns the port it came from.
  static unsigned short Expect(UdpPeer& Peer, unsigned short From, const std::string& Expected,
                               const char* What) {
    std::string Got;
    unsigned short Source = 0;
    if (!Await(Peer, Got, Source)) Fail(std::string("nothing came: ") + What);
    if (From != 0 && Source != From)
      Fail(std::string("came from port ") + std::to_string(Source) + " instead of " +
           std::to_string(From) + ": " + What);
    if (Got != Expected)
      Fail(std::string("came changed (") + std::to_string(Got.size()) + " bytes, expected " +
           std::to_string(Expected.size()) + "): " + What);
    return Source;
  }

  void ToListener(const std::string& Datagram) {
    // The listener closes a route that its client has left silent for 5 seconds; the
    // next request opens a new one, on a port of its own.
    if (Clock::now() - LastToListener > std::chrono::seconds(4)) ServerSide = 0;
    LastToListener = Clock::now();
    Client.SendTo(ListenPort, Datagram);
    if (Datagram.size() > Largest) {
      // Not forwarded: the next request is, and it is the next the server sees.
      return ToListener(InfoRequest);
    }
    if (reference::Code(Datagram) == GameDatagram::ConnectRequest) {
      // The latest live relay passes it on. A relay ends after 15 silent seconds: one
      // near that edge may or may not be there, and without any the route takes it.
      std::string Got;
      unsigned short Source = 0;
      if (!Await(Server, Got, Source)) Fail("nothing came: connect request through the listener");
      if (Got != Datagram) Fail("came changed: connect request through the listener");
      bool FromRelay = false, SureOfRelay = false;
      for (const Known& K : Relays_) {
        const auto Silent = Clock::now() - K.LastHeard;
        if (Silent < std::chrono::seconds(16) && K.ServerSide == Source) FromRelay = true;
        if (Silent < std::chrono::seconds(14)) SureOfRelay = true;
      }
      if (!FromRelay && (SureOfRelay || (ServerSide != 0 && Source != ServerSide)))
        Fail("a connect request came from port " + std::to_string(Source) +
             ", neither a live relay's nor the route's");
      if (!FromRelay) ServerSide = Source;
      return;
    }
    ServerSide = Expect(Server, ServerSide, Datagram, "client datagram through the listener");
  }

  // The relays made, and when each last had a datagram to take.
  struct Known {
    unsigned short ServerSide;
    Clock::time_point LastHeard;
  };
  void Heard(const Relay& Via) {
    for (Known& K : Relays_)
      if (K.ServerSide == Via.ServerSide) K.LastHeard = Clock::now();
  }

  // True when the datagram was an accept reply and the listener made the relay *Made.
  bool FromServer(std::string Datagram, bool MayHandOff, Relay* Made) {
    if (ServerSide == 0 || Clock::now() - LastToListener > std::chrono::seconds(4))
      ToListener(InfoRequest);  // learn the client's route

    const int Code = reference::Code(Datagram);
    if (Datagram.size() <= Largest && Code == GameDatagram::AcceptReply && Datagram.size() >= 7) {
      if (MayHandOff) {
        Datagram[5] = static_cast<char>(Game.Port() & 0xff);
        Datagram[6] = static_cast<char>(Game.Port() >> 8);
        Server.SendTo(ServerSide, Datagram);
        std::string Reply;
        unsigned short Source = 0;
        if (!Await(Client, Reply, Source)) Fail("no accept reply came");
        const int Port = reference::AcceptedPort(Reply);
        if (Source != ListenPort || Port <= 0 || Port == ListenPort ||
            Reply != reference::WithAcceptPort(Datagram, static_cast<std::uint16_t>(Port)))
          Fail("the accept reply was not rewritten as it should be");
        *Made = Relay{static_cast<unsigned short>(Port), ServerSide};
        Relays_.push_back(Known{ServerSide, Clock::now()});
        // The game socket answers at the address the route's socket has (one of its own
        // for a server on this machine).
        Game.Heard(Server.HeardFrom(ServerSide));
        ServerSide = 0;  // the route went to the relay: the client's next request opens another
        return true;
      }
      Datagram[4] = '\x80';
    }
    Server.SendTo(ServerSide, Datagram);
    if (Datagram.size() > Largest) {
      Server.SendTo(ServerSide, PlayerReply);
      Expect(Client, ListenPort, PlayerReply, "server reply after one too long");
      return false;
    }
    std::string Expected = Datagram;
    if (Code == GameDatagram::ServerInfoReply)
      Expected = reference::RewriteServerInfo(Datagram, OwnAddress, Largest).value_or(Datagram);
    Expect(Client, ListenPort, Expected, "server reply through the listener");
    return false;
  }

  void Through(const Relay& Via, std::string Datagram, bool FromClient) {
    Heard(Via);
    if (!FromClient && Datagram.size() > 4 && static_cast<unsigned char>(Datagram[0]) == 0x80 &&
        (reference::Code(Datagram) == GameDatagram::AcceptReply ||
         reference::Code(Datagram) == GameDatagram::RejectReply))
      Datagram[0] = '\0';
    if (FromClient)
      Client.SendTo(Via.ClientSide, Datagram);
    else
      Game.SendTo(Via.ServerSide, Datagram);
    if (Datagram.size() > Largest) return Through(Via, "after one too long", FromClient);
    if (FromClient)
      Expect(Game, Via.ServerSide, Datagram, "client datagram through a connection relay");
    else
      Expect(Client, Via.ClientSide, Datagram, "game datagram through a connection relay");
  }

  // A connection as a game makes one: request, accept, a relay of its own.
  Relay Connect() {
    ToListener(ConnectRequest);
    Relay Made;
    if (!FromServer(std::string("\x80\x00\x00\x09\x81\x00\x00\x00\x00", 9), true, &Made))
      Fail("no connection relay");
    BaseUsed = Clock::now();
    return Made;
  }

  UdpPeer Server, Game, Client;
  const unsigned short ListenPort = [] {
    UdpPeer Probe;
    return Probe.Port();
  }();
  TFrm_Brelvo* Form = nullptr;
  std::string OwnAddress;
  unsigned short ServerSide = 0;  // the port of the client's route; 0 until known
  Clock::time_point LastToListener;
  Relay Base;
  Clock::time_point BaseUsed;
  std::vector<Known> Relays_;
};

Harness* Instance = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every log line is written to standard output as well; the fuzzer's report goes to
  // standard error.
  if (!std::freopen("/dev/null", "w", stdout)) Fail("cannot send standard output away");
  vcl_testing::UseOffscreenDisplay();
  vcl::Application->SetHeadless(true);
  vcl::Application->Initialize();
  Instance = new Harness;
  std::atexit([] { Instance->End(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  Instance->Run(Data, Size);
  return 0;
}
