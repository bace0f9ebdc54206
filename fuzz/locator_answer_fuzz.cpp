// Locator answers from arbitrary bytes: six answers are decoded by the lookup (each under one
// of the six operations, as a success or a failure), applied to its endpoint sets, and after
// each the active endpoints go through one selection per mode. Hostile weights must keep the
// cached orders and rings bounded; every record kept must be one the endpoint grammar takes (a
// valid host, a known transport, a port 1..65535); every failure must be an exception.
//
// Input, repeated six times: operation byte (low bits pick the operation, 0x80 a failed
// answer), two length bytes (big-endian), then that many answer bytes. Byte 0 also seeds the
// usable flags and hash codes.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/net/rz_endpoint.h"
#include "framework/rpc/endpoint_selection.h"
#include "framework/rpc/query_ep_base.h"

namespace {

using namespace kiv;

void check(bool condition) {
    if (!condition) std::abort();
}

class FuzzLookup : public QueryEpBase {
  public:
    explicit FuzzLookup(int64_t* now) : QueryEpBase(nullptr, true, [now] { return *now; }) {}
    void onEndpointsChanged(const std::set<EndpointRecord>&, const std::set<EndpointRecord>&) override {}
    void onEndpointsReady() override {}
    void queryLocator(const std::string&, std::vector<char>) override {}
};

struct Connection : SelectableConnection {
    Connection(const EndpointRecord& record, bool up) : text(record.desc()), host(record.endpoint().getHost()),
                                                         usable(up) {
        weight = record.endpoint().getWeight();
    }
    bool checkActive(bool) override { return usable; }
    bool connectTimeoutFlag() const override { return false; }
    bool connectExceptionFlag() const override { return !usable; }
    const std::string& endpointText() const override { return text; }
    const std::string& hostText() const override { return host; }
    std::string text, host;
    bool usable;
};

constexpr const char* kOperations[] = {"findObjectById", "findObjectById4All", "findObjectById4Any",
                                       "findObjectByIdInSameGroup", "findObjectByIdInSameSet",
                                       "findObjectByIdInSameStation"};

void checkUsable(const std::set<EndpointRecord>& set) {
    for (const EndpointRecord& record : set) {
        const RZ_Endpoint& endpoint = record.endpoint();
        check(RZ_Endpoint::isValidHost(endpoint.getHost()));
        check(RZ_Endpoint::isKnownTransport(endpoint.getType()));
        check(endpoint.getPort() >= 1 && endpoint.readsBack());
    }
}

void selectOncePerMode(FuzzLookup& lookup, uint32_t& seed) {
    checkUsable(lookup.activeSet());
    checkUsable(lookup.inactiveSet());
    std::vector<std::unique_ptr<Connection>> owned;
    std::vector<SelectableConnection*> active;
    for (const EndpointRecord& record : lookup.activeSet()) {
        check(record.endpoint().getWeight() <= 100);
        seed = seed * 1103515245u + 12345u;
        owned.push_back(std::make_unique<Connection>(record, (seed >> 16) % 4 != 0));
        active.push_back(owned.back().get());
    }
    int64_t now = 1000;
    EndpointSelector selector(lookup.objectName(), [&now] { return now; });
    selector.setConnections(active, active);
    const int64_t hash = static_cast<int64_t>(seed) - 1;  // -1 included
    selector.getNextValidProxy();
    selector.getWeightedForNormal();
    selector.getHashProxyForNormal(hash);
    selector.getHashProxyForWeight(hash, true);
    selector.getHashProxyForWeight(hash, false);
    selector.getConHashProxyForNormal(hash);
    selector.getConHashProxyForWeight(hash, true);
    // Every scaled weight is at most 100: the order holds at most 101 entries per endpoint.
    check(selector.weightedOrder().size() <= 101 * active.size() + 1);
    check(selector.staticHashOrder().size() <= 101 * active.size() + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int64_t now = 0;
    FuzzLookup lookup(&now);
    lookup.init("Obj", "Loc@tcp -h 127.0.0.1 -p 9", "");
    uint32_t seed = data[0];
    size_t at = 1;
    for (int answer = 0; answer < 6 && at + 3 <= size; ++answer) {
        const uint8_t op = data[at];
        const size_t length = std::min<size_t>((size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
        at += 3;
        ReqMessagePtr message(new ReqMessage);
        message->request.funcName = kOperations[(op & 0x7f) % 6];
        message->response->ret = (op & 0x80) != 0 ? -1 : 0;
        message->response->buffer.assign(data + at, data + at + length);
        at += length;
        lookup.refresh();
        try {
            lookup.onDispatch(message);
        } catch (const std::exception&) {
            // A broken answer is refused as a whole.
        }
        selectOncePerMode(lookup, seed);
        now += 61000;  // the next answer is due
    }
    return 0;
}
