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

const char* Value(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// The X server named by DISPLAY takes a connection (the handshake included, so a server
// that refuses this user counts as none). Without libxcb Qt's X11 platform cannot load.
bool XDisplayOpens() {
  if (!Value("DISPLAY")) return false;
  void* library = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  using Connect = void* (*)(const char* display, int* screen);
  using HasError = int (*)(void* connection);
  using Disconnect = void (*)(void* connection);
  const auto connect_to = reinterpret_cast<Connect>(dlsym(library, "xcb_connect"));
  const auto failed = reinterpret_cast<HasError>(dlsym(library, "xcb_connection_has_error"));
  const auto disconnect = reinterpret_cast<Disconnect>(dlsym(library, "xcb_disconnect"));
  bool opens = false;
  if (connect_to && failed && disconnect) {
    void* connection = connect_to(nullptr, nullptr);  // DISPLAY, as Qt reads it
    opens = connection != nullptr && failed(connection) == 0;
    if (connection != nullptr) disconnect(connection);
  }
  dlclose(library);
  return opens;
}

// The Wayland compositor's socket takes a connection: WAYLAND_DISPLAY (a path, or a name
// in XDG_RUNTIME_DIR; "wayland-0" when unset), or a socket already handed over in
// WAYLAND_SOCKET.
bool WaylandDisplayOpens() {
  if (Value("WAYLAND_SOCKET")) return true;
  const char* name = Value("WAYLAND_DISPLAY");
  if (!name) name = "wayland-0";
  std::string path = name;
  if (name[0] != '/') {
    const char* dir = Value("XDG_RUNTIME_DIR");
    if (!dir) return false;
    path = std::string(dir) + "/" + name;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool opens = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
                     errno == EAGAIN;  // there, and busy
  close(fd);
  return opens;
}

bool IsWayland(const std::string& platform) { return platform.rfind("wayland", 0) == 0; }

}  // namespace

bool OffscreenAsked() {
  const char* platform = Value("QT_QPA_PLATFORM");
  return platform && std::strncmp(platform, "offscreen", 9) == 0;
}

DisplayChoice ChooseDisplay(bool look) {
  DisplayChoice choice;
  std::vector<std::string> candidates;
  if (const char* asked = Value("QT_QPA_PLATFORM")) {
    choice.described = std::string("QT_QPA_PLATFORM=") + asked + ", ";
    for (const char* p = asked; *p;) {
      const char* end = std::strchr(p, ';');
      const std::string entry(p, end ? static_cast<std::size_t>(end - p) : std::strlen(p));
      if (!entry.empty()) candidates.push_back(entry);
      p = end ? end + 1 : p + entry.size();
    }
  } else {
    // What Qt would try on its own: X11, and Wayland first in a Wayland session.
    candidates.emplace_back("xcb");
    if (Value("WAYLAND_DISPLAY") || Value("WAYLAND_SOCKET")) {
      const char* session = Value("XDG_SESSION_TYPE");
      const bool wayland_session = session && std::strcmp(session, "wayland") == 0;
      candidates.insert(wayland_session ? candidates.begin() : candidates.end(), "wayland");
    }
  }

  const char* display = Value("DISPLAY");
  choice.described += display ? std::string("DISPLAY=") + display : std::string("DISPLAY not set");
  if (const char* wayland = Value("WAYLAND_DISPLAY"))
    choice.described += std::string(", WAYLAND_DISPLAY=") + wayland;

  for (const std::string& candidate : candidates) {
    const std::string name = candidate.substr(0, candidate.find(':'));  // options follow a colon
    bool usable = true;  // a platform of another kind (vnc, linuxfb, ...) needs no display server
    if (name == "xcb") usable = look ? XDisplayOpens() : display != nullptr;
    if (IsWayland(name)) usable = !look || WaylandDisplayOpens();
    if (usable) choice.platforms.push_back(candidate);
  }
  return choice;
}

}  // namespace vcl
