/*
 * Supplies the inputs, the bookkeeping and the expected results of a three-day trading run. The
 * load and reset functions prepare instrument and account, while handBar and handOrder build what
 * is fed to an adaptor. BookingRecorder receives the adaptor's reports, stores them as plain
 * values and moves cash and shares for each fill, so later orders meet the cash that earlier ones
 * left. handRunSteps lists the expected reports and figures in playing order; each step builds on
 * the cash and volume left by the steps before it.
 */
#include "support/matching/hand_run.h"

#include "engine/account/user_account_manager.h"
#include "engine/res/res_manager.h"
#include "engine/utils/asset_util.h"
#include "support/engine/engine_fixture.h"

namespace matching_support {

int64_t marketTime(int32_t date, int32_t hour, int32_t minute) { return engine_fixture::at(date, hour, minute); }

void loadHandRunData() {
    algo::DataBase db = basedata_fixture::makeDataBase();
    for (auto& r : db.refDatas) {
        // Only the run's own instrument is changed; the fixture's other records are loaded as they
        // come.
        if (r.symbol != kSymbol) continue;
        r.lotSize = 100;
        r.minOrderVolume = 100;
        r.maxOrderVolume = 0;
        r.priceTick = 0.01;
        r.valuePerUnit = 1;
        r.marginRate = 0;
        r.tplus = 1;
    }
    engine_fixture::loadFixture(db);
}

// A non-zero query result is taken as "missing" and leads to creation. The user comes first
// because the account is created under it. resetAccount runs on both paths, so an account left by
// an earlier run is also put back to the given cash.
void resetHandRunAccount(const std::string& resName, double cash) {
    auto* accounts = algo::ResManager::getInstance()->getUserAccountManager(resName);
    algo::UserWrapperPtr user;
    if (accounts->queryUser(kUser, user) != 0) {
        algo::AccountCreateUser request;
        request.otherUserId = kUser;
        accounts->createUser(request, user);
    }
    algo::AccountWrapperPtr account;
    if (accounts->queryAccount(kAccountId, account) != 0) accounts->createAccount(kUser, "CS", "CNY", cash, account);
    algo::Account record;
    accounts->resetAccount(kAccountId, cash, record);
}

algo::Quote handBar(const HandBar& bar, int64_t spanSeconds) {
    algo::Quote q;
    q.symbol = kSymbol;
    q.open = bar.open;
    q.close = bar.close;
    q.last = bar.close;
    // This is the bar's full volume. The steps expect a tenth of it to be open for matching
    // (kVolumeRatio): 5,000 of the first bar's 50,000.
    q.lastVolume = bar.volume;
    q.timeSpan = spanSeconds;
    q.tradeDate = bar.date;
    q.timeExch = marketTime(bar.date, 15);
    return q;
}

// Each order is for kSymbol on kAccountId and starts as pending new. created and tradeDate are
// passed separately, and neither is derived from the other here.
algo::OrderWrapperPtr handOrder(const std::string& id, int32_t side, int32_t positionEffect, int32_t orderType,
                                int32_t tif, double qty, double price, int64_t created, int32_t tradeDate) {
    algo::Order o;
    o.baseOrder.id = id;
    o.baseOrder.symbol = kSymbol;
    o.baseOrder.side = side;
    o.baseOrder.positionEffect = positionEffect;
    o.baseOrder.qty = qty;
    o.baseOrder.price = price;
    o.baseOrder.accountId = kAccountId;
    o.baseOrder.userId = kUser;
    o.baseOrder.strategyId = kStrategy;
    o.baseOrder.created = created;
    o.baseOrder.tradeDate = tradeDate;
    o.orderType = orderType;
    o.tif = tif;
    o.ordStatus = algo::OST_PENDING_NEW;
    return algo::makeOrderWrapper(o);
}

namespace {

// Copies the order's figures at the moment of the report, so later changes to the shared order
// leave recorded entries alone. The three fill fields start at 0 and are set by onOrder only when
// there is an execution.
BookedReport bookedOf(int32_t execType, const algo::OrderWrapperPtr& order, const std::string& message,
                      int32_t code) {
    const algo::BaseOrder& base = order->order.baseOrder;
    const std::string& name = base.externalOrderId.empty() ? base.id : base.externalOrderId;
    return BookedReport{execType, name, message, 0, 0, 0, order->order.cumQty, order->order.avgPx,
                        order->order.ordStatus, order->order.modified, code};
}

}  // namespace

void BookingRecorder::onRequestRefused(const algo::OrderWrapperPtr& request, int32_t code,
                                       const std::string& message) {
    reports.push_back(bookedOf(algo::EXEC_REJECTED, request, message, code));
}

// Every report is recorded, but only one with an execution moves cash and shares. The order's
// position effect, not its side, sets the direction: opening pays cash and adds shares, and
// anything else does the reverse. O1 opens 3,000 at 10.50, so cash falls by 31,500 and sharesHeld
// grows by 3,000.
void BookingRecorder::onOrder(int32_t execType, const algo::OrderWrapperPtr& order,
                              const algo::ExecutionWrapperPtr& execution, const std::string& message, int32_t code) {
    BookedReport r = bookedOf(execType, order, message, code);
    if (execution) {
        const algo::BaseOrder& fill = execution->execution.baseOrder;
        r.fillQty = fill.qty;
        r.fillPrice = fill.price;
        r.fillTime = fill.created;
        const bool opening = order->order.baseOrder.positionEffect == algo::PE_OPEN;
        const double value = algo::AssetUtil::calculatePositionValue(fill.symbol, fill.qty, fill.price);
        algo::ResManager::getInstance()->getUserAccountManager(resName_)->withAccount(
            order->order.baseOrder.accountId,
            [&](algo::Account& account) { account.cashAvailable += opening ? -value : value; });
        sharesHeld += opening ? fill.qty : -fill.qty;
    }
    reports.push_back(r);
}

// The two variants differ only in how O5 ends on D2. NaN in dayCash or volumeLeft means that the
// checker expects no entry at all, whereas NaN in cumQty skips that check.
std::vector<HandStep> handRunSteps(bool dailyBars) {
    using K = HandStep::Kind;
    // Leaves dayCash at kNoEntry, so after a bar the adaptor must hold no day-cash entry.
    auto barStep = [](std::string when, int bar, std::vector<HandReport> reports, double volume) {
        HandStep s;
        s.when = std::move(when);
        s.kind = K::kBar;
        s.bar = bar;
        s.reports = std::move(reports);
        s.volumeLeft = volume;
        return s;
    };
    auto orderStep = [](HandEntry order, std::vector<HandReport> reports, double cash, double volume) {
        HandStep s;
        // Must read order before the move below, which would leave the id unspecified.
        s.when = (order.date == kD1 ? "D1 " : order.date == kD2 ? "D2 " : "D3 ") + order.id;
        s.kind = K::kOrder;
        s.order = std::move(order);
        s.reports = std::move(reports);
        s.dayCash = cash;
        s.volumeLeft = volume;
        return s;
    };
    // Leaves dayCash and volumeLeft at kNoEntry: both entries must be gone once the day has ended.
    auto dayEnd = [](std::string when, std::vector<HandReport> reports, double cumQty = kNoEntry,
                     double avgPx = kNoEntry) {
        HandStep s;
        s.when = std::move(when);
        s.kind = K::kDayEnd;
        s.reports = std::move(reports);
        s.cumQty = cumQty;
        s.avgPx = avgPx;
        return s;
    };
    using algo::OS_BUY;
    using algo::OS_SELL;
    using algo::OT_LIMIT;
    using algo::OT_MARKET;
    using algo::PE_CLOSE;
    using algo::PE_OPEN;
    using algo::TIF_DAY;
    using algo::TIF_IMMEDIATE_OR_CANCEL;
    // O4 was entered before the open with limit 10.30 but fills at the bar's open, 10.40. It takes
    // all 2,000 of D2's open volume and brings in 20,800, so cash goes from 947,500 to 968,300 and
    // O6 finds nothing left to match.
    const int64_t d2Open = marketTime(kD2, 9, 30);
    // Orders entered at 15:00 fill at the bar's close. On D1, O1 takes 3,000 of the 5,000 open at
    // 10.50, leaving cash of 968,500; O2 asks for 4,000 but gets the remaining 2,000, leaving
    // 947,500.
    const int64_t d1Close = marketTime(kD1, 15);
    // On D3, O7 pays 9,800 for 1,000 shares at 9.80, below its limit of 9.85. O8 then sells 3,000
    // for 29,400, which gives 958,500 and then 987,900, with 6,000 of 10,000 still open.
    const int64_t d3Close = marketTime(kD3, 15);
    // O3 needs 95,000 x 10.50 = 997,500 against 947,500. The checker compares this text exactly.
    const std::string noCash = "Insufficient cash available";
    // Daily bars give O5 one chance at the open; minute bars hand it back to wait, and it expires.
    std::vector<HandReport> d2Bar{{"O4", algo::EXEC_FILLED, 2000, 10.40, d2Open, ""}};
    std::vector<HandReport> d2End;
    // O5 bids 10.30 against an open of 10.40, so it cannot match there. Its end therefore moves
    // between the bar's reports and the day end's, and with daily bars d2End stays empty.
    if (dailyBars) {
        d2Bar.push_back({"O5", algo::EXEC_REJECTED, 0, 0, 0, "Order canceled: its price cannot be matched"});
    } else {
        d2End.push_back({"O5", algo::EXEC_EXPIRED, 0, 0, 0, "expired at day end"});
    }
    return {
        barStep("D1 bar", 0, {}, 5000),
        orderStep({kD1, 15, 0, "O1", OS_BUY, PE_OPEN, OT_MARKET, TIF_IMMEDIATE_OR_CANCEL, 3000, 0},
                  {{"O1", algo::EXEC_FILLED, 3000, 10.50, d1Close, ""}}, 968500, 2000),
        orderStep({kD1, 15, 0, "O2", OS_BUY, PE_OPEN, OT_LIMIT, TIF_DAY, 4000, 10.60},
                  {{"O2", algo::EXEC_PARTIALLY_FILLED, 2000, 10.50, d1Close, ""}}, 947500, 0),
        orderStep({kD1, 15, 0, "O3", OS_BUY, PE_OPEN, OT_LIMIT, TIF_DAY, 95000, 10.50},
                  {{"O3", algo::EXEC_REJECTED, 0, 0, 0, noCash}}, 947500, 0),
        dayEnd("D1 day end", {{"O2", algo::EXEC_EXPIRED, 0, 0, 0, "expired at day end"}}, 2000, 10.50),
        orderStep({kD2, 8, 0, "O4", OS_SELL, PE_CLOSE, OT_LIMIT, TIF_DAY, 2000, 10.30},
                  {{"O4", algo::EXEC_NEW, 0, 0, 0, ""}}, kNoEntry, kNoEntry),
        orderStep({kD2, 8, 5, "O5", OS_BUY, PE_OPEN, OT_LIMIT, TIF_DAY, 1000, 10.30},
                  {{"O5", algo::EXEC_NEW, 0, 0, 0, ""}}, kNoEntry, kNoEntry),
        barStep("D2 bar", 1, d2Bar, 0),
        orderStep({kD2, 15, 0, "O6", OS_BUY, PE_OPEN, OT_MARKET, TIF_IMMEDIATE_OR_CANCEL, 1000, 0},
                  {{"O6", algo::EXEC_CANCELED, 0, 0, 0, ""}}, 968300, 0),
        dayEnd("D2 day end", d2End),
        barStep("D3 bar", 2, {}, 10000),
        orderStep({kD3, 15, 0, "O7", OS_BUY, PE_OPEN, OT_LIMIT, TIF_DAY, 1000, 9.85},
                  {{"O7", algo::EXEC_FILLED, 1000, 9.80, d3Close, ""}}, 958500, 9000),
        orderStep({kD3, 15, 0, "O8", OS_SELL, PE_CLOSE, OT_MARKET, TIF_IMMEDIATE_OR_CANCEL, 3000, 0},
                  {{"O8", algo::EXEC_FILLED, 3000, 9.80, d3Close, ""}}, 987900, 6000),
    };
}

}  // namespace matching_support
