// A scripted game client of the NetQuake protocol on UDP: it asks a server (or a relay)
// at 127.0.0.1 to connect, follows the accept reply to the port it names, goes through
// the sign-on as the server's svc_signonnum asks, and then takes the game updates while
// it keeps the connection alive with clc_nop. It keeps the times at which each step came.
// It may play from a loopback address of its own, lose a share of its datagrams each way,
// and join again from a new port.
#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../test_support.h"

namespace brelvo_testing::netquake {

using Clock = std::chrono::steady_clock;

// The 32-bit header in front of every datagram: flags in the high half, the datagram's
// length in the low half, sent big-endian. Every kind but control has a sequence next.
constexpr std::uint32_t FlagData = 0x00010000;
constexpr std::uint32_t FlagAck = 0x00020000;
constexpr std::uint32_t FlagEom = 0x00080000;
constexpr std::uint32_t FlagUnreliable = 0x00100000;
constexpr std::uint32_t FlagControl = 0x80000000;
constexpr std::uint32_t LengthMask = 0x0000ffff;

constexpr std::uint8_t RequestConnect = 0x01;
constexpr std::uint8_t RequestServerInfo = 0x02;
constexpr std::uint8_t RequestPlayerInfo = 0x03;
constexpr std::uint8_t ReplyAccept = 0x81;
constexpr std::uint8_t ReplyReject = 0x82;
constexpr std::uint8_t ReplyServerInfo = 0x83;
constexpr std::uint8_t ReplyPlayerInfo = 0x84;
constexpr std::uint8_t NetProtocolVersion = 3;

constexpr std::uint8_t ClcNop = 1;
constexpr std::uint8_t ClcDisconnect = 2;
constexpr std::uint8_t ClcStringCmd = 4;

// The game protocols whose messages the client reads: NetQuake's and FitzQuake's, which
// QuakeSpasm speaks by default. They differ in a few svcs and in svc_clientdata.
constexpr int ProtocolNetQuake = 15;
constexpr int ProtocolFitzQuake = 666;

// The kinds of server message (svc) that the client can step over, with FitzQuake's
// additions at the end. A table, packed by number.
// clang-format off
enum Svc : int {
  SvcNop = 1, SvcDisconnect = 2, SvcUpdateStat = 3, SvcVersion = 4, SvcSetView = 5,
  SvcSound = 6, SvcTime = 7, SvcPrint = 8, SvcStuffText = 9, SvcSetAngle = 10,
  SvcServerInfo = 11, SvcLightStyle = 12, SvcUpdateName = 13, SvcUpdateFrags = 14,
  SvcClientData = 15, SvcStopSound = 16, SvcUpdateColors = 17, SvcParticle = 18,
  SvcDamage = 19, SvcSpawnStatic = 20, SvcSpawnBaseline = 22, SvcSetPause = 24,
  SvcSignonNum = 25, SvcCenterPrint = 26, SvcKilledMonster = 27, SvcFoundSecret = 28,
  SvcSpawnStaticSound = 29, SvcIntermission = 30, SvcFinale = 31, SvcCdTrack = 32,
  SvcSellScreen = 33, SvcCutscene = 34,
  SvcSkybox = 37, SvcBf = 40, SvcFog = 41, SvcSpawnBaseline2 = 42, SvcSpawnStatic2 = 43,
  SvcSpawnStaticSound2 = 44,
};
// clang-format on

// Reads the little-endian fields of a server message. Reading past the end marks the
// message as cut short and yields zeros.
class MessageReader {
 public:
  explicit MessageReader(const std::string& Data) : Data_(Data) {}
  bool AtEnd() const { return At_ >= Data_.size(); }
  bool CutShort() const { return CutShort_; }
  std::size_t At() const { return At_; }

