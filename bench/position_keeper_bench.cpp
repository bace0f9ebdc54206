// Fills alternating open and close over 100 symbols and 10 accounts, and quotes revaluing the
// lots with their accounts: the position keeper against a hand-written first-in-first-out lot
// book (a deque per side, the same arithmetic, one mutex, no events). logInfo:0 runs with the
// "logic" logger at warn, logInfo:1 at info.
//
//   build/bench/bench_position_keeper --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/account/user_account_keeper.h"
#include "support/engine/account_table.h"
#include "engine/base/engine_env.h"
#include "engine/order/order_keeper.h"
#include "engine/position/position_keeper.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "framework/event/remote_session_server.h"
#include "framework/log/rz_log.h"
#include "protocol/event_types.h"

namespace {

// Ten accounts times 100 symbols make 1,000 pairs. The set-up loops and fillSequence count n from
// 0 to 999, which reaches each pair exactly once through fillOf.
constexpr int kAccounts = 10;
constexpr int kSymbols = 100;
constexpr int32_t kDate = 20210104;
constexpr int64_t kStart = 1609725600000;
constexpr const char* kRes = "bench-position-keeper";

// Pads to five digits, so 7 gives "600007.CS". That is nine characters and the terminator, well
// inside the 16 bytes.
std::string symbolOf(int i) {
    char text[16];
    std::snprintf(text, sizeof(text), "6%05d.CS", i);
    return text;
}
// Builds the key under which the account table files a record. Fills carry the same text in
// accountId, so both sides must keep using this function: 3 gives "u3-CS".
std::string accountOf(int i) { return "u" + std::to_string(i) + "-CS"; }

using Accounts = engine_fixture::AccountTable;

// Derives the whole fill from n: 123 gives account 123 % 10 = 3, symbol 123 / 10 % 100 = 12
// ("600012.CS") and price 10 + 123 % 7 = 14. The open and the close for one n differ only in side
// and effect, so they meet on the same lots at the same price.
algo::OrderUpdate fillOf(int n, bool open) {
    algo::OrderUpdate update;
    update.hasExecution = true;
    algo::BaseOrder& b = update.execution.baseOrder;
    const int account = n % kAccounts;
    b.symbol = symbolOf(n / kAccounts % kSymbols);
    b.side = open ? algo::OS_BUY : algo::OS_SELL;
    b.positionSide = algo::PS_LONG;
    b.positionEffect = open ? algo::PE_OPEN : algo::PE_CLOSE;
    b.qty = 100;
    b.price = 10 + n % 7;
    b.accountId = accountOf(account);
    b.userId = "u" + std::to_string(account);
    b.tradeAccount = "TC_SIM";
    b.tradeDate = kDate;
    b.created = kStart + n;
    b.id = "E" + std::to_string(n);
    // Copied last, once every field of the execution's base is set, so that order and execution
    // agree.
    update.order.baseOrder = b;
    return update;
}

// Cycles through the symbols, so n = 7 quotes "600007.CS" at 10 + 7 % 5 = 12. As 5 divides 100, a
// symbol gets the same price on each pass and only timeExch moves on.
algo::Quote quoteOf(int n) {
    algo::Quote q;
    q.symbol = symbolOf(n % kSymbols);
    q.tradeDate = kDate;
    q.close = q.last = 10 + n % 5;
    q.preClose = 10;
    q.timeExch = kStart + n;
    return q;
}

struct Keeper {
    // The default member initialisers have already run here, so hub, accounts, orders and clock
    // exist. The body then puts the shared registries, accounts and links in place before the
    // first fill goes through the keeper.
    Keeper() {
        algo::ResManager::getInstance();
        algo::registerCatalogueEvents();
        hub.setSingleMode(true);
        // Answers every name with the one hub and captures this, so the object must stay at its
        // address for as long as the lookup is installed.
        algo::setSessionServerLookup([this](const std::string&) -> kiv::EventSubscription* { return &hub; });
        std::vector<algo::RefData> refs;
        for (int s = 0; s < kSymbols; ++s) {
            algo::RefData ref;
            ref.symbol = symbolOf(s);
            ref.marketName = ref.tradeMarket = "CS";
            refs.push_back(ref);
        }
        algo::RefDataManager::getInstance()->setRefData(refs);
        // Each account starts with the same 1e9 that AccountTotals takes as cash, which keeps the
        // two books comparable.
        for (int a = 0; a < kAccounts; ++a)
            accounts.records[accountOf(a)] =
                algo::AccountWrapper::create("u" + std::to_string(a), accountOf(a), "CS", "CNY", 1e9, 0);
        algo::PositionKeeperLinks links;
        // The links hold plain addresses of members, so those members must outlive the keeper.
        links.accounts = &accounts;
        links.orders = &orders;
        links.clock = &clock;
        keeper = std::make_unique<algo::PositionKeeper>(kRes);
        keeper->setLinks(links);
        // Every account holds every symbol, so fills and quotes find lots to work on.
        for (int n = 0; n < kAccounts * kSymbols; ++n) {
            algo::PositionUpdateResult result;
            keeper->processOrderUpdate(fillOf(n, true), result);
        }
    }
    kiv::RemoteSessionServer hub{kRes};
    Accounts accounts{kRes};
    algo::OrderKeeper orders{kRes};
    algo::Clock clock{algo::Clock::kSimulated, kStart};
    // Declared last and therefore destroyed first, while the accounts, orders and clock it points
    // to are still alive.
    std::unique_ptr<algo::PositionKeeper> keeper;
};

// Built on first use and kept until the process ends, which keeps the pointer captured by the
// session lookup valid. The benchmarks share it, so positions carry over from one run to the next.
Keeper& keeper() {
    static Keeper* shared = new Keeper;
    return *shared;
}

// The peer: lots in a deque per side, the overall position and the account recomputed from them.
class FifoBook {
  public:
    struct Lot {
        // The order of qty and price matters, because fill builds a lot as {qty, price}. The other
        // two stay at zero until a quote reaches the lot.
        double qty, price, urPnL = 0, marketValue = 0;
    };
    // The quantity, average price, urPnL and marketValue are rebuilt from the lots by recompute.
    // PnL is a running sum kept by fill, and lastPrice comes from quote.
    struct Position {
        std::deque<Lot> longLots, shortLots;
        double longQty = 0, longPrice = 0, urPnL = 0, marketValue = 0, PnL = 0, lastPrice = 0;
    };
    struct AccountTotals {
        double cash = 1e9, PnL = 0, urPnL = 0, marketValue = 0, cashAvailable = 0;
        std::unordered_map<std::string, Position> positions;
    };

