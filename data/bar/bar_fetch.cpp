/*
 * Fetches history bars for a list of symbols and hands them to the caller's callbacks.
 * get_history_bars settles the date fields of the request, calls the proxy until a code ends the
 * loop or the attempts run out, then has decodeKBarList turn the reply into one group. The
 * request, callbacks and running totals sit in the KBarRequestContext, so what one call changes
 * there is what the next chunk starts from.
 */
#include "data/bar/bar_fetch.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "data/bar/bar_group.h"
#include "framework/base/rz_time_provider.h"
#include "framework/codec/zel_stream.h"
#include "framework/log/rz_log.h"

#define FETCH_LOG(level) KIV_CLOG("logic", level) << "Tavrin::get_history_bars|"

namespace Tavrin {

namespace {

// Seconds to wait after code 8; ten such answers block the calling thread for 10 × 15 = 150
// seconds. Other retried codes wait kRetrySleep.
constexpr int kNotReadySleep = 15;
constexpr int kRetrySleep = 1;

int64_t nowMs(const KBarRequestContext& context) {
    return context.clock ? context.clock() : kiv::RZ_TimeProvider::getInstance()->nowMs();
}

// "|" tradeDates count "|" tradeDate "|" barType "|" interval, the tail of the fetch's lines.
std::string requestTail(const algo::KBarSetReq& request) {
    return "|" + std::to_string(request.tradeDates.size()) + "|" + std::to_string(request.tradeDate) + "|" +
           std::to_string(request.barType) + "|" + std::to_string(request.interval);
}

}  // namespace

void sleepSeconds(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

std::vector<char> encodeBarsBySetRequest(const algo::KBarSetReq& request) {
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    os.write(request, 1);
    return os.takeBuffer();
}

// Tag 0 holds the return code and the reply sits at 2, since tag 1 belongs to the request. The
// tags must match the service's.
int32_t decodeBarsBySetReply(const char* data, size_t length, algo::KBarList& reply) {
    kiv::ZelInputStream is(data, length);
    int32_t ret = 0;
    is.read(ret, 0, true);
    is.read(reply, 2, true);
    return ret;
}

int KBarObjProxy::getBarsBySet(const algo::KBarSetReq& request, algo::KBarList& reply,
                               const BarContextMap& context, BarContextMap* status) {
    std::vector<char> body = encodeBarsBySetRequest(request);
    std::shared_ptr<kiv::BasePacket> response = proxy_->invokeSyncMove(0, "getBarsBySet", body, context);
    // Handed over before decoding, so the caller has the status even when the body makes the
    // decoder throw.
    if (status != nullptr) *status = std::move(response->status);
    return decodeBarsBySetReply(response->buffer.data(), response->buffer.size(), reply);
}

// Load mode 0 replaces the group's bars and leaves `size` at 0; mode 3 appends block after block.
// After a failure the group may already hold bars of earlier blocks, so the caller must discard
// it.
int decodeKBarList(const algo::KBarList& reply, algo::KBarGroup& group, uint64_t& size) {
    size = 0;
    if (reply.binType == 0) {
        group.bars = reply.data;
        return 0;
    }
    if (reply.binType != 3) return 9;
    uint64_t decompressed = 0;
    for (const std::string& block : reply.binBuf) {
        size += block.size();
        std::string bytes;
        if (!lz4UncompressRetry(block.data(), block.size(), bytes)) return 11;
        decompressed += bytes.size();
        // Checked over all blocks together, before the block's bars are unpacked: with three
        // blocks of 400 MiB, 400 and 800 pass and 1200 exceeds the 1024 MiB limit.
        if (decompressed > kMaxReplyBytes) return 11;
        algo::KBarGroupBin bin;
        decodeKBarGroupBin(bytes, bin);
        for (const algo::TimeStampKBar& entry : bin.bars) group.bars.push_back(unpackKBar(entry));
    }
    return 0;
}

int get_history_bars(KBarRequestContext& context, const std::vector<std::string>& symbols) {
    if (symbols.empty()) return 0;
    algo::KBarSetReq& request = context.request;
    request.symbols = symbols;
    // A single date travels in tradeDate with an empty list: {20240105} becomes tradeDate
    // 20240105. When the list is empty already, tradeDate stays as the caller set it.
    if (request.tradeDates.size() == 1) {
        request.tradeDate = request.tradeDates.front();
        request.tradeDates.clear();
    } else if (!request.tradeDates.empty()) {
        request.tradeDate = 0;  // a date left from an earlier one-date chunk would contradict the list
    }
    const int64_t start = nowMs(context);
    algo::KBarList reply;
    int rc = 0;
    // At least one call is made whatever the setting: 0 gives 1 attempt, 50 gives 10.
    const int attempts = std::clamp(context.max_attempts, 1, kFetchAttempts);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        bool threw = true;
        try {
            // A fresh reply for each attempt, so that nothing decoded before an exception mixes
            // with the next answer.
            reply = algo::KBarList();
            rc = context.proxy->getBarsBySet(request, reply, context.request_context);
            threw = false;
        } catch (const std::exception& e) {
            FETCH_LOG(error) << "getBarsBySet exception|" << e.what() << std::endl;
            rc = 13;
        } catch (...) {
            FETCH_LOG(error) << "getBarsBySet unknown exception" << std::endl;
            rc = 13;
        }
        if (rc == 0) break;
        // Both codes end the fetch at once as 15, without a retry and without telling
        // on_failed_attempt.
        if (rc == 12 || rc == 15) return 15;
        // No bars for the request counts as success: neither bar callback runs and the totals stay
        // unchanged.
        if (rc == 206) {
            FETCH_LOG(debug) << "kbar not exist|" << symbols.size() << "|" << symbols.front() << requestTail(request) << std::endl;
            return 0;
        }
        if (context.on_failed_attempt) context.on_failed_attempt(attempt + 1, attempts, rc);
        if (rc == 8) {
            context.sleeper(kNotReadySleep);
            continue;
        }
        if (!threw) FETCH_LOG(debug) << "timeout for retry times:" << attempt << "|ret=" << rc << std::endl;
        context.sleeper(kRetrySleep);
    }
    if (rc != 0) {
        FETCH_LOG(error) << "call getBarsBySet after " << attempts << " times failed|rc=" << rc << std::endl;
        return rc;
    }
    // Measured from before the first attempt, so waits between retries count. The added 1 keeps
    // the division below from hitting zero when the clock has not advanced.
    const int64_t elapsed = nowMs(context) - start + 1;
    algo::KBarGroup group;
    uint64_t size = 0;
    const int decoded = decodeKBarList(reply, group, size);
    if (decoded == 11) {
        FETCH_LOG(error) << "uncompress exception|" << symbols.size() << requestTail(request) << std::endl;
        return 11;
    }
    if (decoded == 9) {
        FETCH_LOG(error) << "unknown kbar load mode!!!" << std::endl;
        return 9;
    }
    // The callbacks run before the totals are updated, so they still see the figures of earlier
    // fetches. on_group is called even for a group without bars.
    if (context.on_group) {
        context.on_group(group);
    } else if (context.on_bar) {
        for (const algo::KBar& bar : group.bars) context.on_bar(bar);
    }
    // Compressed bytes per millisecond: 60000 bytes in 300 ms give 200. A plain reply gives 0.
    context.last_speed = static_cast<double>(size) / static_cast<double>(elapsed);
    context.total_ms += static_cast<uint64_t>(elapsed);
    context.total_bytes += size;
    const std::string who = symbols.size() == 1 ? "symbol=" + symbols.front()
                                                : "symbols.size=" + std::to_string(symbols.size());
    FETCH_LOG(debug) << "download finished|" << who << requestTail(request) << "|speed=" << context.last_speed
                     << "|size=" << size << "|elapse=" << (nowMs(context) - start) << std::endl;
    return 0;
}

}  // namespace Tavrin