  int Byte() { return Need(1) ? static_cast<unsigned char>(Data_[At_++]) : 0; }
  int Short() {
    if (!Need(2)) return 0;
    const int V =
        static_cast<unsigned char>(Data_[At_]) | static_cast<unsigned char>(Data_[At_ + 1]) << 8;
    At_ += 2;
    return static_cast<std::int16_t>(V);
  }
  std::uint32_t Long() {
    if (!Need(4)) return 0;
    std::uint32_t V = 0;
    for (std::size_t i = 4; i-- > 0;) V = (V << 8) | static_cast<unsigned char>(Data_[At_ + i]);
    At_ += 4;
    return V;
  }
  std::string String() {
    const std::size_t End = Data_.find('\0', At_);
    if (End == std::string::npos) {
      CutShort_ = true;
      At_ = Data_.size();
      return "";
    }
    std::string V = Data_.substr(At_, End - At_);
    At_ = End + 1;
    return V;
  }
  void Skip(std::size_t N) {
    if (Need(N)) At_ += N;
  }

 private:
  bool Need(std::size_t N) {
    if (At_ + N <= Data_.size()) return true;
    CutShort_ = true;
    At_ = Data_.size();
    return false;
  }
  const std::string& Data_;
  std::size_t At_ = 0;
  bool CutShort_ = false;
};

inline void PutBig32(std::string& Out, std::uint32_t V) {
  for (int Shift = 24; Shift >= 0; Shift -= 8)
    Out.push_back(static_cast<char>((V >> Shift) & 0xff));
}
inline std::uint32_t GetBig32(const std::string& In, std::size_t At) {
  std::uint32_t V = 0;
  for (std::size_t i = 0; i < 4; ++i) V = (V << 8) | static_cast<unsigned char>(In[At + i]);
  return V;
}
inline std::uint32_t GetLittle32(const std::string& In, std::size_t At) {
  std::uint32_t V = 0;
  for (std::size_t i = 4; i-- > 0;) V = (V << 8) | static_cast<unsigned char>(In[At + i]);
  return V;
}

// A control request of the kind that asks for a connection or for the server's info.
inline std::string ControlRequest(std::uint8_t Command) {
  std::string Body;
  Body.push_back(static_cast<char>(Command));
  Body.append("QUAKE", 6);  // with its terminating zero
  Body.push_back(static_cast<char>(NetProtocolVersion));
  std::string Out;
  PutBig32(Out, FlagControl | static_cast<std::uint32_t>(4 + Body.size()));
  return Out + Body;
}

inline std::string Sequenced(std::uint32_t Flags, std::uint32_t Sequence, const std::string& Body) {
  std::string Out;
  PutBig32(Out, Flags | static_cast<std::uint32_t>(8 + Body.size()));
  PutBig32(Out, Sequence);
  return Out + Body;
}

inline std::string StringCmd(const std::string& Command) {
  std::string Out(1, static_cast<char>(ClcStringCmd));
  Out += Command;
  Out.push_back('\0');
  return Out;
}

inline double MillisecondsBetween(Clock::time_point From, Clock::time_point To) {
  return std::chrono::duration<double, std::milli>(To - From).count();
}

// Where a client plays from and what its way to the server does.
struct ClientOptions {
  // The local address of its socket, anywhere in 127.0.0.0/8 (or an address of the
  // network namespace it is made in).
  std::string Address = "127.0.0.1";
  // Where it joins: the server's or the relay's address.
  std::string Host = "127.0.0.1";
  // The wait after a connection request before the next, while no answer has come.
  int ConnectRetryMs = 1000;
  int MaxConnectRequests = 10;
  // The share (0 to 1) of the datagrams it sends, and of those that reach its socket,
  // that are lost on the way, drawn from a generator seeded with Seed.
  double Loss = 0;
  std::uint32_t Seed = 1;
  // The answers to its first connection requests that are lost after the server sent
  // them: the client notes what they said (AcceptPorts()) but goes on asking, as a client
  // does that never got them.
  int LostAnswers = 0;
  // Whether it sends a clc_nop to the accepted port as soon as the accept comes, as a
  // game does so that a NAT in front of it opens the way from that port.
  bool NopAfterAccept = false;
};

// What one join holds, from its first connection request on: a join again starts anew.
struct JoinState {
  unsigned short ConnectPort_ = 0, GamePort_ = 0;
  Clock::time_point Started_{}, LastConnectRequest_{}, LastKeepalive_{}, InFlightSent_{};
  std::optional<Clock::time_point> AcceptedAt_, FirstGameAt_, FirstUpdateAt_;
  int ConnectRequests_ = 0, ReliableMessages_ = 0, Resends_ = 0, OutOfTurn_ = 0;
  int LostAnswersLeft_ = 0, DisconnectsSent_ = 0;
  bool Rejected_ = false, Disconnected_ = false, BeginSent_ = false, DisconnectedByServer_ = false;
  std::string RejectReason_, Unread_;
  std::vector<unsigned short> AcceptPorts_;
  std::uint32_t SendSequence_ = 0, ReceiveSequence_ = 0;
  std::uint32_t UnreliableSendSequence_ = 0, UnreliableReceiveSequence_ = 0;
  std::optional<std::string> InFlight_;
  std::deque<std::string> Outbox_;
  std::string Reliable_;
  int Stage_ = 0;
  int Protocol_ = 0;
  std::vector<Clock::time_point> UpdateTimes_;
};

class GameClient : private JoinState {
 public:
  explicit GameClient(std::string Name, ClientOptions Options = {})
      : Name_(std::move(Name)),
        Options_(std::move(Options)),
        Socket_(0, Options_.Address.c_str()),
        Random_(Options_.Seed),
        Loss_(Options_.Loss) {
    Socket_.Towards(Options_.Host);
  }

