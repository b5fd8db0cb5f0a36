// How system errors become Windows Sockets error codes. Internal to the socket layer;
// declared here so that the tables can be tested directly. ErrorFromErrno is the
// providers' too, so it is declared with them (winsock_provider.h).
#pragma once

#include "winsock_provider.h"

namespace winsock {

// The Windows Sockets code for a getaddrinfo() result other than 0. For EAI_SYSTEM
// the errno value saved right after the call decides. Results without a closer code
// give WSANO_RECOVERY.
int ErrorFromResolver(int eai_error, int saved_errno);

}  // namespace winsock
