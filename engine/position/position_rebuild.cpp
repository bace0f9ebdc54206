// Replacing and verifying what the keeper holds: clearing an account's positions, rebuilding
// them from lot records (223, answered 224), and comparing a trade account's reported positions
// with the lots (225).

#include <cmath>
#include <sstream>

#include "api/time_util.h"
#include "common/eno_codes.h"
#include "engine/account/user_account_keeper.h"
#include "engine/base/engine_env.h"
#include "engine/base/request_payload.h"
#include "engine/market/market_session_manager.h"
#include "engine/order/order_wrapper.h"
#include "engine/position/position_manager.h"
#include "engine/refdata/ref_data.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "tavrin/price_util.h"

namespace algo {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Consecutive mismatches tolerated before a position check reports one.
constexpr int32_t kCheckMismatchesBeforeReport = 3;
// A "CF" check runs before the close or after open + this many seconds.
constexpr int64_t kCheckAfterOpenSec = 84600;

// NaN and infinity spread through every sum a lot enters, and NaN also slips past ordinary range
// tests, so one such field refuses the whole record.
bool allFinite(const OpenPosition& p) {
    for (double x : {p.qty, p.urPnL, p.acUrPnL, p.lastUrPnL, p.acLastUrPnL, p.price, p.availableQty, p.commission,
                     p.high, p.low, p.margin, p.marketValue, p.lastPrice})
        if (!std::isfinite(x)) return false;
    return true;
}

// Why a rebuild record cannot become a lot of the account; empty when it can.
std::string refusalOf(const OpenPosition& record, const std::string& accountId) {
    // The tests run in order and the first that fails names the reason, so a record with several
    // defects is logged with one of them. The account comes first because rebuildAccountPosition
    // treats that refusal differently from the rest.
    if (record.accountId != accountId) return "position account not match!account=" + accountId;
    if (record.positionSide != PS_LONG && record.positionSide != PS_SHORT) return "position side unknown";
    // The overall position adds lots up by their order side: another one would throw there.
    if (record.orderSide != OS_BUY && record.orderSide != OS_SELL) return "position order side unknown";
    if (!allFinite(record)) return "position number not finite";
    // The comparison has a tolerance: a quantity of 0.0000005 counts as zero and is refused, 0.01
    // passes. The finite test has to come before it, so that a NaN quantity is reported as what it
    // is.
    if (!Tavrin::PriceUtil::greater_than(record.qty, 0)) return "position qty not positive";
    return "";
}

// Quantities are sums of doubles, so they are compared with a tolerance instead of ==. The same
// test against an empty TradePositionNum tells getPositionNum that a symbol is flat.
bool sameNumbers(const TradePositionNum& a, const TradePositionNum& b) {
    using Tavrin::PriceUtil;
    return PriceUtil::equal(a.longTodayPosition, b.longTodayPosition) &&
           PriceUtil::equal(a.longYdPosition, b.longYdPosition) &&
           PriceUtil::equal(a.shortTodayPosition, b.shortTodayPosition) &&
           PriceUtil::equal(a.shortYdPosition, b.shortYdPosition);
}

}  // namespace

// ---- keeper ----

void PositionKeeper::clearAccountPosition(const std::string& accountId) {
    // The mutex is recursive, which lets rebuildAccountPosition call this while it already holds
    // the lock.
    Lock lock(_mutex);
    openPositionMap.erase(accountId);
    closePositionMap.erase(accountId);
    overallPositionMap.erase(accountId);
    // This map is keyed by symbol first, so the account has to be taken out of every symbol's
    // entry. A leftover would keep a cleared position reachable through its symbol.
    for (auto& [symbol, byAccount] : symbolOverallPositionMap) byAccount.erase(accountId);
    // The totals are derived from the positions erased above. Left behind, they could be applied
    // to the account by settleAccountDynamic without a recomputation.
    _accountTotals.erase(accountId);
    forgetDayEndTotals(accountId);
    _records.erase(accountId);
}