  // Begins a join at Host:Port.
  void Start(unsigned short Port) {
    ConnectPort_ = Port;
    Started_ = Clock::now();
    LostAnswersLeft_ = Options_.LostAnswers;
    SendConnectRequest();
  }
  // Joins again at the same port from a new port of the same address, without leaving
  // first: a player whose game lost its socket and who connects once more. What the
  // client knew of the last join is forgotten.
  void RejoinFromNewPort() {
    const unsigned short Port = ConnectPort_;
    Socket_.Rebind();
    static_cast<JoinState&>(*this) = JoinState{};
    Start(Port);
  }

  // Handles one datagram that is waiting (none when nothing is).
  void ReceiveOne() {
    std::string Data;
    unsigned short From = 0;
    if (!Socket_.Receive(Data, 0, &From)) return;
    if (Lost()) {
      ++LostIn_;
      return;
    }
    Handle(Data, From);
  }
  // Sends what is due now: repeated requests, a reliable message again, a keepalive.
  void Tick() {
    const auto Now = Clock::now();
    if (!Accepted() && !Rejected_ && ConnectRequests_ < Options_.MaxConnectRequests &&
        Now - LastConnectRequest_ >= std::chrono::milliseconds(Options_.ConnectRetryMs))
      SendConnectRequest();
    if (Disconnected_) return;
    if (InFlight_ && Now - InFlightSent_ >= std::chrono::milliseconds(ResendMs)) SendInFlight();
    // A player's client sends its moves all the time once in the game, and nothing of its
    // own during the sign-on: QuakeSpasm reads no more of a client's datagrams in a frame
    // after an unreliable one, which would hold up the sign-on's commands.
    if (BeginSent_ && Now - LastKeepalive_ >= std::chrono::milliseconds(KeepaliveMs)) {
      SendUnreliable(std::string(1, static_cast<char>(ClcNop)));
      LastKeepalive_ = Now;
    }
  }

  // Leaves the game the way a player's client does: clc_disconnect, sent three times.
  void Disconnect() {
    if (!Accepted() || Disconnected_) return;
    for (int i = 0; i < 3; ++i)
      if (SendUnreliable(std::string(1, static_cast<char>(ClcDisconnect)))) ++DisconnectsSent_;
    Disconnected_ = true;
  }

