#pragma once
// The matching tests' fixture: the calendar and reference data loaded (600000.CS trading in lots
// of 100), the "res-global" clock simulated at a time of D1, one account "mu-CS" with cash, the
// adaptors made by class name, a listener that records every report, and orders and quotes made
// in one line.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/eno_codes.h"
#include "engine/account/user_account_manager.h"
#include "engine/matching/back_test_adaptor.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "framework/util/rz_symbol_ids.h"
#include "support/engine/engine_fixture.h"
#include "support/order/contract_checker.h"

namespace matching_test {

constexpr int32_t D1 = 20210104;  // a Monday
constexpr int32_t D2 = 20210105;
inline const std::string kRes = "res-global";
inline const std::string kAccount = "mu-CS";
inline const std::string kClasses[] = {"CSBackTestDailyBarAdaptor", "CSBackTestMinBarAdaptor", "CSBackTestTickAdaptor"};

struct Report {
    int32_t execType = 0;
    int32_t status = 0;
    std::string id;
    std::string message;
    double fillQty = 0;
    double fillPrice = 0;
    algo::OrderWrapperPtr order;
    int32_t code = 0;  // a refused cancel's or amendment's code; 0 on a report
};

// Records every report, and every refusal as an EXEC_REJECTED entry of the request with its code;
// onReport runs inside the adaptor's call, as the router would.
class Recorder : public algo::IDownStreamListener {
  public:
    void onState(bool, algo::IDownStreamAdaptor*) override {}
    void onOrder(int32_t execType, const algo::OrderWrapperPtr& order, const algo::ExecutionWrapperPtr& execution,
                 const std::string& message, int32_t code) override {
        Report r{execType, order->order.ordStatus, order->order.baseOrder.id, message, 0, 0, order, code};
        if (execution) {
            r.fillQty = execution->execution.baseOrder.qty;
            r.fillPrice = execution->execution.baseOrder.price;
        }
        file(r);
    }
    void onRequestRefused(const algo::OrderWrapperPtr& request, int32_t code, const std::string& message) override {
        file(Report{algo::EXEC_REJECTED, request->order.ordStatus, request->order.baseOrder.id, message, 0, 0, request,
                    code});
    }
    std::vector<int32_t> types() const {
        std::vector<int32_t> out;
        for (const auto& r : reports) out.push_back(r.execType);
        return out;
    }
    std::vector<Report> reports;
    std::function<void(const Report&)> onReport;

  private:
    void file(const Report& r) {
        reports.push_back(r);
        if (onReport) onReport(r);
    }
};

inline std::vector<algo::RefData> refDatas() {
    std::vector<algo::RefData> out = basedata_fixture::makeDataBase().refDatas;
    for (auto& r : out) {
        if (r.symbol == "600000.CS") {
            r.lotSize = 100;
            r.minOrderVolume = 100;
            r.priceTick = 0.01;
        }
    }
    out.push_back(basedata_fixture::instrument("000001.IDX", "IDX", "SSE", 19910101, 0));
    out.push_back(basedata_fixture::instrument("NODOT", "CS", "SSE", 19910101, 0));
    return out;
}

inline algo::Clock* clock() { return algo::ResManager::getInstance()->getClock(kRes); }

class MatchingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static const int kMessages = Tavrin::init_eno_messages();  // the refusals' texts, in English
        (void)kMessages;
        algo::DataBase db = basedata_fixture::makeDataBase();
        db.refDatas = refDatas();
        engine_fixture::loadFixture(db);
        clock()->setMode(algo::Clock::kSimulated);
        clock()->setTime(engine_fixture::at(D1, 10));
        algo::registerBackTestMatchingAdaptors();
        setCash(1000000);
    }

    static void setCash(double cash) {
        auto* accounts = algo::ResManager::getInstance()->getUserAccountManager(kRes);
        algo::UserWrapperPtr user;
        if (accounts->queryUser("mu", user) != 0) {
            algo::AccountCreateUser request;
            request.otherUserId = "mu";
            accounts->createUser(request, user);
        }
        algo::AccountWrapperPtr account;
        algo::Account record;
        if (accounts->queryAccount(kAccount, account) != 0) accounts->createAccount("mu", "CS", "CNY", cash, account);
        accounts->resetAccount(kAccount, cash, record);
    }

    // An adaptor of the class, bound to the resource without subscribing, reporting to the
    // recorder and the contract checker.
    std::unique_ptr<algo::BackTestMatchingAdaptor> make(const std::string& className) {
        auto* made = kiv::ObjectFactoryMgr<algo::IDownStreamAdaptor>::getInstance()->createObject(className);
        std::unique_ptr<algo::BackTestMatchingAdaptor> adaptor(dynamic_cast<algo::BackTestMatchingAdaptor*>(made));
        EXPECT_TRUE(adaptor) << className;
        adaptor->resName = kRes;
        adaptor->registerListener(&recorder);
        adaptor->registerListener(&checker);
        return adaptor;
    }

    // Hands a new order to the adaptor as the router does, the checker told first.
    void enter(algo::BackTestMatchingAdaptor& adaptor, const algo::OrderWrapperPtr& order) {
        checker.expect(order_test::ContractChecker::kNew, order);
        adaptor.newOrder(order);
    }

    Recorder recorder;
    order_test::ContractChecker checker;
};

