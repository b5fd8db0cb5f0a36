// The program entry: the command line, the settings check, then the application object,
// its title, the main window and the message loop. The command line chooses between a
// window and headless operation, names the settings file, or only checks it.
#include <cstdio>
#include <cstring>
#include <string>

#include "Un_Proxy.h"
#include "Un_Settings.h"
#include "brelvo_icon.h"
#include "brelvo_version.h"

namespace {

const char* const UsageText =
    "Usage: brelvo [--headless] [--config FILE] [--check-config]\n"
    "Relays Quake datagrams between game clients and one game server.\n"
    "Settings are read from the sections [Proxy] and [IPX] of brelvo.ini in the current\n"
    "directory, or of FILE; at every start, whatever in them cannot be used is written\n"
    "to standard error, one line each.\n"
    "  --headless      run without showing the window (also the case without a display);\n"
    "                  error boxes and counter changes are written to standard error\n"
    "  --config FILE   read the settings from FILE instead (a relative name is taken from\n"
    "                  the current directory); a FILE that cannot be read is an error\n"
    "  --check-config  only check the settings: what cannot be used to standard error,\n"
    "                  the value of every setting as taken to standard output; exit code\n"
    "                  0 when there is nothing to tell, 1 otherwise\n"
    "  -h, --help      show this text\n"
    "  -V, --version   show the version\n"
    "Every line of the log is written to standard output.\n";

void PrintLines(std::FILE* Stream, const std::vector<std::string>& Lines) {
  for (const std::string& Line : Lines) std::fprintf(Stream, "%s\n", Line.c_str());
  std::fflush(Stream);
}

// --check-config: the remarks, then the values taken; the toolkit and the socket library
// are not started.
int CheckConfig() {
  std::vector<std::string> Remarks = SettingsRemarks();
  const std::string NotRead = SettingsNotReadLine(inifiles::TIniFile(SettingsFile));
  if (!NotRead.empty()) Remarks.insert(Remarks.begin(), NotRead);
  PrintLines(stderr, Remarks);
  PrintLines(stdout, SettingsTaken());
  return Remarks.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool Headless = false;
  bool Check = false;
  const char* Config = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* Arg = argv[i];
    if (std::strcmp(Arg, "--headless") == 0) {
      Headless = true;
    } else if (std::strcmp(Arg, "--check-config") == 0) {
      Check = true;
    } else if (std::strcmp(Arg, "--config") == 0) {
      if (i + 1 == argc) {
        std::fputs("brelvo: --config needs a FILE (try --help)\n", stderr);
        return 2;
      }
      Config = argv[++i];
    } else if (std::strncmp(Arg, "--config=", 9) == 0) {
      Config = Arg + 9;
    } else if (std::strcmp(Arg, "--help") == 0 || std::strcmp(Arg, "-h") == 0) {
      std::fputs(UsageText, stdout);
      return 0;
    } else if (std::strcmp(Arg, "--version") == 0 || std::strcmp(Arg, "-V") == 0) {
      std::puts("Brelvo " BRELVO_VERSION);
      return 0;
    } else {
      std::fprintf(stderr, "brelvo: unknown argument '%s' (try --help)\n", Arg);
      return 2;
    }
  }

  // A file named on the command line must be there: a slip in its name should not start
  // Brelvo quietly on defaults. (brelvo.ini in the current directory may be missing.)
  if (Config != nullptr) {
    const std::string Reason = inifiles::WhyUnreadable(Config);
    if (!Reason.empty()) {
      std::fprintf(stderr, "brelvo: cannot read settings file %s: %s\n", Config, Reason.c_str());
      return 2;
    }
    UseSettingsFile(Config);
  }
  if (Check) return CheckConfig();
  PrintLines(stderr, SettingsRemarks());
  UseIpxNetwork();

  vcl::Application->SetHeadless(Headless);
  vcl::Application->Initialize();
  vcl::Application->SetTitle("Brelvo " BRELVO_VERSION);
  vcl::Application->SetIcon(BrelvoIcon);
  vcl::Application->CreateForm(Frm_Brelvo);
  // Headless, nobody looks at the log panel: the log keeps no more lines than it would
  // show, and standard output has every one.
  if (vcl::Application->Headless())
    Frm_Brelvo->Memo1->SetMaxLines(Frm_Brelvo->Memo1->LinesInView());
  vcl::Application->Run();
  return 0;
}
