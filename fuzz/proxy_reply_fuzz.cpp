// Connect-proxy replies from arbitrary bytes, for each kind: fed whole and in chunks, the
// handshake must end in the same state with the same surplus; requests are rebuilt after
// every accepted step.
//
// Input: byte 0 picks the kind and seeds the chunk sizes; the rest is what the proxy sends.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "framework/rpc/proxy_handshake.h"

namespace {

using kiv::ProxyBase;
using kiv::RZ_Endpoint;

void check(bool condition) {
    if (!condition) std::abort();
}

std::unique_ptr<ProxyBase> makeProxy(int kind) {
    RZ_Endpoint proxy;
    proxy.setHost("127.0.0.1");
    proxy.setPort(1080);
    switch (kind) {
        case 0:
            return std::make_unique<kiv::ProxySock4>(proxy);
        case 1:
            return std::make_unique<kiv::ProxySock5>(proxy, "", "");
        case 2:
            return std::make_unique<kiv::ProxySock5>(proxy, "user", "password");
        default:
            return std::make_unique<kiv::ProxyHttp>(proxy, "user", "password");
    }
}

struct Outcome {
    int state = 0;
    std::string surplus;
    bool operator==(const Outcome&) const = default;
};

// Sends the next request while an accepted reply leaves a step to go; judges gathered bytes.
bool advance(ProxyBase& proxy, const RZ_Endpoint& target) {
    while (proxy.replyComplete() && (proxy.getProxyState() == ProxyBase::PROXY_ACK1 ||
                                     proxy.getProxyState() == ProxyBase::PROXY_ACK2)) {
        std::vector<char> request;
        if (!proxy.sendProxyPacket(request, target)) return false;
        check(!request.empty());
        if (!proxy.recvProxyPacket(nullptr, 0)) return false;
    }
    return true;
}

Outcome run(int kind, const std::vector<std::string>& pieces) {
    std::unique_ptr<ProxyBase> proxy = makeProxy(kind);
    RZ_Endpoint target;
    target.setHost("10.0.0.1");
    target.setPort(443);
    std::vector<char> request;
    check(proxy->sendProxyPacket(request, target));
    for (const std::string& piece : pieces) {
        if (proxy->getProxyState() == ProxyBase::PROXY_CONNECTED) break;
        if (!proxy->recvProxyPacket(piece.data(), piece.size())) break;
        if (!advance(*proxy, target)) break;
    }
    Outcome out{proxy->getProxyState(), proxy->takeSurplus()};
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int kind = data[0] % 4;
    const std::string all(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> pieces;
    uint32_t state = data[0] + 7u;
    for (size_t at = 0; at < all.size();) {
        state = state * 1103515245u + 12345u;
        const size_t count = std::min<size_t>(1 + (state >> 16) % 13, all.size() - at);
        pieces.push_back(all.substr(at, count));
        at += count;
    }
    const Outcome whole = run(kind, {all});
    const Outcome chunked = run(kind, pieces);
    // Chunks stop at the piece that opens the tunnel; the rest of the stream follows it.
    check(whole.state == chunked.state);
    if (whole.state == ProxyBase::PROXY_CONNECTED) {
        check(whole.surplus.size() >= chunked.surplus.size());
        check(whole.surplus.compare(0, chunked.surplus.size(), chunked.surplus) == 0);
    }
    return 0;
}