    // Opens one lot of 100 per account and symbol, the same starting fills as Keeper gives its
    // position keeper.
    FifoBook() {
        for (int n = 0; n < kAccounts * kSymbols; ++n) fill(fillOf(n, true).execution.baseOrder);
    }

    // An open appends a lot and a close eats lots from the front. With lots of 100 at 10 and 100
    // at 12, closing 150 at 13 takes 100 for a profit of 300, then 50 for 50, and leaves 50 at 12.
    // Quantity beyond the open lots is dropped.
    void fill(const algo::BaseOrder& f) {
        std::lock_guard<std::mutex> lock(_mutex);
        AccountTotals& account = _accounts[f.accountId];
        Position& position = account.positions[f.symbol];
        if (f.positionEffect == algo::PE_OPEN) {
            position.longLots.push_back({f.qty, f.price});
        } else {
            double remaining = f.qty;
            // The tolerance of 1e-9 stops a rounding residue from counting as quantity still to
            // close.
            while (remaining > 1e-9 && !position.longLots.empty()) {
                Lot& oldest = position.longLots.front();
                const double closed = std::min(remaining, oldest.qty);
                const double profit = closed * (f.price - oldest.price);
                position.PnL += profit;
                account.PnL += profit;
                account.cash += profit;
                oldest.qty -= closed;
                remaining -= closed;
                // Must stay the last use of oldest in the loop, since pop_front ends the life of
                // the lot it refers to.
                if (oldest.qty <= 1e-9) position.longLots.pop_front();
            }
        }
        // The position goes first, because the account's totals are summed from the positions'
        // totals.
        recompute(position);
        recompute(account);
    }

    void quote(const algo::Quote& q) {
        std::lock_guard<std::mutex> lock(_mutex);
        // Visits every account but looks the symbol up with find, so a quote does not create empty
        // positions.
        for (auto& [id, account] : _accounts) {
            auto found = account.positions.find(q.symbol);
            if (found == account.positions.end()) continue;
            Position& position = found->second;
            position.lastPrice = q.close;
            for (Lot& lot : position.longLots) {
                // A lot of 100 bought at 12 and quoted at 14 gets urPnL 200 and marketValue 1400.
                lot.urPnL = lot.qty * (q.close - lot.price);
                lot.marketValue = lot.qty * q.close;
            }
            recompute(position);
            recompute(account);
        }
    }

