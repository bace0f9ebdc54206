#pragma once
// One bar fetch: getBarsBySet on the bar read service, retried until the service answers, the
// reply's plain bars or LZ4-compressed bar groups decoded and handed to the caller's callbacks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/rpc/servant_proxy.h"
#include "protocol/bar.h"

namespace Tavrin {

using BarContextMap = std::map<std::string, std::string>;
// Blocks the calling thread for whole seconds; tests pass one that only records.
using BarSleeper = std::function<void(int seconds)>;
void sleepSeconds(int seconds);

// Client side of getBarsBySet: the request struct at tag 1; the reply's int at tag 0 and
// KBarList at tag 2, both required.
std::vector<char> encodeBarsBySetRequest(const algo::KBarSetReq& request);
int32_t decodeBarsBySetReply(const char* data, size_t length, algo::KBarList& reply);

// The typed proxy of the bar read service.
class KBarObjProxy {
  public:
    explicit KBarObjProxy(kiv::ServantProxy* proxy) : proxy_(proxy) {}
    virtual ~KBarObjProxy() = default;
    // Transport failures raise the RPC client's exceptions, bad replies the codec's.
    virtual int getBarsBySet(const algo::KBarSetReq& request, algo::KBarList& reply, const BarContextMap& context,
                             BarContextMap* status = nullptr);
    kiv::ServantProxy* servant() const { return proxy_; }

  private:
    kiv::ServantProxy* proxy_;
};

// The state of one fetch sequence; reused for every chunk of one read.
struct KBarRequestContext {
    std::shared_ptr<KBarObjProxy> proxy;
    algo::KBarSetReq request;
    std::function<void(const algo::KBar&)> on_bar;
    std::function<void(const algo::KBarGroup&)> on_group;  // takes precedence over on_bar
    double last_speed = 0;
    uint64_t total_bytes = 0;
    uint64_t total_ms = 0;
    BarContextMap request_context;  // sent as the context of every call
    BarSleeper sleeper = sleepSeconds;
    std::function<int64_t()> clock;  // ms; the framework clock when empty
    // Attempts of one fetch, 1 to kFetchAttempts; fewer where the configuration bounds them.
    int max_attempts = 10;
    // Told after each failed attempt (1-based) of `attempts`, with its code; the last one ends
    // the fetch.
    std::function<void(int attempt, int attempts, int rc)> on_failed_attempt;
};

inline constexpr int kFetchAttempts = 10;

// The decompressed bytes one reply may carry in total; beyond it the fetch gives 11.
inline constexpr uint64_t kMaxReplyBytes = 1ULL << 30;

// Decodes a reply's bars (load mode 0 or 3) into `group`; `size` gets the compressed bytes.
// 0, 9 (unknown load mode) or 11 (a block that does not decompress, or too much output).
int decodeKBarList(const algo::KBarList& reply, algo::KBarGroup& group, uint64_t& size);

// 0 when the bars, if any, were delivered; else 15, 11, 9 or the last attempt's code.
int get_history_bars(KBarRequestContext& context, const std::vector<std::string>& symbols);

}  // namespace Tavrin