// Splits each side by trade date: lots dated with the market's current trade date count as
// today's, those with another date as yesterday's. Long lots of 3 from today and 2 from an earlier
// day give longTodayPosition 3 and longYdPosition 2. A symbol without reference data returns zeros
// and leaves exchSymbol untouched.
TradePositionNum PositionKeeper::calcTradePositionNum(const std::string& symbol, const OpenPositionKeeperPtr& keeper,
                                                      std::string& exchSymbol) {
    TradePositionNum num;
    RefData ref;
    if (RefDataManager::getInstance()->getRefData(symbol, ref) != Tavrin::ENO_SUCC) return num;
    exchSymbol = ref.exchSymbol;
    const int32_t today = MarketSessionManager::getInstance()->getTradeDateByTime(now(), ref.tradeMarket);
    for (const auto& lot : keeper->longPositions)
        (lot->position.tradeDate == today ? num.longTodayPosition : num.longYdPosition) += lot->position.qty;
    for (const auto& lot : keeper->shortPositions)
        (lot->position.tradeDate == today ? num.shortTodayPosition : num.shortYdPosition) += lot->position.qty;
    return num;
}

// The result is keyed by exchange symbol, the form in which a trade account's report arrives,
// while the symbols argument collects the engine's own symbols for the same entries. An account
// without open positions gives an empty map, not an error.
std::map<std::string, TradePositionNum> PositionKeeper::getPositionNum(const std::string& accountId,
                                                                       const std::string& tradeAccount,
                                                                       std::set<std::string>& symbols) {
    Lock lock(_mutex);
    std::map<std::string, TradePositionNum> out;
    auto account = openPositionMap.find(accountId);
    if (account == openPositionMap.end()) {
        KIV_CLOG("logic", debug) << "position account not found!account=" << accountId
                                 << "|tradeaccout=" << tradeAccount << std::endl;
        return out;
    }
    for (const auto& [symbol, byTradeAccount] : account->second) {
        auto keeper = byTradeAccount.find(tradeAccount);
        if (keeper == byTradeAccount.end()) continue;
        std::string exchSymbol;
        const TradePositionNum num = calcTradePositionNum(symbol, keeper->second, exchSymbol);
        // Flat symbols stay out of the map, and so do those without reference data, whose numbers
        // come back as zeros. Kept, they would enlarge the map whose size
        // checkTradeAccountPosition compares.
        if (sameNumbers(num, TradePositionNum())) continue;
        out[exchSymbol] = num;
        symbols.insert(symbol);
    }
    return out;
}

// One mismatch may only mean that a fill has reached one side and not yet the other, so a
// difference is reported only after it has repeated. A single matching check starts the count
// again.
void PositionKeeper::checkTradeAccountPosition(const TradeAccountPosition& tap) {
    Lock lock(_mutex);
    std::set<std::string> symbols;
    const std::map<std::string, TradePositionNum> local =
        getPositionNum(tap.owerAccount, makeTradeAccountKey(tap.tradeChannel, tap.tradeAccount), symbols);
    int32_t& counter = positionCheckFailCount[tap.owerAccount];
    std::map<std::string, TradePositionNum> remote;
    // Reported symbols containing '&' are left out before the comparison, so they count neither as
    // a match nor towards the size.
    for (const auto& [exchSymbol, num] : tap.exchSymbol2PositionNum)
        if (exchSymbol.find('&') == std::string::npos) remote[exchSymbol] = num;
    // Both maps are sorted by key, so with equal sizes they can be walked side by side. The size
    // test also protects the walk: it stops l from running past the end of a shorter local map.
    bool equal = remote.size() == local.size();
    auto l = local.begin();
    for (auto r = remote.begin(); equal && r != remote.end(); ++r, ++l)
        equal = r->first == l->first && sameNumbers(r->second, l->second);
    if (equal) {
        counter = 0;
        return;
    }
    // Three mismatches in a row raise the counter to 1, 2 and 3 in silence; the fourth finds it at
    // 3, writes the line and sets it back to 0. The next line therefore needs four more
    // mismatches.
    if (counter < kCheckMismatchesBeforeReport) {
        ++counter;
        return;
    }
    ALGO_LOG_FAILURE("position not match|" << tap.owerAccount << "|remote_position=" << tradePositionNumMapToString(remote)
                                           << "|" << "position not match|" << tap.owerAccount
                                           << "|local_position=" << tradePositionNumMapToString(local));
    counter = 0;
}

