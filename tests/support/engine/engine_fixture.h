#pragma once
// The engine tests' start-up and data: the event catalogue registered as the kit's start-up does
// and the reference-data fixture loaded into the engine's process-wide
// reference data and market-session manager.
//
//   [[maybe_unused]] const auto* const kEnv = engine_fixture::registerEnvironment();
//   engine_fixture::loadFixture();     // in a test's SetUp: both stores hold the fixture again

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/market/market_session_manager.h"
#include "engine/refdata/ref_data.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/data/basedata_fixture.h"

namespace engine_fixture {

class Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        algo::registerCatalogueEvents();
        algo::installEventNameConverters();
    }
};

inline ::testing::Environment* registerEnvironment() {
    return ::testing::AddGlobalTestEnvironment(new Environment);
}

inline void loadFixture(const algo::DataBase& db = basedata_fixture::makeDataBase()) {
    algo::RefDataManager::getInstance()->setRefData(db.refDatas);
    algo::MarketSessionManager::getInstance()->setData(db.marketSessions, db.tradingDays);
}

inline algo::RefData refData(const std::string& symbol) {
    algo::RefData out;
    algo::RefDataManager::getInstance()->getRefData(symbol, out);
    return out;
}

// A test over the fixture's calendar, loaded afresh for each test.
class LoadedCalendar : public ::testing::Test {
  protected:
    void SetUp() override { loadFixture(); }
    algo::MarketSessionManager& sessions = *algo::MarketSessionManager::getInstance();
};

// Market time of day on a date, as epoch ms.
inline int64_t at(int32_t date, int32_t hour, int32_t minute = 0, int32_t second = 0) {
    return basedata_fixture::dateMs(date) + ((hour * 60 + minute) * 60 + second) * int64_t{1000};
}

// count stock symbols like model ("601100.CS", "601107.CS", ...), every third with margin rate
// 0.2, added to db; their names in that order.
inline std::vector<std::string> addLikeSymbols(algo::DataBase& db, const algo::RefData& model, int count) {
    std::vector<std::string> added;
    for (int i = 0; i < count; ++i) {
        algo::RefData ref = model;
        ref.symbol = ref.exchSymbol = std::to_string(601100 + i * 7) + ".CS";
        ref.marginRate = i % 3 == 0 ? 0.2 : model.marginRate;
        db.refDatas.push_back(ref);
        added.push_back(ref.symbol);
    }
    return added;
}

// The "logic" logger at info for a scope, its level before put back after: at debug every
// account update takes the full road (its lines name every symbol).
class LogicAtInfo {
  public:
    LogicAtInfo() : _was(KIV_CATEGORY_SITE("logic").logger().getLevel()) {
        KIV_CATEGORY_SITE("logic").logger().setLevel(kiv::kLogInfo);
    }
    ~LogicAtInfo() { KIV_CATEGORY_SITE("logic").logger().setLevel(_was); }
    LogicAtInfo(const LogicAtInfo&) = delete;
    LogicAtInfo& operator=(const LogicAtInfo&) = delete;

  private:
    int32_t _was;
};

}  // namespace engine_fixture