inline algo::OrderWrapperPtr order(const std::string& id, int32_t side, int32_t type, int32_t tif, double qty,
                                   double price, const std::string& symbol = "600000.CS",
                                   int32_t effect = algo::PE_OPEN, int64_t created = engine_fixture::at(D1, 10),
                                   int32_t tradeDate = D1) {
    algo::Order o;
    o.baseOrder.id = id;
    o.baseOrder.symbol = symbol;
    o.baseOrder.side = side;
    o.baseOrder.positionEffect = effect;
    o.baseOrder.qty = qty;
    o.baseOrder.price = price;
    o.baseOrder.accountId = kAccount;
    o.baseOrder.userId = "mu";
    o.baseOrder.strategyId = "S1";
    o.baseOrder.created = created;
    o.baseOrder.tradeDate = tradeDate;
    o.baseOrder.route = "router";
    o.orderType = type;
    o.tif = tif;
    o.ordStatus = algo::OST_PENDING_NEW;
    return algo::makeOrderWrapper(o);
}

// Quotes carry their symbol's id, as the local replay's do.
inline algo::Quote bar(const std::string& symbol, double open, double close, double volume, int64_t span = 86400,
                       int32_t tradeDate = D1) {
    algo::Quote q;
    q.symbol = symbol;
    q.symbolId = kiv::RZ_SymbolIds::idOf(symbol);
    q.open = open;
    q.close = close;
    q.lastVolume = volume;
    q.timeSpan = span;
    q.tradeDate = tradeDate;
    q.ceil = 11;  // bars carry no limits: these must not act
    q.floor = 9;
    return q;
}

inline algo::Quote tick(const std::string& symbol, double bid, double ask, double last, double ceil, double floor,
                        double volume = 100000) {
    algo::Quote q;
    q.symbol = symbol;
    q.symbolId = kiv::RZ_SymbolIds::idOf(symbol);
    q.bid = bid;
    q.ask = ask;
    q.last = last;
    q.ceil = ceil;
    q.floor = floor;
    q.lastVolume = volume;
    q.timeSpan = 0;
    q.tradeDate = D1;
    return q;
}

// A quote of the adaptor's own kind at price p: a bar with open = close = p, or a tick at p.
inline algo::Quote quoteAt(const algo::BackTestMatchingAdaptor& adaptor, double p, double volume) {
    return adaptor.kind.tick ? tick("600000.CS", p, p, p, 0, 0, volume) : bar("600000.CS", p, p, volume);
}

}  // namespace matching_test
