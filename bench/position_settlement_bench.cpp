// The back-test's day end (PositionManager::doDailySettlementForBackTest) over 10 accounts
// holding 500 symbols each, with daily bars from a table, against a hand-written loop that
// revalues the same lots at the same settlement prices (profit, value) and sums them per
// account. The ratio of the two is what counts: the settlement also walks the keeper's maps,
// rebuilds overall positions and recomputes and publishes the accounts. The "logic" log is at
// info, as a run sets it.
//
//   build/bench/bench_position_settlement --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/account/user_account_keeper.h"
#include "support/engine/account_table.h"
#include "engine/base/engine_env.h"
#include "engine/order/order_keeper.h"
#include "engine/position/position_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "framework/event/remote_session_server.h"
#include "framework/log/remote_time_logger.h"
#include "protocol/event_types.h"

namespace {

// Ten accounts times 500 symbols give 5,000 lots, one for each fill sent by the constructor of
// Book.
constexpr int kAccounts = 10;
constexpr int kSymbols = 500;
constexpr int32_t kDate = 20210104;
constexpr const char* kRes = "bench-positions";

std::string symbolOf(int i) {
    char text[16];
    std::snprintf(text, sizeof(text), "6%05d.CS", i);
    return text;
}

using Accounts = engine_fixture::AccountTable;

// Sets up one book that both benchmarks share: reference data and bars first, then the links, then
// one opening fill per account and symbol.
struct Book {
    Book() {
        algo::ResManager::getInstance();
        algo::registerCatalogueEvents();
        // A run's usual levels: the per-lot debug lines are off.
        kiv::setLoggerLevelByText("logic", "info");
        kiv::setLoggerLevelByText("error", "error");
        hub.setSingleMode(true);
        // Every name resolves to this hub. The lambda keeps this, which is why the destructor
        // installs an empty lookup.
        algo::setSessionServerLookup([this](const std::string&) -> kiv::EventSubscription* { return &hub; });
        std::vector<algo::RefData> refs;
        for (int s = 0; s < kSymbols; ++s) {
            algo::RefData ref;
            ref.symbol = symbolOf(s);
            ref.marketName = ref.tradeMarket = "CS";
            refs.push_back(ref);
            algo::Quote bar;
            bar.symbol = ref.symbol;
            bar.tradeDate = kDate;
            // Lots are bought at 9 + s % 5, so profits differ in sign and size. Symbol 8 closes at
            // 11 and was bought at 12 with quantity 108, a loss of 108.
            bar.close = bar.last = 10 + s % 7;
            bars[ref.symbol] = bar;
        }
        algo::RefDataManager::getInstance()->setRefData(refs);
        algo::PositionKeeperLinks links;
        links.accounts = &accounts;
        links.orders = &orders;
        links.clock = &clock;
        // Serves the bar from memory and ignores the date, so no file or database access enters
        // the timing. A symbol outside the table makes at() throw instead of yielding an empty
        // bar.
        links.dailyBar = [this](const std::string& symbol, algo::Quote& bar, int32_t) {
            bar = bars.at(symbol);
            return 0;
        };
        manager = std::make_unique<algo::PositionManager>(kRes);
        manager->setLinks(links);
        for (int a = 0; a < kAccounts; ++a) {
            const std::string user = "u" + std::to_string(a);
            const std::string id = user + "-CS";
            // Positions in ids follow the account number. The hand-written loop relies on that
            // order when it pairs lots[a] with ids[a].
            ids.push_back(id);
            accounts.records[id] = algo::AccountWrapper::create(user, id, "CS", "CNY", 1e9, 0);
            for (int s = 0; s < kSymbols; ++s) {
                algo::OrderUpdate update;
                update.hasExecution = true;
                algo::BaseOrder& b = update.execution.baseOrder;
                b.symbol = symbolOf(s);
                b.side = algo::OS_BUY;
                b.positionSide = algo::PS_LONG;
                b.positionEffect = algo::PE_OPEN;
                b.qty = 100 + s;
                b.price = 9 + s % 5;
                b.accountId = id;
                b.userId = user;
                b.tradeAccount = "TC_SIM-BACKTEST";
                b.tradeDate = kDate;
                // Unique over all accounts, since s stays below kSymbols: account 2 and symbol 3
                // give E1003.
                b.id = "E" + std::to_string(a * kSymbols + s);
                update.order.baseOrder = b;
                algo::PositionUpdateResult result;
                manager->processOrderUpdate(update, result);
            }
        }
    }
    // The manager goes first, while the members its links point to are still alive. Then the
    // lookup lets go of its pointer to this object.
    ~Book() {
        manager.reset();
        algo::setSessionServerLookup({});
    }

    kiv::RemoteSessionServer hub{kRes};
    Accounts accounts{kRes};
    algo::OrderKeeper orders{kRes};
    algo::Clock clock{algo::Clock::kSimulated, 1609725600000};
    std::map<std::string, algo::Quote> bars;
    std::vector<std::string> ids;
    std::unique_ptr<algo::PositionManager> manager;
};

// Built on the first call, before either timing loop starts, and kept for the rest of the process.
Book& book() {
    static Book* shared = new Book;
    return *shared;
}

// Settles the same date and accounts on each iteration. The counter divides iterations / 1000 by
// the seconds taken and inverts the result: 10 iterations in 0.05 s give 0.2, shown as 5 ms per
// day.
void BM_DayEndSettlement(benchmark::State& state) {
    Book& b = book();
    for (auto _ : state) b.manager->doDailySettlementForBackTest(std::to_string(kDate), b.ids);
    state.counters["ms_per_day"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / 1000, benchmark::Counter::kIsRate |
                                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_DayEndSettlement)->Unit(benchmark::kMillisecond);
// A fixed count for instruction counts under callgrind, which repeat on a loaded machine.
BENCHMARK(BM_DayEndSettlement)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same lots revalued at the same prices, summed per account, by hand.
void BM_HandWrittenRevaluation(benchmark::State& state) {
    Book& b = book();
    // The lots are fetched once, ahead of the loop, so only the revaluation is timed.
    std::vector<std::vector<algo::OpenPositionWrapperPtr>> lots;
    for (const std::string& id : b.ids) lots.push_back(b.manager->getAccountOpenPositions(id));
    for (auto _ : state) {
        for (size_t a = 0; a < lots.size(); ++a) {
            double profit = 0, value = 0;
            for (const auto& lot : lots[a]) {
                algo::OpenPosition& p = lot->position;
                // The lookup by symbol is made for each lot and is part of the measured cost.
                const double price = b.bars.at(p.symbol).close;
                // Results are assigned, not added to, so repeating the loop gives the same values
                // each time.
                p.lastUrPnL = p.qty * (price - p.price);
                p.marketValue = p.qty * price;
                p.availableQty = p.qty;
                profit += p.lastUrPnL;
                value += p.marketValue;
            }
            algo::Account& account = b.accounts.records.at(b.ids[a])->account;
            account.urLastPnL = profit;
            account.marketValue = value;
        }
        // Makes the compiler treat the stored results as read. Otherwise it could drop writes that
        // the next iteration overwrites.
        benchmark::ClobberMemory();
    }
    // Computed as in BM_DayEndSettlement, so the two figures can be divided directly.
    state.counters["ms_per_day"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / 1000, benchmark::Counter::kIsRate |
                                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_HandWrittenRevaluation)->Unit(benchmark::kMillisecond);

}  // namespace
