// Bytes as fills and quotes straight into a position keeper, with an account stand-in.
// The input is a run of 4-byte records, each optionally followed by 8 raw bytes of a number:
//   op (byte): 0-3 a fill, 4-5 a quote, 6 the same fill again, 7 a fill whose account look-up fails
//   shape (byte): bit 0 the side, bit 1 the position side, bits 2-3 the effect (open, close,
//                 close today, close yesterday), bit 4 the account, bit 5 the trade account,
//                 bit 6 the symbol
//   quantity (byte) and price (byte): an index into a table of tiny, exact, huge and bad numbers;
//                 the last index takes the following 8 bytes as the number (folded below 1e15).
// Invariants, per account, symbol, trade account and side: the lots sum to the overall
// longQty/shortQty; what was opened is what is open plus what was closed; what closing fills
// asked for is what they closed plus what they left unmatched; no kept lot is zero within 1e-6;
// no kept value and no account field is NaN or infinite; no exception escapes.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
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

constexpr const char* kRes = "fuzz-position-updates";
const char* const kAccounts[] = {"u1-CS", "u2-CS"};
const char* const kTradeAccounts[] = {"ta-1", "ta-2"};
const char* const kSymbols[] = {"600000.CS", "600001.CS"};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The last entry stands for "the next 8 bytes".
const double kNumbers[] = {1e-7, 5e-7, 0.0000005 + 100, 1, 50, 100, 150, 250, 1e6, 1e12, 1e15, 0, -100, kNaN, kInf, 0};
// Raw numbers are folded below this: products of far larger quantities and prices overflow a
// double, which no market reaches. NaN and infinities stay as they are.
constexpr double kLargest = 1e15;
constexpr size_t kRawNumber = sizeof(kNumbers) / sizeof(kNumbers[0]) - 1;

using Accounts = engine_fixture::AccountTable;

struct World {
    World() {
        algo::ResManager::getInstance();
        algo::registerCatalogueEvents();
        // Every fill and quote writes info lines; warn keeps the refusals and the over-closes.
        KIV_CATEGORY_SITE("logic").logger().setLevel(kiv::kLogWarn);
        hub.setSingleMode(true);
        algo::setSessionServerLookup([this](const std::string&) -> kiv::EventSubscription* { return &hub; });
        std::vector<algo::RefData> refs;
        for (const char* symbol : kSymbols) {
            algo::RefData ref;
            ref.symbol = symbol;
            ref.marketName = ref.tradeMarket = "CS";
            ref.lotSize = 100;
            ref.tplus = 1;
            refs.push_back(ref);
        }
        algo::RefDataManager::getInstance()->setRefData(refs);
    }
    void reset() {
        keeper.reset();
        accounts.records.clear();
        for (int i = 0; i < 2; ++i)
            accounts.records[kAccounts[i]] =
                algo::AccountWrapper::create(i == 0 ? "u1" : "u2", kAccounts[i], "CS", "CNY", 1000000, 0);
        algo::PositionKeeperLinks links;
        links.accounts = &accounts;
        links.orders = &orders;
        links.clock = &clock;
        keeper = std::make_unique<algo::PositionKeeper>(kRes);
        keeper->setLinks(links);
    }
    kiv::RemoteSessionServer hub{kRes};
    Accounts accounts{kRes};
    algo::OrderKeeper orders{kRes};
    algo::Clock clock{algo::Clock::kSimulated, 1609725600000};
    std::unique_ptr<algo::PositionKeeper> keeper;
};

// account, symbol, trade account, long
using Key = std::tuple<std::string, std::string, std::string, bool>;
struct Flow {
    double opened = 0, closeAsked = 0, closed = 0, unmatched = 0, scale = 1;
};

bool near(double a, double b, double scale) { return std::fabs(a - b) <= 1e-6 * std::max(1.0, scale); }

void requireFinite(std::initializer_list<double> values) {
    for (double x : values)
        if (!std::isfinite(x)) std::abort();
}

double number(const uint8_t* data, size_t size, size_t& at, uint8_t index) {
    index %= sizeof(kNumbers) / sizeof(kNumbers[0]);
    if (index != kRawNumber) return kNumbers[index];
    double raw = 0;
    if (at + sizeof(raw) <= size) {
        std::memcpy(&raw, data + at, sizeof(raw));
        at += sizeof(raw);
    }
    return std::isfinite(raw) ? std::fmod(raw, kLargest) : raw;
}

algo::OrderUpdate fill(uint8_t shape, double qty, double price, int64_t time, bool unknownAccount) {
    algo::OrderUpdate update;
    update.hasExecution = true;
    algo::BaseOrder& b = update.execution.baseOrder;
    b.side = shape & 1 ? algo::OS_SELL : algo::OS_BUY;
    b.positionSide = shape & 2 ? algo::PS_SHORT : algo::PS_LONG;
    const algo::PositionEffect effects[] = {algo::PE_OPEN, algo::PE_CLOSE, algo::PE_CLOSE_TODAY,
                                            algo::PE_CLOSE_YESTERDAY};
    b.positionEffect = effects[(shape >> 2) & 3];
    b.accountId = unknownAccount ? "nobody-CS" : kAccounts[(shape >> 4) & 1];
    b.userId = "u1";
    b.tradeAccount = kTradeAccounts[(shape >> 5) & 1];
    b.symbol = kSymbols[(shape >> 6) & 1];
    b.qty = qty;
    b.price = price;
    b.tradeDate = 20210104 + static_cast<int32_t>(time / 86400000 % 3);
    b.created = 1609725600000 + time;
    b.id = "E" + std::to_string(time);
    update.order.baseOrder = b;
    return update;
}

