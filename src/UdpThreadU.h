// The relay unit. A relay (UdpThread) owns two datagram sockets, one facing the game
// server (always UDP/IP) and one facing the game clients (UDP/IP or IPX), and a receive
// buffer; its own thread waits on both sockets and forwards each datagram. A listener
// relay takes new clients on LocalPort and hands every connection that the server
// accepts to a connection relay of its own, which ends after 15 seconds of silence.
// Relays release themselves when they end; nothing else holds them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vcl.h"
#include "winsock.h"

// The part of the game's control datagrams that the relays read and rewrite. Offsets
// count from the start of the game datagram (on the IPX side, after the IPX prefix).
// Every function stays within the bytes it is given.
namespace GameDatagram {

enum MessageCode : std::uint8_t {
  ConnectRequest = 0x01,
  ServerInfoRequest = 0x02,
  PlayerInfoRequest = 0x03,
  RuleInfoRequest = 0x04,
  AcceptReply = 0x81,
  RejectReply = 0x82,
  ServerInfoReply = 0x83,
  PlayerInfoReply = 0x84,
  RuleInfoReply = 0x85,
};

constexpr int CodeOffset = 4;         // the message code
constexpr int BodyOffset = 5;         // what follows it
constexpr int AcceptPortLength = 4;   // an AcceptReply's port field, bytes 5 to 8
constexpr int IpxPrefixLength = 4;    // ahead of every datagram on the IPX side

// The message code, or -1 when the datagram is too short to hold one.
int Code(std::span<const char> Datagram);
// The accepted port of an AcceptReply (bytes 5 and 6, least significant first), or -1
// when the datagram is too short to hold it.
int AcceptedPort(std::span<const char> Datagram);
// Writes Port into an AcceptReply's port field as a 32-bit number, least significant
// byte first; the bytes of the field that lie beyond the datagram's end are not written.
void WriteAcceptPort(std::span<char> Datagram, std::uint16_t Port);
// Rewrites a ServerInfoReply in place: its address text (from offset 5 up to its NUL) is
// replaced by Text and the length field (bytes 2 and 3, most significant first) set to
// the new length. Capacity is the room behind Datagram's start. Returns the new length,
// or -1 with the datagram untouched when it holds no NUL-ended text or the result
// would not fit in Capacity bytes.
int RewriteServerInfo(char* Datagram, int Length, int Capacity, std::string_view Text);

}  // namespace GameDatagram

// The server port as the window's port field gives it: digits with blanks before or
// after them. Empty text, any other character, or a value above 65535 gives 26000.
std::uint16_t ServerPortFromText(const std::string& Text);

class UdpThread : public vcl::TThread {
 public:
  // What the creator learns of a new relay: whether its set-up completed (it then runs
  // and releases itself; otherwise it has already been released), and the local address
  // of its client-side socket as set-up recorded it before the relay's thread started.
  struct SetUpResult {
    bool Running = false;
    bool HaveClientSideAddr = false;
    winsock::TSockAddr ClientSideAddr{};
  };

  // Makes a relay: set-up runs on the caller's thread, then the relay's own thread
  // starts. Failures are reported by the relay itself, with an error box or a log line.
  // Ports are in network byte order; Family is AF_INET or AF_IPX.
  static SetUpResult Create(winsock::TSockAddr ClientAddress, winsock::u_short ClientLocalPort,
                            winsock::TSockAddr ServerAddress, winsock::u_short ServerLocalPort,
                            std::int32_t Family, bool Listener);

  // The network and node number of an IPX address as text, "NNNNNNNN:HHHHHHHHHHHH".
  static std::string IpxAddressText(const winsock::TSockAddr& Address);

  ~UdpThread() override;

 protected:
  void Execute() override;

 private:
  UdpThread(winsock::TSockAddr ClientAddress, winsock::u_short ClientLocalPort,
            winsock::TSockAddr ServerAddress, winsock::u_short ServerLocalPort,
            std::int32_t Family, bool Listener);

  // How busy one socket of a connection relay has been found.
  struct Backlog {
    bool Busy = false;
    unsigned Passes = 0;
    unsigned Quiet = 0;  // batches in a row that found the socket no longer busy
  };

  // Each takes one datagram from its socket; false when none was waiting.
  bool HandleClientDatagram();
  bool HandleServerDatagram();
  void TakeFrom(bool FromClient);
  // UDP/IP connection relays: everything waiting on one side, passed on in one call.
  int TakeBatch(bool FromClient);
  void ForwardBatch(bool FromClient, int First, int End);
  bool ResolveServer();
  bool IsOwnListenerAddress(const winsock::TSockAddr& Address);
  void HandOff(int Length);
  void SendToClient(int Length);
  std::string SenderText(const winsock::TSockAddr& Source, bool ClientSide) const;
  void Log(const std::string& Text);
  void ShowSocketError(const std::string& Message);
  void CloseSockets();
  void AbandonSetUp();
  bool OpenServerSocket();

  winsock::SOCKET ServerSocket = winsock::INVALID_SOCKET;
  winsock::SOCKET ClientSocket = winsock::INVALID_SOCKET;
  winsock::TSockAddr ServerAddr{};
  winsock::TSockAddr ServerBindAddr{};
  winsock::TSockAddr ClientAddr{};
  winsock::TSockAddr ClientBindAddr{};
  winsock::fd_set ReadSet{};
  winsock::timeval IdleTimeout{};
  const winsock::timeval* TimeoutRef = nullptr;
  std::unique_ptr<char[]> Buffer;
  bool IsListener = false;
  std::string LogText;
  std::int32_t Family = 0;
  std::string LocalAddrText;

  // IPX side only: the datagram towards the client with its four-byte prefix.
  std::unique_ptr<char[]> PrefixedBuffer;
  // The server fields' texts as the main thread last handed them over.
  std::string ServerHostText;
  std::string ServerPortText;

  bool NonBlocking = false;  // connection relays: both sockets receive without waiting
  Backlog ClientBacklog;
  Backlog ServerBacklog;

  // A UDP/IP connection relay takes up to BatchLength datagrams from a ready socket at
  // once. Each lands in a slot of BufferSize bytes, split in two: its first
  // BatchHeadBytes in a row of heads (where datagrams of a usual size stay whole), the
  // rest far behind, so that only memory in use becomes resident.
  static constexpr int BatchLength = 16;
  static constexpr int BatchHeadBytes = 2048;
  bool Batching = false;
  std::unique_ptr<char[]> BatchSpace;
  std::array<winsock::WSADATAGRAM, BatchLength> Batch{};

  bool SetUpComplete = false;
  SetUpResult Result;
};
