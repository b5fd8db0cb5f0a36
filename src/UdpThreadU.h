// The relay unit. A relay (UdpThread) owns two datagram sockets, one facing the game
// server (always UDP/IP) and one facing the game clients (UDP/IP or IPX), and a receive
// buffer; its own thread waits on both sockets and forwards each datagram. A listener
// relay takes new clients on LocalPort and hands every connection that the server
// accepts to a connection relay of its own, which ends after 15 seconds of silence.
// Relays release themselves when they end; nothing else holds them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vcl.h"
#include "winsock.h"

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

  void HandleClientDatagram();
  void HandleServerDatagram();
  void Log(const std::string& Text);
  void ShowSocketError(const std::string& Message);
  void CloseSockets();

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

  bool SetUpComplete = false;
  SetUpResult Result;
};
