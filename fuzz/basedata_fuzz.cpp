// Arbitrary bytes as reference data: the first byte picks the road (a local cache file, a whole
// getDataBaseBin reply body as the wire carries it, or a reply payload that is LZ4-decompressed
// first), the rest is the input. Whatever loads
// builds the three tools, which then answer a fixed set of queries. Only the documented
// exceptions may come out: WexException and the standard logic and runtime errors.

#include <unistd.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/refdata/basic_adapter.h"
#include "data/refdata/basic_rpc_source.h"
#include "data/refdata/ex_factor_tool.h"
#include "data/refdata/market_session_tool.h"
#include "data/refdata/ref_data_tool.h"
#include "data/refdata/wex_exception.h"
#include "framework/codec/zel_exception.h"
#include "framework/util/rz_file.h"
#include "tavrin/data_table.h"

namespace {

// Turns one input into an algo::DataBase through a single long-lived adapter, then runs a fixed
// set of queries on the tools built from it. On the two reply roads ReplaySource takes the place
// of the remote service: the entry point sets its payload, and the adapter fetches it during the
// load. The source, the adapter and the scratch folder are made on the first input and kept for
// the process, while the DataBase is new each time. Queries run only when the load ends in 0.
class ReplaySource : public Tavrin::BaseDataSource {
  public:
    int32_t getDataBaseBin(const algo::DataBaseReq&, algo::DataBaseRspBin& reply, int64_t) override {
        reply.version = "fuzz";
        reply.binData = payload;
        return 0;
    }
    std::string payload;
};

// Adds in 64 bits and clamps, since a date taken from the input can lie near the int limit:
// 2147483647 plus 10000 stays 2147483647 instead of overflowing. The digits are added as a plain
// number, so 20210105 plus 300 gives 20210405.
int32_t plus(int32_t date, int64_t days) {
    return static_cast<int32_t>(std::clamp<int64_t>(date + days, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

template <typename F>
void guarded(F&& query) {
    // Each query has its own guard, so a refusal by one does not skip those after it. Any other
    // exception type, such as std::bad_alloc, passes through and ends the run.
    try {
        query();
    } catch (const WexException&) {
    } catch (const std::logic_error&) {
    } catch (const std::runtime_error&) {
    }
}

void queryTools(const algo::DataBase& db) {
    // The tools are built outside guarded(), so an exception from a constructor ends the run even
    // if its type is one that a query may throw.
    auto sessions = std::make_shared<const Tavrin::MarketSessionTool>(db);
    Tavrin::RefDataTool refs(db, sessions);
    Tavrin::ExFactorTool factors(db);
    const std::string markets[] = {"CS", "CF", db.tradingDays.empty() ? "" : db.tradingDays.front().tradeMarket};
    // The last date, like the last market, comes from the input's own calendar, so some queries
    // name a day and market the data holds. Text that does not start with a number makes atoi give
    // 0.
    const int32_t dates[] = {20210105, 20200101, 0, -1,
                             db.tradingDays.empty() ? 1 : std::atoi(db.tradingDays.front().tradeDate.c_str())};
    for (const std::string& market : markets) {
        for (int32_t date : dates) {
            guarded([&] { sessions->get_trade_dates(date, plus(date, 10000), market, {"D", 1}); });
            for (const char* letter : {"W", "M", "Q", "S", "Y"}) {
                guarded([&] { sessions->get_trade_dates(date, plus(date, 10000), market, {letter, -1}); });
                guarded([&] { sessions->get_next_trade_dates(date, 3, market, {letter, 1}, false); });
                guarded([&] { sessions->get_prev_trade_dates(date, 3, market, {letter, 2}, false); });
            }
            guarded([&] { sessions->get_trade_dates_interval(date, plus(date, 300), market, false); });
            guarded([&] { sessions->get_nearest_trade_date(date, market, true, false); });
            guarded([&] { sessions->get_open_time_offset(date, {market}); });
        }
    }
    for (const algo::RefData& source : db.refDatas) {
        const Tavrin::RefData ref = refs.get_ref_data(source.symbol);
        for (int32_t date : dates) {
            // Spreads the dates over different instants; it does not convert them to the days they
            // name. 20210105 % 100000 is 10105, which gives 873072000000 ms. The cast comes before
            // the multiplication, which would not fit in 32 bits.
            const int64_t ms = static_cast<int64_t>(date % 100000) * 86400000;
            guarded([&] { sessions->getMarketSession(ms, ref); });
            guarded([&] { sessions->get_next_start_timestamp(ms, ref); });
            guarded([&] { sessions->get_next_close_timestamp(ms, ref); });
            guarded([&] { sessions->get_bar_time_slots(date, plus(date, 1), ref, 1800, [](int32_t, const algo::TimeSlot&) {}); });
            guarded([&] { sessions->get_bar_time_slots(date, plus(date, 3), ref, 86400, [](int32_t, const algo::TimeSlot&) {}); });
            guarded([&] { refs.is_suspend(source.symbol, date); });
            guarded([&] { refs.is_ST(source.symbol, date); });
            guarded([&] { refs.get_nearest_trade_date(date, source.symbol, true); });
            guarded([&] { refs.get_nearest_trade_date(date, source.symbol, false); });
            guarded([&] { refs.get_symbols_by_set(source.symbol, date, true); });
            guarded([&] { refs.get_appointed_symbols("Y3", date); });
            guarded([&] { refs.get_appointed_symbols("Z0", date); });
        }
    }
    for (const algo::ExFactor& record : db.exFactors) {
        // Every pass adds one value to each of the seven columns, so they stay equal in length at
        // three rows. Both adjust_frame calls get this same frame, so the second starts from
        // whatever the first left in it.
        auto frame = std::make_shared<Tavrin::DataTableField>();
        for (int64_t date : {20200102LL, 20210105LL, 20211231LL}) {
            frame->add_int64_value("trade_date", date);
            frame->add_string_value("symbol", record.symbol);
            for (const char* name : {"high", "low", "open", "close", "settle"}) frame->add_double_value(name, 10);
        }
        guarded([&] { factors.adjust_frame(frame, 1); });
        guarded([&] { factors.adjust_frame(frame, 2); });
    }
}

std::string cachePath() {
    static const std::string dir = [] {
        // Prefers the memory-backed folder when it is writable. The process id keeps parallel runs
        // from sharing a cache.
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return base + "/fuzz_basedata_" + std::to_string(getpid());
    }();
    return dir;
}

// The run's scratch folder goes when the process exits.
void removeScratch() {
    kiv::RZ_File::removeFile(cachePath(), true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const std::shared_ptr<ReplaySource> source = std::make_shared<ReplaySource>();
    static Tavrin::BasicZelProxyAdapter adapter(::ServiceEndpoint{}, cachePath(), source);
    // Registered after the adapter's construction has called cachePath(). Exit work runs in
    // reverse order, so the folder is removed while the static path string still exists.
    static const int cleanup = std::atexit(removeScratch);
    (void)cleanup;
    algo::DataBase db;
    std::string version;
    int32_t rc = 0;
    // Bit 0 is tested first, so 3 takes the file road although bit 1 is set too; 2 takes the reply
    // body and 4 the bare payload.
    if (data[0] & 1) {
        const std::string file = cachePath() + "/input.cache";
        kiv::RZ_File::writeAll(file, input);
        rc = adapter.load_basic_data_from_local(file, version, db);
        if (rc == 13) rc = 0;  // no instruments: the calendar still builds
    } else if (data[0] & 2) {
        // The reply body: code and reply record, then the payload as the loader takes it.
        algo::DataBaseRspBin reply;
        try {
            // A body that does not decode, or whose code is not 0, stops here and never reaches
            // the loader.
            if (Tavrin::decodeDataBaseReply(std::vector<char>(input.begin(), input.end()), reply) != 0) return 0;
        } catch (const kiv::ZelDecodeException&) {
            return 0;
        }
        source->payload = reply.binData;
        rc = adapter.load_basic_by_fields("marketSessions,tradingDays", version, db);
    } else {
        // With no reply record around it, the input reaches decompression without first having to
        // be a valid reply body.
        source->payload = input;
        rc = adapter.load_basic_by_fields("marketSessions,tradingDays", version, db);
    }
    if (rc == 0) queryTools(db);
    return 0;
}
