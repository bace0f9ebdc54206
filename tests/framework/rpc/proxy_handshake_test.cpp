/*
 * Plays scripted proxy conversations against the SOCKS4, SOCKS5 and HTTP CONNECT handshakes
 * without a socket. A table pairs each expected request with a canned reply, and drive()
 * alternates sendProxyPacket and recvProxyPacket on a clone until the script ends or a call
 * returns false. The replies are cut up in different ways, because a stream may deliver them in
 * pieces of any size. Further tests cover bytes behind the last reply, requests that must be
 * refused, failure texts, the header limit, reset and the factory.
 */
#include "framework/rpc/proxy_handshake.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using kiv::ProxyBase;
using kiv::RZ_Endpoint;

// Does not mark the address as IPv6, even for a host such as "::1". A test that needs the mark
// calls setIPv6 itself.
RZ_Endpoint endpoint(const std::string& host, int port) {
    RZ_Endpoint ep;
    ep.setHost(host);
    ep.setPort(port);
    return ep;
}

const RZ_Endpoint kProxy = endpoint("127.0.0.1", 1080);

// Builds the string from numbers because the packets contain zero bytes, at which a plain string
// literal would be cut off.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// One step: the request the handshake must send, and the proxy's reply.
struct Step {
    std::string request;
    std::string reply;
};

using Splitter = std::function<std::vector<std::string>(const std::string&)>;

std::vector<std::string> whole(const std::string& reply) { return {reply}; }
std::vector<std::string> byteByByte(const std::string& reply) {
    std::vector<std::string> pieces;
    for (char c : reply) pieces.emplace_back(1, c);
    return pieces;
}
// Splits a reply in two after `cut` bytes. A reply no longer than that stays in one piece, so no
// empty piece is ever added: cut 5 leaves a 2-byte reply whole and turns a 10-byte one into 5 + 5.
Splitter cutAt(size_t cut) {
    return [cut](const std::string& reply) {
        std::vector<std::string> pieces = {reply.substr(0, std::min(cut, reply.size()))};
        if (cut < reply.size()) pieces.push_back(reply.substr(cut));
        return pieces;
    };
}

// Runs the steps on a fresh clone; returns the final state, and the surplus through `surplus`.
int drive(const ProxyBase& prototype, const RZ_Endpoint& target, const std::vector<Step>& steps,
          const Splitter& split, std::string* surplus = nullptr) {
    // The handshake keeps its state in the object, so running on a clone lets the same prototype
    // serve many runs, each from the initial state.
    std::unique_ptr<ProxyBase> proxy = prototype.clone();
    for (const Step& step : steps) {
        // A fresh buffer for each step, so the comparison below sees this step's request and
        // nothing from an earlier one.
        std::vector<char> out;
        // A refused send or receive ends the run early: the remaining steps are skipped and
        // `surplus` is not written.
        if (!proxy->sendProxyPacket(out, target)) return proxy->getProxyState();
        EXPECT_EQ(std::string(out.begin(), out.end()), step.request);
        for (const std::string& piece : split(step.reply)) {
            if (!proxy->recvProxyPacket(piece.data(), piece.size())) return proxy->getProxyState();
        }
        // Checked after the last piece: a reply the handshake still thinks unfinished would leave
        // the next request out of step with the script.
        EXPECT_TRUE(proxy->replyComplete());
    }
    if (surplus != nullptr) *surplus = proxy->takeSurplus();
    return proxy->getProxyState();
}

struct Exchange {
    const char* name;
    // Shared because several rows use the same prototype, and because building a vector from a
    // braced list copies its elements, which a unique_ptr would not allow.
    std::shared_ptr<ProxyBase> proxy;
    RZ_Endpoint target;
    std::vector<Step> steps;
    int finalState;
};

