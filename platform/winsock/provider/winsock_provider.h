// The seam through which a provider of IPX sockets plugs into the socket layer, and the
// hook that lets it live with the layer's started periods. Linux has no IPX sockets, so
// IPX is supplied by a provider: an object that owns IPX sockets and is handed every
// call made on them. The socket layer keeps the handle registry, checks the arguments
// that do not depend on the family (record lengths, the family of an address, buffer
// pointers), does all the waiting (select(), blocking recvfrom(), the wake-up at
// WSACleanup) and then routes the call here. For providers, not for the program: the
// program includes winsock.h (and winsock_batch.h) only.
//
// What a provider must do:
//  - give every socket an open kernel descriptor of its own (an eventfd, one end of a
//    socket pair, ...). The descriptor number is the socket's handle, so it is unique
//    among all handles. It must poll readable while a datagram waits for ReceiveFrom;
//    readiness with nothing to take is allowed (ReceiveFrom then says WSAEWOULDBLOCK).
//  - never block in ReceiveFrom; the socket layer waits on the descriptor instead.
//  - be callable from several threads at once.
// Every call returns 0 on success or a Windows Sockets error code (ErrorFromErrno below
// gives the one for a system error).
//
// The default provider has no IPX network: socket(AF_IPX, ...) fails with
// WSAEAFNOSUPPORT. A provider that exists only while the library is started (the IPX
// network of platform/ipxnet) installs itself from the start hook and takes itself out
// from the stop hook. This file does not own the handle registry or any waiting, and
// the socket layer reads no settings: what a provider is made of is its own business.
#pragma once

#include <memory>
#include <string>
#include <vector>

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
  virtual int SetOption(int descriptor, int level, int optname, const char* optval, int optlen) = 0;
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

// What the first WSAStartup and the last WSACleanup run besides starting and ending the
// library. start runs at the first WSAStartup, once the library is started (so it may
// use the socket calls), before WSAStartup returns; stop runs at the last WSACleanup,
// after the ended period's waits have been woken. Startups and cleanups take turns, so
// the two never run at the same time and each start is done before the next stop
// begins. Either may be null. Installing replaces the hook for the next start and stop
// (a stop that comes is the installed hook's, whichever start ran), and
// SetStartStopHook(nullptr, nullptr) removes it; it waits while a start or stop runs, so
// a routine must not call it.
using StartStopRoutine = void (*)();
void SetStartStopHook(StartStopRoutine start, StartStopRoutine stop);

// The Windows Sockets code for an errno value, for the answers of a provider. Values
// without a closer code (including 0) give WSASYSCALLFAILURE.
int ErrorFromErrno(int posix_error);

// The IPv4 addresses (network byte order) that the system's resolver gives for a host
// name, in its order without repeats: the look-up gethostbyname makes for a name that is
// neither dotted nor this host's own. Returns 0 or a Windows Sockets code (WSANO_DATA
// when the name has no IPv4 address). Needs no started library.
int ResolveHostName(const std::string& name, std::vector<u_long>* addresses);

}  // namespace winsock
