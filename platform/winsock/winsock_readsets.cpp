// Read sets: lists of handles, as Windows Sockets has them, and not the system's bitmaps.
#include "winsock_internal.h"

#include <algorithm>

namespace winsock {

// ---------------------------------------------------------------------------
// Read sets

void FD_ZERO(fd_set* set) { set->fd_count = 0; }

void FD_SET(SOCKET s, fd_set* set) {
  if (set->fd_count >= kWsFdSetSize || FD_ISSET(s, set)) return;
  set->fd_array[set->fd_count++] = s;
}

bool FD_ISSET(SOCKET s, const fd_set* set) {
  const u_int count = std::min(set->fd_count, kWsFdSetSize);
  for (u_int i = 0; i < count; ++i) {
    if (set->fd_array[i] == s) return true;
  }
  return false;
}

}  // namespace winsock
