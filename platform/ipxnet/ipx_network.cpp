// Section [IPX] of the settings file and the life of the IPX network it describes
// (ipx_network.h): the hub or the client, and the provider it installs; and what the
// program is given of it (ipxnet.h). Host names are looked up with the socket layer's
// resolver, which is started when this runs (from the start hook).
#include "ipx_network.h"

#include "ipxnet.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "inifiles.h"
#include "ipx_client.h"
#include "ipx_hub.h"
#include "winsock.h"
#include "winsock_provider.h"

namespace ipxnet {
namespace {

const char* const kSection = "IPX";

// The keys of [IPX] and the rule each is read by. ReadIpxSettings reads every key through
// its row here, so a check of the file (SettingsSection) knows each key it reads,
// by the same rule; a new key gets a row and an index.
enum Key {
  kMode,
  kPort,
  kAddress,
  kSlotTimeout,
  kServer,
  kTunnelPort,
  kSlotsPerAddress,
  kBroadcastsPerSecond
};

const std::vector<inifiles::TKnownKey>& Keys() {
  using K = inifiles::TKnownKey;
  static const std::vector<K> keys = {
      {.Name = "Mode", .Kind = K::kText, .TextDefault = "Host"},
      // 0 is no port: ReadIpxSettings says so itself (problem).
      {.Name = "Port", .Kind = K::kPort, .Default = 213, .Minimum = 0},
      {.Name = "Address", .Kind = K::kText},
      {.Name = "SlotTimeout", .Kind = K::kInteger, .Default = 60, .Minimum = 0},
      {.Name = "Server", .Kind = K::kText},
      {.Name = "TunnelPort", .Kind = K::kPort, .Default = 0, .Minimum = 0},  // 0: any free one
      // 0: no limit; a negative number keeps the default, as for SlotTimeout.
      {.Name = "SlotsPerAddress", .Kind = K::kInteger, .Default = 32, .Minimum = 0},
      {.Name = "BroadcastsPerSecond", .Kind = K::kInteger, .Default = 50, .Minimum = 0},
  };
  return keys;
}

std::string Text(const inifiles::TIniFile& file, Key key) {
  return inifiles::TakenValue(file, kSection, Keys()[key]);
}

std::int32_t Number(const inifiles::TIniFile& file, Key key) {
  return inifiles::TakenNumber(file, kSection, Keys()[key]);
}

void Report(const std::string& text) {
  std::fprintf(stderr, "IPX: %s\n", text.c_str());
  std::fflush(stderr);
}

struct Running {
  std::shared_ptr<IpxTunnelEnd> end;  // the hub or the client
  std::shared_ptr<winsock::IpxProvider> installed;
  std::shared_ptr<winsock::IpxProvider> replaced;
};

std::mutex& TheMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& TheSettingsFile() {
  static std::string name = "brelvo.ini";
  return name;
}

std::unique_ptr<Running>& TheRunning() {
  static std::unique_ptr<Running> running;
  return running;
}

// The hosted network's end; null, after saying why, when it cannot be had.
std::shared_ptr<IpxTunnelEnd> StartHub(const IpxSettings& settings) {
  IpxHubOptions options;
  options.address = settings.address;
  options.port = settings.port;
  options.slot_timeout = settings.slot_timeout;
  options.slots_per_address = settings.slots_per_address;
  options.broadcasts_per_second = settings.broadcasts_per_second;
  int error = 0;
  std::shared_ptr<IpxHub> hub = IpxHub::Start(options, &error);
  if (!hub) {
    Report("cannot host the IPX network on UDP port " + std::to_string(settings.port) +
           " (WSAError : " + std::to_string(error) + ")");
  }
  return hub;
}

// The joining end, once its server has answered or kJoinWait has passed; null, after
// saying why, when it cannot be had.
std::shared_ptr<IpxTunnelEnd> StartClient(const IpxSettings& settings) {
  const std::string where = settings.server + " port " + std::to_string(settings.port);
  const winsock::hostent* host = winsock::gethostbyname(settings.server.c_str());
  if (host == nullptr || host->h_addr_list[0] == nullptr) {
    Report("cannot find the IPX network's server " + settings.server +
           " (WSAError : " + std::to_string(winsock::WSAGetLastError()) + ")");
    return nullptr;
  }
  IpxClientOptions options;
  std::memcpy(&options.server_address, host->h_addr_list[0], 4);
  options.server_port = settings.port;
  options.local_port = settings.tunnel_port;
  int error = 0;
  std::shared_ptr<IpxClient> client = IpxClient::Start(options, &error);
  if (!client) {
    Report("cannot open the tunnel to " + where + " (WSAError : " + std::to_string(error) + ")");
    return nullptr;
  }
  if (!client->WaitRegistered(kJoinWait)) {
    Report("no answer from the IPX network's server at " + where +
           " yet; IPX sockets cannot be made until it answers");
  }
  return client;
}

void StopLocked() {
  std::unique_ptr<Running>& running = TheRunning();
  if (!running) return;
  winsock::ReplaceIpxProvider(running->installed, running->replaced);
  running->end->Stop();
  running.reset();
}

}  // namespace

IpxSettings ReadIpxSettings(const std::string& file_name) {
  return ReadIpxSettings(inifiles::TIniFile(file_name));
}

IpxSettings ReadIpxSettings(const inifiles::TIniFile& file) {
  IpxSettings settings;
  if (!file.SectionExists(kSection)) return settings;
  const std::string mode = Text(file, kMode);
  settings.port = static_cast<std::uint16_t>(Number(file, kPort));
  settings.tunnel_port = static_cast<std::uint16_t>(Number(file, kTunnelPort));
  settings.slot_timeout = std::chrono::seconds(Number(file, kSlotTimeout));
  settings.slots_per_address = static_cast<std::size_t>(Number(file, kSlotsPerAddress));
  settings.broadcasts_per_second = static_cast<std::uint32_t>(Number(file, kBroadcastsPerSecond));
  settings.server = Text(file, kServer);

  const auto refuse = [&settings](Key key, std::string problem) {
    settings.problem = std::move(problem);
    settings.problem_key = Keys()[key].Name;
    return settings;
  };
  const std::string address = Text(file, kAddress);
  if (!address.empty()) {
    settings.address = winsock::inet_addr(address.c_str());
    if (settings.address == winsock::INADDR_NONE) {
      return refuse(kAddress,
                    "Address=" + address + " is not a dotted IPv4 address of this machine");
    }
  }
  if (settings.port == 0) return refuse(kPort, "Port=0 names no UDP port");
  if (inifiles::SameText(mode, "Host")) {
    settings.mode = IpxSettings::Mode::kHost;
  } else if (inifiles::SameText(mode, "Join")) {
    if (settings.server.empty())
      return refuse(kMode, "Mode=Join needs Server=, the IPX network's server");
    settings.mode = IpxSettings::Mode::kJoin;
  } else {
    return refuse(kMode, "Mode=" + mode + " is neither Host nor Join");
  }
  return settings;
}

const inifiles::TKnownSection& SettingsSection() {
  static const inifiles::TKnownSection section = {
      .Name = kSection,
      .Keys = Keys(),
      .Check =
          [](const inifiles::TIniFile& file) {
            const IpxSettings settings = ReadIpxSettings(file);
            std::vector<inifiles::TSettingsRemark> remarks;
            if (!settings.problem.empty())
              remarks.push_back({settings.problem_key, "no IPX network: " + settings.problem});
            return remarks;
          },
      .WithoutIt = "no IPX network",
  };
  return section;
}

void StartIpxNetwork() {
  std::lock_guard<std::mutex> lock(TheMutex());
  StopLocked();
  const IpxSettings settings = ReadIpxSettings(TheSettingsFile());
  if (settings.mode == IpxSettings::Mode::kNone) {
    if (!settings.problem.empty()) Report("no IPX network: " + settings.problem);
    return;
  }
  auto running = std::make_unique<Running>();
  running->end =
      settings.mode == IpxSettings::Mode::kHost ? StartHub(settings) : StartClient(settings);
  if (!running->end) return;
  running->installed = running->end->sockets();
  running->replaced = winsock::SetIpxProvider(running->installed);
  TheRunning() = std::move(running);
}

void StopIpxNetwork() {
  std::lock_guard<std::mutex> lock(TheMutex());
  StopLocked();
}

void UseSettingsFile(const std::string& file_name) {
  std::lock_guard<std::mutex> lock(TheMutex());
  TheSettingsFile() = file_name;
}

void InstallStartStopHook() { winsock::SetStartStopHook(&StartIpxNetwork, &StopIpxNetwork); }

}  // namespace ipxnet
