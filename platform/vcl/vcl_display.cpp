// Finding the display before Qt starts. Qt's X11 and Wayland platforms end the process
// (abort) when the display they are given cannot be opened, so the application first
// looks for itself: it connects to the X server that DISPLAY names, through libxcb as
// Qt's X11 platform would (loaded here only for the look, and only when there is a
// DISPLAY), and to the Wayland compositor's socket. Qt is then told to try only the
// platforms whose display answered. This file does not start Qt or keep a connection.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vcl_impl.h"

namespace vcl {

namespace {

const char* Value(const char* Name) {
  const char* V = std::getenv(Name);
  return V && *V ? V : nullptr;
}

// The X server named by DISPLAY takes a connection (the handshake included, so a server
// that refuses this user counts as none). Without libxcb Qt's X11 platform cannot load.
bool XDisplayOpens() {
  if (!Value("DISPLAY")) return false;
  void* Library = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (Library == nullptr) return false;
  using Connect = void* (*)(const char* Display, int* Screen);
  using HasError = int (*)(void* Connection);
  using Disconnect = void (*)(void* Connection);
  const auto ConnectTo = reinterpret_cast<Connect>(dlsym(Library, "xcb_connect"));
  const auto Failed = reinterpret_cast<HasError>(dlsym(Library, "xcb_connection_has_error"));
  const auto Close = reinterpret_cast<Disconnect>(dlsym(Library, "xcb_disconnect"));
  bool Opens = false;
  if (ConnectTo && Failed && Close) {
    void* Connection = ConnectTo(nullptr, nullptr);  // DISPLAY, as Qt reads it
    Opens = Connection != nullptr && Failed(Connection) == 0;
    if (Connection != nullptr) Close(Connection);
  }
  dlclose(Library);
  return Opens;
}

// The Wayland compositor's socket takes a connection: WAYLAND_DISPLAY (a path, or a name
// in XDG_RUNTIME_DIR; "wayland-0" when unset), or a socket already handed over in
// WAYLAND_SOCKET.
bool WaylandDisplayOpens() {
  if (Value("WAYLAND_SOCKET")) return true;
  const char* Name = Value("WAYLAND_DISPLAY");
  if (!Name) Name = "wayland-0";
  std::string Path = Name;
  if (Name[0] != '/') {
    const char* Dir = Value("XDG_RUNTIME_DIR");
    if (!Dir) return false;
    Path = std::string(Dir) + "/" + Name;
  }
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  if (Path.size() >= sizeof Address.sun_path) return false;
  std::memcpy(Address.sun_path, Path.c_str(), Path.size() + 1);
  const int Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (Fd < 0) return false;
  const bool Opens = connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0 ||
                     errno == EAGAIN;  // there, and busy
  close(Fd);
  return Opens;
}

bool IsWayland(const std::string& Platform) { return Platform.rfind("wayland", 0) == 0; }

}  // namespace

bool OffscreenAsked() {
  const char* Platform = Value("QT_QPA_PLATFORM");
  return Platform && std::strncmp(Platform, "offscreen", 9) == 0;
}

DisplayChoice ChooseDisplay(bool Look) {
  DisplayChoice Choice;
  std::vector<std::string> Candidates;
  if (const char* Asked = Value("QT_QPA_PLATFORM")) {
    Choice.described = std::string("QT_QPA_PLATFORM=") + Asked + ", ";
    for (const char* P = Asked; *P;) {
      const char* End = std::strchr(P, ';');
      const std::string Entry(P, End ? static_cast<std::size_t>(End - P) : std::strlen(P));
      if (!Entry.empty()) Candidates.push_back(Entry);
      P = End ? End + 1 : P + Entry.size();
    }
  } else {
    // What Qt would try on its own: X11, and Wayland first in a Wayland session.
    Candidates.push_back("xcb");
    if (Value("WAYLAND_DISPLAY") || Value("WAYLAND_SOCKET")) {
      const char* Session = Value("XDG_SESSION_TYPE");
      const bool WaylandSession = Session && std::strcmp(Session, "wayland") == 0;
      Candidates.insert(WaylandSession ? Candidates.begin() : Candidates.end(), "wayland");
    }
  }

  const char* Display = Value("DISPLAY");
  Choice.described += Display ? std::string("DISPLAY=") + Display : std::string("DISPLAY not set");
  if (const char* Wayland = Value("WAYLAND_DISPLAY"))
    Choice.described += std::string(", WAYLAND_DISPLAY=") + Wayland;

  for (const std::string& Candidate : Candidates) {
    const std::string Name = Candidate.substr(0, Candidate.find(':'));  // options follow a colon
    bool Usable = true;  // a platform of another kind (vnc, linuxfb, ...) needs no display server
    if (Name == "xcb") Usable = Look ? XDisplayOpens() : Display != nullptr;
    if (IsWayland(Name)) Usable = !Look || WaylandDisplayOpens();
    if (Usable) Choice.platforms.push_back(Candidate);
  }
  return Choice;
}

}  // namespace vcl