  int Fd() const { return Socket_.Fd(); }
  unsigned short LocalPort() const { return Socket_.Port(); }
  const std::string& Name() const { return Name_; }
  bool Accepted() const { return AcceptedAt_.has_value(); }
  // Every connection request sent, and the last one's retry interval over, with no answer.
  bool GaveUp() const {
    return !Accepted() && !Rejected_ && ConnectRequests_ >= Options_.MaxConnectRequests &&
           Clock::now() - LastConnectRequest_ >= std::chrono::milliseconds(Options_.ConnectRetryMs);
  }
  bool Rejected() const { return Rejected_; }
  const std::string& RejectReason() const { return RejectReason_; }
  // The last sign-on stage the server announced (0 to 3).
  int SignonStage() const { return Stage_; }
  // The game protocol named in the server's svc_serverinfo (0 before it came).
  int Protocol() const { return Protocol_; }
  // "begin" sent and at least one game update received after it.
  bool InGame() const { return FirstUpdateAt_.has_value(); }
  unsigned short GamePort() const { return GamePort_; }
  int ConnectRequests() const { return ConnectRequests_; }
  // The port that each accept reply named, in the order they came (the lost answers of
  // ClientOptions::LostAnswers too, and any after the one the client followed).
  const std::vector<unsigned short>& AcceptPorts() const { return AcceptPorts_; }
  // Of the three clc_disconnect that Disconnect() sends, those that were not lost.
  int DisconnectsSent() const { return DisconnectsSent_; }
  // Datagrams lost on the way out and on the way in (ClientOptions::Loss), over every join.
  int LostOut() const { return LostOut_; }
  int LostIn() const { return LostIn_; }
  // Game updates received: unreliable datagrams that carry a server frame, which begins
  // with svc_time (a server's keepalive, a lone svc_nop, is none).
  int Updates() const { return static_cast<int>(UpdateTimes_.size()); }
  int UpdatesSince(Clock::time_point T) const {
    int N = 0;
    for (auto It = UpdateTimes_.rbegin(); It != UpdateTimes_.rend() && *It >= T; ++It) ++N;
    return N;
  }

  // Milliseconds from the first connect request to the accept reply.
  std::optional<double> AcceptMs() const { return Since(Started_, AcceptedAt_); }
  // Milliseconds from the first connect request to the first game update after "begin":
  // the whole join as a player waits for it.
  std::optional<double> JoinMs() const { return Since(Started_, FirstUpdateAt_); }
  // Milliseconds from the accept reply to the first datagram from the game port.
  std::optional<double> FirstGameMs() const { return SinceAccept(FirstGameAt_); }
  int Resends() const { return Resends_; }
  // Reliable datagrams of the server's that came again or past one that did not come:
  // each means a resend on one side or the other.
  int OutOfTurn() const { return OutOfTurn_; }

  // Milliseconds from the accept reply to the first game update after "begin".
  std::optional<double> FirstUpdateMs() const { return SinceAccept(FirstUpdateAt_); }

  std::string Describe() const {
    auto F = [](std::optional<double> V) {
      if (!V) return std::string("-");
      char B[32];
      std::snprintf(B, sizeof B, "%.1f ms", *V);
      return std::string(B);
    };
    std::string Out =
        Name_ + ": accept " + F(AcceptMs()) + " after " + std::to_string(ConnectRequests_) +
        " request(s), first game datagram " + F(FirstGameMs()) + ", first update after begin " +
        F(FirstUpdateMs()) + ", protocol " + std::to_string(Protocol_) + ", sign-on stage " +
        std::to_string(Stage_) + ", reliable messages " + std::to_string(ReliableMessages_) +
        ", our resends " + std::to_string(Resends_) + ", reliable datagrams out of turn " +
        std::to_string(OutOfTurn_) + ", updates " + std::to_string(Updates());
    if (Options_.Loss > 0)
      Out += ", lost " + std::to_string(LostOut_) + " out and " + std::to_string(LostIn_) + " in";
    if (Rejected_) Out += ", rejected: " + RejectReason_;
    if (DisconnectedByServer_) Out += ", disconnected by the server";
    if (!Unread_.empty()) Out += ", " + Unread_;
    return Out;
  }

 private:
  static constexpr int ResendMs = 500;
  static constexpr int KeepaliveMs = 100;

