// The main window unit: the window class TFrm_Brelvo, the globals that the window and the
// relays share, and the window's four handlers (start-up, close, the counter refresh and
// the log panel's show/hide). The window owns its controls and the list of running
// connection relays; the relays own themselves.
// An IPX network that is there but not up yet at start (a joined network whose server
// has not answered) gets its IPX listener from the timer, once it is up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "RelayRegistry.h"
#include "inifiles.h"
#include "vcl.h"
#include "winsock.h"

class TFrm_Brelvo : public vcl::TForm {
 public:
  vcl::TPanel* Panel1 = nullptr;
  vcl::TLabel* Label2 = nullptr;
  vcl::TPanel* Panel2 = nullptr;
  vcl::TMemo* Memo1 = nullptr;
  vcl::TTimer* Timer1 = nullptr;
  vcl::TLabel* Label1 = nullptr;
  vcl::TMaskEdit* ED_Address = nullptr;
  vcl::TMaskEdit* ED_RemotePort = nullptr;
  vcl::TCheckBox* CB_Debug = nullptr;
  vcl::TLabel* Label3 = nullptr;
  vcl::TBevel* Bevel1 = nullptr;
  vcl::TLabel* Lbl_Connections = nullptr;
  vcl::TPanel* Panel3 = nullptr;
  vcl::TStatusBar* StatusBar1 = nullptr;
  vcl::TPanel* Panel4 = nullptr;

  void FormCreate(vcl::TObject* Sender);
  void FormClose(vcl::TObject* Sender, vcl::TCloseAction& Action);
  void Timer1Timer(vcl::TObject* Sender);
  void CB_DebugClick(vcl::TObject* Sender);

  explicit TFrm_Brelvo(vcl::TComponent* Owner);

  // Adds one line at the end of the log and hands it to standard output's writer, which
  // never makes this wait (Application->StandardOutput()). Main thread.
  void AppendLog(const std::string& Line);

  // The connection relays that run now. The window owns the list; each listener and
  // connection relay holds it too, for as long as it may still join or leave it.
  const std::shared_ptr<RelayRegistry>& ConnectionRelays() const { return Relays; }

 private:
  std::string CounterLine() const;
  void StartPendingIpxListener();
  void UseSourceAddresses(const inifiles::TIniFile& Settings);
  bool TransparentReady();

  // The IPX listener is wanted but waits for the IPX network to come up.
  bool IpxListenerPending = false;
  std::shared_ptr<RelayRegistry> Relays;
};

// The window as designed: the form itself first, then its components.
extern const vcl::TFormDesign Frm_BrelvoDesign;

// The first line of the log.
extern const char* const BannerText;

extern TFrm_Brelvo* Frm_Brelvo;
extern winsock::u_short LocalPort;
extern winsock::u_short RemotePort;
// [Proxy] PublicAddress: the address players are told to use, "HOST" or "HOST:PORT";
// empty: the address of this machine that a look-up of its name gives.
extern std::string PublicAddress;
// [Proxy] Transparent: the server sees each UDP/IP player's own address and port, which
// Brelvo's sockets towards the server bind to (Linux's IP_TRANSPARENT).
extern bool Transparent;
// [Proxy] OnePort: the UDP/IP listener's socket carries every connection's client side,
// and the accept reply names LocalPort itself.
extern bool OnePort;
extern std::atomic<std::int32_t> PacketsFromServer;
extern std::atomic<std::int32_t> PacketsFromClient;
extern std::atomic<std::int32_t> ConnectionCount;
extern std::int32_t BufferSize;
