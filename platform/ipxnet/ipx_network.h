// This machine's IPX network, as section [IPX] of the settings file describes it
// ("brelvo.ini" in the current directory, or the file set_ipx_settings_file names): Brelvo hosts an IPXNET tunnel server itself (Mode=Host), or joins one
// that runs elsewhere (Mode=Join). The socket layer starts the network at the first
// WSAStartup and ends it at the last WSACleanup; while it runs, its IPX sockets are
// the installed IPX provider. Without the section there is no IPX network, as before.
// A joined network is there from the start but up only once its server has answered:
// until then socket(AF_IPX, ...) fails with WSAENETDOWN (without a network it fails
// with WSAEAFNOSUPPORT), so a caller can tell "not yet" from "never" and ask again.
// Problems (a bad setting, a port that cannot be had, a server that does not answer)
// are reported on standard error, one line each, starting with "IPX: ".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "inifiles.h"

namespace winsock {

struct IpxSettings {
  enum class Mode { kNone, kHost, kJoin };
  Mode mode = Mode::kNone;
  std::uint16_t port = 213;       // Host: the UDP port to listen on; Join: the server's
  std::uint32_t address = 0;      // Host: the address to listen on, network order; 0: all
  std::string server;             // Join: the server's host name or dotted address
  std::uint16_t tunnel_port = 0;  // Join: this end's UDP port; 0: one the system picks
  std::chrono::seconds slot_timeout{60};  // Host: silence that frees a slot; 0: never
  std::size_t slots_per_address = 32;     // Host: slots one IPv4 address may hold; 0: all
  std::uint32_t broadcasts_per_second = 50;  // Host: of each slot; 0: no limit
  std::string problem;      // why the section cannot be used (mode is then kNone)
  std::string problem_key;  // the key the problem is about
};

// How long the first WSAStartup waits for the server to answer the registration
// (as long as DOSBox waits).
constexpr std::chrono::seconds kJoinWait{5};

// Reads section [IPX] of a settings file; mode kNone when the file has none. Each key is
// read by its rule in ipx_settings_section() (winsock.h).
IpxSettings ReadIpxSettings(const std::string& file_name);
IpxSettings ReadIpxSettings(const inifiles::TIniFile& file);

// Called by the socket layer, one at a time: at the first WSAStartup, and at the last
// WSACleanup, which ends the network's threads and closes its UDP socket; IPX sockets
// still open then fail from there on with WSAENETDOWN.
void StartIpxNetwork();
void StopIpxNetwork();

}  // namespace winsock