  static std::optional<double> Since(Clock::time_point From, std::optional<Clock::time_point> To) {
    if (!To) return std::nullopt;
    return MillisecondsBetween(From, *To);
  }
  std::optional<double> SinceAccept(std::optional<Clock::time_point> To) const {
    if (!AcceptedAt_) return std::nullopt;
    return Since(*AcceptedAt_, To);
  }

  bool Lost() { return Options_.Loss > 0 && Loss_(Random_); }
  // Sends a datagram unless it is lost on the way; true when it went.
  bool Transmit(unsigned short Port, const std::string& Data) {
    if (Lost()) {
      ++LostOut_;
      return false;
    }
    Socket_.SendTo(Port, Data);
    return true;
  }

  void SendConnectRequest() {
    Transmit(ConnectPort_, ControlRequest(RequestConnect));
    ++ConnectRequests_;
    LastConnectRequest_ = Clock::now();
  }
  bool SendUnreliable(const std::string& Body) {
    return Transmit(GamePort_, Sequenced(FlagUnreliable, UnreliableSendSequence_++, Body));
  }
  // The server takes one reliable message at a time: the next waits for the last's ACK.
  // Ours are small; each goes in one datagram.
  void SendReliable(const std::string& Body) {
    Outbox_.push_back(Body);
    if (!InFlight_) NextInFlight();
  }
  void NextInFlight() {
    if (Outbox_.empty()) return;
    InFlight_ = Outbox_.front();
    Outbox_.pop_front();
    InFlightSent_ = Clock::now();
    Send(*InFlight_);
  }
  void SendInFlight() {
    InFlightSent_ = Clock::now();
    ++Resends_;
    Send(*InFlight_);
  }
  void Send(const std::string& Body) {
    Transmit(GamePort_, Sequenced(FlagData | FlagEom, SendSequence_, Body));
  }

  void Handle(const std::string& Data, unsigned short From) {
    if (Data.size() < 5) return;
    const std::uint32_t Header = GetBig32(Data, 0);
    if ((Header & LengthMask) != Data.size()) return;
    if (Header & FlagControl) {
      HandleControl(Data, From);
      return;
    }
    if (!Accepted() || From != GamePort_ || Data.size() < 8) return;
    const auto Now = Clock::now();
    if (!FirstGameAt_) FirstGameAt_ = Now;
    const std::uint32_t Sequence = GetBig32(Data, 4);
    const std::string Body = Data.substr(8);
    if (Header & FlagAck) {
      if (InFlight_ && Sequence == SendSequence_) {
        InFlight_.reset();
        ++SendSequence_;
        NextInFlight();
      }
    } else if (Header & FlagData) {
      // Every fragment is acknowledged, repeats too: our ACK may have been lost. A message
      // longer than a datagram comes in fragments, the last marked EOM.
      Transmit(GamePort_, Sequenced(FlagAck, Sequence, ""));
      if (Sequence != ReceiveSequence_) {
        ++OutOfTurn_;  // a repeat (the server resent it) or one past a datagram that never came
        return;
      }
      ++ReceiveSequence_;
      Reliable_ += Body;
      if (Header & FlagEom) {
        ++ReliableMessages_;
        HandleReliable(Reliable_);
        Reliable_.clear();
      }
    } else if (Header & FlagUnreliable) {
      if (Sequence < UnreliableReceiveSequence_) return;  // late: a newer one came before
      UnreliableReceiveSequence_ = Sequence + 1;
      if (Body.empty() || static_cast<unsigned char>(Body[0]) != SvcTime) return;
      UpdateTimes_.push_back(Now);
      if (BeginSent_ && !FirstUpdateAt_) FirstUpdateAt_ = Now;
    }
  }