// Entries are numbered from 0 in key order. A single key X with 3 long from today reads
// "0,[X,LT:3,LY:0,ST:0,SY:0] ", and an empty map gives an empty string.
std::string tradePositionNumMapToString(const std::map<std::string, TradePositionNum>& values) {
    std::ostringstream text;
    int32_t i = 0;
    for (const auto& [key, num] : values) {
        text << i++ << ",[" << key << ",LT:" << num.longTodayPosition << ",LY:" << num.longYdPosition
             << ",ST:" << num.shortTodayPosition << ",SY:" << num.shortYdPosition << "] ";
    }
    return text.str();
}

// ---- manager ----

void PositionManager::forceAddOpenPosition(const OpenPosition& record) {
    {
        // This lock ends with the block, so a direct caller's event goes out without it. Within a
        // rebuild the outer lock is still held. Only the lot is added here: the overall position
        // and the account's values remain the caller's work.
        Lock lock(mutex());
        OpenPositionKeeperPtr keeper;
        // The last argument is true here, unlike the settlement's lookups: the rebuild has just
        // erased the account's entry, so the keeper for the lot has to be created.
        const int32_t code = getOpenPositionKeeper(record.accountId, record.symbol, record.tradeAccount, keeper, true);
        if (code != Tavrin::ENO_SUCC || !keeper) {
            ALGO_LOG_FAILURE("getOpenPositionKeeper failed!openPosition= " << record.writeToJsonString()
                                                                           << "|ret=" << code);
            return;
        }
        auto lot = std::make_shared<OpenPositionWrapper>();
        lot->init(record, now());
        // Any side other than PS_LONG goes to the other list. The rebuild has refused unknown
        // sides by then; a direct caller has to pass a valid one.
        keeper->sideOf(record.positionSide == PS_LONG).push_back(lot);
    }
    kiv::EventPtr event = kiv::createEvent(EN_POSITION_UPDATE_OPEN_UPDATE, record.accountId, record.userId);
    event->setObject(record);
    publish(event);
}

int32_t PositionManager::rebuildAccountPosition(const RebuildPosition& request) {
    const std::string& accountId = request.accountId;
    {
        Lock lock(mutex());
        // Clearing comes before the first lot is added, so old and new lots never mix. A request
        // with no lots leaves the account empty.
        clearAccountPosition(accountId);
        // The set removes duplicates: three lots of one symbol and trade account lead to one
        // overall calculation, made after all of them are in.
        std::map<std::string, std::set<std::string>> targets;
        for (const OpenPosition& record : request.openPositions) {
            const std::string refusal = refusalOf(record, accountId);
            // A record of another account adds no lot, yet its symbol and trade account are still
            // recalculated for this account. Records refused for other reasons mark nothing.
            if (record.accountId != accountId || refusal.empty()) targets[record.symbol].insert(record.tradeAccount);
            if (!refusal.empty()) {
                KIV_CLOG("error", any) << refusal << "|position=" << record.writeToJsonString() << std::endl;
                continue;
            }
            forceAddOpenPosition(record);
        }
        AccountWrapperPtr account;
        int32_t code = accounts().queryAccount(accountId, account);
        // A lookup that succeeds without delivering an account is turned into an error code,
        // because the calculations below dereference the pointer.
        if (code == Tavrin::ENO_SUCC && !account) code = Tavrin::ENO_ACCOUNT_NOT_EXISTS;
        KIV_CLOG("logic", info) << "accountId:" << accountId << ", ret:" << Tavrin::error_code_to_name(code)
                                << std::endl;
        if (code != Tavrin::ENO_SUCC) {
            KIV_CLOG("logic", error) << "fail query account:" << accountId
                                     << ", ret:" << Tavrin::error_code_to_name(code) << std::endl;
            KIV_CLOG("error", any) << "fali query account:" << accountId << ", ret:" << Tavrin::error_code_to_name(code)
                                   << std::endl;
            return code;
        }
        KIV_CLOG("logic", info) << "calculateOverallPosition:" << accountId << std::endl;
        for (const auto& [symbol, tradeAccounts] : targets) {
            for (const std::string& tradeAccount : tradeAccounts) {
                KIV_CLOG("logic", info) << "calculateOverallPosition:" << accountId << ", symbol:" << symbol
                                        << std::endl;
                calculateOverallPosition(account, symbol, tradeAccount, false);
            }
        }
        // The available cash is valued on the new lots, not the cleared ones.
        updateAccountDynamic(account);
    }
    // Sent after the block has released the lock and after the recalculation, so the event carries
    // values based on the new lots.
    sendAccountEvent(accountId);
    return Tavrin::ENO_SUCC;
}

