// Bytes as step sequences on the three back-test matching adaptors and the live-quote simulated
// adaptor (run mode 0, bar or tick quotes by a byte): quotes, orders, amendments,
// cancels, deposits, resets, ratios and day ends, with any double (NaN, infinite, negative, huge)
// in their fields. Where every input was finite: no overfill, fills add up to cumQty, one final
// report per order and none after it, nothing held after a day end. Everywhere: no crash.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "engine/account/user_account_manager.h"
#include "engine/matching/back_test_adaptor.h"
#include "engine/matching/sim_down_stream_adaptor.h"
#include "engine/refdata/ref_data.h"
#include "engine/market/market_session_manager.h"
#include "engine/res/clock.h"
#include "engine/res/global_config.h"
#include "engine/res/res_manager.h"
#include "framework/event/event.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/data/basedata_fixture.h"

namespace {

// setUpOnce creates the user and account behind these names under this resource. Orders, deposits
// and resets all refer to kAccount, so the literals there and here have to change together.
const std::string kRes = "res-global";
const std::string kAccount = "fz-CS";
constexpr int32_t kDay = 20210104;
// Order matters: LLVMFuzzerTestOneInput treats index 3 as the live adaptor, and quoteSpan compares
// with index 0 to give daily bars their span.
const char* const kClasses[] = {"CSBackTestDailyBarAdaptor", "CSBackTestMinBarAdaptor", "CSBackTestTickAdaptor",
                                "SimDownStreamAdaptor"};
constexpr int kClassCount = 4;

// A cursor over the input, which it does not own. Reading past the end yields 0 instead of
// failing, so a step that starts on the last byte still completes, with zeros in its remaining
// fields.
class Bytes {
  public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // A small value most of the time; the raw bits of a double when the flag byte says so.
    double number(double scale) {
        const uint8_t mode = byte();
        // With scale 100, a mode byte of 25 gives 250 and the largest small value is 1990. Modes
        // 200 to 255 take eight more bytes.
        if (mode < 200) return scale * mode / 10.0;
        double raw = 0;
        uint8_t bytes[sizeof raw] = {};
        for (auto& b : bytes) b = byte();
        std::memcpy(&raw, bytes, sizeof raw);
        return raw;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Running tally for one order id, built only from the reports the adaptor sends.
struct Book {
    double filled = 0;
    int finals = 0;
    bool finite = true;
};

// Listens to the adaptor and checks each report as it arrives, trapping at the first broken
// invariant. One checker serves one input, so ids starting again at O0 do not mix with an earlier
// input's books.
class Checker : public algo::IDownStreamListener {
  public:
    void onState(bool, algo::IDownStreamAdaptor*) override {}
    // A refused cancel or amendment leaves the order as it was: nothing to book.
    void onRequestRefused(const algo::OrderWrapperPtr&, int32_t, const std::string&) override {}
    void onOrder(int32_t execType, const algo::OrderWrapperPtr& order, const algo::ExecutionWrapperPtr& execution,
                 const std::string&, int32_t) override {
        // The request itself, or (live adaptor) a copy of it that keeps the request's status: no
        // state of the held order to book.
        if (order.get() == request) return;
        if (request != nullptr && execType == algo::EXEC_REJECTED && order->order.ordStatus != algo::OST_REJECTED) return;
        Book& book = books[order->order.baseOrder.id];
        // The flag only ever goes from true to false: once a report arrives after an unusual
        // input, this order is out of the checks for good.
        if (!finite) book.finite = false;
        // Tested before this report is counted, so the final report itself passes and whatever
        // report follows it traps.
        if (book.finite && book.finals > 0) __builtin_trap();
        if (algo::isFinalOrderStatus(execType)) ++book.finals;
        if (!execution) return;
        book.filled += execution->execution.baseOrder.qty;
        if (!book.finite) return;
        const algo::Order& o = order->order;
        // If fills of 100 and 150 arrive, cumQty must read 250 within the tolerance, and may not
        // exceed the ordered quantity.
        if (std::fabs(book.filled - o.cumQty) > 1e-6 || o.cumQty > o.baseOrder.qty + 1e-6) __builtin_trap();
    }
    std::map<std::string, Book> books;
    // Not owned; set only while amendOrder or cancelOrder runs, and null otherwise, so that
    // reports at other times are booked.
    const algo::OrderWrapper* request = nullptr;
    bool finite = true;  // every input so far was finite
};

void setUpOnce() {
    // The static initializer runs once per process. Later inputs reuse the same managers and
    // account, which nothing here recreates between inputs.
    static const bool done = [] {
        algo::registerCatalogueEvents();
        algo::installEventNameConverters();
        algo::DataBase db = basedata_fixture::makeDataBase();
        for (auto& r : db.refDatas) {
            if (r.symbol == "600000.CS") {
                // Order quantities are drawn in steps of 10 (100 * mode / 10), so small values
                // include both whole lots such as 200 and odd ones such as 250.
                r.lotSize = 100;
                r.minOrderVolume = 100;
                r.priceTick = 0.01;
            }
        }
        algo::RefDataManager::getInstance()->setRefData(db.refDatas);
        algo::MarketSessionManager::getInstance()->setData(db.marketSessions, db.tradingDays);
        auto* clock = algo::ResManager::getInstance()->getClock(kRes);
        clock->setMode(algo::Clock::kSimulated);
        auto* accounts = algo::ResManager::getInstance()->getUserAccountManager(kRes);
        algo::UserWrapperPtr user;
        algo::AccountCreateUser request;
        request.otherUserId = "fz";
        accounts->createUser(request, user);
        algo::AccountWrapperPtr account;
        accounts->createAccount("fz", "CS", "CNY", 1000000, account);
        algo::registerBackTestMatchingAdaptors();
        algo::GlobalConfig::getInstance()->setRunMode(0);
        return true;
    }();
    (void)done;
}

// Builds new orders as well as the requests that name an order to amend or cancel. Either use can
// clear checker.finite. Once the bytes run out the quantity reads as 0, which clears it too.
algo::OrderWrapperPtr makeOrder(Bytes& in, const std::string& id, double price, Checker& checker) {
    algo::Order o;
    o.baseOrder.id = id;
    o.baseOrder.symbol = in.byte() % 8 == 0 ? "000001.IDX" : "600000.CS";
    o.baseOrder.side = in.byte() % 2 == 0 ? algo::OS_BUY : algo::OS_SELL;
    o.baseOrder.positionEffect = in.byte() % 2 == 0 ? algo::PE_OPEN : algo::PE_CLOSE;
    o.baseOrder.qty = in.number(100);
    // Small values land just under one below the reference price: with price 10 and a mode byte of
    // 100 the result is 10 + 0.1 - 1 = 9.1.
    o.baseOrder.price = price + in.number(0.01) - 1;
    o.baseOrder.accountId = kAccount;
    o.baseOrder.userId = "fz";
    o.baseOrder.strategyId = "S";
    // One order in four is stamped two hours before the time run puts on the clock.
    const bool early = in.byte() % 4 == 0;
    o.baseOrder.created = basedata_fixture::dateMs(kDay) + (early ? 8 : 10) * 3600000LL;
    o.baseOrder.tradeDate = kDay;
    const int32_t types[] = {algo::OT_MARKET, algo::OT_LIMIT, algo::OT_FORCE_SETTLE};
    o.orderType = types[in.byte() % 3];
    o.tif = in.byte() % 9;
    o.ordStatus = algo::OST_PENDING_NEW;
    // The router's validators refuse quantities not above 0 before an adaptor sees them: such an
    // order is outside the invariants, like a non-finite field.
    if (!std::isfinite(o.baseOrder.qty) || !std::isfinite(o.baseOrder.price) || !(o.baseOrder.qty > 0)) {
        checker.finite = false;
    }
    return algo::makeOrderWrapper(o);
}

// These overloads, like those of quoteSpan, let the run template serve two adaptor types whose
// interfaces differ.
size_t held(const algo::BackTestMatchingAdaptor& adaptor) { return adaptor.heldOrders(); }
size_t held(algo::SimDownStreamAdaptor& adaptor) { return adaptor.bookedOrders(); }

// The quote span of the back-test classes follows their kind; the live adaptor takes any.
int64_t quoteSpan(const algo::BackTestMatchingAdaptor& adaptor, Bytes&) {
    return adaptor.kind.tick ? 0 : (adaptor.kind.className == kClasses[0] ? 86400 : 60);
}
// Uses up one input byte, which the back-test overload does not, so the same bytes decode
// differently from here on.
int64_t quoteSpan(const algo::SimDownStreamAdaptor&, Bytes& in) {
    const int64_t spans[] = {0, 60, 86400};
    return spans[in.byte() % 3];
}

// Plays up to 64 steps against one adaptor, then forces a day end and checks that each reported
// order was finished. The checker lives in this frame, so the adaptor must not report after run
// returns.
template <class Adaptor>
void run(Adaptor& adaptor, Bytes& in) {
    adaptor.resName = kRes;
    Checker checker;
    adaptor.registerListener(&checker);
    adaptor.volumeLimit = in.byte() % 4 != 0;
    auto* clock = algo::ResManager::getInstance()->getClock(kRes);
    // The clock is shared between inputs, so it is set again for each one to keep a run
    // reproducible.
    clock->setTime(basedata_fixture::dateMs(kDay) + 10 * 3600000LL);
    int next = 0;
    double price = 10;
    for (int steps = 0; steps < 64 && !in.empty(); ++steps) {
        switch (in.byte() % 8) {
            case 0: {
                algo::Quote q;
                q.symbol = in.byte() % 8 == 0 ? "000001.IDX" : "600000.CS";
                q.open = in.number(0.1);
                q.close = in.number(0.1);
                q.bid = in.number(0.1);
                q.ask = in.number(0.1);
                q.last = in.number(0.1);
                q.ceil = in.number(0.1);
                q.floor = in.number(0.1);
                q.lastVolume = in.number(1000);
                q.timeSpan = quoteSpan(adaptor, in);
                q.tradeDate = kDay;
                for (double v : {q.open, q.close, q.bid, q.ask, q.last, q.ceil, q.floor, q.lastVolume}) {
                    if (!std::isfinite(v)) checker.finite = false;
                }
                // A NaN or infinite close is not kept, as it would make the price of every later
                // order non-finite.
                if (std::isfinite(q.close)) price = q.close;
                adaptor.onQuote(q);
                break;
            }
            case 1:
            case 2:
                adaptor.newOrder(makeOrder(in, "O" + std::to_string(next++), price, checker));
                break;
            case 3: {
                // The modulus is one more than needed for the ids in use: with three orders made
                // it picks O0 to O3, and O3 is unknown. It also avoids dividing by zero before the
                // first order.
                auto request = makeOrder(in, "O" + std::to_string(in.byte() % (next + 1)), price, checker);
                checker.request = request.get();
                // Read into locals because the order in which call arguments are evaluated is
                // unspecified. Non-finite values here do not clear checker.finite, so the
                // invariants still apply after such an amendment.
                const double newPrice = in.number(0.1);
                const double newQty = in.number(100);
                adaptor.amendOrder(request, newPrice, newQty);
                checker.request = nullptr;
                break;
            }
            case 4: {
                auto request = makeOrder(in, "O" + std::to_string(in.byte() % (next + 1)), price, checker);
                checker.request = request.get();
                adaptor.cancelOrder(request);
                checker.request = nullptr;
                break;
            }
            case 5: {
                const double ratio = in.number(0.01);
                if (!std::isfinite(ratio)) checker.finite = false;
                adaptor.setOrderVolumeRatio(ratio);
                break;
            }
            case 6: {
                kiv::EventPtr deposit = kiv::createEvent(algo::EN_ACCOUNT_ADD_CASH, "", "");
                algo::AccountCash cash;
                cash.accountId = kAccount;
                cash.cash = in.number(1000);
                if (!std::isfinite(cash.cash)) checker.finite = false;
                deposit->setObject(cash);
                adaptor.onEvent(deposit);
                kiv::EventPtr reset = kiv::createEvent(algo::EN_ACCOUNT_RESET_DATA, "", "");
                algo::AccountReset payload;
                payload.accountId = kAccount;
                reset->setObject(payload);
                // The reset goes out for even bytes only, so deposits are tried both with and
                // without one after them.
                if (in.byte() % 2 == 0) adaptor.onEvent(reset);
                break;
            }
            default:
                adaptor.doDailySettlement();
                // Checked whatever checker.finite says: even non-finite input must leave nothing
                // held. The loop then goes on, so orders placed after a day end are covered too.
                if (held(adaptor) != 0) __builtin_trap();
        }
    }
    // Orders still open need this day end to get their final report; without it the count below
    // would be 0 for them.
    adaptor.doDailySettlement();
    if (checker.finite) {
        for (const auto& [id, book] : checker.books) {
            // Only a missing final report can show up here, since a second one has already trapped
            // in onOrder.
            if (book.finite && book.finals != 1) __builtin_trap();
        }
    }
}

// Makes a fresh adaptor for each input and owns it until run is done. The class name must be
// registered and its type must derive from Adaptor, because the cast result is dereferenced
// directly.
template <class Adaptor>
void runClass(const char* className, Bytes& in) {
    auto* made = kiv::ObjectFactoryMgr<algo::IDownStreamAdaptor>::getInstance()->createObject(className);
    std::unique_ptr<Adaptor> adaptor(dynamic_cast<Adaptor*>(made));
    run(*adaptor, in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setUpOnce();
    Bytes in(data, size);
    // The first byte picks the class, so 4 means the daily bar adaptor again. An empty input reads
    // 0 and only goes through the closing day end.
    const int selector = in.byte() % kClassCount;
    if (selector == 3) {
        runClass<algo::SimDownStreamAdaptor>(kClasses[selector], in);
    } else {
        runClass<algo::BackTestMatchingAdaptor>(kClasses[selector], in);
    }
    return 0;
}
