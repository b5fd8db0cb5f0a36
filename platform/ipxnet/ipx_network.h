// Section [IPX] of the settings file and the life of the IPX network it describes: the
// hub that Brelvo hosts (Mode=Host) or the end that joins a server elsewhere (Mode=Join),
// and the IPX provider each installs in the socket layer while it runs. The program
// reaches this through ipxnet.h: it names the settings file ("brelvo.ini" in the current
// directory until then) and installs StartIpxNetwork and StopIpxNetwork as the socket
// layer's start/stop hook. Without the section there is no IPX network, as before.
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

namespace ipxnet {

struct IpxSettings {
  enum class Mode { kNone, kHost, kJoin };
  Mode mode = Mode::kNone;
  std::uint16_t port = 213;               // Host: the UDP port to listen on; Join: the server's
  std::uint32_t address = 0;              // Host: the address to listen on, network order; 0: all
  std::string server;                     // Join: the server's host name or dotted address
  std::uint16_t tunnel_port = 0;          // Join: this end's UDP port; 0: one the system picks
  std::chrono::seconds slot_timeout{60};  // Host: silence that frees a slot; 0: never
  std::size_t slots_per_address = 32;     // Host: slots one IPv4 address may hold; 0: all
  std::uint32_t broadcasts_per_second = 50;  // Host: of each slot; 0: no limit
  std::string problem;                       // why the section cannot be used (mode is then kNone)
  std::string problem_key;                   // the key the problem is about
};

// How long the first WSAStartup waits for the server to answer the registration
// (as long as DOSBox waits).
constexpr std::chrono::seconds kJoinWait{5};

// Reads section [IPX] of a settings file; mode kNone when the file has none. Each key is
// read by its rule in SettingsSection() (ipxnet.h).
IpxSettings ReadIpxSettings(const std::string& file_name);
IpxSettings ReadIpxSettings(const inifiles::TIniFile& file);

// The socket layer's start/stop hook (InstallStartStopHook, ipxnet.h), run one at a time:
// at the first WSAStartup, and at the last WSACleanup, which ends the network's threads
// and closes its UDP socket; IPX sockets still open then fail from there on with
// WSAENETDOWN.
void StartIpxNetwork();
void StopIpxNetwork();

}  // namespace ipxnet