  void HandleControl(const std::string& Data, unsigned short From) {
    if (From != ConnectPort_) return;
    const auto Command = static_cast<std::uint8_t>(Data[4]);
    const bool Accept = Command == ReplyAccept && Data.size() >= 9;
    if (Accept) AcceptPorts_.push_back(static_cast<unsigned short>(GetLittle32(Data, 5)));
    if (Accepted() || (!Accept && Command != ReplyReject)) return;
    if (LostAnswersLeft_ > 0) {
      --LostAnswersLeft_;
      return;
    }
    if (Accept) {
      AcceptedAt_ = Clock::now();
      GamePort_ = AcceptPorts_.back();
      if (Options_.NopAfterAccept) SendUnreliable(std::string(1, static_cast<char>(ClcNop)));
    } else {
      Rejected_ = true;
      RejectReason_ = Data.substr(
          5, Data.find('\0', 5) == std::string::npos ? std::string::npos : Data.find('\0', 5) - 5);
    }
  }

  // A whole reliable message, read svc by svc: svc_signonnum may come anywhere in it, as
  // the server adds what it had for every player (a name, a colour) to the message of a
  // sign-on stage. A svc the client does not know ends the reading of the message, as the
  // rest cannot be found without it; Describe() names the first such.
  void HandleReliable(const std::string& Message) {
    MessageReader R(Message);
    while (!R.AtEnd()) {
      const std::size_t At = R.At();
      const int Kind = R.Byte();
      const bool Known = ReadSvc(Kind, R);
      if (!Known || R.CutShort()) {
        if (Unread_.empty())
          Unread_ = "svc " + std::to_string(Kind) + (Known ? " runs past the end" : " unknown") +
                    " at byte " + std::to_string(At) + " of reliable message " +
                    std::to_string(ReliableMessages_) + " (" + std::to_string(Message.size()) +
                    " bytes)";
        return;
      }
      if (DisconnectedByServer_) return;
    }
  }

  // Reads one svc's fields; false when the client does not know the svc.
  bool ReadSvc(int Kind, MessageReader& R) {
    const bool Fitz = Protocol_ == ProtocolFitzQuake;
    constexpr std::size_t Coord = 2, Angle = 1;  // in both protocols
    switch (Kind) {
      case SvcNop:
      case SvcKilledMonster:
      case SvcFoundSecret:
      case SvcIntermission:
      case SvcSellScreen:
      case SvcBf: return true;
      case SvcDisconnect: DisconnectedByServer_ = true; return true;
      case SvcPrint:
      case SvcStuffText:
      case SvcCenterPrint:
      case SvcFinale:
      case SvcCutscene:
      case SvcSkybox: R.String(); return true;
      case SvcServerInfo: {
        Protocol_ = static_cast<int>(R.Long());
        if (Protocol_ != ProtocolNetQuake && Protocol_ != ProtocolFitzQuake) return false;
        R.Skip(2);                                             // maxclients, game type
        R.String();                                            // the level's name
        for (int List = 0; List < 2 && !R.CutShort(); ++List)  // models, then sounds
          while (!R.CutShort() && !R.String().empty()) {
          }
        return true;
      }
      case SvcSignonNum: SignonStageAnnounced(R.Byte()); return true;
      case SvcTime:
      case SvcVersion: R.Skip(4); return true;
      case SvcSetView:
      case SvcStopSound: R.Skip(2); return true;
      case SvcSetPause: R.Skip(1); return true;
      case SvcCdTrack:
      case SvcUpdateColors: R.Skip(2); return true;
      case SvcUpdateStat: R.Skip(1 + 4); return true;
      case SvcUpdateFrags: R.Skip(1 + 2); return true;
      case SvcUpdateName:
      case SvcLightStyle:
        R.Skip(1);
        R.String();
        return true;
      case SvcSetAngle: R.Skip(3 * Angle); return true;
      case SvcDamage: R.Skip(2 + 3 * Coord); return true;
      case SvcParticle: R.Skip(3 * Coord + 3 + 1 + 1); return true;
      case SvcSpawnBaseline: R.Skip(2 + 4 + 3 * (Coord + Angle)); return true;
      case SvcSpawnStatic: R.Skip(4 + 3 * (Coord + Angle)); return true;
      case SvcSpawnStaticSound: R.Skip(3 * Coord + 3); return true;
      case SvcSound: {
        const int Mask = R.Byte();
        R.Skip((Mask & 1 ? 1 : 0) + (Mask & 2 ? 1 : 0));  // volume, attenuation
        R.Skip(Fitz && (Mask & 8) ? 3 : 2);               // entity and channel
        R.Skip(Fitz && (Mask & 16) ? 2 : 1);              // sound
        R.Skip(3 * Coord);
        return true;
      }
      case SvcClientData: {
        std::uint32_t Bits = static_cast<std::uint16_t>(R.Short());
        if (Fitz && (Bits & (1u << 15))) Bits |= static_cast<std::uint32_t>(R.Byte()) << 16;
        if (Fitz && (Bits & (1u << 23))) Bits |= static_cast<std::uint32_t>(R.Byte()) << 24;
        for (int Bit : {0, 1, 2, 5, 3, 6, 4, 7})  // view height, ideal pitch, punch and velocity
          if (Bits & (1u << Bit)) R.Skip(1);
        R.Skip(4);                    // items
        for (int Bit : {12, 13, 14})  // weapon frame, armour, weapon model
          if (Bits & (1u << Bit)) R.Skip(1);
        R.Skip(2 + 1 + 4 + 1);  // health, ammunition, the four kinds of it, active weapon
        if (Fitz)               // the high bytes of the above and the weapon's alpha
          for (int Bit : {16, 17, 18, 19, 20, 21, 22, 24, 25})
            if (Bits & (1u << Bit)) R.Skip(1);
        return true;
      }
      case SvcFog:
        if (!Fitz) return false;
        R.Skip(1 + 3 + 2);
        return true;
      case SvcSpawnBaseline2:
      case SvcSpawnStatic2: {
        if (!Fitz) return false;
        if (Kind == SvcSpawnBaseline2) R.Skip(2);
        const int Bits = R.Byte();
        R.Skip((Bits & 1 ? 2 : 1) + (Bits & 2 ? 2 : 1) + 2 + 3 * (Coord + Angle) +
               (Bits & 4 ? 1 : 0));
        return true;
      }
      case SvcSpawnStaticSound2:
        if (!Fitz) return false;
        R.Skip(3 * Coord + 2 + 2);
        return true;
      default: return false;
    }
  }

