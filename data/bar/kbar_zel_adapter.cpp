/*
 * Fetches bars from the remote read service and turns them into frames, for one symbol as a bar
 * table or for several as one frame per field. Both range reads take trade dates from the host,
 * build a request context with an on_bar callback, and let get_valid_req_param walk the dates
 * through fetch_chunk. Bars reach the frame through that callback, while the time each chunk took
 * sets the size of the next. Price adjustment runs once, after the last chunk, and a failed chunk
 * throws, so no partial frame is returned.
 */
#include "data/bar/kbar_zel_adapter.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <set>
#include <stdexcept>

#include "api/converters.h"
#include "data/refdata/wex_exception.h"
#include "framework/base/rz_time_provider.h"
#include "framework/log/rz_log.h"
#include "framework/rpc/communicator.h"
#include "data/refdata/service_protocol.h"

// The function argument must be a string literal, because it is joined to its neighbours by
// literal concatenation.
#define ZEL_LOG(level, function) KIV_CLOG("logic", level) << "Tavrin::KBarZelProxyAdapter::" function "|"

namespace Tavrin {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kMaxSlowChunks = 3;
constexpr int kChunkGrowth = 40;

// An explicitly configured servant name wins; otherwise the name depends on whether the endpoint
// is HTTP. The protocol is set before the proxy is handed out, so each request through it already
// uses the right one.
std::shared_ptr<KBarObjProxy> connect(const ServiceEndpoint& endpoint, int32_t timeoutMs) {
    const std::string object = !endpoint.servant.empty()  ? endpoint.servant
                               : endpoint.is_http         ? "quant_kbar_server"
                                                          : "algo.KBarReadServer.KBarObj";
    kiv::ServantProxy* proxy = kiv::Communicator::getInstance()->stringToProxy(object + "@" + endpoint.endpoint.toString());
    if (proxy == nullptr) throw WexException("can't connect to remote proxy!!!", 1);
    setDataServiceProtocol(*proxy, endpoint.is_http);
    proxy->timeout(timeoutMs);
    proxy->setAsyncTimeout(timeoutMs);
    proxy->setSyncTimeout(timeoutMs);
    return std::make_shared<KBarObjProxy>(proxy);
}

// Having no trade date is reported in the log and on stdout but is not an exception: callers
// return the empty map as their result.
FrameMap noTradeDate(int start_date, int end_date) {
    const std::string text = "no trade date in this range!!![ " + std::to_string(start_date) + ", " +
                             std::to_string(end_date) + " ]";
    ZEL_LOG(error, "get_bars") << text << std::endl;
    std::cout << text << std::endl;
    return {};
}

}  // namespace

KBarZelProxyAdapter::KBarZelProxyAdapter(const std::shared_ptr<DataCacheProxy>& cache,
                                         std::shared_ptr<BarDataHost> host, const ServiceEndpoint& endpoint,
                                         int32_t timeoutMs, BarContextMap requestContext)
    : KBarZelProxyAdapter(cache, std::move(host), connect(endpoint, timeoutMs), std::move(requestContext)) {}

// Each span in seconds maps to its budget of symbols times dates for the first chunk: daily bars
// of 100 symbols start with 28800 / 100 = 288 dates. The cache is held weakly, so this object does
// not keep it alive. The default of refs_ reads host_, which therefore has to stay declared before
// it.
KBarZelProxyAdapter::KBarZelProxyAdapter(const std::shared_ptr<DataCacheProxy>& cache,
                                         std::shared_ptr<BarDataHost> host, std::shared_ptr<KBarObjProxy> proxy,
                                         BarContextMap requestContext)
    : proxy_(std::move(proxy)),
      host_(std::move(host)),
      cache_ref_(cache),
      request_context_(std::move(requestContext)),
      span_limits_{{86400, 28800}, {60, 300}, {300, 600}, {900, 1800}, {1800, 3600}, {3600, 7200}} {}

int64_t KBarZelProxyAdapter::now_ms() const {
    return clock_ ? clock_() : kiv::RZ_TimeProvider::getInstance()->nowMs();
}

