// Faults that tests of the socket layer's callers can make happen. Not for the program.
#pragma once

namespace winsock_testing {

// From now on every WSAStartup fails with error (a Windows Sockets code) until this is
// called again with 0. Starting the library needs nothing that a test could take away
// (descriptors, memory), so its failure path is reached this way.
void SetStartupFailure(int error);

}  // namespace winsock_testing
