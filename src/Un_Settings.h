// The settings file and what Brelvo can use of it: which file is read (brelvo.ini in the
// current directory, or the one the command line names), the keys of its sections as
// Brelvo reads them, and the lines that tell a user what in the file cannot be used.
// Reading the settings stays where it was (FormCreate for [Proxy], the IPX network for
// [IPX]); this unit only names the file to both, checks it, and hooks the IPX network to
// the socket library (ipxnet.h).
#pragma once

#include <string>
#include <vector>

#include "inifiles.h"

// The settings file that FormCreate reads; "./brelvo.ini" until UseSettingsFile.
extern std::string SettingsFile;

// Names the settings file for FormCreate and for the IPX network (before the socket
// library starts). A relative name is taken from the current directory.
void UseSettingsFile(const std::string& FileName);

// Hooks the IPX network to the socket library, so that FormCreate's WSAStartup starts
// the network of [IPX] and the WSACleanup at the close ends it. Once, before the main
// window is made (main does it; so do the tests that make the window themselves).
void UseIpxNetwork();

// [Proxy] as FormCreate reads it, and [IPX] as the IPX network does.
const std::vector<inifiles::TKnownSection>& KnownSettings();

// What in the settings file Brelvo cannot use, one line each (inifiles::CheckSettings).
std::vector<std::string> SettingsRemarks();

// The value of every key as Brelvo takes it, "[Proxy] LocalPort=26000" (one per key).
std::vector<std::string> SettingsTaken();

// The line for a settings file that is there but read as missing (not a regular file);
// empty when File was read or is simply missing.
std::string SettingsNotReadLine(const inifiles::TIniFile& File);
