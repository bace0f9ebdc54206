#pragma once
// The user owning the other end of an accepted loopback TCP connection. TCP has no peer
// credentials, but on loopback the peer's socket lives in this machine's kernel: it is looked up
// by its four-tuple through the socket diagnostics (NETLINK_SOCK_DIAG), or in /proc/net/tcp when
// those are not available.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Tavrin {

// `peer*` is the connection's remote end as accept reported it, `local*` our end. Empty when the
// socket cannot be found (or an address is not IPv4).
std::optional<uid_t> loopbackPeerUid(const std::string& peerAddress, uint16_t peerPort,
                                     const std::string& localAddress, uint16_t localPort);

// The two lookups on their own, for tests.
std::optional<uid_t> peerUidBySockDiag(const std::string& peerAddress, uint16_t peerPort,
                                       const std::string& localAddress, uint16_t localPort);
std::optional<uid_t> peerUidByProcNet(const std::string& peerAddress, uint16_t peerPort,
                                      const std::string& localAddress, uint16_t localPort,
                                      const std::string& table = "/proc/net/tcp");

}  // namespace Tavrin
