// The main window: start-up (socket library, settings, listener relays), close, the
// once-a-second counter refresh (which also starts an IPX listener left waiting for its
// network) and the Debug check box that shows or hides the log.
#include "Un_Proxy.h"

#include <cstdio>

#include "SourceIdentity.h"
#include "UdpThreadU.h"
#include "Un_Settings.h"
#include "brelvo_version.h"
#include "inifiles.h"
#include "winsock_transparent.h"

using namespace vcl;
using namespace winsock;

const char* const BannerText = "Brelvo " BRELVO_VERSION " - Quake relay for UDP/IP and IPX clients";

TFrm_Brelvo* Frm_Brelvo = nullptr;
u_short LocalPort = 0;
u_short RemotePort = 0;
std::string PublicAddress;
bool Transparent = false;
bool OnePort = false;
std::atomic<std::int32_t> PacketsFromServer{0};
std::atomic<std::int32_t> PacketsFromClient{0};
std::atomic<std::int32_t> ConnectionCount{0};
std::int32_t BufferSize = 0;

namespace {

// The designed height of the log panel: what showing the log adds to the window.
constexpr int LogPanelHeight = 136;

const char* const SettingsSection = "Proxy";

// Whether an IPX socket can be had now. A network that is there but not up yet (a
// joined network whose server has not answered) refuses it with WSAENETDOWN; a machine
// without an IPX network refuses it with another code.
enum class IpxState { Up, NotUpYet, Refused };

IpxState IpxNetworkState() {
  const SOCKET Probe = socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX);
  if (Probe == INVALID_SOCKET)
    return WSAGetLastError() == WSAENETDOWN ? IpxState::NotUpYet : IpxState::Refused;
  closesocket(Probe);
  return IpxState::Up;
}

}  // namespace

TFrm_Brelvo::TFrm_Brelvo(TComponent* Owner)
    : TForm(Owner), Relays(std::make_shared<RelayRegistry>()) {
  RegisterEvent("FormCreate", [this](TObject* Sender) { FormCreate(Sender); });
  RegisterCloseEvent("FormClose",
                     [this](TObject* Sender, TCloseAction& Action) { FormClose(Sender, Action); });
  RegisterEvent("Timer1Timer", [this](TObject* Sender) { Timer1Timer(Sender); });
  RegisterEvent("CB_DebugClick", [this](TObject* Sender) { CB_DebugClick(Sender); });
  Build(Frm_BrelvoDesign);

  Panel1 = Component<TPanel>("Panel1");
  Label2 = Component<TLabel>("Label2");
  Panel2 = Component<TPanel>("Panel2");
  Memo1 = Component<TMemo>("Memo1");
  Timer1 = Component<TTimer>("Timer1");
  Label1 = Component<TLabel>("Label1");
  ED_Address = Component<TMaskEdit>("ED_Address");
  ED_RemotePort = Component<TMaskEdit>("ED_RemotePort");
  CB_Debug = Component<TCheckBox>("CB_Debug");
  Label3 = Component<TLabel>("Label3");
  Bevel1 = Component<TBevel>("Bevel1");
  Lbl_Connections = Component<TLabel>("Lbl_Connections");
  Panel3 = Component<TPanel>("Panel3");
  StatusBar1 = Component<TStatusBar>("StatusBar1");
  Panel4 = Component<TPanel>("Panel4");
}

void TFrm_Brelvo::FormCreate(TObject*) {
  WSAData WsaData;
  if (WSAStartup(2, &WsaData) != 0) {
    MessageDlg("Winsock Initialization failed !", mtError, mbOK, 0);
    Application->Terminate();
    return;
  }
  AppendLog(BannerText);
  BufferSize = 8192;

  inifiles::TIniFile Settings(SettingsFile);
  // A settings file that is there but cannot be a file of settings (a FIFO, a device)
  // gives every default, as a missing one does; unlike a missing one, it is worth a word.
  if (const std::string NotRead = SettingsNotReadLine(Settings); !NotRead.empty()) {
    std::fprintf(stderr, "%s\n", NotRead.c_str());
    std::fflush(stderr);
  }
  // Ports are 16-bit: the integer read is taken modulo 65536.
  RemotePort = static_cast<u_short>(Settings.ReadInteger(SettingsSection, "RemotePort", 26000));
  ED_RemotePort->SetText(std::to_string(RemotePort));
  LocalPort = static_cast<u_short>(Settings.ReadInteger(SettingsSection, "LocalPort", 26000));
  ED_Address->SetText(Settings.ReadString(SettingsSection, "RemoteHost", ""));
  CB_Debug->SetChecked(Settings.ReadBool(SettingsSection, "Debug", false));
  PublicAddress = Settings.ReadString(SettingsSection, "PublicAddress", "");
  UseSourceAddresses(Settings);
  Transparent = Settings.ReadBool(SettingsSection, "Transparent", false);
  OnePort = Settings.ReadBool(SettingsSection, "OnePort", false);

  PacketsFromServer = 0;
  PacketsFromClient = 0;
  ConnectionCount = 0;

  if (Settings.ReadBool(SettingsSection, "TCPIP", true) && TransparentReady())
    UdpThread::Create(htons(LocalPort), AF_INET, Relays);
  if (Settings.ReadBool(SettingsSection, "IPX", true)) {
    // An IPX network that is not up yet is waited for (Timer1Timer) instead of failing
    // the listener for good.
    if (IpxNetworkState() == IpxState::NotUpYet) {
      IpxListenerPending = true;
      AppendLog("IPX network not up yet: the IPX listener starts once it is");
    } else {
      UdpThread::Create(htons(LocalPort), AF_IPX, Relays);
    }
  }
}

