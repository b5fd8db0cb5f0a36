// The IPX network as the program sees it. Linux has no IPX, so Brelvo's IPX sockets are
// those of an IPX network of its own, carried over UDP by an IPXNET tunnel: Brelvo hosts
// the tunnel's server itself (the hub, Mode=Host) or joins one that runs elsewhere
// (Mode=Join), as section [IPX] of the settings file says. Without the section there is
// no IPX network. The program does three things with it, all here: names the settings
// file, lists [IPX]'s keys for the check of that file, and hooks the network to the
// socket layer, which then starts it at the first WSAStartup and ends it at the last
// WSACleanup. While it runs, its IPX sockets are the socket layer's IPX provider
// (winsock_provider.h); problems are reported on standard error, one line each,
// starting with "IPX: ".
#pragma once

#include <string>

#include "inifiles.h"

namespace ipxnet {

// The settings file whose [IPX] section the network reads when it next starts:
// "brelvo.ini" in the current directory until this names another (a relative name is
// taken from the current directory when it is read).
void UseSettingsFile(const std::string& file_name);

// The keys of [IPX] and how the network reads them, for a check of a settings file
// (inifiles::CheckSettings).
const inifiles::TKnownSection& SettingsSection();

// From now on the first WSAStartup starts the network that [IPX] describes and the last
// WSACleanup ends it (winsock::SetStartStopHook; this replaces any hook installed
// before). Called once, before the first WSAStartup; calling it again changes nothing.
void InstallStartStopHook();

}  // namespace ipxnet
