// Renders Brelvo's main window, as a user sees it right after start, to a PNG file.
// It starts the program's own window on the toolkit's offscreen display, headless, whatever
// display the environment names (settings from brelvo.ini in the current directory,
// relays and all), lets it settle, and saves the window's client area inside a drawn
// frame of the designed outer size.
#include <chrono>
#include <cstdio>
#include <thread>

#include "Un_Proxy.h"
#include "brelvo_icon.h"
#include "brelvo_version.h"
#include "vcl_testing.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: brelvo_snapshot OUT.png\n");
    return 2;
  }
  vcl_testing::UseOffscreenDisplay();
  vcl::Application->SetHeadless(true);
  vcl::Application->Initialize();
  vcl::Application->SetTitle("Brelvo " BRELVO_VERSION);
  vcl::Application->SetIcon(BrelvoIcon);
  vcl::Application->CreateForm(Frm_Brelvo);
  for (int i = 0; i < 50; ++i) {
    vcl::Application->ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const bool saved = vcl_testing::SaveWindowImage(*Frm_Brelvo, argv[1]);
  Frm_Brelvo->Close();
  vcl::TThread::WaitForAll(2000);
  delete vcl::Application;
  vcl::Application = nullptr;
  if (!saved) {
    std::fprintf(stderr, "brelvo_snapshot: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
