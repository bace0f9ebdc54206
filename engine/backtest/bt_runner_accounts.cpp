// The back-test user and its accounts, and the adoption of the run's parameters (1015).

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "common/eno_codes.h"
#include "common/order_volume_ratio.h"
#include "engine/account/user_account_manager.h"
#include "engine/backtest/bt_local_runner.h"
#include "engine/market/market_session_manager.h"
#include "engine/order/commission_manager.h"
#include "engine/order/down_stream_manager.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "protocol/event_ids.h"
#include "tavrin/price_util.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {

// Ten minutes: how far ahead of the first day's open the clock is set.
constexpr int64_t kBeforeOpenMs = 600000;

std::string joined(const std::vector<std::string>& markets) {
    std::string out;
    for (const std::string& market : markets) out += market + " ";
    return out;
}

// Keeps the order in which markets were first added. Both account set-up and the cash reset add to
// the same list, so a market may well come twice.
void addRefMarket(std::vector<std::string>& refMarkets, const std::string& market) {
    if (std::find(refMarkets.begin(), refMarkets.end(), market) == refMarkets.end()) refMarkets.push_back(market);
}

// The window's last day as YYYYMMDD; 0 for a text of another form (dates not adjusted).
int32_t lastDateOf(const std::string& text) {
    // Only the form is tested, not the calendar: "20240118" gives 20240118, "2024-01-18" gives 0.
    // Eight digits always fit an int32_t.
    if (text.size() != 8 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

// Creates the user, then one account per distinct account id, with the cash taken from
// param.marketCash, so param has to be set before. The first non-zero code ends it and is
// returned; accounts made up to then stay in the list.
int32_t BTLocalRunner::initUserAccount(const std::string& userId, const std::vector<std::string>& markets) {
    UserAccountManager& keeper = *container->userAccountManager;
    AccountCreateUser request;
    request.otherUserId = userId;
    request.name = userId;
    request.type = 0;  // UT_NORMAL
    const int32_t userCode = keeper.createUser(request, user);
    if (userCode != 0) return userCode;
    accounts.clear();
    std::set<std::string> seen;
    for (const std::string& market : markets) {
        const auto found = param.marketCash.find(market);
        // A market without an entry still gets its account, with no cash.
        const double cash = found == param.marketCash.end() ? 0 : found->second;
        std::string accountId;
        (void)UserAccountKeeper::makeAccountId(market, userId, accountId);
        // Distinct entries are judged by account id, not by market text: a second entry that leads
        // to the same id is logged and skipped, and the set-up goes on.
        if (!seen.insert(accountId).second) {
            KIV_CLOG("logic", warn) << "init user account fail,  accountId: " << accountId << "is duplicate!"
                                    << std::endl;
            continue;
        }
        AccountWrapperPtr account;
        const int32_t code = keeper.createAccount(userId, market, "CNY", cash, account);
        if (code != 0) return code;
        accounts.push_back(account);
        // Only a market that holds cash becomes a reference market.
        if (!Tavrin::PriceUtil::is_zero(cash)) addRefMarket(refMarkets, market);
        KIV_CLOG("logic", debug) << "init account:" << accountId << std::endl;
    }
    KIV_CLOG("logic", info) << "init account parm:" << param.writeToJsonString()
                            << "|ref markets=" << joined(refMarkets) << std::endl;
    return 0;
}

void BTLocalRunner::processModifyBackTestParamEvent(const kiv::EventPtr& event) {
    // Works on a copy, as modifyBackTestParam may adjust the dates. Its answer can be dropped here
    // because a refusal has by then been logged and has ended the run.
    const BackTestParam copy = event->getObject<BackTestParam>();
    KIV_CLOG("logic", debug) << param.backTestId << "|recv event " << eventIdToName(event->getEName()) << "|"
                             << copy.writeToJsonString() << std::endl;
    (void)modifyBackTestParam(copy, true);
}

// Throws on a text that cannot be read as a ratio; modifyBackTestParam catches it and ends the run
// with the message.
double BTLocalRunner::parseOrderVolumeRatio(const std::string& text) {
    const std::optional<double> ratio = Tavrin::readOrderVolumeRatio(text);
    if (!ratio) throw std::invalid_argument(Tavrin::orderVolumeRatioRefusal("order_volume_ratio", text));
    return *ratio;
}

void BTLocalRunner::initOrderVolumeRatio() {
    DownStreamManager* router = container == nullptr ? nullptr : container->downStreamManager;
    const auto found = param.extendParams.find("order_volume_ratio");
    // Parsed before the router is looked at, so a bad text is refused even when there is no router
    // to set.
    const double ratio = found == param.extendParams.end() ? Tavrin::kNoVolumeLimit : parseOrderVolumeRatio(found->second);
    if (router == nullptr) return;
    if (ratio == Tavrin::kNoVolumeLimit) {
        // Switched off explicitly, so that a limit from earlier parameters does not stay in force.
        router->setOrderVolumeRatio(false, 0);
    } else {
        router->setOrderVolumeRatio(true, ratio);
    }
}

// Each account of the user starts at its market's cash, 0 when the map gives none: an account
// left at the platform's default would count in the run's assets against a base (the total
// here) that never held it.
double BTLocalRunner::resetAccountsToCash(const std::map<std::string, double>& marketCash) {
    double total = 0;
    if (container == nullptr) return total;
    UserAccountManager& keeper = *container->userAccountManager;
    // An empty map leaves all accounts as they are and gives a total of 0. Otherwise accounts in
    // markets the map does not name are emptied first.
    if (!marketCash.empty()) {
        for (const AccountWrapperPtr& held : keeper.getAccountWrappersByUser(info.staticConf.userId)) {
            if (!held || marketCash.count(held->account.market) != 0) continue;
            Account reset;
            (void)keeper.resetAccount(held->account.id, 0, reset);
        }
    }
    for (const auto& [market, cash] : marketCash) {
        std::string accountId;
        // A market whose account lookup fails is left out of the total too: with 1000 for one
        // market and 500 for one not found, the base is 1000.
        if (keeper.toAccountIdByMarket(market, info.staticConf.userId, accountId) != 0) continue;
        Account reset;
        (void)keeper.resetAccount(accountId, cash, reset);
        total += cash;
        if (!Tavrin::PriceUtil::is_zero(cash)) addRefMarket(refMarkets, market);
    }
    return total;
}

// Puts a new set of parameters in force: dates, router, commission, replay, volume ratio, cash and
// clock, in that order. False means the volume ratio was refused; the run has then been ended, and
// accounts and clock are untouched.
bool BTLocalRunner::modifyBackTestParam(const BackTestParam& value, bool adjust) {
    BackTestParam p = value;
    if (adjust) {
        const int32_t code = adjustTradeDate(p);
        if (code != 0) {
            KIV_CLOG("error", any) << "adjust trade date failed!" << p.writeToJsonString() << "|ret=" << code
                                   << std::endl;
        }
        if (result) result->setBackTestParam(p);
    }
    // Has to come before the steps below, which read the member and not p.
    param = p;
    currentTradeDate = param.startDate;
    if (container != nullptr && container->downStreamManager != nullptr) {
        // Nothing is replayed after the window, whatever the calendar holds after it.
        container->downStreamManager->setLastTradeDate(lastDateOf(param.endDate));
        if (ICommissionManager* commission = container->downStreamManager->getCommissionManager("backtest")) {
            KIV_CLOG("logic", debug) << "commission monitor named backtest configured!" << std::endl;
            commission->setRate(param.commission);
        }
    }
    utils.setParam(param);
    // The old replay is stopped before its place is taken by one built for the new parameters.
    if (replay) replay->stop();
    replay = new BTReplay(this, replaySources);
    (void)replay->init();
    // A negative value leaves the client's own timeout in place.
    if (replayTimeoutMs >= 0 && replay->getClient()) replay->getClient()->setTimeoutMs(replayTimeoutMs);
    try {
        initOrderVolumeRatio();
    } catch (const std::exception& e) {
        KIV_CLOG("logic", error) << param.backTestId << "|" << e.what() << std::endl;
        KIV_CLOG("error", any) << param.backTestId << "|" << e.what() << std::endl;
        endRun(Tavrin::ENO_BACKTEST_INIT_DOWNSTREAM_FAIL, e.what());
        return false;
    }
    const double total = resetAccountsToCash(param.marketCash);
    // The base for the run's assets is the cash really put into accounts, not the plain sum of the
    // map.
    utils.setMarketCash(total);
    if (container != nullptr) {
        UserAccountManager& keeper = *container->userAccountManager;
        // Fetched again after the reset; with an empty map the list from initUserAccount stays.
        if (!param.marketCash.empty()) accounts = keeper.getAccountWrappersByUser(info.staticConf.userId);
        const int64_t open = MarketSessionManager::getInstance()
                                 ->getAbsoluteTradingTime(Tavrin::TimeUtil::date_to_ms(param.startDate), "CS")
                                 .openTime;
        // With an open at 09:30 the simulated clock starts at 09:20 on the start date.
        container->clock->setTime(open - kBeforeOpenMs);
    }
    KIV_CLOG("logic", info) << "modify parm:" << param.writeToJsonString() << "|ref markets=" << joined(refMarkets)
                            << std::endl;
    return true;
}

}  // namespace algo
