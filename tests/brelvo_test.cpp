// The main window and the relays in-process: the window as designed, the settings, the
// log panel and counters, and the relays' set-up, wait and end on real loopback sockets.
#include <sys/resource.h>

#include <filesystem>

#include "UdpThreadU_testing.h"
#include "Un_Settings.h"
#include "brelvo_fixture.h"
#include "winsock_testing.h"

using namespace brelvo_testing;

namespace {

// ---- The window as designed ----------------------------------------------------------

TEST_F(Brelvo, WindowIsBuiltAsDesigned) {
  // Debug=1 keeps Panel2 shown. With the key missing the form starts 122 high with Panel1 aligned
  // alClient, and the sizes and alignments expected below would not hold.
  Open(NoRelays + "Debug=1\n");
  struct Row {
    vcl::TControl* Control;
    int Left, Top, Width, Height;
  };
  // Left and Top count from the parent control, so the rows check each other: Panel1's 93 and
  // Panel2's 136 add up to the client height of 229, and inside Panel2 Memo1 ends at 96, where
  // Panel4 begins, which ends at 101, where Panel3 begins.
  const Row rows[] = {
      {Form->Panel1, 0, 0, 381, 93},       {Form->Label2, 12, 12, 78, 16},
      {Form->Label1, 12, 40, 73, 16},      {Form->Label3, 12, 68, 72, 16},
      {Form->Bevel1, 108, 66, 69, 21},     {Form->Lbl_Connections, 116, 68, 7, 16},
      {Form->ED_Address, 108, 8, 153, 24}, {Form->ED_RemotePort, 108, 36, 69, 24},
      {Form->CB_Debug, 304, 10, 65, 17},   {Form->Panel2, 0, 93, 381, 136},
      {Form->Memo1, 6, 6, 369, 90},        {Form->Panel3, 6, 101, 369, 29},
      {Form->StatusBar1, 3, 3, 363, 23},   {Form->Panel4, 6, 96, 369, 5},
  };
  for (const auto& r : rows) {
    // A missing control ends the test here, because the lines below dereference the pointer.
    ASSERT_NE(r.Control, nullptr);
    EXPECT_EQ(r.Control->Left(), r.Left) << r.Control->Name();
    EXPECT_EQ(r.Control->Top(), r.Top) << r.Control->Name();
    EXPECT_EQ(r.Control->Width(), r.Width) << r.Control->Name();
    EXPECT_EQ(r.Control->Height(), r.Height) << r.Control->Name();
  }
  // The outer size is the client size plus the frame: 381 + 8 and 229 + 29. The resize test below
  // relies on the same difference.
  EXPECT_EQ(Form->Width(), 389);
  EXPECT_EQ(Form->Height(), 258);
  EXPECT_EQ(Form->ClientWidth(), 381);
  EXPECT_EQ(Form->ClientHeight(), 229);
  EXPECT_EQ(Form->Caption(), "Brelvo");
  EXPECT_EQ(Form->Panel1->Align(), vcl::alTop);
  EXPECT_EQ(Form->Panel2->Align(), vcl::alClient);

  EXPECT_EQ(Form->Label2->Caption(), "Quake Server");
  EXPECT_EQ(Form->Label1->Caption(), "Remote Port");
  EXPECT_EQ(Form->Label3->Caption(), "Connections");
  EXPECT_EQ(Form->Lbl_Connections->Caption(), "0");
  EXPECT_EQ(Form->CB_Debug->Caption(), "Debug");
  EXPECT_TRUE(Form->CB_Debug->Checked());
  // Asserted rather than expected, since Panel(0) and Panel(1) are read next.
  ASSERT_EQ(Form->StatusBar1->PanelCount(), 2);
  EXPECT_EQ(Form->StatusBar1->Panel(0).Text(), "Packets from Server : 0");
  EXPECT_EQ(Form->StatusBar1->Panel(1).Text(), "Packets from Client : 0");
  EXPECT_EQ(Form->StatusBar1->Panel(0).Width(), 185);
  EXPECT_EQ(Form->Timer1->Interval(), 1000);
  EXPECT_TRUE(Form->Timer1->Enabled());
  EXPECT_EQ(Form->Memo1->Font().Name, std::string("MS Sans Serif"));
  EXPECT_EQ(Form->Label2->Font().Name, std::string("Arial"));
  EXPECT_EQ(Log(), std::vector<std::string>{BannerText});
}

TEST_F(Brelvo, KeyboardFocusMovesThroughTheFieldsInDesignedOrder) {
  Open(NoRelays + "Debug=1\n");
  // One round of Tab: every stop, in order; a stop that is no field would be listed too.
  EXPECT_EQ(vcl_testing::FocusOrder(*Form),
            (std::vector<std::string>{"ED_Address", "ED_RemotePort", "CB_Debug", "Memo1"}));
}

// ---- Settings -------------------------------------------------------------------------

TEST_F(Brelvo, SettingsFillTheWindow) {
  // PortText is the edit's text, padded with blanks to five characters. Local is the listen port
  // after it has been brought into 16 bits.
  struct Case {
    std::string Settings;
    std::string PortText, Host;
    bool Debug;
    unsigned short Local;
  };
  const std::string longHost(1500, 'h');
  // Numbers out of range wrap to 16 bits, so 65536 gives 0 and -1 gives 65535. Text that is not
  // wholly a number, such as "8,192" or a value followed by a remark, gives the default 26000.
  // Debug is on for a nonzero number, negative ones included, while words such as "yes" leave it
  // off.
  const Case cases[] = {
      {"RemotePort=80\n", "80   ", "", false, 26000},
      {"RemotePort=65536\nLocalPort=65536\n", "0    ", "", false, 0},
      {"LocalPort=-1\n", "26000", "", false, 65535},
      {"localport=0x2000\nremoteport=$2000\n", "8192 ", "", false, 8192},
      {"RemotePort=8,192\nLocalPort=8192 ; remark\n", "26000", "", false, 26000},
      {"RemoteHost=\"quake.example.org\"\n", "26000", "quake.example.org", false, 26000},
      {"RemoteHost=" + longHost + "\n", "26000", longHost.substr(0, 1023), false, 26000},
      {"Debug=1\n", "26000", "", true, 26000},
      {"Debug=2\n", "26000", "", true, 26000},
      {"Debug=-3\n", "26000", "", true, 26000},
      {"Debug=yes\n", "26000", "", false, 26000},
      {"Debug=true\n", "26000", "", false, 26000},
  };
  // Both relays are off in these cases, so a LocalPort such as 0 or 65535 is read without a socket
  // being bound to it.
  for (const auto& c : cases) {
    // Lower-case section names are read like "Proxy".
    Open("[proxy]\nTCPIP=0\nIPX=0\n" + c.Settings);
    EXPECT_EQ(Form->ED_RemotePort->Text(), c.PortText) << c.Settings;
    EXPECT_EQ(Form->ED_Address->Text(), c.Host) << c.Settings;
    EXPECT_EQ(Form->CB_Debug->Checked(), c.Debug) << c.Settings;
    EXPECT_EQ(LocalPort, c.Local) << c.Settings;
    EXPECT_EQ(BufferSize, 8192);
    CloseForm();
  }
}

// What --check-config lists as taken is what FormCreate takes, key by key. (The UDP/IP
// listener is on only where a case names a free port: 26000 is other tests' to take.)
TEST_F(Brelvo, TheValuesListedAreThoseTaken) {
  const std::string port = std::to_string(FreeUdpPort());
  // No case states which value ought to win. The test asks only that the list and the window
  // agree, also for repeated keys and wrapped numbers. The fourth case runs on into the literal
  // after it, with no comma between them, and so holds a [Proxy] section twice.
  const std::string cases[] = {
      "[Proxy]\nTCPIP=0\n",
      "[proxy]\nremoteport=70000\nLocalPort=" + port +
          "\nRemoteHost='q.example.org'\nDebug=yes\nTCPIP=$1\n"
          "IPX=0\nPublicAddress= 203.0.113.5:27500 \n",
      "[Proxy]\nRemotePort=-1\nLocalPort=0x10000\nDebug=-3\nTCPIP=0\nIPX=off\n",
      "[Proxy]\nRemotePort=8,192\nLocalPort=x\nRemoteHost=\"\"\nDebug=2\nTCPIP=0\nIPX=0\nPublicAddress=a b\n"
      "[Proxy]\nTCPIP=1\n",
      "[Proxy]\nTCPIP=0\ntcpip=1\nIPX=1\nRemoteHost=\n",
  };
  for (const auto& settings : cases) {
    SCOPED_TRACE(settings);
    StderrCapture err;
    Open(settings);
    err.Restore();
    std::string remotePort = Form->ED_RemotePort->Text();
    // Takes off the edit's padding: in "80   " the last non-blank is at index 1, so everything
    // from index 2 goes. For a text of blanks alone, npos + 1 is 0 and the whole text goes.
    remotePort.erase(remotePort.find_last_not_of(' ') + 1);
    const bool tcpip = Log().size() > 1 && Log()[1].rfind("TCP/IP initialized  : ", 0) == 0;
    // The IPX relay adds no log line here. That it was tried is known from the error it reports
    // when its start fails (10038 is WSAENOTSOCK).
    const bool ipx =
        err.Text().find("Error : Setsockopt Error WSAError : 10038\n") != std::string::npos;
    std::vector<std::string> taken = SettingsTaken();
    // Without this check a list that is too short would be filled up with empty strings by resize.
    ASSERT_GE(taken.size(), 7u);
    taken.resize(7);  // [Proxy]'s keys
    // The expected lines are built from the window and the globals after Open, not from the
    // settings text, so a value that was wrapped or replaced by its default must be listed in that
    // final form.
    EXPECT_EQ(taken, (std::vector<std::string>{
                         "[Proxy] RemotePort=" + remotePort,
                         "[Proxy] LocalPort=" + std::to_string(LocalPort),
                         "[Proxy] RemoteHost=" + Form->ED_Address->Text(),
                         "[Proxy] Debug=" + std::string(Form->CB_Debug->Checked() ? "1" : "0"),
                         "[Proxy] TCPIP=" + std::string(tcpip ? "1" : "0"),
                         "[Proxy] IPX=" + std::string(ipx ? "1" : "0"),
                         "[Proxy] PublicAddress=" + PublicAddress,
                     }));
    CloseForm();
  }
}

TEST_F(Brelvo, RelaysAreCreatedAsTheFlagsSay) {
  const unsigned short port = FreeUdpPort();
  const std::string base = "[Proxy]\nLocalPort=" + std::to_string(port) + "\n";
  struct Case {
    std::string Flags;
    size_t LogLines;
    bool IpxBox;
  };
  // One log line is the banner alone, two are the banner and the UDP/IP listener's announcement. A
  // missing flag counts as on for both relays, so the empty case starts both.
  const Case cases[] = {
      {"TCPIP=0\nIPX=0\n", 1, false},
      {"TCPIP=0\n", 1, true},  // IPX missing: on
      {"IPX=0\n", 2, false},
      {"", 2, true},
  };
  for (const auto& c : cases) {
    StderrCapture err;
    Open(base + c.Flags);
    err.Restore();
    EXPECT_EQ(Log().size(), c.LogLines) << c.Flags;
    EXPECT_EQ(err.Text().find("Error : Setsockopt Error WSAError : 10038\n") != std::string::npos,
              c.IpxBox)
        << c.Flags << err.Text();
    EXPECT_EQ(ConnectionCount, 0);
    // Closing has to free the port before the next round: the last two cases bind the same one,
    // and a port still held would cost the second its announcement line.
    CloseForm();
  }
}

// ---- Log panel and counters -------------------------------------------------------------

TEST_F(Brelvo, DebugOffAtStartHidesTheLogPanel) {
  Open(NoRelays);  // Debug missing: off
  EXPECT_FALSE(Form->CB_Debug->Checked());
  EXPECT_FALSE(Form->Panel2->Visible());
  // The window gives up exactly the log panel's designed height: 258 - 136 = 122.
  EXPECT_EQ(Form->Height(), 258 - 136);
  EXPECT_EQ(Form->Panel1->Align(), vcl::alClient);
  // Panel1 now fills the client area, yet keeps its height, since 122 less the frame's 29 is 93.
  EXPECT_EQ(Form->Panel1->Height(), 93);
  EXPECT_EQ(Form->Panel1->Width(), 381);
}

TEST_F(Brelvo, LogPanelHideAndShowResizeTheWindow) {
  Open(NoRelays + "Debug=1\n");
  ASSERT_EQ(Form->Height(), 258);

  Form->CB_Debug->SetChecked(false);
  EXPECT_FALSE(Form->Panel2->Visible());
  EXPECT_EQ(Form->Height(), 122);
  EXPECT_EQ(Form->Panel1->Align(), vcl::alClient);
  EXPECT_EQ(Form->Panel1->Height(), 93);

  Form->CB_Debug->SetChecked(true);
  EXPECT_TRUE(Form->Panel2->Visible());
  EXPECT_EQ(Form->Height(), 258);
  EXPECT_EQ(Form->Panel1->Align(), vcl::alTop);
  EXPECT_EQ(Form->Panel1->Height(), 93);
  EXPECT_EQ(Form->Panel2->Top(), 93);
  EXPECT_EQ(Form->Panel2->Height(), 136);

  // The user makes the window taller while the log is shown: hiding takes the log
  // panel's enlarged height away, showing again adds the designed 136 only.
  Form->Show();
  // The width stays at the designed 389. The 42 extra pixels of height all go to Panel2, which is
  // aligned alClient: 300 - 29 - 93 = 178 instead of 136.
  vcl_testing::ResizeAsUser(*Form, 381 + vcl::FrameWidth, 300);
  ASSERT_EQ(Form->Height(), 300);
  ASSERT_EQ(Form->Panel2->Height(), 300 - vcl::FrameHeight - 93);
  Form->CB_Debug->SetChecked(false);
  // Taking away 178 leaves 122, the same as after hiding at the designed size. The next show
  // therefore ends at 258, and the user's 300 is not brought back.
  EXPECT_EQ(Form->Height(), 300 - (300 - vcl::FrameHeight - 93));
  Form->CB_Debug->SetChecked(true);
  EXPECT_EQ(Form->Height(), 258);
  EXPECT_EQ(Form->Panel1->Height(), 93);
  EXPECT_EQ(Form->Panel2->Top(), 93);
  EXPECT_EQ(Form->Panel2->Height(), 136);

  // Setting the state it already has changes nothing.
  Form->CB_Debug->SetChecked(true);
  EXPECT_EQ(Form->Height(), 258);
}

TEST_F(Brelvo, TimerShowsTheCounters) {
  Open(NoRelays + "Debug=1\n");
  // With no relay running nothing else changes the counters, so the test can set them directly.
  PacketsFromServer = 12;
  PacketsFromClient = 345;
  ConnectionCount = 2;
  // The timer runs by itself once a second.
  EXPECT_TRUE(Settle([&] { return Form->Lbl_Connections->Caption() == "2"; }, 3000));
  EXPECT_EQ(Form->StatusBar1->Panel(0).Text(), "Packets from Server : 12");
  EXPECT_EQ(Form->StatusBar1->Panel(1).Text(), "Packets from Client : 345");

  PacketsFromServer = -1;
  // Calling the handler directly saves waiting for a tick. The counter is signed, and a negative
  // value is shown as it is.
  Form->Timer1Timer(Form->Timer1);
  EXPECT_EQ(Form->StatusBar1->Panel(0).Text(), "Packets from Server : -1");
  // The counters are globals that outlive the form. Values left here could reach later tests in
  // the same process, such as the one that waits for PacketsFromClient to become 1.
  ConnectionCount = 0;
  PacketsFromServer = 0;
  PacketsFromClient = 0;
}

// ---- Relays ---------------------------------------------------------------------------

TEST_F(Brelvo, UdpListenerAnnouncesItsAddressAndTakesDatagrams) {
  const unsigned short port = FreeUdpPort();
  // Debug is missing, so the log panel is hidden, but the log still takes its lines.
  Open("[Proxy]\nIPX=0\nLocalPort=" + std::to_string(port) + "\n");
  const auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "TCP/IP initialized  : " + HostAddressText() + ":" + std::to_string(port));

