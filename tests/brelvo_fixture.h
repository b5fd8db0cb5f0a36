// The fixture of the in-process tests: the program's main window made as the program
// makes it, in a folder of its own with a settings file, and ways to wait on it.
#pragma once

#include <gtest/gtest.h>

#include "UdpThreadU.h"
#include "Un_Proxy.h"
#include "test_support.h"

namespace testing_support {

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
  // Makes the window from its description; FormCreate has not run yet.
  void Make(const std::string* Settings) {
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

}  // namespace testing_support