void PositionManager::processRebuildPositionEvent(const kiv::EventPtr& event) {
    // The code starts as the refusal, so a caller that is not trusted falls through to the answer
    // with it and the positions are not touched.
    int32_t code = Tavrin::ENO_ACCOUNT_USERID_NOTMATCH;
    try {
        if (trusted(event, "position rebuild")) {
            const RebuildPosition& request = payloadOf<RebuildPosition>(event);
            KIV_CLOG("logic", any) << "rebuild position req!" << event->toString() << "|accountId=" << request.accountId
                                   << "|opens=" << request.openPositions.size()
                                   << "|closed=" << request.closedPositions.size() << std::endl;
            code = rebuildAccountPosition(request);
        }
    } catch (const WrongPayload& e) {
        // A payload of the wrong type gets its own code and other standard exceptions get
        // ENO_FAIL. Both are caught here so that control still reaches the answer below.
        ALGO_LOG_FAILURE("rebuild position req|exception:" << e.what());
        code = Tavrin::ENO_DATA_RD_EXCEPTION;
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("rebuild position req|exception:" << e.what());
        code = Tavrin::ENO_FAIL;
    }
    // The requester always hears how its rebuild ended.
    publish(kiv::createRspEvent(EN_POSITION_REBUILD_POSITION_RSP, event, code));
}

void PositionManager::processPositionCheckEvent(const kiv::EventPtr& event) {
    const TradeAccountPosition& tap = payloadOf<TradeAccountPosition>(event);
    const int64_t nowSec = TimeUtil::ms_to_now_seconds(wallNowMs());
    KIV_CLOG("logic", info) << "recv position check event!tradeAccountPosition=" << tap.writeToJsonString()
                            << "|nowTime=" << nowSec << std::endl;
    // Only reports from the TC_CTP channel are compared; those from other channels end with the
    // line above and leave the mismatch counter alone.
    if (tap.tradeChannel != TC_CTP) return;
    MarketSessionManager* sessions = MarketSessionManager::getInstance();
    const int64_t open = sessions->getMarketOpenTimeSec("CF");
    const int64_t close = sessions->getMarketCloseTimeSec("CF");
    // Both bounds are strict. With an open of 34200 and a close of 54000, the times from 54000 to
    // 118800, both included, are skipped.
    if (nowSec < close || nowSec > open + kCheckAfterOpenSec) {
        checkTradeAccountPosition(tap);
        return;
    }
    KIV_CLOG("logic", info) << "no need check !tradeAccountPosition=" << toString(static_cast<TradeChannel>(tap.tradeChannel))
                            << "|nowTime=" << nowSec << "|marketOpen=" << open << "|marketClose=" << close
                            << std::endl;
}

}  // namespace algo
