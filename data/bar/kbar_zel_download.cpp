// The download side of the bar service client: fills the bar tables of the cache.
#include <algorithm>
#include <cctype>

#include "common/eno_codes.h"
#include "data/bar/kbar_zel_adapter.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"

namespace Tavrin {
namespace {

// In seconds, as are the minute spans, which download_min_kbar computes as minutes times 60.
constexpr int kDaySpan = 86400;

// What parseBarTable reads from a name. The kind flags rest on a substring while complete needs
// exact tokens, so a malformed bar name still has a kind; check_table_name uses that gap to refuse
// it yet let tables of other kinds pass.
struct BarTableName {
    bool day = false;
    bool minute = false;
    int minutes = 0;
    std::string market;
    bool complete = false;  // every token read: kind, interval and market
};

// An interval as the record names write it: 1 to 4 digits, no leading zero (BAR_DAY_01_SH
// would hold the same bars under a second record).
bool isInterval(const std::string& text) {
    // Four digits keep the number small: 9999 minutes times 60 is 599940 seconds, which fits an
    // int. The lambda takes unsigned char because isdigit is undefined for negative char values.
    return !text.empty() && text.size() <= 4 && text[0] != '0' &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool isMarketCode(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// BAR_<kind>_<number>_<market>: the third token is the minutes (1 for day bars).
BarTableName parseBarTable(const std::string& table) {
    // BAR_MIN_5_SH splits into BAR, MIN, 5 and SH, which gives minute, minutes 5, market SH and
    // complete. BAR_DAY_5_SH still sets day but is not complete, since day bars accept only 1.
    BarTableName name;
    name.day = table.find("BAR_DAY_") != std::string::npos;
    name.minute = !name.day && table.find("BAR_MIN_") != std::string::npos;
    const std::vector<std::string> tokens = kiv::RZ_Util::split(table, "_", true);
    if (tokens.size() > 2) name.minutes = std::atoi(tokens[2].c_str());
    if (tokens.size() > 3) name.market = tokens[3];
    // A three-token name such as BAR_DAY_SH has no market token: its market would be empty.
    name.complete = tokens.size() == 4 && tokens[0] == "BAR" && isInterval(tokens[2]) && isMarketCode(tokens[3]) &&
                    ((tokens[1] == "DAY" && name.minutes == 1) || (tokens[1] == "MIN" && name.minutes > 0));
    return name;
}

}  // namespace

// The lambdas share ownership of the host, so it lives as long as the refs do. With a null host
// they answer with empty lists, a default RefData and false, so check_table_name refuses day and
// minute tables before their symbols are looked up.
BarDownloadRefs hostBarDownloadRefs(std::shared_ptr<BarDataHost> host) {
    BarDownloadRefs refs;
    refs.market_symbols = [host](const std::string& market, int date) {
        return host ? host->get_market_symbols(market, date) : std::vector<std::string>();
    };
    refs.ref_data = [host](const std::string& symbol) { return host ? host->get_ref_data(symbol) : RefData(); };
    refs.is_trade_date = [host](int date, const std::string& market) {
        return host && host->is_trade_date(date, market);
    };
    refs.known_market = [host](const std::string& market) { return host && host->knows_market(market); };
    return refs;
}

void KBarZelProxyAdapter::set_download_retries(int retries, std::string service) {
    // Retries come after the first try, hence the added 1, computed in 64 bits so that INT_MAX
    // cannot overflow. The clamp keeps at least one attempt: retries 0 gives 1, and -5 gives -4,
    // which is raised to 1.
    download_attempts_ = static_cast<int>(std::clamp<int64_t>(int64_t{retries} + 1, 1, kFetchAttempts));
    service_ = std::move(service);
}

// Builds the request used by both day and minute downloads. The group callback holds saved by
// reference, so the caller's variable must outlive every use of the context; both callers declare
// it first.
KBarRequestContext KBarZelProxyAdapter::make_download_context(const std::string& table, int span, int date,
                                                              int& saved) const {
    KBarRequestContext context = make_context(span);
    context.request.tradeDate = date;
    context.max_attempts = download_attempts_;
    if (failed_attempt_listener_) {
        // Listener and service are copied in, so a context keeps reporting with the values that
        // were set when it was built.
        context.on_failed_attempt = [listener = failed_attempt_listener_, service = service_](int attempt, int attempts,
                                                                                            int rc) {
            listener(FailedAttempt{service, attempt, attempts, rc});
        };
    }
    // Taken from the request itself, so that groups are saved under the same type and interval
    // that were asked for.
    const uint32_t barType = static_cast<uint32_t>(context.request.barType);
    const uint32_t interval = static_cast<uint32_t>(context.request.interval);
    // The cache's result is kept: a group that did not reach the cache must not count as stored.
    context.on_group = [cache = cache_ref_, table, barType, interval, &saved](const algo::KBarGroup& group) {
        const auto strong = cache.lock();
        if (!strong) return;
        const int rc = strong->save_data(table, barType, interval, group);
        // The first failure is kept while later groups are still saved: codes 0, 7, 0 leave 7, so
        // a late success cannot hide it.
        if (saved == 0) saved = rc;
    };
    return context;
}

int KBarZelProxyAdapter::download_one_day(const std::string& table, int date) {
    const BarTableName name = parseBarTable(table);
    if (!name.day && !name.minute) {
        KIV_CLOG("logic", error) << "unsupported " << table << std::endl;
        return ENO_DO_NOT_SUPPORT;
    }
    if (name.minute) {
        KIV_CLOG("logic", error) << "unsupported " << table << std::endl;
        return 0;
    }
    if (const int refused = check_table_name(table); refused != 0) return refused;
    const std::vector<std::string> symbols = refs_.market_symbols(name.market, date);
    if (symbols.empty()) {
        // Nothing requested is nothing stored: the day must not be recorded as held.
        KIV_CLOG("logic", warn) << "no listed symbol|table=" << table << "|market=" << name.market
                                << "|date=" << date << std::endl;
        return ENO_DATA_NOT_EXSIT;
    }
    return download_daily_bar(table, symbols, date);
}

// Day and minute tables name their kind, interval and market exactly, and the market is one the
// calendar knows: a day of a market nobody trades must not count as held.
int KBarZelProxyAdapter::check_table_name(const std::string& table) {
    const BarTableName name = parseBarTable(table);
    if (!name.day && !name.minute) return 0;  // tick tables answer by day
    if (!name.complete) {
        KIV_CLOG("logic", error) << "invalid bar table name|table=" << table << std::endl;
        return ENO_PARAM_UNVALID;
    }
    if (!refs_.known_market || !refs_.known_market(name.market)) {
        KIV_CLOG("logic", error) << "unknown market|table=" << table << "|market=" << name.market << std::endl;
        return ENO_PARAM_UNVALID;
    }
    return 0;
}

// Sends the symbols in chunks through one context, replacing only its symbol list. A chunk without
// data does not stop the loop, since later chunks may have bars; a service error or a failed save
// does, and chunks saved before it are not undone.
int KBarZelProxyAdapter::download_daily_bar(const std::string& table, const std::vector<std::string>& symbols,
                                            int date) {
    int saved = 0;
    KBarRequestContext context = make_download_context(table, kDaySpan, date, saved);
    for (size_t from = 0; from < symbols.size(); from += kDailyChunk) {
        // The min ends the last chunk at the end of the list: with 250 symbols and a chunk size of
        // 100, the ranges would be 0-100, 100-200 and 200-250.
        const std::vector<std::string> chunk(
            symbols.begin() + static_cast<std::ptrdiff_t>(from),
            symbols.begin() + static_cast<std::ptrdiff_t>(std::min(symbols.size(), from + kDailyChunk)));
        context.request.symbols = chunk;
        const int rc = get_history_bars(context, chunk);
        if (rc != 0 && rc != ENO_DATA_NOT_EXSIT) {
            KIV_CLOG("logic", error) << "get_history_bars failed|symbols=" << chunk.size() << "|rc=" << rc
                                     << std::endl;
            return rc;
        }
        if (saved != 0) return saved;
    }
    return saved;
}

int KBarZelProxyAdapter::download_min_kbar(const std::string& table, const std::vector<std::string>& symbols,
                                           int date) {
    if (symbols.empty()) return 0;
    const BarTableName name = parseBarTable(table);
    if (table.find("BAR_MIN_") == std::string::npos) {
        KIV_CLOG("logic", error) << "unsupported " << table << std::endl;
        return ENO_DO_NOT_SUPPORT;
    }
    if (const int refused = check_table_name(table); refused != 0) return refused;
    // The first symbol stands for the whole list: its trade_market alone decides whether the date
    // is a trading day, so symbols passed together need to share a trading calendar.
    const RefData first = refs_.ref_data(symbols.front());
    if (first.market.empty()) {
        KIV_CLOG("logic", error) << "unsupported symbol=" << symbols.front() << std::endl;
        // Not 0: the manager would record the day as held for the whole chunk.
        return ENO_PARAM_UNVALID;
    }
    if (!refs_.is_trade_date(date, first.trade_market)) return 0;
    return download_min_bar(table, symbols, name.minutes * 60, date);
}

int KBarZelProxyAdapter::download_min_bar(const std::string& table, const std::vector<std::string>& symbols, int span,
                                          int date) {
    int saved = 0;
    KBarRequestContext context = make_download_context(table, span, date, saved);
    context.request.symbols = symbols;
    // All symbols go in one call. Unlike the daily path, ENO_DATA_NOT_EXSIT is returned to the
    // caller, as there is no further chunk to go on to.
    const int rc = get_history_bars(context, symbols);
    if (rc != 0) {
        KIV_CLOG("logic", error) << "get_history_bars failed|rc=" << rc << std::endl;
        return rc;
    }
    return saved;
}

int KBarZelProxyAdapter::download_by_range(const std::string&, int, int) {
    KIV_CLOG("logic", error) << "It's not implemented yet" << std::endl;
    return ENO_DO_NOT_SUPPORT;
}

bool KBarZelProxyAdapter::is_support_table(const std::string& table) {
    return table.find("BAR_DAY_") != std::string::npos || table.find("BAR_MIN_") != std::string::npos ||
           table.find("BAR_TICK_") != std::string::npos;
}

bool KBarZelProxyAdapter::is_download_by_range(const std::string&) { return false; }

// Minute tables get their symbols from the caller through download_min_kbar, while day tables look
// theirs up by market in download_one_day.
bool KBarZelProxyAdapter::is_download_by_symbols(const std::string& table) {
    return table.find("BAR_MIN_") != std::string::npos;
}

void KBarZelProxyAdapter::resolve_tables(std::vector<std::string>&) {}

}  // namespace Tavrin