std::vector<Exchange> exchanges() {
    auto sock4 = std::make_shared<kiv::ProxySock4>(kProxy);
    auto sock5 = std::make_shared<kiv::ProxySock5>(kProxy, "", "");
    auto sock5Auth = std::make_shared<kiv::ProxySock5>(kProxy, "joe", "pw");
    auto http = std::make_shared<kiv::ProxyHttp>(kProxy, "", "");
    auto httpAuth = std::make_shared<kiv::ProxyHttp>(kProxy, "user", "pass");
    const RZ_Endpoint v4 = endpoint("10.1.2.3", 8080);
    RZ_Endpoint v6 = endpoint("::1", 443);
    // Version 5, then two offered methods: 0 (none) and 2 (user name and password). Both are
    // offered even when the proxy has no credentials.
    const std::string greeting = bytes({5, 2, 0, 2});
    // The port goes last, high byte first: 0x1F 0x90 is 31 * 256 + 144 = 8080.
    const std::string connect4 = bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1F, 0x90});
    std::string connect6 = bytes({5, 1, 0, 4});
    // "::1" is sent as all 16 address bytes, fifteen zeros and a one, followed by port 0x01BB =
    // 443.
    connect6 += std::string(15, '\0') + bytes({1, 0x01, 0xBB});
    // In SOCKS5 the fourth byte of the connect reply decides its length: type 1 gives 4 + 4 + 2 =
    // 10 bytes, type 4 gives 4 + 16 + 2 = 22, and type 3 has a length byte, so "p.org" gives 4 + 1
    // + 5 + 2 = 12. The handshake has to work this out before it can call the reply complete. Rows
    // that fail end with the reply that causes the failure.
    return {
        {"socks4", sock4, v4,
         {{bytes({4, 1, 0x1F, 0x90, 10, 1, 2, 3, 'a', 0}), bytes({0, 0x5A, 0, 0, 0, 0, 0, 0})}},
         ProxyBase::PROXY_CONNECTED},
        {"socks4 refused", sock4, v4,
         {{bytes({4, 1, 0x1F, 0x90, 10, 1, 2, 3, 'a', 0}), bytes({0, 0x5B, 0, 0, 0, 0, 0, 0})}},
         ProxyBase::PROXY_FAILED},
        {"socks5 no auth, ATYP 01", sock5, v4,
         {{greeting, bytes({5, 0})}, {connect4, bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80})}},
         ProxyBase::PROXY_CONNECTED},
        {"socks5 auth, ATYP 04", sock5Auth, v6,
         {{greeting, bytes({5, 2})},
          {bytes({1, 3, 'j', 'o', 'e', 2, 'p', 'w'}), bytes({1, 0})},
          {connect6, bytes({5, 0, 0, 4}) + std::string(16, '\x01') + bytes({0, 80})}},
         ProxyBase::PROXY_CONNECTED},
        {"socks5 ATYP 03", sock5, v4,
         {{greeting, bytes({5, 0})}, {connect4, bytes({5, 0, 0, 3, 5, 'p', '.', 'o', 'r', 'g', 0, 80})}},
         ProxyBase::PROXY_CONNECTED},
        {"socks5 empty user asked for credentials", sock5, v4,
         {{greeting, bytes({5, 2})}, {bytes({1, 0, 0}), bytes({1, 0})}, {connect4, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}},
         ProxyBase::PROXY_CONNECTED},
        {"socks5 method FF", sock5, v4, {{greeting, bytes({5, 0xFF})}}, ProxyBase::PROXY_FAILED},
        {"socks5 wrong credentials", sock5Auth, v4,
         {{greeting, bytes({5, 2})}, {bytes({1, 3, 'j', 'o', 'e', 2, 'p', 'w'}), bytes({1, 1})}},
         ProxyBase::PROXY_FAILED},
        {"socks5 connect refused", sock5, v4,
         {{greeting, bytes({5, 0})}, {connect4, bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
         ProxyBase::PROXY_FAILED},
        {"socks5 unknown ATYP", sock5, v4,
         {{greeting, bytes({5, 0})}, {connect4, bytes({5, 0, 0, 7, 0, 0, 0, 0, 0, 0})}},
         ProxyBase::PROXY_FAILED},
        {"http", http, endpoint("svc.example.com", 443),
         {{"CONNECT svc.example.com:443 HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\n\r\n",
           "HTTP/1.1 200 Connection established\r\nVia: x\r\nX-Other: y\r\n\r\n"}},
         ProxyBase::PROXY_CONNECTED},
        {"http with credentials, IPv6 bracketed", httpAuth, v6,
         {{"CONNECT [::1]:443 HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\n"
           "Proxy-Authorization:Basic dXNlcjpwYXNz\r\n\r\n",
           "HTTP/1.0 200 OK\r\n\r\n"}},
         ProxyBase::PROXY_CONNECTED},
        {"http 407", http, v4,
         {{"CONNECT 10.1.2.3:8080 HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\n\r\n",
           "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"}},
         ProxyBase::PROXY_FAILED},
        {"http garbage", http, v4,
         {{"CONNECT 10.1.2.3:8080 HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\n\r\n", "SSH-2.0\r\n\r\n"}},
         ProxyBase::PROXY_FAILED},
    };
}

