#pragma once
// The engine fixture's reference data and calendar, plus instruments the asset and price-limit
// rules need: contract multipliers, a listing window inside the calendar, a market whose
// sessions follow the suspension history (HK, kind 1) and one whose sessions do not (SJ).

#include <vector>

#include "support/engine/engine_fixture.h"

namespace utils_fixture {

inline algo::RefData contract(const std::string& symbol, double valuePerUnit, double marginRate) {
    algo::RefData r = basedata_fixture::instrument(symbol, "CF", "SHFE", 20200101, 0, "AU");
    r.valuePerUnit = valuePerUnit;
    r.marginRate = marginRate;
    return r;
}

inline algo::RefData onCalendarCS(const std::string& symbol, const std::string& market, const std::string& exchange,
                                  int32_t listDate, int32_t lastTradeDate) {
    algo::RefData r = basedata_fixture::instrument(symbol, market, exchange, listDate, lastTradeDate);
    r.tradeMarket = "CS";
    return r;
}

inline void load() {
    algo::DataBase db = basedata_fixture::makeDataBase();
    algo::MarketOpenSession hk;
    hk.marketName = "HK";
    hk.exchange = "HKEX";
    hk.openDateInfo = basedata_fixture::stockTable();
    hk.extDates = {1};
    db.marketSessions.push_back(hk);
    algo::MarketOpenSession sj = hk;
    sj.marketName = "SJ";
    sj.exchange = "SJX";
    sj.extDates = {};
    db.marketSessions.push_back(sj);
    db.refDatas.push_back(contract("AU2106.CF", 300, 0.12));
    db.refDatas.push_back(contract("AU2112.CF", 0, 0));
    db.refDatas.push_back(onCalendarCS("600010.CS", "CS", "SSE", 20200601, 20201130));
    db.refDatas.push_back(onCalendarCS("00700.HK", "HK", "HKEX", 20200101, 0));
    db.refDatas.push_back(onCalendarCS("S1.SJ", "SJ", "SJX", 20200101, 0));
    engine_fixture::loadFixture(db);
}

}  // namespace utils_fixture
