// Ex-rights: on the ex-date of a dividend, bonus issue or split every open lot of the symbol gets
// its new quantity and a price that keeps its value, and the cash owed goes to the account's
// bonus. A lot records the ex-date it was adjusted for (lastExDate), so a date met twice in a day
// (the back-test runner, the simulated day, the account settlement) is applied once.

#include "api/eno_registry.h"
#include "api/time_util.h"
#include "common/eno_codes.h"
#include "engine/account/user_account_keeper.h"
#include "engine/base/engine_env.h"
#include "engine/market/market_session_manager.h"
#include "engine/position/position_keeper.h"
#include "engine/refdata/ref_data.h"
#include "engine/utils/asset_util.h"
#include "engine/utils/ex_factor_util.h"
#include "framework/log/rz_log.h"
#include "tavrin/price_util.h"

namespace algo {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The same test as OverallPositionWrapper::hasPosition, on a bare record. Either side is enough.
bool hasQuantity(const OverallPosition& p) {
    return !Tavrin::PriceUtil::is_zero(p.longQty) || !Tavrin::PriceUtil::is_zero(p.shortQty);
}

}  // namespace

// Adds to cash and symbols without clearing them, so the caller starts both empty. It changes the
// lots alone: the overall position and the account stay behind until processExFactor recomputes
// them. keeper must not be null.
void PositionKeeper::updateExFactor(const OpenPositionKeeperPtr& keeper, int32_t tradeDate, double& cash,
                                    std::set<std::string>& symbols) {
    for (std::vector<OpenPositionWrapperPtr>* lots : {&keeper->longPositions, &keeper->shortPositions}) {
        if (lots->empty()) continue;
        ExFactor factor;
        // The first lot names the symbol for the whole side, since a keeper holds the lots of one
        // symbol. If no factor is found for the date, this side is passed over and the other one
        // still gets its turn.
        const std::string& symbol = lots->front()->position.symbol;
        if (ExFactorUtil::getInstance()->getExFactor(symbol, TimeUtil::date_to_ms(std::to_string(tradeDate)),
                                                     factor) != Tavrin::ENO_SUCC)
            continue;
        KIV_CLOG("logic", info) << getResName() << "|get division factor = " << factor.writeToJsonString()
                                << std::endl;
        for (const OpenPositionWrapperPtr& lot : *lots) {
            OpenPosition& p = lot->position;
            // Makes a repeated run harmless: the lot keeps its quantity and price and adds nothing
            // to cash, so the bonus is not paid twice.
            if (p.lastExDate == tradeDate) {
                KIV_CLOG("logic", info) << getResName() << "|already divided|currentDate=" << tradeDate
                                        << "|lot=" << p.id << std::endl;
                continue;
            }
            double newQty = 0, exPrice = 0, cashDiff = 0;
            // Fills newQty, exPrice and cashDiff. exPrice goes to the log alone; the lot's price
            // is worked out from its own cost below.
            ExFactorUtil::calcDiviByFactor(factor, p.qty, newQty, exPrice, cashDiff, false);
            KIV_CLOG("logic", info) << (runMode() >= 2 ? p.userId : getResName())
                                    << "|get division succ!currentDate=" << tradeDate << "|symbol=" << p.symbol
                                    << "|qty=" << p.qty << "|outQty=" << newQty << "|outPrice=" << exPrice
                                    << "|cashDiff=" << cashDiff << std::endl;
            // Also guards the division below. The lot is not marked with the date, so a later run
            // looks at it again.
            if (Tavrin::PriceUtil::is_zero(newQty)) continue;  // nothing held: no price to keep
            // Cost is kept, less the cash paid out: 1000 at 10 with a new quantity of 2000 and
            // 1000 in cash gives (10000 - 1000) / 2000 = 4.5, and 2000 * 4.5 + 1000 is the old
            // 10000. p.qty has to be the old quantity here, so it is replaced afterwards.
            p.price = (p.qty * p.price - cashDiff) / newQty;
            p.qty = newQty;
            // Value and margin are taken from the new quantity and price, so they must follow both
            // assignments.
            p.marketValue = AssetUtil::calculateMarketValue(p.symbol, p.qty, p.price);
            p.margin = AssetUtil::calculateMarginValue(p.symbol, p.qty, p.price);
            p.availableQty = newQty;
            p.lastExDate = tradeDate;
            markSymbolChanged(p.accountId, p.symbol);
            cash += cashDiff;
            symbols.insert(p.symbol);
        }
    }
}

