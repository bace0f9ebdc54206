#pragma once
// The socket connect step of the RPC transports.

#include <sys/socket.h>

namespace kiv {

class NetworkUtil {
  public:
    // Connects `fd` to the address. True when connected at once; false when the connect is in
    // progress on a non-blocking socket (the caller waits for writability). Any other failure
    // closes `fd` (the caller must not close it again) and throws KivNetConnectException
    // "NetworkUtil::doConnect error :" + the system's text, carrying the error code.
    static bool doConnect(int fd, const struct sockaddr* addr, socklen_t length);
};

}  // namespace kiv