KBarRequestContext KBarZelProxyAdapter::make_context(int span) const {
    const BarKind kind = timespan_to_bar_kind(span);
    KBarRequestContext context;
    context.proxy = proxy_;
    context.request.binType = load_mode_;
    context.request.barType = kind.barType;
    context.request.interval = kind.interval;
    context.request_context = request_context_;
    context.sleeper = sleeper_;
    context.clock = clock_;
    return context;
}

// The qualification is needed: an unqualified name would find this member instead of the free
// function.
TimeStopMap KBarZelProxyAdapter::get_timestops(int start_date, int end_date, int span, const RefData& ref) {
    return Tavrin::get_timestops(*host_, start_date, end_date, span, ref);
}

// Returns the speed factor by integer division, so 0 means the chunk was slower than the target.
// With a target of 2000, 900 ms gives 2000 / 901 = 2, 1500 ms gives 1 and 2000 ms gives 2000 /
// 2001 = 0. The added 1 avoids dividing by zero when the clock has not moved.
double KBarZelProxyAdapter::fetch_chunk(KBarRequestContext& context, const std::vector<int32_t>& dates, int position,
                                        int count, const std::vector<std::string>& symbols) {
    const int64_t start = now_ms();
    // Only the dates change between chunks; the context and its on_bar callback are reused, so
    // bars of all chunks gather in the same frames.
    context.request.tradeDates.assign(dates.begin() + position, dates.begin() + position + count);
    const int rc = get_history_bars(context, symbols);
    if (rc != 0) {
        ZEL_LOG(error, "get_bars") << "get_history_bars failed|rc=" << rc << std::endl;
        throw WexException("can't get bar from remote now!!!", rc);
    }
    const int64_t elapsed = now_ms() - start + 1;
    return static_cast<double>(target_ms_ / elapsed);
}

void KBarZelProxyAdapter::get_valid_req_param(int date_count, int symbol_count, int span,
                                              const ChunkFetcher& fetch_chunk) {
    const auto found = span_limits_.find(span);
    // A span not in the table gets a limit of 0, so any symbol count above 0 is refused. A count
    // equal to the limit passes and starts with one date per chunk.
    const int64_t limit = found == span_limits_.end() ? 0 : found->second;
    if (limit < symbol_count) {
        throw std::logic_error("symbol size too big!!! must be less than " + std::to_string(limit) + "!!!");
    }
    // Guards the division below.
    if (symbol_count <= 0) return;
    const int64_t first = limit / symbol_count;
    const int64_t cap = kChunkGrowth * first;
    int64_t step = first;
    int slow = 0;
    for (int position = 0; position < date_count;) {
        // The last chunk is cut to the dates left. For 60-second bars of 10 symbols the first step
        // is 300 / 10 = 30 and the cap 1200; with 100 dates and a factor of 2 the chunks are 30,
        // 60 and 10.
        const int count = static_cast<int>(std::min<int64_t>(step, date_count - position));
        double factor = fetch_chunk(position, count);
        if (factor == 0) {
            // The slow chunk's bars are kept: the walk goes on with smaller chunks instead of
            // asking for the same dates again.
            if (++slow > kMaxSlowChunks) throw std::logic_error("net speed can not supported conn to kbar server!!!");
            // At least one date, since a step of 0 would never advance the position.
            step = std::max(1, count / 2);
        } else {
            factor = std::min(factor, 2.0);
            step = factor > 1 ? std::min<int64_t>(cap, static_cast<int64_t>(count * factor)) : count;
        }
        position += count;
    }
}

FrameMap KBarZelProxyAdapter::get_bars(int start_date, int end_date, const RefData& ref, int span,
                                       const BarOptions& options) {
    const std::vector<int32_t> dates = host_->get_trade_dates(start_date, end_date, ref.trade_market);
    if (dates.empty()) return noTradeDate(start_date, end_date);
    KBarRequestContext context = make_context(span);
    const int32_t perDay = timespan_to_bar_kind(span).barsPerDay;
    auto frame = std::make_shared<DataTableField>(BAR_FRAME_COLUMNS, dates.size() * static_cast<uint64_t>(perDay));
    // Rows are appended as they arrive, without matching them to time stops or padding gaps.
    context.on_bar = [&frame](const algo::KBar& bar) { append_bar_row(bar, frame); };
    const std::vector<std::string> symbols{ref.symbol};
    get_valid_req_param(static_cast<int>(dates.size()), 1, span, [&](int position, int count) {
        return fetch_chunk(context, dates, position, count, symbols);
    });
    host_->adjust_frame_by_ex_factor(frame, price_mode_from_string(options.price_mode));
    return {{ref.symbol, frame}};
}