// The addresses of SourceAddresses that are this machine's: a socket binds to each.
void TFrm_Brelvo::UseSourceAddresses(const inifiles::TIniFile& Settings) {
  const std::string Text = Settings.ReadString(SettingsSection, "SourceAddresses", "");
  std::vector<std::uint32_t> Listed;
  std::string Problem;
  if (!SourceIdentity::ParseList(Text, Listed, Problem)) {
    AppendLog("SourceAddresses not used: " + Problem);
    Listed.clear();
  }
  std::vector<std::uint32_t> Usable;
  std::string NotOurs;
  int NotOursCount = 0;
  for (const std::uint32_t Address : Listed) {
    const SOCKET Probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const PeerAddress Own = PeerAddress::Inet(htonl(Address), 0);
    const bool Ours =
        Probe != INVALID_SOCKET && bind(Probe, Own.Record(), PeerAddress::Length()) != SOCKET_ERROR;
    if (Probe != INVALID_SOCKET) closesocket(Probe);
    if (Ours) {
      Usable.push_back(Address);
    } else if (++NotOursCount <= 3) {
      NotOurs += (NotOurs.empty() ? "" : ", ") + Own.Text();
    }
  }
  if (NotOursCount > 0)
    AppendLog("SourceAddresses: not addresses of this machine, left out: " + NotOurs +
              (NotOursCount > 3 ? " and " + std::to_string(NotOursCount - 3) + " more" : ""));
  if (!Usable.empty())
    AppendLog("SourceAddresses: " + std::to_string(Usable.size()) +
              " addresses for the players of a server on another machine");
  SourceIdentity::Configure(std::move(Usable));
}

// With Transparent=1 the UDP/IP listener starts only when the system lets its sockets
// take the players' addresses: no silent start without them.
bool TFrm_Brelvo::TransparentReady() {
  if (!Transparent) return true;
  std::string Missing;
  if (transparent_proxy_ready(&Missing)) {
    AppendLog("Transparent: the server sees the players' own addresses");
    return true;
  }
  MessageDlg("Transparent=1 needs " + Missing + ": TCP/IP players are not taken", mtError, mbOK, 0);
  return false;
}

void TFrm_Brelvo::FormClose(TObject*, TCloseAction&) {
  IpxListenerPending = false;  // the network ends with the socket library
  WSACleanup();
}

void TFrm_Brelvo::Timer1Timer(TObject*) {
  StartPendingIpxListener();
  const std::string Before = CounterLine();
  StatusBar1->Panel(0).SetText("Packets from Server : " + std::to_string(PacketsFromServer.load()));
  StatusBar1->Panel(1).SetText("Packets from Client : " + std::to_string(PacketsFromClient.load()));
  Lbl_Connections->SetCaption(std::to_string(ConnectionCount.load()));

  // Without a window the counters are reported on standard error whenever they change.
  if (Application->Headless()) {
    const std::string After = CounterLine();
    if (After != Before) {
      std::fprintf(stderr, "%s\n", After.c_str());
      std::fflush(stderr);
    }
  }
}

void TFrm_Brelvo::CB_DebugClick(TObject*) {
  if (CB_Debug->Checked()) {
    Panel1->SetAlign(alTop);
    if (!Panel2->Visible()) SetHeight(Height() + LogPanelHeight);
    Panel2->SetVisible(true);
  } else {
    Panel2->SetVisible(false);
    // A hidden panel keeps the height it had when last shown.
    SetHeight(Height() - Panel2->Height());
    Panel1->SetAlign(alClient);
  }
}

void TFrm_Brelvo::AppendLog(const std::string& Line) {
  Memo1->Lines().Add(Line);
  Application->StandardOutput().Add(Line);
}

// Makes the IPX listener that start-up left waiting, once an IPX socket can be had; its
// set-up announces it then ("IPX initialized  : ..."). Until then it asks again at every
// tick, whatever keeps the socket from it.
void TFrm_Brelvo::StartPendingIpxListener() {
  if (!IpxListenerPending || IpxNetworkState() != IpxState::Up) return;
  IpxListenerPending = false;
  UdpThread::Create(htons(LocalPort), AF_IPX, Relays);
}

std::string TFrm_Brelvo::CounterLine() const {
  return "Connections : " + Lbl_Connections->Caption() + " | " + StatusBar1->Panel(0).Text() +
         " | " + StatusBar1->Panel(1).Text();
}
