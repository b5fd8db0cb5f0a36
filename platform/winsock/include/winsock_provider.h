// The one seam through which the IPX address family reaches the socket layer. Linux
// has no IPX sockets, so IPX is supplied by a provider: an object that owns IPX sockets
// and is handed every call made on them. The socket layer keeps the handle registry,
// checks the arguments that do not depend on the family (record lengths, the family
// of an address, buffer pointers), does all the waiting (select(), blocking
// recvfrom(), the wake-up at WSACleanup) and then routes the call here.
//
// What a provider must do:
//  - give every socket an open kernel descriptor of its own (an eventfd, one end of a
//    socket pair, ...). The descriptor number is the socket's handle, so it is unique
//    among all handles. It must poll readable while a datagram waits for ReceiveFrom;
//    readiness with nothing to take is allowed (ReceiveFrom then says WSAEWOULDBLOCK).
//  - never block in ReceiveFrom; the socket layer waits on the descriptor instead.
//  - be callable from several threads at once.
// Every call returns 0 on success or a Windows Sockets error code.
//
// The default provider has no IPX network: socket(AF_IPX, ...) fails with
// WSAEAFNOSUPPORT. The IPX network of brelvo.ini's [IPX] section (ipx_network.h)
// installs its own provider while the library is started. This file does not own the
// handle registry or any waiting.
#pragma once

#include <memory>

#include "winsock.h"

namespace winsock {

class IpxProvider {
 public:
  IpxProvider() = default;
  IpxProvider(const IpxProvider&) = delete;
  IpxProvider& operator=(const IpxProvider&) = delete;
  virtual ~IpxProvider() = default;

  // Makes a socket of the type and protocol given to socket(); on success
  // *descriptor is its descriptor, owned by the provider until Close().
  virtual int Open(int type, int protocol, int* descriptor) = 0;
  virtual int Bind(int descriptor, const sockaddr_ipx& name) = 0;
  // optval/optlen as given to setsockopt() (optval is not null).
  virtual int SetOption(int descriptor, int level, int optname, const char* optval,
                        int optlen) = 0;
  virtual int GetName(int descriptor, sockaddr_ipx* name) = 0;
  // Takes one waiting datagram, without blocking: WSAEWOULDBLOCK when none waits.
  // A datagram longer than len is consumed and answered with WSAEMSGSIZE. from is
  // null when the caller does not want the sender.
  virtual int ReceiveFrom(int descriptor, char* buf, int len, sockaddr_ipx* from,
                          int* received) = 0;
  virtual int SendTo(int descriptor, const char* buf, int len, const sockaddr_ipx& to,
                     int* sent) = 0;
  // Releases the socket and its descriptor. Called once per successful Open().
  virtual void Close(int descriptor) = 0;
};

// Installs the provider for IPX sockets made from now on and returns the one it
// replaces; nullptr puts the default provider back. Sockets already open stay with
// the provider that made them (the socket layer holds a reference to it).
std::shared_ptr<IpxProvider> SetIpxProvider(std::shared_ptr<IpxProvider> provider);
// The provider that the next socket(AF_IPX, ...) will use; never null.
std::shared_ptr<IpxProvider> CurrentIpxProvider();
// Installs replacement (nullptr: the default) only while expected is the installed
// provider; true when it was. Whoever installed a provider takes it out with this,
// without removing one that was installed after it.
bool ReplaceIpxProvider(const std::shared_ptr<IpxProvider>& expected,
                        std::shared_ptr<IpxProvider> replacement);

}  // namespace winsock