  // The client answers each stage as a player's client does.
  void SignonStageAnnounced(int Stage) {
    if (Stage <= Stage_ || Stage > 3) return;
    Stage_ = Stage;
    if (Stage == 1) {
      SendReliable(StringCmd("prespawn"));
    } else if (Stage == 2) {
      SendReliable(StringCmd("name \"" + Name_ + "\"\n") + StringCmd("color 0 0\n") +
                   StringCmd("spawn "));
    } else {
      SendReliable(StringCmd("begin"));
      BeginSent_ = true;
    }
  }

  std::string Name_;
  ClientOptions Options_;
  UdpPeer Socket_;
  std::mt19937 Random_;
  std::bernoulli_distribution Loss_;
  int LostOut_ = 0, LostIn_ = 0;
};

// Serves every client until Done() holds or Milliseconds have passed; false on time-out.
template <typename DoneFn>
bool Serve(const std::vector<GameClient*>& Clients, int Milliseconds, DoneFn Done) {
  const auto Deadline = Clock::now() + std::chrono::milliseconds(Milliseconds);
  std::vector<pollfd> P(Clients.size());
  while (!Done()) {
    const auto Now = Clock::now();
    if (Now >= Deadline) return false;
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Now).count();
    for (std::size_t i = 0; i < Clients.size(); ++i) P[i] = {Clients[i]->Fd(), POLLIN, 0};
    if (poll(P.data(), P.size(), static_cast<int>(std::min<long long>(Left, 20))) > 0) {
      for (std::size_t i = 0; i < Clients.size(); ++i)
        if (P[i].revents & POLLIN) Clients[i]->ReceiveOne();
    }
    for (GameClient* C : Clients) C->Tick();
  }
  return true;
}

