// Section [IPX] of brelvo.ini and the life of the IPX network it describes
// (ipx_network.h): the hub or the client, and the provider it installs. Host names are
// looked up with this library's own resolver, which is started when this runs.
#include "ipx_network.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "inifiles.h"
#include "ipx_client.h"
#include "ipx_hub.h"
#include "ipx_provider.h"
#include "winsock.h"

namespace winsock {
namespace {

const char* const kSettingsFile = "brelvo.ini";
const char* const kSection = "IPX";

void Report(const std::string& text) {
  std::fprintf(stderr, "IPX: %s\n", text.c_str());
  std::fflush(stderr);
}

// Both arguments are taken by value, so the folding works on copies. Only A to Z are folded,
// whatever the locale: "HOST" equals "Host", while bytes above 127 must match exactly.
bool SameText(std::string a, std::string b) {
  auto lower = [](std::string& s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  };
  lower(a);
  lower(b);
  return a == b;
}

// A port as the settings give it: integers are taken modulo 65536, as in [Proxy].
std::uint16_t ReadPort(const inifiles::TIniFile& file, const char* key, std::uint16_t fallback) {
  // The cast keeps the low 16 bits: 65537 becomes 1 and -1 becomes 65535. 65536 becomes 0, which
  // ReadIpxSettings then refuses for Port but accepts for TunnelPort.
  return static_cast<std::uint16_t>(file.ReadInteger(kSection, key, fallback));
}

// What one started network holds. StartHub fills hub and StartClient fills client, never both;
// installed and replaced are the pair that StopLocked needs to undo the installation.
struct Running {
  std::shared_ptr<IpxHub> hub;
  std::shared_ptr<IpxClient> client;
  std::shared_ptr<IpxProvider> installed;
  std::shared_ptr<IpxProvider> replaced;
};

// Guards TheRunning and makes whole starts and stops take turns.
std::mutex& TheMutex() {
  static std::mutex mutex;
  return mutex;
}

// Null while no network runs. Touch it only with TheMutex held.
std::unique_ptr<Running>& TheRunning() {
  static std::unique_ptr<Running> running;
  return running;
}

// Returns null after reporting the error. Options not copied here, such as max_slots, keep the
// hub's own defaults.
std::shared_ptr<IpxProvider> StartHub(const IpxSettings& settings, Running* running) {
  IpxHubOptions options;
  options.address = settings.address;
  options.port = settings.port;
  options.slot_timeout = settings.slot_timeout;
  options.slots_per_address = settings.slots_per_address;
  options.broadcasts_per_second = settings.broadcasts_per_second;
  int error = 0;
  running->hub = IpxHub::Start(options, &error);
  if (!running->hub) {
    Report("cannot host the IPX network on UDP port " + std::to_string(settings.port) +
           " (WSAError : " + std::to_string(error) + ")");
    return nullptr;
  }
  return running->hub->sockets();
}

// Null means that the name was not found or the tunnel did not open. A server that has not
// answered yet is no failure.
std::shared_ptr<IpxProvider> StartClient(const IpxSettings& settings, Running* running) {
  const std::string where = settings.server + " port " + std::to_string(settings.port);
  const hostent* host = gethostbyname(settings.server.c_str());
  if (host == nullptr || host->h_addr_list[0] == nullptr) {
    Report("cannot find the IPX network's server " + settings.server +
           " (WSAError : " + std::to_string(WSAGetLastError()) + ")");
    return nullptr;
  }
  IpxClientOptions options;
  // Only the first address of the host is tried. It is copied as it stands, four bytes in network
  // byte order.
  std::memcpy(&options.server_address, host->h_addr_list[0], 4);
  options.server_port = settings.port;
  options.local_port = settings.tunnel_port;
  int error = 0;
  running->client = IpxClient::Start(options, &error);
  if (!running->client) {
    Report("cannot open the tunnel to " + where + " (WSAError : " + std::to_string(error) + ")");
    return nullptr;
  }
  // StartIpxNetwork holds TheMutex during this wait, so a StopIpxNetwork from another thread waits
  // too. The provider is returned even without an answer, so a late registration can still make it
  // usable.
  if (!running->client->WaitRegistered(kJoinWait)) {
    Report("no answer from the IPX network's server at " + where +
           " yet; IPX sockets cannot be made until it answers");
  }
  return running->client->sockets();
}

// The caller holds TheMutex. The provider is taken out before the hub or client stops, so that no
// new socket is made on a network that is ending. If someone has installed another provider since,
// ReplaceIpxProvider leaves that one in place.
void StopLocked() {
  std::unique_ptr<Running>& running = TheRunning();
  if (!running) return;
  ReplaceIpxProvider(running->installed, running->replaced);
  if (running->hub) running->hub->Stop();
  if (running->client) running->client->Stop();
  running.reset();
}

}  // namespace

// The mode is assigned last, after the checks, so every early return leaves it as IpxSettings
// initialises it, with problem saying why unless the section is simply absent.
IpxSettings ReadIpxSettings(const std::string& file_name) {
  IpxSettings settings;
  const inifiles::TIniFile file(file_name);
  if (!file.SectionExists(kSection)) return settings;
  const std::string mode = file.ReadString(kSection, "Mode", "Host");
  settings.port = ReadPort(file, "Port", settings.port);
  settings.tunnel_port = ReadPort(file, "TunnelPort", 0);
  const std::int32_t timeout = file.ReadInteger(kSection, "SlotTimeout", 60);
  // Zero is accepted; SlotTimeout=-5 leaves the value that IpxSettings starts with.
  if (timeout >= 0) settings.slot_timeout = std::chrono::seconds(timeout);
  // A negative number keeps the default, as for SlotTimeout.
  const std::int32_t slots = file.ReadInteger(kSection, "SlotsPerAddress", 32);
  if (slots >= 0) settings.slots_per_address = static_cast<std::size_t>(slots);
  const std::int32_t broadcasts = file.ReadInteger(kSection, "BroadcastsPerSecond", 50);
  if (broadcasts >= 0) settings.broadcasts_per_second = static_cast<std::uint32_t>(broadcasts);
  settings.server = file.ReadString(kSection, "Server", "");

  const std::string address = file.ReadString(kSection, "Address", "");
  if (!address.empty()) {
    settings.address = inet_addr(address.c_str());
    if (settings.address == INADDR_NONE) {
      settings.problem = "Address=" + address + " is not a dotted IPv4 address of this machine";
      return settings;
    }
  }
  if (settings.port == 0) {
    settings.problem = "Port=0 names no UDP port";
    return settings;
  }
  if (SameText(mode, "Host")) {
    settings.mode = IpxSettings::Mode::kHost;
  } else if (SameText(mode, "Join")) {
    if (settings.server.empty()) {
      settings.problem = "Mode=Join needs Server=, the IPX network's server";
      return settings;
    }
    settings.mode = IpxSettings::Mode::kJoin;
  } else {
    settings.problem = "Mode=" + mode + " is neither Host nor Join";
  }
  return settings;
}

void StartIpxNetwork() {
  std::lock_guard<std::mutex> lock(TheMutex());
  // A second start replaces the first. The old network goes before the settings are read, so its
  // port is free for the new one, and it stays stopped if the new settings describe none.
  StopLocked();
  const IpxSettings settings = ReadIpxSettings(kSettingsFile);
  if (settings.mode == IpxSettings::Mode::kNone) {
    // Without an [IPX] section problem is empty, and the program runs on silently.
    if (!settings.problem.empty()) Report("no IPX network: " + settings.problem);
    return;
  }
  auto running = std::make_unique<Running>();
  running->installed = settings.mode == IpxSettings::Mode::kHost
                           ? StartHub(settings, running.get())
                           : StartClient(settings, running.get());
  if (!running->installed) {
    if (running->client) running->client->Stop();
    return;
  }
  // Installed only once the hub or client is running, so no socket meets a half-started network.
  // The former provider is kept for StopLocked to put back.
  running->replaced = SetIpxProvider(running->installed);
  TheRunning() = std::move(running);
}

void StopIpxNetwork() {
  std::lock_guard<std::mutex> lock(TheMutex());
  StopLocked();
}

}  // namespace winsock