  UdpPeer client;
  ASSERT_TRUE(client.SendTo(port, "hello"));
  // The datagram is taken in on the relay's own thread, so the count has to be waited for. "hello"
  // is counted as a packet but opens no connection.
  EXPECT_TRUE(Settle([] { return PacketsFromClient == 1; }, 3000));
  EXPECT_EQ(ConnectionCount, 0);
}

TEST_F(Brelvo, ListenerOnPortZeroAnnouncesThePortAsGiven) {
  Open("[Proxy]\nIPX=0\nLocalPort=0\n");
  const auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  // Binding to port 0 makes the system choose a port. The line shows the 0 from the settings, not
  // the port chosen.
  EXPECT_EQ(log[1], "TCP/IP initialized  : " + HostAddressText() + ":0");
}

TEST_F(Brelvo, TakenPortFailsTheListenerOnly) {
  UdpPeer squatter;
  StderrCapture err;
  // The squatter must live until Open has returned, since its bound socket is what makes the
  // listener's bind fail with 10048, WSAEADDRINUSE.
  Open("[Proxy]\nIPX=0\nLocalPort=" + std::to_string(squatter.Port()) + "\n");
  err.Restore();
  EXPECT_EQ(err.Text(), "Error : Can\"t bind socket WSAError : 10048\n");
  EXPECT_EQ(Log(), std::vector<std::string>{BannerText});
  EXPECT_EQ(vcl::TThread::RunningCount(), 0);  // the failed relay is already released
  EXPECT_EQ(ConnectionCount, 0);
}

