/*
 * Builds the bytes a client sends to a SOCKS4, SOCKS5 or HTTP proxy to open a tunnel, and judges
 * the answers. Sending leaves the state alone unless the request cannot be built; it is an
 * accepted reply that moves it forward. Reply bytes collect in pending_ until a step can be
 * judged, then accept() removes exactly that reply or fail() ends the handshake. SOCKS4 and HTTP
 * need one exchange, while SOCKS5 needs two or three, depending on whether the proxy asks for
 * credentials. A true result from recvProxyPacket may just mean that more bytes are needed, so
 * callers also look at replyComplete() and the state.
 */
#include "framework/rpc/proxy_handshake.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "framework/log/rz_log.h"
#include "framework/net/rz_socket.h"
#include "framework/rpc/rz_http.h"

namespace kiv {

namespace {

// Every kind logs under this label.
constexpr const char* kRecvLabel = "ProxyHttp::recvProxyPacket";
constexpr const char* kSendLabel = "ProxyHttp::sendProxyPacket";

// High byte first, the network order both SOCKS versions use: port 443 is 0x01BB and is sent as 01
// BB.
void appendPort(std::vector<char>& out, int port) {
    out.push_back(static_cast<char>((port >> 8) & 0xFF));
    out.push_back(static_cast<char>(port & 0xFF));
}

// Takes an explicit count, so zero bytes inside the data are kept.
void appendBytes(std::vector<char>& out, const void* data, size_t count) {
    const char* bytes = static_cast<const char*>(data);
    out.insert(out.end(), bytes, bytes + count);
}

// Prints two reply bytes as decimal numbers, so 0x00 and 0x5B appear as "0,91" in the log.
std::string pair(uint8_t first, uint8_t second) {
    return std::to_string(first) + "," + std::to_string(second);
}

}  // namespace

// ---- base ----------------------------------------------------------------------------------

void ProxyBase::reset() {
    state_ = PROXY_INIT;
    pending_.clear();
    failure_.clear();
    replyComplete_ = false;
}

// Before the tunnel is open, gathered bytes still belong to the handshake and are kept back. The
// swap empties pending_, so the same bytes are not handed out twice.
std::string ProxyBase::takeSurplus() {
    if (state_ != PROXY_CONNECTED) return std::string();
    std::string surplus;
    surplus.swap(pending_);
    return surplus;
}

void ProxyBase::collect(const char* data, size_t length) {
    // Cleared on every read, so that a reply still incomplete after it is not mistaken for a
    // finished one. An empty read adds nothing, but the caller still judges what was gathered
    // before.
    replyComplete_ = false;
    if (data != nullptr && length > 0) pending_.append(data, length);
}

// Callers first check that the whole reply is there. Bytes behind it stay in pending_, where they
// start the next step's reply or, once connected, become the surplus.
bool ProxyBase::accept(int nextState, size_t replyBytes) {
    pending_.erase(0, replyBytes);
    state_ = nextState;
    replyComplete_ = true;
    return true;
}

// Returns false so that callers can return its result directly. The reply counts as complete,
// since nothing more is awaited, and the gathered bytes are dropped. Callers put reply bytes into
// `what` before the call, as they are gone afterwards.
bool ProxyBase::fail(const char* where, const std::string& what) {
    // Never the credentials: only the step and the proxy's answer.
    failure_ = std::string("[") + where + ", proxy disconnected" + what;
    KIV_FLOG(kLogError) << failure_ << std::endl;
    state_ = PROXY_FAILED;
    replyComplete_ = true;
    pending_.clear();
    return false;
}

// ---- SOCKS4 --------------------------------------------------------------------------------

bool ProxySock4::sendProxyPacket(std::vector<char>& out, const RZ_Endpoint& target) {
    if (target.isIPv6()) return fail(kSendLabel, ": SOCKS4 cannot carry an IPv6 target]");
    struct in_addr address;
    std::memset(&address, 0, sizeof address);
    // Parsing comes before the first byte is appended, so a bad address leaves `out` unchanged.
    try {
        RZ_Socket::parseAddr(target.getHost(), address);
    } catch (const std::exception& e) {
        return fail(kSendLabel, ": target address error: " + std::string(e.what()) + "]");
    }
    // Version 4, command 1 (connect), port, IPv4 address, then a user id ended by a zero byte: 10
    // bytes in total with this one-letter id.
    out.push_back(0x04);
    out.push_back(0x01);
    appendPort(out, target.getPort());
    appendBytes(out, &address, 4);
    out.push_back('a');  // user id
    out.push_back(0x00);
    return true;
}

bool ProxySock4::recvProxyPacket(const char* data, size_t length) {
    if (state_ != PROXY_INIT) return false;
    collect(data, length);
    // The reply has a fixed length of 8. If 5 bytes arrive first, this returns true with the reply
    // incomplete, and the next 3 bytes finish it.
    if (!have(kReplyBytes)) return true;
    // 0x5A is the SOCKS4 code for a granted request; other codes are refusals.
    if (byteAt(0) != 0x00 || byteAt(1) != 0x5A) {
        return fail(kRecvLabel,
                    ": Establish protocol version error: " + pair(byteAt(0), byteAt(1)) + "]");
    }
    return accept(PROXY_CONNECTED, kReplyBytes);
}

std::unique_ptr<ProxyBase> ProxySock4::clone() const { return std::make_unique<ProxySock4>(proxy_); }

// ---- SOCKS5 --------------------------------------------------------------------------------

bool ProxySock5::sendProxyPacket(std::vector<char>& out, const RZ_Endpoint& target) {
    switch (state_) {
        case PROXY_INIT:
        case PROXY_FAILED:
            // Both methods are offered, even without a user name.
            appendBytes(out, "\x05\x02\x00\x02", 4);
            return true;
        case PROXY_ACK1:
            // Each length travels in one byte, so 256 would be sent as 0 and the proxy would
            // misread what follows. The check precedes the first append, so `out` stays unchanged
            // on failure.
            if (user_.size() > kMaxCredentialBytes || password_.size() > kMaxCredentialBytes) {
                return fail(kSendLabel, ": ACK1 credentials longer than 255 bytes]");
            }
            // Version 1 of the credentials step, then each value behind its length: user "bob"
            // with password "pw" gives 01 03 b o b 02 p w.
            out.push_back(0x01);
            out.push_back(static_cast<char>(user_.size()));
            appendBytes(out, user_.data(), user_.size());
            out.push_back(static_cast<char>(password_.size()));
            appendBytes(out, password_.data(), password_.size());
            return true;
        case PROXY_ACK2: {
            // Built in a separate buffer, so an address that cannot be parsed leaves no half
            // request in `out`. The finished request is 10 bytes for IPv4 and 22 for IPv6.
            std::vector<char> request = {0x05, 0x01, 0x00};
            try {
                if (target.isIPv6()) {
                    struct in6_addr address;
                    std::memset(&address, 0, sizeof address);
                    RZ_Socket::parseAddr(target.getHost(), address);
                    request.push_back(0x04);
                    appendBytes(request, &address, 16);
                } else {
                    struct in_addr address;
                    std::memset(&address, 0, sizeof address);
                    RZ_Socket::parseAddr(target.getHost(), address);
                    request.push_back(0x01);
                    appendBytes(request, &address, 4);
                }
            } catch (const std::exception& e) {
                return fail(kSendLabel, ": target address error: " + std::string(e.what()) + "]");
            }
            appendPort(request, target.getPort());
            out.insert(out.end(), request.begin(), request.end());
            return true;
        }
        default:
            return false;
    }
}

bool ProxySock5::recvProxyPacket(const char* data, size_t length) {
    switch (state_) {
        case PROXY_INIT:
            collect(data, length);
            if (!have(2)) return true;
            // Method 2 leads to the credentials step; method 0 needs none and goes straight to the
            // connect request.
            if (byteAt(0) == 0x05 && byteAt(1) == 0x02) return accept(PROXY_ACK1, 2);
            if (byteAt(0) == 0x05 && byteAt(1) == 0x00) return accept(PROXY_ACK2, 2);
            // Method FF (nothing acceptable) lands here too.
            return fail(kRecvLabel, ": Establish protocol version error]");
        case PROXY_ACK1:
            collect(data, length);
            if (!have(2)) return true;
            if (byteAt(0) == 0x01 && byteAt(1) == 0x00) return accept(PROXY_ACK2, 2);
            return fail(kRecvLabel, ": ACK1 protocol version error]");
        case PROXY_ACK2: {
            collect(data, length);
            // The result code is judged from two bytes, so a refusal is reported even if the proxy
            // closes without sending the rest.
            if (!have(2)) return true;
            if (byteAt(0) != 0x05 || byteAt(1) != 0x00) {
                return fail(kRecvLabel,
                            ": ACK2 protocol version error: " + pair(byteAt(0), byteAt(1)) + "]");
            }
            // The fifth byte is the name's length when the address type is 3. Waiting for it
            // cannot stall a valid reply, as the shortest is longer than five bytes.
            if (!have(5)) return true;
            // VER REP RSV ATYP, the bound address by its type, the port.
            size_t replyBytes = 0;
            switch (byteAt(3)) {
                case 0x01:
                    replyBytes = 4 + 4 + 2;
                    break;
                case 0x04:
                    replyBytes = 4 + 16 + 2;
                    break;
                case 0x03:
                    // Type 3 is a name behind a length byte: a length of 11 makes the reply 4 + 1
                    // + 11 + 2 = 18 bytes.
                    replyBytes = 4 + 1 + size_t(byteAt(4)) + 2;
                    break;
                default:
                    return fail(kRecvLabel, ": ACK2 protocol length error]");
            }
            // Opening the tunnel before the whole bound address has arrived would leave its tail
            // to be taken for the next layer's data.
            if (!have(replyBytes)) return true;
            return accept(PROXY_CONNECTED, replyBytes);
        }
        default:
            return false;
    }
}

std::unique_ptr<ProxyBase> ProxySock5::clone() const {
    return std::make_unique<ProxySock5>(proxy_, user_, password_);
}

// ---- HTTP CONNECT --------------------------------------------------------------------------

bool ProxyHttp::sendProxyPacket(std::vector<char>& out, const RZ_Endpoint& target) {
    if (state_ != PROXY_INIT) return false;
    std::string host = target.getHost();
    // Blanks, line breaks or a zero byte in the host would alter the request line or add header
    // lines. The explicit length 5 keeps the zero byte in the set, where a plain literal would end
    // before it.
    if (host.empty() || host.find_first_of(std::string(" \t\r\n\0", 5)) != std::string::npos) {
        return fail(kSendLabel, ": CONNECT target host error]");
    }
    // An IPv6 host needs brackets to keep its colons apart from the port's: "a::b" with port 443
    // becomes "[a::b]:443". Calling front() relies on the empty host having been refused above.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    std::string request = "CONNECT " + host + ":" + std::to_string(target.getPort()) +
                          " HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\n";
    // The header depends on the user name alone; a password without a user name is not sent.
    if (!user_.empty()) {
        request += "Proxy-Authorization:Basic " + base64Encode(user_ + ":" + password_) + "\r\n";
    }
    request += "\r\n";
    out.insert(out.end(), request.begin(), request.end());
    return true;
}

bool ProxyHttp::recvProxyPacket(const char* data, size_t length) {
    if (state_ != PROXY_INIT) return false;
    collect(data, length);
    // Searches all the gathered bytes, so a blank line split between two reads is still found.
    const size_t headerEnd = pending_.find("\r\n\r\n");
    if (headerEnd == std::string::npos) {
        // Bounds the memory used by a proxy that never ends its header. The limit applies just
        // while the end is missing.
        if (pending_.size() > kMaxReplyHeaderBytes) {
            return fail(kRecvLabel, " status:0, about:reply header too long");
        }
        return true;
    }
    RZ_HttpResponse response;
    try {
        // The parser gets the last header line with its line break but not the blank line. For
        // "HTTP/1.1 200 OK" and a blank line, headerEnd is 15: 17 bytes are parsed, and accept()
        // below removes 19.
        response.parseResponeHeader(pending_.data(), pending_.data() + headerEnd + 2);
    } catch (const RZ_Http_Exception&) {
        return fail(kRecvLabel, " status:0, about:");
    }
    // Other success codes such as 204 are refused too.
    if (response.getStatus() != 200) {
        return fail(kRecvLabel, " status:" + std::to_string(response.getStatus()) +
                                    ", about:" + response.getAbout());
    }
    return accept(PROXY_CONNECTED, headerEnd + 4);
}

// Copies the configuration but no progress: the new object starts in PROXY_INIT with nothing
// gathered.
std::unique_ptr<ProxyBase> ProxyHttp::clone() const {
    return std::make_unique<ProxyHttp>(proxy_, user_, password_);
}

// The user name and password are ignored for type 0. An unknown type gives a null pointer, which
// the caller has to check before use.
std::unique_ptr<ProxyBase> makeConnectProxy(int type, const RZ_Endpoint& proxy,
                                            const std::string& user, const std::string& password) {
    switch (type) {
        case 0:
            return std::make_unique<ProxySock4>(proxy);
        case 1:
            return std::make_unique<ProxySock5>(proxy, user, password);
        case 2:
            return std::make_unique<ProxyHttp>(proxy, user, password);
        default:
            return nullptr;
    }
}

}  // namespace kiv