TEST(ProxyHandshake, ExchangesWholeSplitAtEveryByteAndByteByByte) {
    for (Exchange& e : exchanges()) {
        SCOPED_TRACE(e.name);
        // Only IPv6 hosts contain a colon here, so this marks the "::1" targets before they are
        // turned into requests.
        e.target.setIPv6(e.target.getHost().find(':') != std::string::npos);
        EXPECT_EQ(drive(*e.proxy, e.target, e.steps, whole), e.finalState);
        EXPECT_EQ(drive(*e.proxy, e.target, e.steps, byteByByte), e.finalState);
        size_t longest = 0;
        for (const Step& s : e.steps) longest = std::max(longest, s.reply.size());
        // Runs up to the longest reply of the exchange, so every inner position of every reply is
        // tried. With replies of 2 and 10 bytes the cuts are 1 to 9, and from 2 on only the longer
        // reply is split.
        for (size_t cut = 1; cut < longest; ++cut) {
            EXPECT_EQ(drive(*e.proxy, e.target, e.steps, cutAt(cut)), e.finalState) << "cut " << cut;
        }
        EXPECT_EQ(e.proxy->getProxyState(), ProxyBase::PROXY_INIT);  // the prototype is untouched
    }
}

// Bytes that arrive in the same read as the final reply already belong to the tunnelled
// connection. Losing them would break that stream, so the handshake must stop exactly at the end
// of its reply and hand the rest back through takeSurplus.
TEST(ProxyHandshake, SurplusBehindTheOpeningReplyIsReturned) {
    const std::string tls = bytes({0x16, 3, 1, 0, 5});
    struct Row {
        std::shared_ptr<ProxyBase> proxy;
        std::vector<Step> steps;
    };
    const RZ_Endpoint v4 = endpoint("10.1.2.3", 8080);
    Row rows[] = {
        {std::make_shared<kiv::ProxySock4>(kProxy),
         {{bytes({4, 1, 0x1F, 0x90, 10, 1, 2, 3, 'a', 0}), bytes({0, 0x5A, 0, 0, 0, 0, 0, 0}) + tls}}},
        {std::make_shared<kiv::ProxySock5>(kProxy, "", ""),
         {{bytes({5, 2, 0, 2}), bytes({5, 0})},
          {bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1F, 0x90}), bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80}) + tls}}},
        {std::make_shared<kiv::ProxyHttp>(kProxy, "", ""),
         {{"CONNECT 10.1.2.3:8080 HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\n\r\n",
           "HTTP/1.1 200 OK\r\n\r\n" + tls}}},
    };
    for (Row& row : rows) {
        std::string surplus;
        EXPECT_EQ(drive(*row.proxy, v4, row.steps, whole, &surplus), ProxyBase::PROXY_CONNECTED);
        EXPECT_EQ(surplus, tls);
    }
}

TEST(ProxyHandshake, RequestsThatCannotBeBuiltFail) {
    RZ_Endpoint v6 = endpoint("::1", 80);
    v6.setIPv6(true);
    std::vector<char> out;
    // A SOCKS4 request has just four bytes for the address, so an IPv6 target cannot be expressed.
    kiv::ProxySock4 sock4(kProxy);
    EXPECT_FALSE(sock4.sendProxyPacket(out, v6));
    EXPECT_EQ(sock4.getProxyState(), ProxyBase::PROXY_FAILED);

    // The user name length is sent in one byte, so 255 is the limit and 256 cannot be encoded. The
    // greeting does not carry the name, which is why the first send succeeds and the failure comes
    // only after the proxy picks method 2.
    kiv::ProxySock5 longUser(kProxy, std::string(256, 'u'), "pw");
    ASSERT_TRUE(longUser.sendProxyPacket(out, endpoint("10.0.0.1", 80)));
    const std::string choose = bytes({5, 2});
    ASSERT_TRUE(longUser.recvProxyPacket(choose.data(), choose.size()));
    // Drops the greeting, so that the empty check below proves the refused request wrote nothing.
    out.clear();
    EXPECT_FALSE(longUser.sendProxyPacket(out, endpoint("10.0.0.1", 80)));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(longUser.getProxyState(), ProxyBase::PROXY_FAILED);

    // Each host would spoil the CONNECT line: a line break starts a new header, a blank ends the
    // target early, and the others are a zero byte and no host at all. The explicit length 3 keeps
    // the zero byte inside the string.
    for (const std::string& host : std::vector<std::string>{"a.example\r\nX: y", "a b", std::string("a\0b", 3), ""}) {
        kiv::ProxyHttp http(kProxy, "", "");
        out.clear();
        EXPECT_FALSE(http.sendProxyPacket(out, endpoint(host, 80)));
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(http.getProxyState(), ProxyBase::PROXY_FAILED);
    }
}

