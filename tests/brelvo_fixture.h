// The fixture of the in-process tests: the program's main window made as the program
// makes it, in a folder of its own with a settings file, and ways to wait on it; error
// boxes shown as windows, and a thread of the test's own for checks while one is open.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "ListenerRelay.h"
#include "Un_Proxy.h"
#include "Un_Settings.h"
#include "test_support.h"
#include "vcl_testing.h"

namespace brelvo_testing {

inline void Pump() {
  vcl::Application->ProcessMessages();
  usleep(2000);
}

// Waits, handling the main thread's messages, until Done holds.
inline bool Settle(const std::function<bool()>& Done, int Milliseconds) {
  return WaitFor(Done, Milliseconds, Pump);
}

inline unsigned short FreeUdpPort() { return UnusedListenPort(); }

inline std::string HostAddressText() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  const winsock::hostent* host = winsock::gethostbyname(name);
  if (host == nullptr) return "";
  winsock::in_addr a;
  std::memcpy(&a, host->h_addr_list[0], 4);
  return winsock::inet_ntoa(a);
}

// A main window made as the program makes it, in a folder of its own with the given
// settings file; closed and released at the end of the test.
class Brelvo : public ::testing::Test {
 protected:
  // Makes the window from its description; FormCreate has not run yet. As main does, the
  // IPX network is hooked to the socket library first, so that FormCreate starts the
  // network that the settings' [IPX] describes.
  void Make(const std::string* Settings) {
    UseIpxNetwork();
    if (Settings) Dir.Write("brelvo.ini", *Settings);
    Cwd = std::make_unique<ScopedCwd>(Dir.Path());
    Form = new TFrm_Brelvo(nullptr);
    Frm_Brelvo = Form;
  }
  void Open(const std::string* Settings) {
    Make(Settings);
    Form->DoCreate();
  }
  void Open(const std::string& Settings) { Open(&Settings); }

  void CloseForm() {
    if (!Form) return;
    Form->Close();  // the socket library goes down and every relay's wait fails
    EXPECT_TRUE(vcl::TThread::WaitForAll(5000)) << "relay threads still running";
    Frm_Brelvo = nullptr;
    delete Form;
    Form = nullptr;
    Cwd.reset();
  }
  void TearDown() override { CloseForm(); }

  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    for (int i = 0; i < Form->Memo1->Lines().Count(); ++i) lines.push_back(Form->Memo1->Lines()[i]);
    return lines;
  }

  TempDir Dir;
  std::unique_ptr<ScopedCwd> Cwd;
  TFrm_Brelvo* Form = nullptr;
};

const std::string NoRelays = "[Proxy]\nTCPIP=0\nIPX=0\n";

// Error boxes open as windows (of the offscreen platform) for the life of this object,
// as with a display, instead of being lines on standard error.
class ShownBoxes {
 public:
  ShownBoxes() { vcl_testing::SetShowBoxesHeadless(true); }
  ~ShownBoxes() { vcl_testing::SetShowBoxesHeadless(false); }
  ShownBoxes(const ShownBoxes&) = delete;
  ShownBoxes& operator=(const ShownBoxes&) = delete;
};

// While a box is open the main thread stays in the box's event loop, and with it the
// test's code that handled the messages which opened it. Checks meanwhile run on a thread
// of their own, which asks the main thread through OnMain, as a relay does; the test's
// main thread handles messages until the checks are done (Settle on Done).
class CheckingThread : public vcl::TThread {
 public:
  explicit CheckingThread(std::function<void(CheckingThread&)> Checks)
      : Checks_(std::move(Checks)) {}
  ~CheckingThread() override {
    Terminate();
    WaitFor();
  }
  void OnMain(const std::function<void()>& Routine) { Synchronize(Routine); }
  std::atomic<bool> Done{false};

 protected:
  void Execute() override {
    Checks_(*this);
    Done = true;
  }

 private:
  std::function<void(CheckingThread&)> Checks_;
};

// Should checks go wrong while a box is open, nothing would close it and the test would
// never end; this closes every open box from a timer (which fires in the box's event
// loop) once Milliseconds have passed, so that the test ends, and fails.
class BoxDeadline {
 public:
  explicit BoxDeadline(int Milliseconds)
      : Deadline_(Clock::now() + std::chrono::milliseconds(Milliseconds)) {
    Timer_.SetInterval(50);
    Timer_.OnTimer = [this](vcl::TObject*) {
      if (Clock::now() < Deadline_) return;
      Expired = true;
      for (const std::string& Text : vcl_testing::OpenBoxes()) vcl_testing::CloseBox(Text);
    };
  }
  bool Expired = false;

 private:
  Clock::time_point Deadline_;
  vcl::TTimer Timer_{nullptr};
};

}  // namespace brelvo_testing
