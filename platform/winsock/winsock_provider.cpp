// The installed IPX provider and the default one, which has no IPX network. The socket
// layer (winsock_sockets.cpp) asks CurrentIpxProvider() for the provider of each new IPX
// socket; nothing here knows about handles or waiting.
#include "winsock_provider.h"

#include <mutex>
#include <utility>

namespace winsock {
namespace {

// No IPX network on this machine: no socket can be made, so the other calls are
// never reached for it; they answer as for a handle that is not an IPX socket.
class NoIpxNetwork : public IpxProvider {
 public:
  int Open(int, int, int*) override { return WSAEAFNOSUPPORT; }
  int Bind(int, const sockaddr_ipx&) override { return WSAENOTSOCK; }
  int SetOption(int, int, int, const char*, int) override { return WSAENOTSOCK; }
  int GetName(int, sockaddr_ipx*) override { return WSAENOTSOCK; }
  int ReceiveFrom(int, char*, int, sockaddr_ipx*, int*) override { return WSAENOTSOCK; }
  int SendTo(int, const char*, int, const sockaddr_ipx&, int*) override { return WSAENOTSOCK; }
  void Close(int) override {}
};

struct Installed {
  std::mutex mutex;
  std::shared_ptr<IpxProvider> provider = std::make_shared<NoIpxNetwork>();
};

Installed& TheInstalled() {
  static Installed installed;
  return installed;
}

}  // namespace

std::shared_ptr<IpxProvider> SetIpxProvider(std::shared_ptr<IpxProvider> provider) {
  if (!provider) provider = std::make_shared<NoIpxNetwork>();
  Installed& installed = TheInstalled();
  std::lock_guard<std::mutex> lock(installed.mutex);
  return std::exchange(installed.provider, std::move(provider));
}

std::shared_ptr<IpxProvider> CurrentIpxProvider() {
  Installed& installed = TheInstalled();
  std::lock_guard<std::mutex> lock(installed.mutex);
  return installed.provider;
}

bool ReplaceIpxProvider(const std::shared_ptr<IpxProvider>& expected,
                        std::shared_ptr<IpxProvider> replacement) {
  if (!replacement) replacement = std::make_shared<NoIpxNetwork>();
  Installed& installed = TheInstalled();
  std::lock_guard<std::mutex> lock(installed.mutex);
  if (installed.provider != expected) return false;
  installed.provider = std::move(replacement);
  return true;
}

}  // namespace winsock
