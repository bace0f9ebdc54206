#pragma once
// The HTTP-carried forms of the RPC client (the ProxyProtocol pairs of types 1 and 2) in the
// pieces tests and tools reach without a connection.

#include <string>
#include <vector>

#include "framework/rpc/base_packet.h"

namespace kiv {

// The envelope request of a packet for an endpoint host: a POST to "http[s]://host[/path]"
// with the packet's binary frame as body. Context entries become headers except ":path" and
// the framing headers (Content-Length, Transfer-Encoding, Host, Connection), which only travel
// inside the frame. Throws RZ_HttpRequest_Exception, before building anything, for an entry
// name that is not a token or a name, value or path holding CR, LF or NUL (or a path holding a
// blank).
std::vector<char> encodeEnvelopeRequest(BasePacket& request, const std::string& host, bool ssl);

}  // namespace kiv
