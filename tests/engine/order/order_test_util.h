#pragma once
// The order tests' helpers: the category logs written under a temporary directory and read
// back, orders made in one line, and an account keeper double for the resource's record.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "common/eno_codes.h"
#include "engine/account/user_account_manager.h"
#include "engine/order/order_manager.h"
#include "framework/log/remote_time_logger.h"
#include "framework/log/rz_log.h"
#include "framework/log/log_test_util.h"

namespace order_test {

// The "logic" and "error" logs of this test program, written under one temporary directory.
class CategoryLogs {
  public:
    static CategoryLogs& instance() {
        static CategoryLogs logs;
        return logs;
    }
    // Everything the category has written so far.
    std::string text(const std::string& name) {
        kiv::LoggerThread::getInstance()->group()->flush();
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(kiv::RemoteTimeLogger::getInstance()->logDirectory())) {
            const std::string file = entry.path().filename().string();
            if (file.find("_" + name + "_") == std::string::npos) continue;
            std::ifstream in(entry.path());
            std::ostringstream content;
            content << in.rdbuf();
            all += content.str();
        }
        return all;
    }

  private:
    CategoryLogs() { kiv::RemoteTimeLogger::getInstance()->setLogInfo("order", "test", dir_.path()); }
    kiv_test::TempDir dir_;
};

// What the "logic" and "error" logs gained since it was made.
class LogTail {
  public:
    LogTail() : logic_(logs().text("logic").size()), error_(logs().text("error").size()) {}
    std::string logic() { return logs().text("logic").substr(logic_); }
    std::string error() { return logs().text("error").substr(error_); }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
        return n;
    }

  private:
    static CategoryLogs& logs() { return CategoryLogs::instance(); }
    size_t logic_;
    size_t error_;
};

inline algo::OrderWrapperPtr order(const std::string& id, const std::string& account, const std::string& strategy,
                                   const std::string& symbol, int32_t status, int32_t effect = algo::PE_OPEN,
                                   int64_t modified = 0, int64_t created = 0) {
    algo::Order record;
    record.baseOrder.id = id;
    record.baseOrder.accountId = account;
    record.baseOrder.userId = algo::UserAccountKeeper::getUserIdByAccountId(account);
    record.baseOrder.strategyId = strategy;
    record.baseOrder.symbol = symbol;
    record.baseOrder.positionEffect = effect;
    record.baseOrder.created = created;
    record.baseOrder.side = algo::OS_BUY;
    record.baseOrder.qty = 100;
    record.ordStatus = status;
    record.modified = modified;
    return algo::makeOrderWrapper(record);
}

// An account keeper whose users own "<user>-CS" accounts and trade the "CS" market only.
class AccountKeeperDouble : public algo::UserAccountManager {
  public:
    explicit AccountKeeperDouble(const std::string& resName) : algo::UserAccountManager(resName) {}
    std::map<std::string, std::string> owners;  // account id -> user

    int32_t toAccountId(const std::string& userId, const std::string& symbol, std::string& out) override {
        const std::string accountId = userId + "-CS";
        if (symbol.size() < 3 || symbol.substr(symbol.size() - 3) != ".CS" || owners.count(accountId) == 0) {
            return Tavrin::ENO_ACCOUNT_NOT_EXISTS;
        }
        out = accountId;
        return 0;
    }
    int32_t queryAccount(const std::string& accountId, algo::AccountWrapperPtr& out) override {
        const auto found = owners.find(accountId);
        if (found == owners.end()) return Tavrin::ENO_ACCOUNT_NOT_EXISTS;
        algo::Account account;
        account.id = accountId;
        account.userId = found->second;
        out = std::make_shared<algo::AccountWrapper>(account);
        return 0;
    }
};

// The lookups of an order manager over that double, as the resource record wires them.
inline algo::AccountLookup lookupOver(AccountKeeperDouble& keeper) {
    algo::AccountLookup lookup;
    lookup.toAccountId = [&keeper](const std::string& user, const std::string& symbol, std::string& out) {
        return keeper.toAccountId(user, symbol, out);
    };
    lookup.ownerOf = [&keeper](const std::string& accountId) {
        algo::AccountWrapperPtr account;
        return keeper.queryAccount(accountId, account) == 0 ? account->account.userId : std::string();
    };
    return lookup;
}

}  // namespace order_test
