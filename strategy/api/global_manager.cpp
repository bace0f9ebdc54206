/*
 * Forwards a strategy's calls to the objects that do the work. Most calls look the running proxy
 * up in the global registry at the time of the call, then go to the proxy itself, its data
 * manager, its calendar or the factor api behind that calendar. Nothing is cached here, so a call
 * made before a proxy exists throws a StrategyException. An analyzer may be registered earlier,
 * since it is parked until start-up. Texts such as side, time in force or report period are turned
 * into integer codes here before they are passed on.
 */
#include "strategy/api/global_manager.h"

#include <array>
#include <charconv>
#include <mutex>
#include <utility>

#include "api/converters.h"
#include "common/eno_codes.h"
#include "data/startup/global_registry.h"
#include "strategy/api/strategy_entry.h"
#include "strategy/data/strategy_exception.h"

namespace Tavrin {

// An api already in the registry is kept; a GlobalManager is made only when the slot is empty.
// Callers racing on the first call wait for the one inside call_once, so they can't create two. If
// the creation throws, the flag stays unset and the next call tries again.
std::shared_ptr<StrategyApi> registryStrategyApi() {
    GlobalRegistry& registry = GlobalRegistry::instance();
    static std::once_flag once;
    std::call_once(once, [&registry] {
        if (!registry.strategyApi) registry.strategyApi = std::make_shared<GlobalManager>();
    });
    return registry.strategyApi;
}

// ---- lookups -------------------------------------------------------------------------------------

std::shared_ptr<StrategyProxyCPlus> GlobalManager::proxy() {
    // The cast yields null both for an empty slot and for a proxy of another type, so both end in
    // the same error. The shared_ptr handed back holds a share of its own: a proxy in use by one
    // call outlives a release of the registry during that call.
    std::shared_ptr<StrategyProxyCPlus> running =
        std::dynamic_pointer_cast<StrategyProxyCPlus>(GlobalRegistry::instance().strategyProxy);
    if (!running) throw StrategyException("strategy not initialized!", ENO_STRATEGY_NOT_EXISTS);
    return running;
}

// The reference holds no share of the proxy. In the form data(proxy()).f() the temporary
// shared_ptr lives to the end of the full expression, which covers the call to f.
DataManager& GlobalManager::data(const std::shared_ptr<StrategyProxyCPlus>& running) {
    DataManager* data = running->dataManager();
    if (data == nullptr) throw StrategyException("strategy not initialized!", ENO_STRATEGY_NOT_EXISTS);
    return *data;
}

DataApi& GlobalManager::calendar(const std::shared_ptr<StrategyProxyCPlus>& running) {
    const std::shared_ptr<DataApi>& api = running->dataApi();
    if (!api) throw StrategyException("strategy not initialized!", ENO_STRATEGY_NOT_EXISTS);
    return *api;
}

// Goes through calendar(), so a missing proxy or data api is reported first as not initialized.
// ENO_DATA_NOT_READY is left for the case where the data api is there but its factor part is not.
FactorApi& GlobalManager::factors(const std::shared_ptr<StrategyProxyCPlus>& running) {
    DataApi& api = calendar(running);
    if (!api.factor) throw StrategyException("factor api not initialized!", ENO_DATA_NOT_READY);
    return *api.factor;
}

// ---- the run -------------------------------------------------------------------------------------

// Before init there is no proxy yet: the analyzer waits for the one start-up makes.
void GlobalManager::reg_analyzer(StrategyAnalyzer* analyzer) {
    // Refused before either branch, so a null pointer is neither given to a proxy nor parked as
    // pending. Only the raw pointer is passed on; no ownership is taken here.
    if (analyzer == nullptr) throw StrategyException("strategy is null or not exist !");
    if (auto running = std::dynamic_pointer_cast<StrategyProxyCPlus>(GlobalRegistry::instance().strategyProxy)) {
        running->regAnalyzer(analyzer);
    } else {
        pendingAnalyzer().store(analyzer);
    }
}

// The temporary shared_ptr from proxy() lasts until the wait returns, so the proxy isn't destroyed
// under a blocked caller when another thread calls exit().
int GlobalManager::wait_for_shutdown(int block_time) { return proxy()->waitForShutdown(block_time); }

void GlobalManager::exit() { GlobalRegistry::instance().release(); }

// ---- analyzer parameters -------------------------------------------------------------------------

double GlobalManager::get_value_as_double(const std::string& key) {
    // JsonCpp does the conversion: numbers and booleans convert and a null value gives 0.0, while
    // a string, array or object raises a Json exception, not a StrategyException.
    return data(proxy()).getAnalyzerValue(key).asDouble();
}

std::string GlobalManager::get_value_as_string(const std::string& key) {
    // More lenient than the numeric getters: numbers and booleans come back as text and null as an
    // empty string, but an array or object still raises.
    return data(proxy()).getAnalyzerValue(key).asString();
}

int64_t GlobalManager::get_value_as_long(const std::string& key) {
    // A fractional value is cut toward zero, so 2.9 gives 2; a number outside the int64 range
    // raises a Json exception.
    return data(proxy()).getAnalyzerValue(key).asInt64();
}

// The order of the tests decides the answer, because an integer is numeric too. JsonCpp judges
// isInt64 by value: 3.0 gives "int64" and 3.5 gives "double". An unsigned value above the int64
// maximum also falls through to "double". Booleans, null, arrays and objects have no name and give
// an empty string.
std::string GlobalManager::valueTypeName(const Json::Value& value) {
    if (value.isBool()) return "";
    if (value.isInt64()) return "int64";
    if (value.isNumeric()) return "double";
    if (value.isString()) return "string";
    return "";
}

std::string GlobalManager::get_value_type(const std::string& key) {
    return valueTypeName(data(proxy()).getAnalyzerValue(key));
}

// ---- strategy and messages -----------------------------------------------------------------------

void GlobalManager::send_custom_message(const std::string& msg) { proxy()->sendCustomMsg(msg, 4); }

// Reads the registry directly instead of going through proxy(), so it works without a running
// strategy and returns a null pointer when no data api is set; the caller has to check.
std::shared_ptr<DataApi> GlobalManager::data_api() { return GlobalRegistry::instance().dataApi; }

void GlobalManager::set_focus_symbols(const std::set<std::string>& symbols) {
    // One proxy is held for all three steps, so the filter, the data manager and the final update
    // concern the same strategy even if the registry changes in between.
    const std::shared_ptr<StrategyProxyCPlus> running = proxy();
    const std::set<std::string> known = running->knownFocus(symbols);
    // The data manager and the proxy both get the filtered set, not the caller's; passing the raw
    // set to either would let the two disagree.
    data(running).setFocusSymbols(known);
    running->setFocusSymbol(known);
}

int64_t GlobalManager::time_now() { return proxy()->now(); }

int GlobalManager::date_now() { return proxy()->getTradeDate(); }

// ---- calendar and reference data -----------------------------------------------------------------

std::vector<int> GlobalManager::get_trade_dates(int start_date, int end_date, const std::string& market) {
    return calendar(proxy()).get_trade_dates(start_date, end_date, market, "D", true);
}

std::vector<int> GlobalManager::get_prev_trade_dates(int trade_date, int count, const std::string& market) {
    return calendar(proxy()).get_prev_trade_dates(trade_date, count, market, "D", true);
}

std::vector<int> GlobalManager::get_next_trade_dates(int trade_date, int count, const std::string& market) {
    return calendar(proxy()).get_next_trade_dates(trade_date, count, market, "D", true);
}

int GlobalManager::get_trade_day_interval(int start_date, int end_date, const std::string& symbol) {
    return calendar(proxy()).get_trade_dates_interval(start_date, end_date, symbol);
}

int GlobalManager::get_last_trade_date(int trade_date, const std::string& symbol) {
    // Differs from get_next_trade_date only in the last argument, which picks the direction of the
    // search.
    return calendar(proxy()).get_nearest_trade_date(trade_date, symbol, true);
}

int GlobalManager::get_next_trade_date(int trade_date, const std::string& symbol) {
    return calendar(proxy()).get_nearest_trade_date(trade_date, symbol, false);
}

int64_t GlobalManager::get_seconds_to_next_close_time(const std::string& symbol) {
    return proxy()->secondsToNextClose(symbol) ? 1 : 0;
}

int64_t GlobalManager::get_seconds_to_next_start_time(const std::string& symbol) {
    return proxy()->secondsToNextStart(symbol) ? 1 : 0;
}

bool GlobalManager::is_trade_date(int trade_date, const std::string& market) {
    return calendar(proxy()).is_trade_date(trade_date, market);
}

bool GlobalManager::is_trading_now(const std::string& symbol) { return proxy()->isTradingNow(symbol); }

RefData GlobalManager::get_ref_data(const std::string& symbol) { return calendar(proxy()).get_ref_data(symbol); }

bool GlobalManager::is_suspend(const std::string& symbol, int trade_date) {
    const int date = today(trade_date);
    return data(proxy()).isSuspend(symbol, date);
}

bool GlobalManager::is_ST(const std::string& symbol, int trade_date) {
    const int date = today(trade_date);
    return data(proxy()).isST(symbol, date);
}

bool GlobalManager::is_listed(const std::string& symbol, int trade_date) {
    const int date = today(trade_date);
    return data(proxy()).isListed(symbol, date);
}

std::string GlobalManager::get_continuous_symbol(const std::string& maincfs, int trade_date) {
    const std::vector<std::string> symbols = get_constituent_symbols(maincfs, trade_date);
    // The first constituent stands for the whole list. The empty check is needed because front()
    // on an empty vector is undefined; the caller sees an empty string instead.
    return symbols.empty() ? std::string() : symbols.front();
}

std::vector<std::string> GlobalManager::get_constituent_symbols(const std::string& symbol, int trade_date) {
    const int date = today(trade_date);
    return data(proxy()).getConstituentSymbols(symbol, date);
}

std::vector<std::string> GlobalManager::get_appointed_symbols(const std::string& appoint_type, int trade_date) {
    const int date = today(trade_date);
    return data(proxy()).getAppointedSymbols(appoint_type, date);
}

// ---- bars ----------------------------------------------------------------------------------------

Bar GlobalManager::get_bar_current(const std::string& symbol) { return data(proxy()).getBar(symbol); }

FrameMap GlobalManager::get_bars_history(const std::vector<std::string>& symbols, const std::string& timespan,
                                         int count, const BarOptions& options) {
    return proxy()->getBarsHistory(symbols, timespan, count, options);
}

std::shared_ptr<FactorDataFrame> GlobalManager::get_bars_history(const std::string& symbol,
                                                                 const std::string& timespan, int count,
                                                                 const BarOptions& options) {
    return proxy()->getBarsHistory(symbol, timespan, count, options);
}

// ---- orders --------------------------------------------------------------------------------------

std::string GlobalManager::target_position(const std::string& symbol, double qty, double price,
                                           const std::string& side, const std::string& tif,
                                           const std::string& remark, const std::string& price_list) {
    // The texts are converted before the proxy is looked up, so an error raised by a converter
    // comes ahead of the not-initialized one and no order is sent. With several bad texts, the
    // price level is met first, then the time in force, then the side.
    const int level = price_level_from_string(price_list);
    const int force = time_in_force_from_string(tif);
    const int sideCode = position_side_from_string(side);
    return proxy()->targetPosition(symbol, qty, price, sideCode, force, remark, level);
}

std::string GlobalManager::target_percent(const std::string& symbol, double percent, double price,
                                          const std::string& side, const std::string& tif,
                                          const std::string& remark) {
    const int force = time_in_force_from_string(tif);
    const int sideCode = position_side_from_string(side);
    return proxy()->targetPercent(symbol, percent, price, sideCode, force, remark);
}

void GlobalManager::cancel_order(const std::string& symbol, const std::string& side, const std::string& remark) {
    const int sideCode = position_side_from_string(side);
    proxy()->cancelOrder(symbol, sideCode, remark);
}

// ---- positions and accounts ----------------------------------------------------------------------

std::vector<std::string> GlobalManager::get_position_symbols() { return data(proxy()).getPositionSymbols(); }

std::vector<std::string> GlobalManager::get_focus_and_position_symbols() {
    return data(proxy()).listFocusAndPositionSymbols();
}

const Account& GlobalManager::get_account(const std::string& symbol, const std::string& market) {
    DataManager& books = data(proxy());
    // A market, when given, wins and the symbol is then ignored; the symbol is used only when the
    // market is empty. The result is a reference, not a copy, and holding it does not keep the
    // strategy alive.
    return market.empty() ? books.getAccountBySymbol(symbol) : books.getAccountByMarket(market);
}

const SymbolPosition& GlobalManager::get_symbol_position(const std::string& symbol, const std::string& side) {
    const int sideCode = position_side_from_string(side);
    return data(proxy()).getSymbolPosition(symbol, sideCode);
}

std::vector<SymbolPosition> GlobalManager::get_symbol_positions() { return data(proxy()).getSymbolPositions(""); }

const OverallPosition& GlobalManager::get_overall_position(const std::string& symbol) {
    return data(proxy()).getOverallPosition(symbol, "");
}

const StrategyPnL& GlobalManager::get_strategy_pnl() { return data(proxy()).getStrategyPnL(); }

std::vector<std::string> GlobalManager::get_symbol_pool() {
    // Held in a variable because it is used twice: the pool and the trade date it is asked for
    // must come from the same strategy.
    const std::shared_ptr<StrategyProxyCPlus> running = proxy();
    return data(running).getSymbolPool(running->getTradeDate());
}

bool GlobalManager::is_focus_symbol(const std::string& symbol) { return data(proxy()).isFocusSymbol(symbol); }

bool GlobalManager::is_back_test() {
    // Called only for its check: without a running strategy it throws here, before the option is
    // dereferenced.
    proxy();
    return GlobalRegistry::instance().option->strategy.kind == StrategyOption::kBackTest;
}

bool GlobalManager::is_real_env() {
    proxy();
    // Compared with its own kind, not written as the opposite of is_back_test, so any further kind
    // would answer false to both.
    return GlobalRegistry::instance().option->strategy.kind == StrategyOption::kLive;
}

// ---- factors -------------------------------------------------------------------------------------

int GlobalManager::reportCode(const std::string& report) {
    static const std::array<std::pair<std::string, std::string>, 4> kQuarters = {
        {{"Q1", "131"}, {"Q2", "630"}, {"Q3", "930"}, {"Q4", "1231"}}};
    std::string text = report;
    bool replaced = false;
    for (const auto& [key, value] : kQuarters) {
        if (text.find(key) == std::string::npos) continue;
        // The search resumes behind the digits just inserted, so each mark is replaced once:
        // "Q2Q2" becomes "630Q2", then "630630".
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
        replaced = true;
        // Only the first quarter found in table order is replaced. In "2023Q3Q2" that is Q2,
        // giving "2023Q3630", of which the parse below reads just 2023.
        break;
    }
    // A text without a quarter mark gives 0 even when it is a plain number such as "20230630".
    if (!replaced || text.empty()) return 0;
    // from_chars does not skip leading blanks, so they are stepped over here.
    size_t begin = text.find_first_not_of(" \t\n\v\f\r");
    if (begin == std::string::npos) return 0;
    int base = 10;
    // from_chars does not accept a base prefix either, so it is removed and the base switched:
    // "0xQ2" becomes "0x630" and gives 1584.
    if (text.compare(begin, 2, "0x") == 0 || text.compare(begin, 2, "0X") == 0) {
        base = 16;
        begin += 2;
    }
    int code = 0;
    const std::from_chars_result read = std::from_chars(text.data() + begin, text.data() + text.size(), code, base);
    // Parsing stops at the first character that is not a digit, and what follows is ignored:
    // "2023-Q2" gives 2023. A number too large for int gives 0, as "20231111Q4" does.
    return read.ec == std::errc() ? code : 0;
}

std::shared_ptr<FactorDataFrame> GlobalManager::get_field_one_day(const std::vector<std::string>& fields,
                                                                  const std::vector<std::string>& symbols,
                                                                  int trade_date, const std::string& report) {
    // An empty report, or one without a quarter mark, is passed on as 0 and is not refused here.
    const int code = reportCode(report);
    return factors(proxy()).get_field_one_day(fields, symbols, trade_date, code);
}

std::shared_ptr<FactorDataFrame> GlobalManager::get_field_one_symbol(const std::vector<std::string>& fields,
                                                                     const std::string& symbol, int start_date,
                                                                     int end_date, int count, bool strict) {
    return factors(proxy()).get_field_one_symbol(fields, symbol, start_date, end_date, count, strict);
}

std::shared_ptr<FactorDataFrame> GlobalManager::get_one_field(const std::string& field,
                                                              const std::vector<std::string>& symbols,
                                                              int start_date, int end_date, int count, bool strict) {
    return factors(proxy()).get_one_field(field, symbols, start_date, end_date, count, strict);
}

std::shared_ptr<FactorDataFrame> GlobalManager::get_table_data(const std::string& field,
                                                               const std::vector<std::string>& symbols,
                                                               int start_date, int end_date, int count,
                                                               const std::vector<std::string>& columns) {
    return factors(proxy()).get_table_data(field, symbols, start_date, end_date, count, columns);
}

}  // namespace Tavrin