void book(const algo::OrderUpdate& update, std::map<Key, Flow>& flows, World& world) {
    algo::PositionUpdateResult result;
    const int32_t code = world.keeper->processOrderUpdate(update, result);
    const algo::BaseOrder& b = update.execution.baseOrder;
    if (code != 0) {
        if (result.changed || !result.closedPositions.empty()) std::abort();  // refused means untouched
        return;
    }
    Flow& flow = flows[Key{b.accountId, b.symbol, b.tradeAccount, b.positionSide == algo::PS_LONG}];
    flow.scale = std::max(flow.scale, b.qty);
    if (b.positionEffect == algo::PE_OPEN) {
        flow.opened += b.qty;
        return;
    }
    flow.closeAsked += b.qty;
    flow.unmatched += result.unmatchedQty;
    for (const auto& closed : result.closedPositions) flow.closed += closed->position.qty;
}

void quote(uint8_t shape, double price, int64_t time, World& world) {
    algo::Quote q;
    q.symbol = kSymbols[(shape >> 6) & 1];
    q.tradeDate = 20210104 + static_cast<int32_t>(time / 86400000 % 3);
    q.close = q.last = price;
    q.preClose = shape & 1 ? price : 0;
    q.preSettle = shape & 2 ? price : 0;
    q.timeExch = 1609725600000 + time;
    std::vector<algo::OverallPositionWrapperPtr> changed;
    std::set<std::string> accountIds;
    world.keeper->processQuote(changed, q, accountIds);
}

void checkKept(World& world, const std::map<Key, Flow>& flows) {
    std::map<Key, double> lots;
    for (const char* account : kAccounts) {
        for (const auto& lot : world.keeper->getAccountOpenPositions(account)) {
            const algo::OpenPosition& p = lot->position;
            requireFinite({p.qty, p.urPnL, p.acUrPnL, p.lastUrPnL, p.acLastUrPnL, p.price, p.availableQty,
                           p.commission, p.high, p.low, p.margin, p.marketValue, p.lastPrice});
            if (std::fabs(p.qty) <= 1e-6) std::abort();
            lots[Key{p.accountId, p.symbol, p.tradeAccount, p.positionSide == algo::PS_LONG}] += p.qty;
        }
        for (const auto& closed : world.keeper->getAccountClosedPositions(account)) {
            const algo::ClosedPosition& p = closed->position;
            requireFinite({p.qty, p.PnL, p.acPnL, p.buyPrice, p.sellPrice, p.buyCommission, p.sellCommission,
                           p.profit});
        }
        for (const auto& o : world.keeper->getAccountOverallPositions(account).overallPositions) {
            requireFinite({o.buyPrice, o.sellPrice, o.buyQty, o.sellQty, o.PnL, o.urPnL, o.acUrPnL, o.lastUrPnL,
                           o.acLastUrPnL, o.longAvailableQty, o.shortAvailableQty, o.longQty, o.shortQty,
                           o.longPrice, o.shortPrice, o.longLastUrPnL, o.shortLastUrPnL, o.commission,
                           o.execCount, o.longMargin, o.shortMargin, o.longMarketValue, o.shortMarketValue,
                           o.margin, o.marketValue, o.net, o.lastPrice});
            for (bool isLong : {true, false}) {
                const Key key{account, o.symbol, o.tradeAccount, isLong};
                const auto flow = flows.find(key);
                const double scale = flow == flows.end() ? 1 : flow->second.scale;
                const double sum = lots.count(key) ? lots.at(key) : 0;
                if (!near(isLong ? o.longQty : o.shortQty, sum, scale)) std::abort();
            }
        }
        const algo::Account a = world.accounts.records.at(account)->account;
        requireFinite({a.PnL, a.urPnL, a.urLastPnL, a.allTimePnL, a.cash, a.cashAvailable, a.unitValue, a.bonus,
                       a.margin, a.marketValue, a.freezeCash, a.totalCommission});
    }
    for (const auto& [key, flow] : flows) {
        const double open = lots.count(key) ? lots.at(key) : 0;
        if (!near(flow.opened, open + flow.closed, flow.scale)) std::abort();
        if (!near(flow.closeAsked, flow.closed + flow.unmatched, flow.scale)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World;  // lives for the process: the hub outlives every keeper
    world->reset();
    std::map<Key, Flow> flows;
    algo::OrderUpdate last = fill(0, 100, 10, 0, false);
    int64_t time = 0;
    size_t at = 0;
    while (at + 4 <= size) {
        const uint8_t op = data[at] % 8, shape = data[at + 1], qtyIndex = data[at + 2], priceIndex = data[at + 3];
        at += 4;
        const double qty = number(data, size, at, qtyIndex);
        const double price = number(data, size, at, priceIndex);
        time += 3600000LL * (1 + op);
        if (op < 4 || op == 7) {
            last = fill(shape, qty, price, time, op == 7);
            book(last, flows, *world);
        } else if (op == 6) {
            book(last, flows, *world);
        } else {
            quote(shape, price, time, *world);
        }
        checkKept(*world, flows);
    }
    return 0;
}
