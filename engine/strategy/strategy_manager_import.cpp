// The strategy manager's import of a back-test result: the snapshot is unpacked and checked as a
// whole; only then are the account, its settlements, positions and templates rebuilt under the
// requesting user, the strategy created and the order history sent.

#include <exception>
#include <map>
#include <string>
#include <utility>

#include "common/eno_codes.h"
#include "engine/account/user_account_manager.h"
#include "engine/base/engine_env.h"
#include "engine/base/request_payload.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/strategy_import.h"
#include "engine/strategy/strategy_manager.h"
#include "framework/codec/zel_stream.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "framework/util/compress_util.h"
#include "protocol/event_ids.h"
#include "protocol/order.h"
#include "protocol/position.h"
#include "protocol/settle.h"
#include "tavrin/price_util.h"

namespace algo {
namespace {

// Written as the trade account of each imported position, in place of the one the snapshot
// carried.
const char* const kSimTradeAccount = "TC_SIM-";

// 0 and the snapshot, 11 when the bytes do not decompress, 13 when they do not decode.
int32_t unpackImport(const BackTestResultSnapBin& bin, const std::string& user, BackTestResultSnap& snap) {
    KIV_CLOG("logic", any) << "create strategy info from bt!id=" << bin.backTestId << "|bufsize=" << bin.binBuf.size()
                           << "|byte size=" << bin.binBytes.size() << std::endl;
    // The snapshot can come in either of two buffers. When both are filled binBuf wins and
    // binBytes is ignored; when both are empty the size handed to uncompress is 0.
    const bool fromText = !bin.binBuf.empty();
    const char* packed = fromText ? bin.binBuf.data() : reinterpret_cast<const char*>(bin.binBytes.data());
    const size_t size = fromText ? bin.binBuf.size() : bin.binBytes.size();
    std::string body;
    if (!kiv::CompressUtil::uncompress(kiv::CompressUtil::kLz4, packed, size, body)) {
        KIV_CLOG("logic", error) << (fromText ? "uncompress data failed!!" : "uncompress vector data failed!!") << user
                                 << "|backTestId=" << bin.backTestId
                                 << (fromText ? "|binBuf size=" : "|bufTmp size=") << size << std::endl;
        return Tavrin::ENO_DATA_UNCOMPRESS_FAIL;
    }
    // Nothing to decode: snap stays as the caller constructed it and success is returned, which
    // leaves the verdict to checkBackTestSnapshot.
    if (body.empty()) return Tavrin::ENO_SUCC;
    try {
        kiv::ZelInputStream is(body.data(), body.size());
        // Decoding can stop halfway and leave snap partly filled, so the caller must not use it
        // after a nonzero code.
        snap.readFrom(is);
    } catch (const std::exception& error) {
        ALGO_LOG_FAILURE("decode back-test snapshot failed!" << user << "|" << error.what());
        return Tavrin::ENO_DATA_RD_EXCEPTION;
    }
    return Tavrin::ENO_SUCC;
}

// Runs before the snapshot is checked, so a refused import can be traced too. The strategy, the
// analyzer templates and the accounts are written out in full; records, positions and orders
// appear by their number, since they can be long.
void logSnapshot(const BackTestResultSnap& snap) {
    KIV_CLOG("logic", any) << "create strategy info from bt!strategy=" << snap.strategy.writeToJsonString() << std::endl;
    KIV_CLOG("logic", any) << "create strategy info from bt!analyzerTemplates="
                           << snap.analyzerTemplates.writeToJsonString() << std::endl;
    std::string accounts = "[ ";
    for (size_t i = 0; i < snap.accounts.size(); ++i) {
        if (i != 0) accounts += ", ";
        accounts += snap.accounts[i].writeToJsonString();
    }
    accounts += "]";
    KIV_CLOG("logic", any) << "create strategy info from bt!accounts=" << accounts
                           << "|record.size=" << snap.record.data.size()
                           << "|openpositions.size=" << snap.openPositions.size()
                           << "|closedpositions.size=" << snap.closedPositions.size()
                           << "|orders.size=" << snap.orders.size() << std::endl;
}

// Accounts and positions under the importing user; every position on the selected account.
void rewriteOwnership(BackTestResultSnap& snap, const std::string& user, const std::string& market) {
    // Each account keeps its market, and its id is made anew from market and user, so it no longer
    // refers to the account of the back-test.
    for (Account& account : snap.accounts) {
        account.userId = user;
        UserAccountKeeper::makeAccountId(account.market, user, account.id);
    }
    std::string accountId;
    UserAccountKeeper::makeAccountId(market, user, accountId);
    // A generic lambda, because open and closed positions are different types that share these
    // three fields. All of them get the one account id built above, whatever account they had
    // before.
    auto own = [&](auto& position) {
        position.userId = user;
        position.tradeAccount = kSimTradeAccount;
        position.accountId = accountId;
    };
    for (OpenPosition& position : snap.openPositions) own(position);
    for (ClosedPosition& position : snap.closedPositions) own(position);
}

// Gives the settlement history of the selected account. The snapshot's own settlements are used
// when there are some; otherwise one is derived from each entry of the back-test record. The first
// way moves them out of snap, so snap.settleAccounts must not be read afterwards.
SettleAccountPersist settlementsOf(BackTestResultSnap& snap, const Account& selected) {
    SettleAccountPersist persist;
    persist.accountId = selected.id;
    // Puts the selected account's identity on a settlement and leaves its amounts alone.
    auto stamp = [&selected](Account& account) {
        account.id = selected.id;
        account.userId = selected.userId;
        account.market = selected.market;
    };
    if (!snap.settleAccounts.empty()) {
        for (SettleAccount& settlement : snap.settleAccounts) stamp(settlement.account);
        persist.settleAccounts = std::move(snap.settleAccounts);
        return persist;
    }
    // The deposit is the divisor of the unit value below, so a zero deposit is singled out here
    // and gives the unit value 0. The warning is written once for the account, not for each day.
    const bool noDeposit = selected.cashDeposited == 0;
    if (noDeposit && !snap.record.data.empty()) {
        KIV_CLOG("logic", warn) << "imported account without deposit, unit value 0|account=" << selected.id << std::endl;
    }
    persist.settleAccounts.reserve(snap.record.data.size());
    for (const BTResultDetail& detail : snap.record.data) {
        SettleAccount settlement;
        settlement.tradeDate = ymdOfMs(detail.date);
        stamp(settlement.account);
        settlement.account.cash = detail.totalAsset;
        // Total assets relative to the deposit: 2000 on a deposit of 1000 gives a unit value of 2.
        settlement.account.unitValue = noDeposit ? 0 : detail.totalAsset / selected.cashDeposited;
        // Margin is the part of the total that is not available as cash: a total of 1200 with 900
        // available gives 300.
        settlement.account.margin = detail.totalAsset - detail.cashAvailable;
        settlement.account.marketValue = detail.marketValue;
        persist.settleAccounts.push_back(std::move(settlement));
    }
    return persist;
}

// Groups the positions by account id and moves them out of the snapshot. It expects
// rewriteOwnership to have run, which puts all positions on one account, so the map then holds one
// record at most.
std::map<std::string, RebuildPosition> positionsOf(BackTestResultSnap& snap, const std::string& user) {
    std::map<std::string, RebuildPosition> records;
    for (OpenPosition& position : snap.openPositions) {
        // An open position with zero quantity holds nothing and is dropped. Closed positions are
        // not filtered this way.
        if (Tavrin::PriceUtil::is_zero(position.qty)) continue;
        rewriteImportedId(user, position.id);
        // Creates the record on the first position of an account and finds it again for later
        // ones, including the closed positions below.
        RebuildPosition& record = records[position.accountId];
        record.accountId = position.accountId;
        record.openPositions.push_back(std::move(position));
    }
    for (ClosedPosition& position : snap.closedPositions) {
        rewriteImportedId(user, position.id);
        RebuildPosition& record = records[position.accountId];
        record.accountId = position.accountId;
        record.closedPositions.push_back(std::move(position));
    }
    return records;
}

// Events carry their payload by copy; a large record is swapped in instead.
template <typename Payload>
void attach(const kiv::EventPtr& event, Payload& payload) {
    // An empty payload is set first so that the event has an object to swap with. Afterwards the
    // caller's variable holds the empty one, so anything needed from it must be read before the
    // call.
    event->setObject(Payload());
    std::swap(event->template getObject<Payload>(), payload);
}

}  // namespace

// Steps 3 to 5 of the import: who asks, whether their strategies are all ended and whether they
// have an account at all.
int32_t StrategyManager::checkImportRequester(const std::string& userId, const std::vector<Account>& held) {
    // The checks run in a fixed order and the first that fails gives the code: no user, then a
    // strategy still not terminated, then no account. A user without strategies passes the loop.
    if (userId.empty()) return Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS;
    for (const StrategyInfo& info : getStrategyInfoByUserId(userId, std::string())) {
        if (info.dynamicRun.state != SS_TERMINATED) {
            KIV_CLOG("logic", error) << "can not import if strategy is not terminated all!" << userId << std::endl;
            return Tavrin::ENO_ACCOUNT_STRATEGY_NOT_TERMINATED;
        }
    }
    if (held.empty()) {
        KIV_CLOG("logic", error) << "current account not exsit!" << userId << std::endl;
        return Tavrin::ENO_ACCOUNT_NOT_EXISTS;
    }
    return Tavrin::ENO_SUCC;
}

// The snapshot's accounts into the user's, the one in use first; an account of a market the
// user has none in stays out. 0, or the code of the first rebuild that fails.
int32_t StrategyManager::rebuildImportedAccounts(const BackTestResultSnap& snap, const Account& selected,
                                                 const std::string& userId, const std::vector<Account>& held) {
    UserAccountManager* accounts = ResManager::getInstance()->getUserAccountManager(getResName());
    // Holds pointers to selected and into snap.accounts; both outlive this call, and neither may
    // be changed while the list is in use.
    std::vector<const Account*> order{&selected};
    for (const Account& account : snap.accounts) {
        // The selected account is already first in the list, so its entry in the snapshot is
        // passed over and not rebuilt a second time. The comparison works because selected was
        // copied after the ids were rewritten.
        if (account.id != selected.id) order.push_back(&account);
    }
    for (const Account* account : order) {
        // An account the user has no counterpart for is skipped with a warning and does not fail
        // the import.
        if (!holdsAccountOf(held, userId, account->market)) {
            KIV_CLOG("logic", warn) << "rebuild account left out, not the user's:" << account->id << std::endl;
            continue;
        }
        // Any nonzero code ends the loop. With the selected account first, a failure there stops
        // the import before another account is touched.
        if (const int32_t code = accounts->rebuildAccount(*account)) {
            ALGO_LOG_FAILURE("rebuild account failed|eno=" << code << "|account=" << account->id);
            return code;
        }
        KIV_CLOG("logic", any) << "rebuild account by create sim on backtest:" << account->writeToJsonString()
                               << std::endl;
    }
    return Tavrin::ENO_SUCC;
}

// Steps 13 to 16: accounts, settlement history, positions and analyzer templates.
int32_t StrategyManager::publishImport(BackTestResultSnap& snap, const Account& selected, const std::string& userId,
                                       const std::vector<Account>& held) {
    // Comes before all the sending below, because a failed rebuild must return with no settlement
    // or position event sent.
    if (const int32_t code = rebuildImportedAccounts(snap, selected, userId, held)) return code;
    kiv::EventSubscription* server = getRemoteSessionServer(getResName());
    SettleAccountPersist persist = settlementsOf(snap, selected);
    KIV_CLOG("logic", any) << "persist-id: " << persist.accountId << "|record.size=" << persist.settleAccounts.size()
                           << std::endl;
    kiv::EventPtr settled = kiv::createEvent(EN_ACCOUNT_INSERT_SETTLE_DATA, "", userId);
    // Moves the settlements into the event and leaves persist empty, which is why its size is
    // logged above.
    attach(settled, persist);
    server->sendEvent(settled);

    // The map returned by positionsOf lives until the loop ends; each record is swapped into its
    // request and left empty behind.
    for (auto& [accountId, record] : positionsOf(snap, userId)) {
        kiv::EventPtr rebuild = kiv::createReqEvent(EN_POSITION_REBUILD_POSITION_REQ, "", "", "");
        attach(rebuild, record);
        server->sendEvent(rebuild);
    }
    for (const AnalyzerTemplate& analyzer : snap.analyzerTemplates.analyzerTemplates) {
        AnalyzerTemplate stored;
        // The returned code is not looked at, so the import goes on when a template is refused.
        addAnalyzerTemplate(userId, analyzer, stored);
    }
    return Tavrin::ENO_SUCC;
}

void StrategyManager::processStrategyInstanceCreateFromBTEvent(const kiv::EventPtr& event) {
    const int32_t mode = runMode();
    // Refused before the payload is read, so in these modes even an unreadable payload is answered
    // with ENO_DO_NOT_SUPPORT.
    if (mode == 0 || mode == 1 || mode == 3) {
        respond(event, Tavrin::ENO_DO_NOT_SUPPORT);
        return;
    }
    const std::string user = event->getUserId();
    KIV_CLOG("logic", any) << "create stratregy from backtest!userId=" << user << "|event=" << event->toString()
                           << std::endl;
    // The user's accounts, read once: nothing before the rebuild of step 13 changes them.
    UserAccountManager* accounts = ResManager::getInstance()->getUserAccountManager(getResName());
    // Without an account manager the list is empty, and checkImportRequester then ends the import
    // before rebuildImportedAccounts would use the pointer.
    const std::vector<Account> held = accounts != nullptr ? accounts->getAccountsByUser(user) : std::vector<Account>();
    int32_t code = checkImportRequester(user, held);
    BackTestResultSnap snap;
    // The payload is unpacked only for a requester who passed. One of the wrong type throws out of
    // this handler, and onEvent sends the answer.
    if (code == Tavrin::ENO_SUCC) code = unpackImport(payloadOf<BackTestResultSnapBin>(event), user, snap);
    if (code != Tavrin::ENO_SUCC) {
        respond(event, code);
        return;
    }
    logSnapshot(snap);

    // Everything is checked before the first change.
    std::string why;
    code = checkBackTestSnapshot(snap, why);
    if (code == Tavrin::ENO_SUCC) {
        size_t inUse = 0;
        // accountInUse returns a pointer, which is dereferenced only once checkBackTestSnapshot
        // has accepted the snapshot.
        code = checkImportAccount(*accountInUse(snap, inUse), user, held, why);
    }
    // A snapshot without a strategy id skips this check, since prepareStrategyInstance then draws
    // a new one. A given id is kept as it is, so it must not be taken already.
    if (code == Tavrin::ENO_SUCC && !snap.strategyId.empty() && isStrategyIdInUse(snap.strategyId)) {
        code = Tavrin::ENO_PARAM_UNVALID;
        why = "strategy id in use:" + snap.strategyId;
    }
    // A working copy of the description: the commission comes from the back-test's parameters and
    // the owner is the requester, whatever the snapshot said.
    StrategyInfo info = snap.strategy;
    info.staticConf.commission = snap.record.param.commission;
    info.staticConf.userId = user;
    // Runs while nothing has been changed yet, so a description the strategy would refuse leaves
    // the user's accounts as they were.
    if (code == Tavrin::ENO_SUCC) code = prepareStrategyInstance(info, snap.strategyId);
    if (code != Tavrin::ENO_SUCC) {
        if (!why.empty()) ALGO_LOG_FAILURE(why << "|userId=" << user);
        respond(event, code);
        return;
    }

    size_t inUse = 0;
    // The market is copied before the rewriting, which needs it to build the account id that all
    // positions get.
    const std::string market = accountInUse(snap, inUse)->market;
    rewriteOwnership(snap, user, market);
    // Asked for again after rewriteOwnership, so that this copy carries the new account id and
    // user. The settlements and orders take their account id from it.
    const Account selected = *accountInUse(snap, inUse);
    // Moves the settlements and positions out of snap; the orders are still in place and are used
    // further down.
    code = publishImport(snap, selected, user, held);
    if (code != Tavrin::ENO_SUCC) {
        respond(event, code);
        return;
    }

    // By this point the accounts, settlements and positions have been rebuilt, and a failure does
    // not take them back; the log line marks the import as partly applied.
    code = startPreparedInstance(user, info);
    if (code != Tavrin::ENO_SUCC) {
        ALGO_LOG_FAILURE("import partly applied|eno=" << code << "|userId=" << user);
        respond(event, code);
        return;
    }
    const std::string& strategyId = info.staticConf.id;
    RebuildOrder history;
    // Room for each day's orders at once: growing per element would move every order again.
    std::map<int32_t, size_t> perDay;
    // Entries with the same date are added up: two of them with 3 and 2 orders reserve room for 5
    // at once.
    for (const BackTestOrderDaily& day : snap.orders) perDay[static_cast<int32_t>(day.date)] += day.orders.size();
    for (const auto& [date, count] : perDay) history.orders[date].reserve(count);
    for (BackTestOrderDaily& day : snap.orders) {
        std::vector<Order>& orders = history.orders[static_cast<int32_t>(day.date)];
        for (OrderUpdate& update : day.orders) {
            // A reference into the order, so the new account, user, id and strategy id must all be
            // written before the order is moved into the history.
            BaseOrder& base = update.order.baseOrder;
            base.accountId = selected.id;
            base.userId = user;
            rewriteImportedId(user, base.id);
            base.strategyId = strategyId;
            orders.push_back(std::move(update.order));
        }
        // Swapping with an empty temporary frees the vector's memory at once, where clear() would
        // keep the capacity. This holds the peak down while the history grows.
        std::vector<OrderUpdate>().swap(day.orders);  // the day is copied: let it go
    }
    kiv::EventPtr rebuildOrders = kiv::createReqEvent(EN_REBUILD_HISTORY_ORDER_REQ, "", "", "");
    attach(rebuildOrders, history);
    getRemoteSessionServer(getResName())->sendEvent(rebuildOrders);

    StrategyId created;
    created.id = strategyId;
    // The success answer comes after the order history has been sent, so an exception in any
    // earlier step still reaches the requester as a failure.
    respond(event, Tavrin::ENO_SUCC, created);
}

}  // namespace algo
