#pragma once
// The platform a strategy program starts against, in the test's own process on 127.0.0.1: the
// login router and reference data over the generated market (one stock of CS, its calendar with
// the holiday), the bar and factor services, the strategy service and the bar signal. The
// router's back-test node and strategy node both name the strategy service and the bar signal,
// so an instance id ending in "BI" or in "S" finds them from the login URL alone.
//
//   strategy_test::StrategyPlatform platform("u1", "token");
//   platform.service.setInstance("E2ES", platform.liveInstance("E2ES", date));
//   ... start the program with platform.loginUrl() ...
//
// Link: tavrin_test_platform_standin tavrin_test_bar_support tavrin_test_factor_support
// tavrin_test_strategy_support tavrin_test_market_support.

#include <string>
#include <vector>

#include "support/bar/bar_servant.h"
#include "support/data/basedata_fixture.h"
#include "support/factor/factor_fixture.h"
#include "support/factor/factor_stand_in.h"
#include "support/market/generated_market.h"
#include "support/startup/platform_standin.h"
#include "support/strategy/bar_signal_standin.h"
#include "support/strategy/strategy_service_standin.h"

namespace strategy_test {

class StrategyPlatform {
  public:
    static generated_market::Options market() {
        generated_market::Options options;
        options.days = 9;
        options.symbols = 1;
        return options;
    }

    StrategyPlatform(const std::string& user, const std::string& token)
        : factors(factor_fixture::serviceData(), factor_fixture::factors()),
          platform(user, token, dataBase()),
          service(user),
          user_(user) {
        holdBars();
        platform.start();
        service.start();
        barSignal.start();
        platform.setRouter(route());
    }
    ~StrategyPlatform() {
        barSignal.stop();
        service.stop();
        platform.stop();
        bars.stop();
    }
    StrategyPlatform(const StrategyPlatform&) = delete;
    StrategyPlatform& operator=(const StrategyPlatform&) = delete;

    std::string loginUrl() const { return platform.loginUrl(); }

    // A live (simulated) strategy whose service names `tradeDate` as its day.
    StrategyServiceStandIn::Instance liveInstance(const std::string& id, int32_t tradeDate) const {
        auto out = StrategyServiceStandIn::fixtureInstance(id, user_);
        out.initInfo.tradeDate = tradeDate;
        externalConf(out.initInfo.strategyInfo.staticConf);
        return out;
    }
    // A remote back-test over [first, last] of 1-minute bars with cash in CS.
    StrategyServiceStandIn::Instance backTestInstance(const std::string& id, int32_t first, int32_t last) const {
        auto out = StrategyServiceStandIn::fixtureInstance(id, user_);
        out.initInfo.tradeDate = first;
        externalConf(out.initInfo.strategyInfo.staticConf);
        algo::BackTestParam& param = out.backTestParam;
        param.gran = {oneMinute()};
        param.startDate = std::to_string(first);
        param.endDate = std::to_string(last);
        param.pointNum = static_cast<int32_t>(tradeDatesWithin(first, last).size());
        param.startTimestamp = generated_market::sessionMs(first, 0);
        param.endTimestamp = generated_market::sessionMs(last, 330);
        param.marketCash["CS"] = 1000000.0;
        return out;
    }
    static std::vector<int32_t> tradeDatesWithin(int32_t first, int32_t last) {
        std::vector<int32_t> out;
        for (int32_t date : generated_market::tradeDates(market())) {
            if (date >= first && date <= last) out.push_back(date);
        }
        return out;
    }

    bar_test::BarServant bars;
    factor_fixture::FactorStandIn factors;
    standin::PlatformStandIn platform;
    StrategyServiceStandIn service;
    BarSignalStandIn barSignal;

  private:
    static algo::BarInterval oneMinute() {
        algo::BarInterval minute;
        minute.barType = 2;
        minute.interval = 1;
        return minute;
    }
    // The platform's record of a strategy run by the client: an external, remote strategy.
    static void externalConf(algo::StrategyStaticConf& conf) {
        conf.type = algo::ST_SINGLE_EXTERNAL;
        conf.lang = algo::SL_CPLUS_EXTERNAL;
        conf.remoteMode = true;
        conf.gran = {oneMinute()};
    }
    static algo::DataBase dataBase() {
        algo::DataBase db = basedata_fixture::makeDataBase();
        const algo::DataBase extra = generated_market::dataBase(market());
        db.refDatas.insert(db.refDatas.end(), extra.refDatas.begin(), extra.refDatas.end());
        db.tradingDays.insert(db.tradingDays.end(), extra.tradingDays.begin(), extra.tradingDays.end());
        const std::vector<algo::Factor> known = factor_fixture::factors();
        db.factors.insert(db.factors.end(), known.begin(), known.end());
        return db;
    }
    void holdBars() {
        bars.start();
        std::vector<algo::KBar> minutes;
        std::vector<algo::KBar> days;
        for (const std::string& symbol : generated_market::symbols(market())) {
            const auto m = generated_market::minuteBars(market(), symbol);
            const auto d = generated_market::dailyBars(market(), symbol);
            minutes.insert(minutes.end(), m.begin(), m.end());
            days.insert(days.end(), d.begin(), d.end());
        }
        bars.setBars(2, 1, std::move(minutes));
        bars.setBars(0, 1, std::move(days));
    }
    static void nameStrategyServices(algo::NodeConfig& node, uint16_t servicePort, uint16_t signalPort) {
        node.intranetHost = "127.0.0.1";
        node.intranetPort = servicePort;
        node.intranetProtocol = "tcp://127.0.0.1:" + std::to_string(signalPort);
    }
    algo::UserRouter route() const {
        algo::UserRouter router = platform.defaultRouter();
        auto& endpoints = router.backTestNode.endpoints;
        for (const std::string prefix : {"", "kiv_", "intranet_"}) {
            endpoints[prefix + "kbar_endpoint"] = bars.servantText();
            endpoints[prefix + "data_endpoint"] = "algo.FactorTsbReadServer.FDataServerObj@" + factors.endpoint();
        }
        const uint16_t servicePort = static_cast<uint16_t>(service.endpoint().getPort());
        const uint16_t signalPort = static_cast<uint16_t>(barSignal.endpoint().getPort());
        nameStrategyServices(router.backTestNode, servicePort, signalPort);
        nameStrategyServices(router.strategyNode, servicePort, signalPort);
        return router;
    }

    std::string user_;
};

}  // namespace strategy_test
