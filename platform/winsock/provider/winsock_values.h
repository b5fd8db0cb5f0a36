// The Windows values of the Windows Sockets constants whose names the POSIX headers take
// over as macros, some with other values (SOL_SOCKET, SO_BROADCAST, AF_IPX). They are
// taken here, under names of our own, before those macros exist; after the system's
// socket headers the bare names mean the POSIX values, and code that needs the Windows
// ones uses these. For the socket layer, its providers and their tests, which include
// system socket headers beside winsock.h; not for the program, which sees winsock.h only.
//
// Include this before any system header that may define those macros.
#pragma once

#if defined(AF_INET) || defined(SOL_SOCKET) || defined(INADDR_NONE) || defined(FIONBIO) || \
    defined(IP_TRANSPARENT) || defined(SO_SNDBUF) || defined(SO_RCVBUF)
#error "winsock_values.h must come before the system's socket headers"
#endif

#include <cstdint>

#include "winsock.h"

namespace winsock {

inline constexpr int kWsAfInet = AF_INET;
inline constexpr int kWsAfIpx = AF_IPX;
inline constexpr int kWsSockDgram = SOCK_DGRAM;
inline constexpr int kWsIpprotoUdp = IPPROTO_UDP;
inline constexpr int kWsNsprotoIpx = NSPROTO_IPX;
inline constexpr int kWsSolSocket = SOL_SOCKET;
inline constexpr int kWsSoBroadcast = SO_BROADCAST;
inline constexpr int kWsSoSndbuf = SO_SNDBUF;
inline constexpr int kWsSoRcvbuf = SO_RCVBUF;
inline constexpr int kWsIpprotoIp = IPPROTO_IP;
inline constexpr int kWsIpTransparent = IP_TRANSPARENT;
inline constexpr u_long kWsInaddrNone = INADDR_NONE;
inline constexpr u_int kWsFdSetSize = FD_SETSIZE;
inline constexpr std::int32_t kWsFionbio = FIONBIO;

}  // namespace winsock
