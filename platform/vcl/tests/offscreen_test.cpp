// The offscreen display that tests and tools start the toolkit on: Qt's offscreen
// platform whatever the environment names, real windows that nobody sees, and headless
// only when asked. Each start is made in a child process of its own (there is one Qt
// application per process), so main() does not start the toolkit.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTest>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vcl.h"
#include "vcl_impl.h"
#include "vcl_testing.h"

#include "stderr_capture.h"

using namespace vcl;

namespace {

// A display number that no X server here has a socket or a lock file for.
std::string AbsentDisplay() {
  for (int N = 99; N < 199; ++N) {
    const std::string Number = std::to_string(N);
    if (access(("/tmp/.X11-unix/X" + Number).c_str(), F_OK) != 0 &&
        access(("/tmp/.X" + Number + "-lock").c_str(), F_OK) != 0)
      return ":" + Number;
  }
  return ":199";
}

void SetOrUnset(const char* Name, const char* Value) {
  if (Value) {
    setenv(Name, Value, 1);
  } else {
    unsetenv(Name);
  }
}

class TPlainForm : public TForm {
 public:
  explicit TPlainForm(TComponent* Owner) : TForm(Owner) {
    Build({{.Name = "Frm_Plain", .Kind = ckForm, .Width = 200, .Height = 100},
           {.Name = "Edit",
            .Kind = ckMaskEdit,
            .Parent = "Frm_Plain",
            .Left = 8,
            .Top = 8,
            .Width = 100,
            .Height = 24,
            .TabOrder = 0}});
  }
};

struct Start {
  const char* What;
  const char* Display;
  const char* Wayland;
  const char* Platform;
  bool Offscreen;      // vcl_testing::UseOffscreenDisplay
  bool HeadlessAsked;  // SetHeadless(true)
  // What comes of it:
  const char* QtPlatform;
  bool Headless;
  bool NoDisplayLine;  // "no display could be opened" on standard error
};

#define CHILD_CHECK(Failures, Cond)           \
  do {                                        \
    if (!(Cond)) (Failures).push_back(#Cond); \
  } while (0)

// In the child: the environment of Case, a start, and what the start came to. Exits with
// 0 when everything held, else prints what did not.
[[noreturn]] void StartAndCheck(const Start& Case, const std::string& Display) {
  std::vector<std::string> Failures;
  SetOrUnset("DISPLAY", Case.Display ? Display.c_str() : nullptr);
  SetOrUnset("WAYLAND_DISPLAY", Case.Wayland);
  SetOrUnset("WAYLAND_SOCKET", nullptr);
  SetOrUnset("XDG_SESSION_TYPE", Case.Wayland ? "wayland" : nullptr);
  SetOrUnset("QT_QPA_PLATFORM", Case.Platform);
  if (Case.Offscreen) vcl_testing::UseOffscreenDisplay();
  Application->SetHeadless(Case.HeadlessAsked);
  // Before the start the environment alone judges, but not on the offscreen display.
  if (Case.Offscreen) CHILD_CHECK(Failures, Application->Headless() == Case.Headless);

  // What the start says on standard error goes to a file, read once it has started.
  test_support::StderrCapture Capture;
  Application->Initialize();
  Capture.Restore();
  const std::string Said = Capture.Text();

  CHILD_CHECK(Failures, QGuiApplication::platformName() == Case.QtPlatform);
  CHILD_CHECK(Failures, Application->Headless() == Case.Headless);
  CHILD_CHECK(Failures,
              (Said.find("no display could be opened") != std::string::npos) == Case.NoDisplayLine);
  // Real windows: shown, exposed and given the focus, on whichever display it is.
  TPlainForm* Form = nullptr;
  Application->CreateForm(Form);
  Form->Show();
  CHILD_CHECK(Failures, QTest::qWaitForWindowExposed(WidgetOf(*Form)));
  CHILD_CHECK(Failures, vcl_testing::FocusOrder(*Form) == std::vector<std::string>{"Edit"});
  delete Application;  // Qt goes while this thread can still take it down
  Application = nullptr;
  for (const std::string& F : Failures) std::fprintf(stderr, "FAILED: %s\n", F.c_str());
  if (!Failures.empty()) std::fprintf(stderr, "the start said: %s\n", Said.c_str());
  std::fflush(stderr);
  std::exit(Failures.empty() ? 0 : 1);
}

class OffscreenDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The environment names displays that cannot be opened, or asks for the offscreen
// platform as a user would (which makes a start headless): on the test's offscreen
// display none of it counts. The starts without it show that each environment would
// have been taken otherwise.
TEST_F(OffscreenDisplay, IsTakenWhateverTheEnvironmentNames) {
  const std::string Display = AbsentDisplay();
  const Start Cases[] = {
      {"an X display that cannot be opened", ":x", nullptr, nullptr, true, false, "offscreen",
       false, false},
      {"...asked for by name", ":x", nullptr, "xcb", true, false, "offscreen", false, false},
      {"a Wayland compositor that is not there", nullptr, "no-such-compositor", "wayland", true,
       false, "offscreen", false, false},
      {"no display at all", nullptr, nullptr, nullptr, true, false, "offscreen", false, false},
      {"QT_QPA_PLATFORM=offscreen", ":x", nullptr, "offscreen", true, false, "offscreen", false,
       false},
      {"headless asked for", ":x", nullptr, "xcb", true, true, "offscreen", true, false},
      // Not on the test's display: the environment decides.
      {"an X display that cannot be opened, as a program starts", ":x", nullptr, "xcb", false,
       false, "offscreen", true, true},
      {"QT_QPA_PLATFORM=offscreen, as a program starts", ":x", nullptr, "offscreen", false, false,
       "offscreen", true, false},
  };
  for (const Start& Case : Cases) {
    SCOPED_TRACE(Case.What);
    EXPECT_EXIT(StartAndCheck(Case, Display), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
