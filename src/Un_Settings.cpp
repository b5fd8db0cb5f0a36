// The settings file: its name, its known keys and their check (Un_Settings.h). The keys
// of [Proxy] are listed here in the order and with the defaults FormCreate reads them;
// those of [IPX] come from the IPX network, which reads them.
#include "Un_Settings.h"

#include "ListenerRelay.h"
#include "SourceIdentity.h"
#include "ipxnet.h"

// Each reader opens the file by this name anew, so a changed name reaches only the reads that come
// after it.
std::string SettingsFile = "./brelvo.ini";

namespace {

const char* const Proxy = "Proxy";

// Covers what the key table cannot express: text whose form only its parser knows, and a
// combination of two keys.
std::vector<inifiles::TSettingsRemark> CheckProxy(const inifiles::TIniFile& File) {
  std::vector<inifiles::TSettingsRemark> Remarks;
  const std::string Public = File.ReadString(Proxy, "PublicAddress", "");
  // Only whether the result is empty counts here, so the port passed in has no effect on the
  // remark. An empty setting is skipped because it is a valid choice.
  if (!Public.empty() && ListenerRelay::PublicAddressText(Public, 26000).empty()) {
    Remarks.push_back({"PublicAddress", "\"" + Public +
                                            "\" is neither HOST nor HOST:PORT: players are told "
                                            "an address of this machine's own"});
  }
  std::vector<std::uint32_t> Sources;
  std::string Problem;
  // The parsed list is dropped; only the verdict and Problem are used. Whether each address is
  // this machine's is found out in UseSourceAddresses, by binding to it.
  if (!SourceIdentity::ParseList(File.ReadString(Proxy, "SourceAddresses", ""), Sources, Problem)) {
    Remarks.push_back({"SourceAddresses", Problem +
                                              ": the players of a server on another machine all "
                                              "come from this machine's own address"});
  }
  // The defaults must match FormCreate's. With TCPIP=0 and no IPX key, IPX reads as true and no
  // remark is made; it takes TCPIP=0 and IPX=0 together.
  if (!File.ReadBool(Proxy, "TCPIP", true) && !File.ReadBool(Proxy, "IPX", true)) {
    Remarks.push_back({"IPX", "both listeners are switched off: Brelvo relays nothing"});
  }
  return Remarks;
}

}  // namespace

void UseSettingsFile(const std::string& FileName) {
  SettingsFile = FileName;
  ipxnet::UseSettingsFile(FileName);
}

void UseIpxNetwork() { ipxnet::InstallStartStopHook(); }

const std::vector<inifiles::TKnownSection>& KnownSettings() {
  using K = inifiles::TKnownKey;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. A default changed here must be changed in FormCreate too, or the check and the program
  // disagree.
  static const std::vector<inifiles::TKnownSection> Sections = {
      {.Name = Proxy,
       .Keys =
           {
               {.Name = "RemotePort", .Kind = K::kPort, .Default = 26000, .Minimum = 1},
               {.Name = "LocalPort", .Kind = K::kPort, .Default = 26000, .Minimum = 1},
               {.Name = "RemoteHost", .Kind = K::kText},
               {.Name = "Debug", .Kind = K::kFlag, .Default = 0},
               {.Name = "TCPIP", .Kind = K::kFlag, .Default = 1},
               {.Name = "IPX", .Kind = K::kFlag, .Default = 1},
               {.Name = "PublicAddress", .Kind = K::kText},
               {.Name = "SourceAddresses", .Kind = K::kText},
               {.Name = "Transparent", .Kind = K::kFlag, .Default = 0},
               {.Name = "OnePort", .Kind = K::kFlag, .Default = 0},
           },
       .Check = CheckProxy},
      ipxnet::SettingsSection(),
  };
  return Sections;
}

std::vector<std::string> SettingsRemarks() {
  return inifiles::CheckSettings(SettingsFile, KnownSettings());
}

std::vector<std::string> SettingsTaken() {
  return inifiles::TakenValues(inifiles::TIniFile(SettingsFile), KnownSettings());
}

std::string SettingsNotReadLine(const inifiles::TIniFile& File) {
  if (File.Problem().empty()) return "";
  // Carries no line break: FormCreate adds it when printing.
  return "brelvo: " + File.Problem() + ": every setting takes its default";
}
