// Bytes as position events into a position manager on a hub that delivers on the publishing
// thread. The input is a run of records: an event row (byte), an origin (byte: 0 in process,
// 1 a user's session, 2 a platform session), a length (byte) and that many bytes of the payload's
// binary form. Rows: 170 with a fill of the two seeded accounts, 160, 201-217, 223 (records with
// any numbers), 225, 612, 700.
// Invariants: only logged exceptions; exactly one 224 per 223; a remote 170 changes nothing;
// the overall positions of a known account equal the sums of their lots; no kept value is NaN
// or infinite.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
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
#include "framework/codec/zel_exception.h"
#include "framework/codec/zel_stream.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/remote_session_server.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

namespace {

// Publishes events decoded from the input to a position manager and aborts when the state it keeps
// breaks a rule. One World lives for the whole process, while its manager and accounts are rebuilt
// by reset() before each input. Each record selects a Row, whose reader fills the event's payload,
// and the hub then delivers the event. checkKept() runs after each published event, so an abort
// points at the event that caused it. Rebuild answers are totalled and compared once the input is
// used up.
constexpr const char* kRes = "fuzz-positions";
const char* const kAccounts[] = {"u1-CS", "u2-CS"};

using Accounts = engine_fixture::UserAccountTable;

class Answers : public kiv::IEventListener {
  public:
    Answers() : kiv::IEventListener("fuzz-answers", false) {}
    void onEvent(const kiv::EventPtr&) override { ++count; }
    int count = 0;
};

struct World {
    World() {
        algo::ResManager::getInstance();
        algo::registerCatalogueEvents();
        // Needed because the checks read the manager's state as soon as sendEvent() returns, so
        // delivery must be finished by then.
        hub.setSingleMode(true);
        algo::setSessionServerLookup([this](const std::string&) -> kiv::EventSubscription* { return &hub; });
        // The only symbol given reference data; the fuzz loop writes the same one into the fills.
        algo::RefData ref;
        ref.symbol = "600000.CS";
        ref.marketName = ref.tradeMarket = "CS";
        algo::RefDataManager::getInstance()->setRefData({ref});
        // Subscribed once per process, so one listener serves all inputs and reset() only zeroes
        // its count.
        hub.subscribe(kiv::IEventListenerPtr(answers.get()), algo::EN_POSITION_REBUILD_POSITION_RSP, "", 0, "");
    }
    // Destroys the old manager before clearing the account records its links point to, and sets
    // the new manager's links before init(). The hub, order keeper and clock carry over from one
    // input to the next.
    void reset() {
        manager.reset();
        accounts.records.clear();
        // The id test below compares pointers, not text. It works because the loop walks kAccounts
        // itself, so the first element is the same pointer.
        for (const char* id : kAccounts)
            accounts.records[id] = algo::AccountWrapper::create(id == kAccounts[0] ? "u1" : "u2", id, "CS", "CNY",
                                                                1000000, 0);
        algo::PositionKeeperLinks links;
        links.accounts = &accounts;
        links.orders = &orders;
        links.clock = &clock;
        // The bar is filled in for any symbol, but only the seeded one reports success with 0;
        // others return 206, so both outcomes can occur.
        links.dailyBar = [](const std::string& symbol, algo::Quote& bar, int32_t date) {
            bar.symbol = symbol;
            bar.tradeDate = date;
            bar.close = bar.last = 10;
            return symbol == "600000.CS" ? 0 : 206;
        };
        manager = std::make_unique<algo::PositionManager>(kRes);
        manager->setLinks(links);
        manager->init();
        answers->count = 0;
    }
    kiv::RemoteSessionServer hub{kRes};
    Accounts accounts{kRes};
    algo::OrderKeeper orders{kRes};
    algo::Clock clock{algo::Clock::kSimulated, 1609725600000};
    kiv::RZ_AutoPtr<Answers> answers{new Answers};
    std::unique_ptr<algo::PositionManager> manager;
};

// Decodes the bytes into the event's own payload object. A ZelException means the bytes don't form
// a Payload and gives false; any other exception escapes and ends the run.
template <typename Payload>
bool read(const uint8_t* bytes, size_t size, kiv::Event& event) {
    try {
        kiv::ZelInputStream is(bytes, size);
        event.getObject<Payload>().readFrom(is);
        return true;
    } catch (const kiv::ZelException&) {
        return false;
    }
}

using Reader = bool (*)(const uint8_t*, size_t, kiv::Event&);
struct Row {
    int32_t id;
    Reader read;
    const char* tag;
};
// The record's first byte, modulo the table size, picks the entry: with 11 rows, byte 18 gives
// index 7, the rebuild request. Adding or reordering rows changes what saved inputs mean.
const Row kRows[] = {
    {algo::EN_ORDER_UPDATE, read<algo::OrderUpdate>, ""},
    {algo::EN_QUOTE, read<algo::Quote>, ""},
    {algo::EN_POSITION_OVERALL_SNAPSHOT_REQ, read<algo::AccountBaseInfo>, ""},
    {algo::EN_POSITION_CLOSED_SNAPSHOT_REQ, read<algo::AccountBaseInfo>, ""},
    {algo::EN_POSITION_OPEN_SNAPSHOT_REQ, read<algo::AccountBaseInfo>, ""},
    {algo::EN_POSITION_SNAPSHOT_REQ, read<algo::AccountBaseInfo>, ""},
    {algo::EN_POSITION_ALL_SNAPSHOT_REQ, read<kiv::EVEmpty>, ""},
    {algo::EN_POSITION_REBUILD_POSITION_REQ, read<algo::RebuildPosition>, ""},
    {algo::EN_POSITION_DATA_CHECK, read<algo::TradeAccountPosition>, ""},
    {algo::EN_STRATEGY_DAILY_SETTLEMENT_REQ, read<algo::StrategyId>, ""},
    {algo::EN_SETTLE_MODULE_REQ, read<algo::SettleModule>, "SETTLE-POSITION"},
};

// An explicit test is needed because comparisons with NaN are false, so the tolerance checks in
// checkKept() would let a NaN through.
bool finite(const algo::OverallPosition& p) {
    for (double x : {p.longQty, p.shortQty, p.longPrice, p.shortPrice, p.urPnL, p.lastUrPnL, p.PnL, p.margin,
                     p.marketValue, p.longMarketValue, p.shortMarketValue, p.longAvailableQty, p.shortAvailableQty})
        if (!std::isfinite(x)) return false;
    return true;
}

// The two seeded accounts' lots by trade account and side, summed.
std::map<std::string, std::pair<double, double>> lotSums(algo::PositionManager& manager, const std::string& account) {
    // Keyed by symbol and trade account; first holds the long quantity, second that of any other
    // side.
    std::map<std::string, std::pair<double, double>> sums;
    for (const auto& lot : manager.getAccountOpenPositions(account)) {
        const algo::OpenPosition& p = lot->position;
        if (!std::isfinite(p.qty) || !std::isfinite(p.price)) std::abort();
        auto& sum = sums[p.symbol + "|" + p.tradeAccount];
        (p.positionSide == algo::PS_LONG ? sum.first : sum.second) += p.qty;
    }
    return sums;
}

void checkKept(World& world) {
    for (const char* account : kAccounts) {
        const auto sums = lotSums(*world.manager, account);
        for (const auto& overall : world.manager->getAccountOverallPositions(account).overallPositions) {
            if (!finite(overall)) std::abort();
            const auto found = sums.find(overall.symbol + "|" + overall.tradeAccount);
            // An overall position with no lots left must show zero on both sides.
            const double longQty = found == sums.end() ? 0 : found->second.first;
            const double shortQty = found == sums.end() ? 0 : found->second.second;
            // The tolerance is relative above 1 and absolute below: a sum of 5000000 allows a
            // difference of 5, a sum of 0.5 allows 0.000001.
            if (std::fabs(overall.longQty - longQty) > 1e-6 * std::max(1.0, std::fabs(longQty))) std::abort();
            if (std::fabs(overall.shortQty - shortQty) > 1e-6 * std::max(1.0, std::fabs(shortQty))) std::abort();
        }
        const algo::Account a = world.accounts.records.at(account)->account;
        for (double x : {a.cash, a.cashAvailable, a.margin, a.marketValue, a.urPnL, a.bonus, a.unitValue})
            if (!std::isfinite(x)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World;  // lives for the process: the hub outlives every manager
    world->reset();
    int rebuilds = 0;
    size_t at = 0;
    while (at + 3 <= size) {
        const Row& row = kRows[data[at] % (sizeof(kRows) / sizeof(kRows[0]))];
        const uint8_t origin = data[at + 1] % 3;
        // A length beyond the input is cut to what remains: with 10 bytes and a first record
        // claiming 200, the payload gets 7. The loop condition keeps the subtraction from
        // wrapping.
        const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
        const uint8_t* payload = data + at + 3;
        // Advancing before decoding lets a refused record be skipped whole.
        at += 3 + length;
        kiv::EventPtr event = kiv::createEvent(row.id, row.tag, origin == 1 ? "u1" : "");
        if (!row.read(payload, length, *event)) continue;
        if (origin != 0) event->setClientId(origin == 1 ? 7 : 9);
        if (origin == 2) event->getExtendParam()["PLATFORM"] = "1";
        if (row.id == algo::EN_ORDER_UPDATE) {
            // Fills of the seeded accounts, so the keeper has something to book.
            algo::OrderUpdate& update = event->getObject<algo::OrderUpdate>();
            // The payload length's parity picks the account: 40 bytes gives u1-CS, 41 gives u2-CS.
            const char* account = kAccounts[length % 2];
            update.execution.baseOrder.accountId = update.order.baseOrder.accountId = account;
            update.execution.baseOrder.symbol = update.order.baseOrder.symbol = "600000.CS";
        }
        using Sums = std::map<std::string, std::pair<double, double>>;
        const bool remoteFill = origin == 1 && row.id == algo::EN_ORDER_UPDATE;
        Sums before[2];
        // Taken before publishing and compared exactly afterwards, since a user session's fill
        // must not move any lot.
        if (remoteFill)
            for (int i = 0; i < 2; ++i) before[i] = lotSums(*world->manager, kAccounts[i]);
        // Counted only after decoding succeeded, so an unreadable rebuild request expects no
        // answer.
        rebuilds += row.id == algo::EN_POSITION_REBUILD_POSITION_REQ;
        if (origin == 0) {
            world->hub.sendEvent(event);
        } else {
            world->hub.sendEvent(event, false, true, "");
        }
        if (remoteFill)
            for (int i = 0; i < 2; ++i)
                if (lotSums(*world->manager, kAccounts[i]) != before[i]) std::abort();
        checkKept(*world);
    }
    if (world->answers->count != rebuilds) std::abort();
    return 0;
}
