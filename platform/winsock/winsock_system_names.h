// Included after the system's socket headers: with optimisation glibc makes the
// byte-order functions macros, and its read-set names are macros too; the socket layer's
// own functions share those names.
#undef htons
#undef ntohs
#undef htonl
#undef ntohl
#undef FD_SETSIZE
#undef FD_ZERO
#undef FD_SET
#undef FD_ISSET
