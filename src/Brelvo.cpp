// The program entry: the application object, its title, the main window, the message
// loop. The command line only chooses between a window and headless operation.
#include <cstdio>
#include <cstring>

#include "Un_Proxy.h"

namespace {

const char* const UsageText =
    "Usage: brelvo [--headless]\n"
    "Relays Quake datagrams between game clients and one game server.\n"
    "Settings are read from brelvo.ini in the current directory.\n"
    "  --headless  run without showing the window (also the case without a display);\n"
    "              error boxes and counter changes are written to standard error\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "Every line of the log is written to standard output.\n";

}  // namespace

int main(int argc, char** argv) {
  bool Headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) {
      Headless = true;
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(UsageText, stdout);
      return 0;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("Brelvo 0.9");
      return 0;
    } else {
      std::fprintf(stderr, "brelvo: unknown argument '%s' (try --help)\n", argv[i]);
      return 2;
    }
  }

  vcl::Application->SetHeadless(Headless);
  vcl::Application->Initialize();
  vcl::Application->SetTitle("Brelvo 0.9");
  vcl::Application->CreateForm(Frm_Brelvo);
  // Headless, nobody looks at the log panel: the log keeps no more lines than it would
  // show, and standard output has every one.
  if (vcl::Application->Headless()) Frm_Brelvo->Memo1->SetMaxLines(Frm_Brelvo->Memo1->LinesInView());
  vcl::Application->Run();
  return 0;
}