TEST(ProxyHandshake, FailureLinesNameTheStepAndTheAnswerNeverTheCredentials) {
    struct Row {
        std::unique_ptr<ProxyBase> proxy;
        std::vector<std::string> replies;
        std::string line;
    };
    const RZ_Endpoint target = endpoint("10.1.2.3", 8080);
    // Filled with push_back because a Row owns a unique_ptr and can only be moved, while a braced
    // list would copy it.
    std::vector<Row> rows;
    rows.push_back({std::make_unique<kiv::ProxySock4>(kProxy), {bytes({4, 0x5B, 0, 0, 0, 0, 0, 0})},
                    "[ProxyHttp::recvProxyPacket, proxy disconnected: Establish protocol version error: 4,91]"});
    rows.push_back({std::make_unique<kiv::ProxySock5>(kProxy, "joe", "secret"), {bytes({5, 0xFF})},
                    "[ProxyHttp::recvProxyPacket, proxy disconnected: Establish protocol version error]"});
    rows.push_back({std::make_unique<kiv::ProxySock5>(kProxy, "joe", "secret"), {bytes({5, 2}), bytes({1, 1})},
                    "[ProxyHttp::recvProxyPacket, proxy disconnected: ACK1 protocol version error]"});
    rows.push_back({std::make_unique<kiv::ProxySock5>(kProxy, "joe", "secret"),
                    {bytes({5, 2}), bytes({1, 0}), bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})},
                    "[ProxyHttp::recvProxyPacket, proxy disconnected: ACK2 protocol version error: 5,4]"});
    rows.push_back({std::make_unique<kiv::ProxyHttp>(kProxy, "joe", "secret"),
                    {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
                    "[ProxyHttp::recvProxyPacket, proxy disconnected status:407, about:Proxy "
                    "Authentication Required"});
    for (Row& row : rows) {
        SCOPED_TRACE(row.line);
        std::vector<char> out;
        for (const std::string& reply : row.replies) {
            ASSERT_TRUE(row.proxy->sendProxyPacket(out, target));
            // The result is not checked here, as earlier replies succeed and the last one must
            // fail. The state after the loop decides.
            row.proxy->recvProxyPacket(reply.data(), reply.size());
        }
        EXPECT_EQ(row.proxy->getProxyState(), ProxyBase::PROXY_FAILED);
        EXPECT_EQ(row.proxy->getFailure(), row.line);
        EXPECT_EQ(row.proxy->getFailure().find("secret"), std::string::npos);
    }
}

TEST(ProxyHandshake, HttpReplyHeaderOver64KiBFails) {
    kiv::ProxyHttp http(kProxy, "", "");
    // 70000 bytes is above 64 KiB (65536) and holds no blank line, so the header never ends and
    // the size limit has to stop it.
    const std::string flood(70000, 'x');
    EXPECT_FALSE(http.recvProxyPacket(flood.data(), flood.size()));
    EXPECT_EQ(http.getProxyState(), ProxyBase::PROXY_FAILED);
}

TEST(ProxyHandshake, ResetAndFactory) {
    kiv::ProxySock5 sock5(kProxy, "", "");
    const std::string half = bytes({5});
    ASSERT_TRUE(sock5.recvProxyPacket(half.data(), half.size()));
    EXPECT_FALSE(sock5.replyComplete());
    // Must discard the buffered byte. If it stayed, the next reply would be read as 5, 5, 0 and
    // the chosen method would be 5 instead of 0.
    sock5.reset();
    const std::string full = bytes({5, 0});
    ASSERT_TRUE(sock5.recvProxyPacket(full.data(), full.size()));
    // Method 0 needs no credentials, so the handshake skips that step and waits for the connect
    // reply.
    EXPECT_EQ(sock5.getProxyState(), ProxyBase::PROXY_ACK2);

    // The kind selects the class, and a number outside 0 to 2 yields a null pointer. Each
    // temporary owner lives until its whole check has finished.
    EXPECT_TRUE(dynamic_cast<kiv::ProxySock4*>(kiv::makeConnectProxy(0, kProxy, "", "").get()));
    EXPECT_TRUE(dynamic_cast<kiv::ProxySock5*>(kiv::makeConnectProxy(1, kProxy, "", "").get()));
    EXPECT_TRUE(dynamic_cast<kiv::ProxyHttp*>(kiv::makeConnectProxy(2, kProxy, "", "").get()));
    EXPECT_FALSE(kiv::makeConnectProxy(3, kProxy, "", ""));
}

}  // namespace