FrameMap KBarZelProxyAdapter::get_bars(int start_date, int end_date, const std::vector<RefData>& refs, int span,
                                       const BarOptions& options) {
    const std::vector<std::string> fields = requested_bar_fields(options);
    if (refs.empty()) return {};
    // The first symbol's market decides the dates and time stops for the whole list.
    const std::vector<int32_t> dates = host_->get_trade_dates(start_date, end_date, refs.front().trade_market);
    if (dates.empty()) return noTradeDate(start_date, end_date);
    const int mode = price_mode_from_string(options.price_mode);
    const TimeStopMap stops = get_timestops(start_date, end_date, span, refs.front());
    if (stops.empty()) {
        const std::string text = "the time_stops is empty!!!|start_date=" + std::to_string(start_date) +
                                 "|end_date=" + std::to_string(end_date);
        ZEL_LOG(error, "get_bars") << text << std::endl;
        std::cout << text << std::endl;
        return {};
    }
    std::vector<std::string> symbols;
    for (const RefData& ref : refs) symbols.push_back(ref.symbol);
    FrameMap frames = make_field_frames(stops, refs, fields);
    // The binary search in on_bar needs these stops in ascending order.
    std::vector<int64_t> stopList;
    stopList.reserve(stops.size());
    for (const auto& entry : stops) stopList.push_back(entry.first);
    // As a set, it also makes a symbol listed twice be padded only once.
    const std::set<std::string> wanted(symbols.begin(), symbols.end());

    // One frame can stand for all when checking column lengths, because padding and appending go
    // to every frame together.
    DataTableField& firstFrame = dynamic_cast<DataTableField&>(*frames.begin()->second);
    KBarRequestContext context = make_context(span);
    context.on_bar = [&](const algo::KBar& bar) {
        // By time-stop index, so the order in which the service sends bars does not matter.
        const size_t row = static_cast<size_t>(std::lower_bound(stopList.begin(), stopList.end(), bar.timeStop) -
                                               stopList.begin());
        // With stops 10, 20 and 30, a bar at 15 falls to row 1 and one at 31 is dropped. A row
        // already covered by the symbol's column, by a bar or by padding, is not overwritten.
        if (row >= stopList.size() || wanted.count(bar.symbol) == 0 ||
            firstFrame.get_column(bar.symbol).size() > row) {
            ++dropped_;
            return;
        }
        // Padding first brings the column to exactly row entries, so the append below lands on the
        // bar's own time stop.
        pad_column_in_frames(row, bar.symbol, frames, kNaN, options.pre_fill);
        append_bar_by_field(bar, frames);
    };
    get_valid_req_param(static_cast<int>(dates.size()), static_cast<int>(refs.size()), span,
                        [&](int position, int count) { return fetch_chunk(context, dates, position, count, symbols); });
    // Brings every column to full length, including those of symbols that received no bar, before
    // prices are adjusted.
    for (const std::string& symbol : wanted) pad_column_in_frames(stops.size(), symbol, frames, kNaN, options.pre_fill);
    host_->adjust_bars_by_ex_factor(frames, mode);
    return frames;
}

FrameMap KBarZelProxyAdapter::get_bars_by_count(int64_t, int, const std::vector<RefData>&, int, const BarOptions&) {
    return {};
}

FrameMap KBarZelProxyAdapter::get_bars_by_count(int64_t, int, const RefData&, int, const BarOptions&) { return {}; }

// Stores nothing, so the 0 returned does not show that a bar was saved.
int KBarZelProxyAdapter::save_data(std::string, uint32_t, uint32_t, const algo::KBar&) { return 0; }

int KBarZelProxyAdapter::save_data(std::string, uint32_t, uint32_t, const algo::KBarGroup&) { return 0; }

// Callers must be ready for null whatever the symbol or span.
std::shared_ptr<tsb::TableHelper> KBarZelProxyAdapter::get_kbar_helper(const std::string&, int) { return nullptr; }

}  // namespace Tavrin