// What a server says of itself in its answer to a request for its info.
struct ServerInfo {
  std::string Address, HostName, Level;
  int Players = 0, MaxPlayers = 0, Protocol = 0;
};

// Asks the server at Host:Port for its info, as a server browser does, every 200 ms
// until it answers or Milliseconds have passed. It answers once it runs a map (DarkPlaces
// only in NetQuake's game protocol).
inline std::optional<ServerInfo> AskServerInfo(unsigned short Port, int Milliseconds,
                                               const std::string& Host = "127.0.0.1") {
  UdpPeer Probe(0, Host.rfind("127.", 0) == 0 ? "127.0.0.1" : "0.0.0.0");
  Probe.Towards(Host);
  const auto Deadline = Clock::now() + std::chrono::milliseconds(Milliseconds);
  while (Clock::now() < Deadline) {
    Probe.SendTo(Port, ControlRequest(RequestServerInfo));
    std::string Reply;
    unsigned short From = 0;
    const auto Until = Clock::now() + std::chrono::milliseconds(200);
    while (Clock::now() < Until && Probe.Receive(Reply, 50, &From)) {
      if (From != Port || Reply.size() <= 5 || !(GetBig32(Reply, 0) & FlagControl) ||
          static_cast<std::uint8_t>(Reply[4]) != ReplyServerInfo)
        continue;
      const std::string Body = Reply.substr(5);
      MessageReader R(Body);
      ServerInfo Info;
      Info.Address = R.String();
      Info.HostName = R.String();
      Info.Level = R.String();
      Info.Players = R.Byte();
      Info.MaxPlayers = R.Byte();
      Info.Protocol = R.Byte();
      if (!R.CutShort()) return Info;
    }
  }
  return std::nullopt;
}

inline bool AnswersServerInfo(unsigned short Port, int Milliseconds,
                              const std::string& Host = "127.0.0.1") {
  return AskServerInfo(Port, Milliseconds, Host).has_value();
}

// The players on the server at 127.0.0.1:Port by its own count (those in the sign-on
// too), asked directly; -1 when it does not answer within 2 s.
inline int PlayersOnServer(unsigned short Port) {
  const auto Info = AskServerInfo(Port, 2000);
  return Info ? Info->Players : -1;
}

// The players on the server at Host:Port as it lists them, by the address texts
// ("ADDRESS:PORT") of its answers to requests for player info: the server numbers the
// players it has from 0, and the count comes from its info. Player N is asked from
// AskFrom[N % size] (addresses of the calling thread's network namespace): DarkPlaces
// answers one such request from an address in a while, and drops the rest.
inline std::set<std::string> PlayerAddresses(unsigned short Port, const std::string& Host,
                                             const std::vector<std::string>& AskFrom) {
  std::set<std::string> Addresses;
  const auto Info = AskServerInfo(Port, 2000, Host);
  for (int Player = 0; Info && Player < Info->Players; ++Player) {
    UdpPeer Probe(0, AskFrom.at(static_cast<std::size_t>(Player) % AskFrom.size()).c_str());
    Probe.Towards(Host);
    std::string Request;
    PutBig32(Request, FlagControl | 6u);
    Request.push_back(static_cast<char>(RequestPlayerInfo));
    Request.push_back(static_cast<char>(Player));
    Probe.SendTo(Port, Request);
    std::string Reply;
    unsigned short From = 0;
    const auto Until = Clock::now() + std::chrono::milliseconds(1000);
    while (Clock::now() < Until) {
      if (!Probe.Receive(Reply, 50, &From) || From != Port || Reply.size() <= 6 ||
          static_cast<std::uint8_t>(Reply[4]) != ReplyPlayerInfo ||
          static_cast<std::uint8_t>(Reply[5]) != Player)
        continue;
      // The number, the name, the colours, the frags and the connect time, then the address.
      const std::string Body = Reply.substr(6);
      MessageReader R(Body);
      R.String();
      R.Skip(12);
      const std::string Address = R.String();
      if (!R.CutShort()) Addresses.insert(Address);
      break;
    }
  }
  return Addresses;
}

}  // namespace brelvo_testing::netquake
