#pragma once
// A resource for strategy books: a fresh engine resource whose account and position keepers are
// doubles (accounts per user and market, overall positions per account and symbol, every call
// counted) and whose clock stands still at a set time. Shared by the strategy tests and the
// books benchmark.
//
//   strategy_books::Resource res;                         // "books-<n>", clock at kNowMs
//   res.accounts->addUser("u1", {"CS", "CF", "HK", "SJ"});
//   algo::StrategyData data(res.name);
//   data.init(strategy_books::internalInfo("u1", {"600000.CS"}), {});

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/eno_codes.h"
#include "engine/account/user_account_manager.h"
#include "engine/position/position_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/clock.h"
#include "engine/res/global_config.h"
#include "engine/res/res_manager.h"
#include "protocol/strategy_state.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define STRATEGY_BOOKS_KEEP(object) __lsan_ignore_object(object)
#else
#define STRATEGY_BOOKS_KEEP(object) (void)(object)
#endif

namespace strategy_books {

inline constexpr int64_t kNowMs = 1609725600000;  // 2021-01-04 10:00 market time

class AccountsDouble : public algo::UserAccountManager {
  public:
    using algo::UserAccountManager::UserAccountManager;

    // The user gets an account (cash 1,000,000) on each market.
    void addUser(const std::string& userId, const std::vector<std::string>& markets) {
        for (const std::string& market : markets) {
            const std::string id = userId + "-" + market;
            held[userId].insert(market);
            records[id] = algo::AccountWrapper::create(userId, id, market, "CNY", 1000000, kNowMs);
        }
        held[userId];  // a user without markets is still known
    }

    int32_t toAccountId(const std::string& userId, const std::string& symbol, std::string& out) override {
        ++calls;
        algo::RefData refData;
        const int32_t code = algo::RefDataManager::getInstance()->getRefData(symbol, refData);
        if (code != Tavrin::ENO_SUCC) return code;
        return toAccountIdByMarket(refData.marketName, userId, out);
    }
    int32_t toAccountIdByMarket(const std::string& market, const std::string& userId, std::string& out) override {
        ++calls;
        const auto user = held.find(userId);
        if (user == held.end()) return Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS;
        if (user->second.count(market) == 0) return Tavrin::ENO_ACCOUNT_NOT_EXISTS;
        out = userId + "-" + market;
        return Tavrin::ENO_SUCC;
    }
    int32_t queryAccount(const std::string& accountId, algo::AccountWrapperPtr& out) override {
        ++calls;
        const auto found = records.find(accountId);
        if (found == records.end()) return Tavrin::ENO_ACCOUNT_NOT_EXISTS;
        out = found->second;
        return Tavrin::ENO_SUCC;
    }

    std::map<std::string, std::set<std::string>> held;
    std::map<std::string, algo::AccountWrapperPtr> records;
    std::atomic<int> calls{0};
};

class PositionsDouble : public algo::PositionManager {
  public:
    using algo::PositionManager::PositionManager;

    void add(const std::string& accountId, const std::string& symbol, const std::string& tradeAccount) {
        algo::OverallPosition position;
        position.accountId = accountId;
        position.symbol = symbol;
        position.tradeAccount = tradeAccount;
        held[{accountId, symbol}][tradeAccount] = position;
    }

    std::map<std::string, algo::OverallPosition> queryAccountSymbolOverallPositions(const std::string& accountId,
                                                                                    const std::string& symbol) override {
        ++calls;
        const auto found = held.find({accountId, symbol});
        return found == held.end() ? std::map<std::string, algo::OverallPosition>{} : found->second;
    }

    std::map<std::pair<std::string, std::string>, std::map<std::string, algo::OverallPosition>> held;
    std::atomic<int> calls{0};
};

inline std::string freshName(const std::string& stem) {
    static std::atomic<int> counter{0};
    return stem + "-" + std::to_string(counter.fetch_add(1));
}

// A new registered resource with the doubles in its record; they live as long as the process,
// as the registry's own components do.
struct Resource {
    explicit Resource(const std::string& stem = "books") : name(freshName(stem)) {
        record = algo::ResManager::getInstance()->add(name);
        // The fresh resource's own keepers are replaced before anyone uses them.
        delete record->userAccountManager;
        delete record->positionManager;
        accounts = new AccountsDouble(name);
        positions = new PositionsDouble(name);
        STRATEGY_BOOKS_KEEP(accounts);
        STRATEGY_BOOKS_KEEP(positions);
        record->userAccountManager = accounts;
        record->positionManager = positions;
        record->clock->setMode(algo::Clock::kSimulated);
        record->clock->setTime(kNowMs);
    }
    int calls() const { return accounts->calls + positions->calls; }

    std::string name;
    algo::ResContainer* record = nullptr;  // a test may swap its own doubles in
    AccountsDouble* accounts = nullptr;
    PositionsDouble* positions = nullptr;
};

inline algo::Instrument instrument(const std::string& symbol, const std::string& accountId = "") {
    algo::Instrument i;
    i.symbol = symbol;
    i.accountId = accountId;
    return i;
}

// An internal C++ strategy of the user with these dynamic instruments.
inline algo::StrategyInfo internalInfo(const std::string& userId, const std::vector<std::string>& symbols) {
    algo::StrategyInfo info;
    info.staticConf.id = "S1";
    info.staticConf.name = "books";
    info.staticConf.userId = userId;
    info.staticConf.type = algo::ST_SINGLE_INTERNAL;
    info.staticConf.lang = algo::SL_CPLUS_INTERNAL;
    for (const std::string& symbol : symbols) info.dynamicRun.dynamicInsts.push_back(instrument(symbol));
    return info;
}

inline const std::vector<std::string> kAllMarkets = {"CS", "CF", "HK", "SJ"};

}  // namespace strategy_books
