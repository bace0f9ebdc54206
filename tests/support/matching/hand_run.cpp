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
    q.lastVolume = bar.volume;
    q.timeSpan = spanSeconds;
    q.tradeDate = bar.date;
    q.timeExch = marketTime(bar.date, 15);
    return q;
}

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

void BookingRecorder::onOrder(int32_t execType, const algo::OrderWrapperPtr& order,
                              const algo::ExecutionWrapperPtr& execution, const std::string& message, int32_t) {
    BookedReport r{execType, order->order.baseOrder.id, message, 0, 0, 0, order->order.cumQty, order->order.avgPx};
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

}  // namespace matching_support