  private:
    // Sums the lots afresh, so no rounding error builds up over many fills. Lots of 100 at 10 and
    // 100 at 12 average 11, and an empty side gets price 0 instead of a division by zero.
    static void recompute(Position& p) {
        double qty = 0, cost = 0, profit = 0, value = 0;
        for (const Lot& lot : p.longLots) {
            qty += lot.qty;
            cost += lot.qty * lot.price;
            profit += lot.urPnL;
            value += lot.marketValue;
        }
        p.longQty = qty;
        p.longPrice = qty > 0 ? cost / qty : 0;
        p.urPnL = profit;
        p.marketValue = value;
    }
    // Walks all positions of the account, so its cost grows with the number of symbols held. The
    // credit is the purchase cost of the open lots: one position of 100 at 11 lowers cashAvailable
    // by 1100.
    static void recompute(AccountTotals& a) {
        double profit = 0, value = 0, credit = 0;
        for (const auto& [symbol, p] : a.positions) {
            profit += p.urPnL;
            value += p.marketValue;
            credit += p.longQty * p.longPrice;
        }
        a.urPnL = profit;
        a.marketValue = value;
        a.cashAvailable = a.cash - credit;
    }

    // Taken by fill and quote for their whole length. The recompute functions rely on the caller
    // holding it.
    std::mutex _mutex;
    std::unordered_map<std::string, AccountTotals> _accounts;
};

FifoBook& fifo() {
    static FifoBook* shared = new FifoBook;
    return *shared;
}

// Sets the "logic" level for a run and puts the previous one back.
class LogicLevel {
  public:
    // Reads the old level in the initialiser list, before the body overwrites it.
    explicit LogicLevel(bool info) : _was(KIV_CATEGORY_SITE("logic").logger().getLevel()) {
        KIV_CATEGORY_SITE("logic").logger().setLevel(info ? kiv::kLogInfo : kiv::kLogWarn);
    }
    ~LogicLevel() { KIV_CATEGORY_SITE("logic").logger().setLevel(_was); }

  private:
    int32_t _was;
};

// Call it after the timing loop, when iterations() holds the full count. The library divides by
// the run's time, so 2,000 iterations in half a second show as 4,000.
void rate(benchmark::State& state) {
    state.counters["updates_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}

// Fills come in pairs on one account and symbol: an open, then a close of the oldest lot.
std::vector<algo::OrderUpdate> fillSequence() {
    // Holds 2,000 fills. In FifoBook a complete pass leaves each pair with as many lots as before,
    // so wrapping round does not make the book grow.
    std::vector<algo::OrderUpdate> fills;
    for (int n = 0; n < kAccounts * kSymbols; ++n) {
        fills.push_back(fillOf(n, true));
        fills.push_back(fillOf(n, false));
    }
    return fills;
}

void BM_Keeper_Fill(benchmark::State& state) {
    Keeper& k = keeper();
    // Needs a name: an unnamed temporary would put the old level back at once, before the loop
    // starts.
    const LogicLevel level(state.range(0) != 0);
    // Static because the library may call this function several times while it looks for an
    // iteration count. The fills are then built once, outside the timing.
    static const std::vector<algo::OrderUpdate> fills = fillSequence();
    size_t i = 0;
    for (auto _ : state) {
        algo::PositionUpdateResult result;
        benchmark::DoNotOptimize(k.keeper->processOrderUpdate(fills[i], result));
        i = (i + 1) % fills.size();
    }
    rate(state);
}
BENCHMARK(BM_Keeper_Fill)->Arg(0)->Arg(1)->ArgName("logInfo");
// A fixed count (ten passes over the fills) for instruction counts under callgrind, which repeat
// on a loaded machine where times do not.
BENCHMARK(BM_Keeper_Fill)->Arg(0)->ArgName("logInfo")->Iterations(20000);

void BM_Fifo_Fill(benchmark::State& state) {
    FifoBook& book = fifo();
    static const std::vector<algo::OrderUpdate> fills = fillSequence();
    size_t i = 0;
    for (auto _ : state) {
        book.fill(fills[i].execution.baseOrder);
        i = (i + 1) % fills.size();
    }
    rate(state);
}
BENCHMARK(BM_Fifo_Fill);

void BM_Keeper_Quote(benchmark::State& state) {
    Keeper& k = keeper();
    const LogicLevel level(state.range(0) != 0);
    int n = 0;
    for (auto _ : state) {
        // The output containers and the quote are made anew for each update, so their construction
        // is part of the measured time.
        std::vector<algo::OverallPositionWrapperPtr> changed;
        std::set<std::string> ids;
        k.keeper->processQuote(changed, quoteOf(n++), ids);
        benchmark::DoNotOptimize(changed.data());
    }
    rate(state);
}
BENCHMARK(BM_Keeper_Quote)->Arg(0)->Arg(1)->ArgName("logInfo");
BENCHMARK(BM_Keeper_Quote)->Arg(0)->ArgName("logInfo")->Iterations(2000);  // for callgrind, as above

void BM_Fifo_Quote(benchmark::State& state) {
    FifoBook& book = fifo();
    int n = 0;
    for (auto _ : state) book.quote(quoteOf(n++));
    rate(state);
}
BENCHMARK(BM_Fifo_Quote);

}  // namespace
