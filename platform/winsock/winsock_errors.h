// How system errors become Windows Sockets error codes. Internal to the socket layer;
// declared here so that the tables can be tested directly.
#pragma once

namespace winsock {

// The Windows Sockets code for an errno value. Values without a closer code
// (including 0) give WSASYSCALLFAILURE.
int ErrorFromErrno(int posix_error);

// The Windows Sockets code for a getaddrinfo() result other than 0. For EAI_SYSTEM
// the errno value saved right after the call decides. Results without a closer code
// give WSANO_RECOVERY.
int ErrorFromResolver(int eai_error, int saved_errno);

}  // namespace winsock
