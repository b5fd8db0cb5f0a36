# The Debian package, made by CPack from what the install rules install (see dist/ and
# scripts/package.sh, which builds it). Its version is the project's, with the
# packaging's own revision after it; its dependencies are worked out by dpkg-shlibdeps
# from the libraries the binary links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brelvo)
set(CPACK_PACKAGE_VENDOR "The Brelvo developers")
set(CPACK_PACKAGE_CONTACT "The Brelvo developers <brelvo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay of Quake game traffic over UDP/IP and IPX")
# Lines of at most 79 characters in the control file, as Debian asks.
set(CPACK_PACKAGE_DESCRIPTION
    "Brelvo relays the datagrams of the game Quake between game clients and one
Quake game server. Players point their game at the machine that runs Brelvo;
it forwards their datagrams to the server and the server's back to them,
hands every accepted connection to a relay of its own, and makes the server's
info reply name its own address.

Players come over UDP/IP, or over IPX through DOSBox's IPX tunnel, with
Brelvo hosting the IPX network or joining one. It runs in a small window or
headless, with its log on standard output; a systemd unit runs it as a
sandboxed service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(BRELVO_DEBIAN_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window's design names Arial, for which Liberation Sans stands in; Brelvo runs
# without it, in another font.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fonts-liberation)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)