// Works in two passes under one lock. The first adjusts lots and gathers cash by account; the
// second recomputes the overall positions, pays the bonus and refreshes the account, so no account
// is refreshed from half-adjusted lots.
int32_t PositionKeeper::processExFactor(const std::string& symbol, int32_t tradeDate) {
    RefData ref;
    const int32_t code = RefDataManager::getInstance()->getRefData(symbol, ref);
    if (code != Tavrin::ENO_SUCC) {
        ALGO_LOG_FAILURE(getResName() << "|position division error!|msg = " << Tavrin::eno_message(code));
        return code;
    }
    // The mutex is recursive, so the calls below that lock it again on this thread do not block.
    Lock lock(_mutex);
    auto bySymbol = symbolOverallPositionMap.find(symbol);
    if (bySymbol == symbolOverallPositionMap.end()) return Tavrin::ENO_SUCC;
    std::map<std::string, double> account2Bonus;
    std::map<std::string, AccountWrapperPtr> toUpdate;
    // An ordered copy: accounts are handled in id order, and the loop does not depend on the live
    // map staying unchanged.
    const std::map<std::string, TextMap<OverallPositionWrapperPtr>> byAccount(bySymbol->second.begin(),
                                                                               bySymbol->second.end());
    for (const auto& [accountId, byTradeAccount] : byAccount) {
        AccountWrapperPtr account;
        const int32_t found = accounts().queryAccount(accountId, account);
        // The lots of an account that cannot be found stay unadjusted and undated; the other
        // accounts go on, and the function still returns success.
        if (found != Tavrin::ENO_SUCC || !account) {
            ALGO_LOG_FAILURE(getResName() << "|query account error|account = " << accountId
                                          << "|msg= " << Tavrin::eno_message(found));
            continue;
        }
        // Noted before its lots are looked at, so the account is recomputed and refreshed even if
        // none of them changes.
        toUpdate[accountId] = account;
        const std::map<std::string, OverallPositionWrapperPtr> ordered(byTradeAccount.begin(), byTradeAccount.end());
        for (const auto& [tradeAccount, overall] : ordered) {
            if (!hasQuantity(overall->position)) continue;
            OpenPositionKeeperPtr keeper;
            const int32_t ret = getOpenPositionKeeper(accountId, symbol, tradeAccount, keeper, false);
            if (ret != Tavrin::ENO_SUCC) {
                KIV_CLOG("logic", warn) << getResName() << "|getOpenPositionKeeper failed!accountId= " << accountId
                                        << "|symbol=" << symbol << "|tradeAccount=" << tradeAccount
                                        << "|ret=" << ret << std::endl;
                continue;
            }
            double cash = 0;
            std::set<std::string> symbols;
            updateExFactor(keeper, tradeDate, cash, symbols);
            // Without cash no entry is made, and the second pass then leaves the account's bonus
            // alone.
            if (!Tavrin::PriceUtil::is_zero(cash)) account2Bonus[accountId] += cash;
        }
    }
    KIV_CLOG("logic", info) << getResName() << "|account2Bonus=" << mapToString(account2Bonus)
                            << "|currentDate=" << tradeDate << std::endl;
    for (const auto& update : toUpdate) {
        // Named references, not a structured binding: the bonus lambda below captures the account.
        const std::string& accountId = update.first;
        const auto& account = update.second;
        KIV_CLOG("logic", info) << getResName() << "|update account,id = " << accountId << std::endl;
        // The trade accounts are copied out first because calculateOverallPosition stores into the
        // same map this loop would be walking.
        std::set<std::string> tradeAccounts;
        if (auto a = overallPositionMap.find(accountId); a != overallPositionMap.end())
            if (auto s = a->second.find(symbol); s != a->second.end())
                for (const auto& entry : s->second) tradeAccounts.insert(entry.first);
        for (const std::string& tradeAccount : tradeAccounts)
            calculateOverallPosition(account, symbol, tradeAccount, false);
        KIV_CLOG("logic", info) << getResName() << "|account available cash = " << account->account.cashAvailable
                                << std::endl;
        if (auto bonus = account2Bonus.find(accountId); bonus != account2Bonus.end()) {
            KIV_CLOG("logic", info) << getResName() << "|update account bonus = " << bonus->second << std::endl;
            // The bonus is written under the account's own guard and before updateAccountDynamic,
            // so that the refresh already sees it.
            writeAccountFields([&] { account->account.bonus += bonus->second; });
        }
        updateAccountDynamic(account);
        KIV_CLOG("logic", info) << getResName() << "|account available cash = " << account->account.cashAvailable
                                << std::endl;
    }
    return Tavrin::ENO_SUCC;
}

// Applies the factors of the trading day after day, not those of day itself. An empty list is the
// one sign of nothing to do, as the query's result is not looked at.
void PositionKeeper::doDailyPositionDiviSim(const std::string& day) {
    const int32_t next = MarketSessionManager::getInstance()->getNextTradingDay("CS", std::atoi(day.c_str()));
    std::vector<ExFactor> factors;
    ExFactorUtil::getInstance()->getExFactorsByDate(next, factors);
    if (factors.empty()) {
        KIV_CLOG("logic", info) << getResName() << "| no symbol exfactored!date = " << day << std::endl;
        return;
    }
    // The returned codes are dropped, so a symbol that fails does not stop those after it.
    for (const ExFactor& factor : factors) processExFactor(factor.symbol, next);
}

}  // namespace algo