// Reads Linux's /proc. The count includes the descriptor that the directory iterator itself holds,
// which is the same one extra in each call, so two counts can be compared.
int OpenDescriptors() {
  int Count = 0;
  for ([[maybe_unused]] const auto& Entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++Count;
  return Count;
}

// An error that escapes FormCreate (here a relay's buffer that cannot be had) is shown in
// the toolkit's error box, and the rest of FormCreate is skipped: no later listener is
// made. A listener made before keeps running with its socket; the failed one has closed
// what it made, so once the window is closed every descriptor is back as it was.
TEST_F(Brelvo, ABufferThatCannotBeHadEndsFormCreateWithTheErrorBoxAndLeaksNothing) {
  const unsigned short port = FreeUdpPort();
  const std::string proxy = "[Proxy]\nDebug=1\nLocalPort=" + std::to_string(port) + "\n";
  const std::string hosted =
      "[IPX]\nMode=Host\nAddress=127.0.0.1\nPort=" + std::to_string(FreeUdpPort()) + "\n";
  struct Case {
    const char* Name;
    std::string Settings;
    int BuffersHad;    // before the one that cannot be had
    bool UdpListener;  // made before the fault, and left running
  };
  // BuffersHad picks the buffer that fails: 0 is the first one asked for. The UDP/IP listener
  // takes one and the IPX listener two, receive then prefix, so with both on, 1 lets the UDP/IP
  // listener start and fails the IPX listener's first.
  const Case cases[] = {
      {"UDP/IP listener", proxy + "IPX=0\n", 0, false},
      // Without the fault the IPX listener would show its Setsockopt box.
      {"UDP/IP listener, then no IPX one", proxy, 0, false},
      {"IPX listener's receive buffer", proxy + "TCPIP=0\n" + hosted, 0, false},
      {"IPX listener's prefix buffer", proxy + "TCPIP=0\n" + hosted, 1, false},
      {"IPX listener after a UDP/IP one", proxy + hosted, 1, true},
  };
  Open(NoRelays);  // whatever the toolkit opens once for the first window stays open
  CloseForm();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Counted outside the block below, so that the descriptors the capture uses are gone again
    // before the second count.
    const int before = OpenDescriptors();
    {
      StderrCapture err;
      brelvo_testing::FailBufferAfter(c.BuffersHad);
      Open(c.Settings);
      // Disarmed straight after Open, so that no later allocation meets the fault.
      brelvo_testing::FailBufferAfter(-1);
      err.Restore();
      EXPECT_EQ(err.Text(), "Out of memory\n");
    }
    std::vector<std::string> log{BannerText};
    if (c.UdpListener)
      log.push_back("TCP/IP initialized  : " + HostAddressText() + ":" + std::to_string(port));
    EXPECT_EQ(Log(), log);
    // Unlike a socket library that cannot start, this error leaves the program running.
    EXPECT_FALSE(vcl::Application->Terminated());
    EXPECT_EQ(vcl::TThread::RunningCount(), c.UdpListener ? 1 : 0);
    EXPECT_EQ(PortIsFree(port), !c.UdpListener);
    CloseForm();
    // For the case with a listener left running, this also shows that closing the window closes
    // that listener's socket.
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

TEST(IpxAddressText, WritesNetworkAndNodeInUpperCaseHex) {
  winsock::TSockAddr a{};
  EXPECT_EQ(UdpThread::IpxAddressText(a), "00000000:000000000000");
  const unsigned char net[4] = {0x00, 0x00, 0x00, 0x2A};
  const unsigned char node[6] = {0x00, 0xA0, 0x24, 0x1B, 0x3C, 0x4D};
  a.ipx.sa_family = 6;  // IPX
  std::memcpy(a.ipx.sa_netnum, net, 4);
  std::memcpy(a.ipx.sa_nodenum, node, 6);
  // The socket number is set to show that it does not appear in the text, which holds the
  // network's 8 digits and the node's 12 with leading zeros kept.
  a.ipx.sa_socket = htons(26000);
  EXPECT_EQ(UdpThread::IpxAddressText(a), "0000002A:00A0241B3C4D");
}

TEST_F(Brelvo, SocketLibraryThatCannotStartEndsTheProgram) {
  const std::string settings = NoRelays + "Debug=1\n";
  // Making the form and running its creation are separate steps here, so that the failure can be
  // set between them and lifted right after.
  Make(&settings);
  StderrCapture err;
  winsock_testing::SetStartupFailure(winsock::WSASYSNOTREADY);
  Form->DoCreate();
  winsock_testing::SetStartupFailure(0);
  err.Restore();

  EXPECT_EQ(err.Text(), "Winsock Initialization failed !\n");
  EXPECT_TRUE(vcl::Application->Terminated());
  EXPECT_EQ(Form->Memo1->Lines().Count(), 0);         // no banner
  EXPECT_EQ(Form->ED_Address->Text(), "ED_Address");  // design texts stay
  // The design text is five blanks, not the default port: the start ends before the settings reach
  // the fields.
  EXPECT_EQ(Form->ED_RemotePort->Text(), "     ");
  EXPECT_TRUE(Form->CB_Debug->Checked());
}

}  // namespace
