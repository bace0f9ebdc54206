#pragma once
// A small but complete reference data set, and a stand-in for the reference-data service that
// answers from it. Shared by the data tests, the fuzz seeds and the demo.
//
//   calendars "CS" and "CF": the weekdays of 2020 and 2021 minus a few holidays
//   CS-SSE stocks: 09:30-11:30, 13:00-15:00; session option 1 (suspension histories apply)
//   CF-SHFE futures: a night session 21:00-02:30, 09:00-15:00; no night session on the evening of 20201231
//   600000.CS plain, with ex-rights factors 2.0 on 20210111 and 1.5 on 20210120
//   600001.CS special treatment from 20200601 to 20201001
//   600002.CS suspended from 20210111, trading again from 20210118
//   600003.CS delisted after 20210301
//   000300.CS an index set; RBZ0.CF a continuous set; MI.SET the main-contract set
//   RB2103.CF, RB2203.CF contracts of the product entry RB.PRD

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/refdata/basic_adapter.h"
#include "framework/codec/zel_stream.h"
#include "framework/util/compress_util.h"
#include "protocol/basedata.h"
#include "tavrin/time_util.h"

namespace basedata_fixture {

inline const std::set<int32_t>& holidays() {
    static const std::set<int32_t> days{20200101, 20201001, 20201002, 20201005, 20201006,
                                        20201007, 20201008, 20210101, 20210405, 20210503};
    return days;
}

inline algo::TimeSlot slot(int64_t start, int64_t end, bool trading) {
    algo::TimeSlot s;
    s.startTime = start;
    s.endTime = end;
    s.isTrading = trading;
    return s;
}

inline algo::OpenDateInfo stockTable() {
    algo::OpenDateInfo t;
    t.startTime = 0;
    t.endTime = 86400;
    t.openTime = 34200;
    t.closeTime = 54000;
    t.timeSlots = {slot(0, 34200, false), slot(34200, 41400, true), slot(41400, 46800, false),
                   slot(46800, 54000, true), slot(54000, 86400, false)};
    return t;
}

inline algo::OpenDateInfo futuresTable() {
    algo::OpenDateInfo t;
    t.startTime = -10800;
    t.endTime = 75600;
    t.openTime = -10800;
    t.closeTime = 54000;
    t.timeSlots = {slot(-10800, 9000, true), slot(9000, 32400, false), slot(32400, 54000, true),
                   slot(54000, 75600, false)};
    return t;
}

inline algo::RefData instrument(const std::string& symbol, const std::string& market, const std::string& exchange,
                                int32_t listDate, int32_t lastTradeDate, const std::string& product = "") {
    algo::RefData r;
    r.symbol = symbol;
    r.marketName = market;
    r.exchange = exchange;
    r.tradeMarket = market == "PRD" ? "CF" : market;
    r.listDate = listDate;
    r.lastTradeDate = lastTradeDate;
    r.productName = product;
    r.name = symbol;
    return r;
}

inline int64_t dateMs(int32_t date) { return Tavrin::TimeUtil::date_to_ms(std::to_string(date)); }

inline algo::ConstIndexInfo setChanges(const std::string& code,
                                       const std::map<int32_t, std::map<std::string, bool>>& changes) {
    algo::ConstIndexInfo info;
    info.indexSymbol = code;
    for (const auto& [date, members] : changes) info.tradeDateInfos[date].constituents = members;
    return info;
}

inline algo::DataBase makeDataBase() {
    algo::DataBase db;
    for (const std::string market : {"CS", "CF"}) {
        for (int32_t d = 20200101; d <= 20211231; d = Tavrin::TimeUtil::next_date(d)) {
            const int32_t weekday = Tavrin::TimeUtil::date_to_weekday(std::to_string(d));
            if (weekday == 0 || weekday == 6 || holidays().count(d)) continue;
            algo::TradingDay day;
            day.tradeMarket = market;
            day.tradeDate = std::to_string(d);
            day.state = 1;
            db.tradingDays.push_back(day);
        }
    }
    algo::MarketOpenSession stocks;
    stocks.marketName = "CS";
    stocks.exchange = "SSE";
    stocks.openDateInfo = stockTable();
    stocks.extDates = {1};
    db.marketSessions.push_back(stocks);
    algo::MarketOpenSession futures;
    futures.marketName = "CF";
    futures.exchange = "SHFE";
    futures.openDateInfo = futuresTable();
    futures.noNightDates = {20210101};
    db.marketSessions.push_back(futures);

    db.refDatas = {instrument("600000.CS", "CS", "SSE", 19991110, 0),
                   instrument("600001.CS", "CS", "SSE", 20000101, 0),
                   instrument("600002.CS", "CS", "SSE", 20000101, 0),
                   instrument("600003.CS", "CS", "SSE", 20000101, 20210301),
                   instrument("000300.CS", "CS", "SSE", 20050408, 0),
                   instrument("RB2103.CF", "CF", "SHFE", 20200316, 20210315, "RB"),
                   instrument("RB2203.CF", "CF", "SHFE", 20210301, 20220315, "RB"),
                   instrument("RBZ0.CF", "CF", "SHFE", 20090327, 0, "RB"),
                   instrument("MI.SET", "CF", "SHFE", 20090327, 0),
                   instrument("RB.PRD", "PRD", "SHFE", 20090327, 0, "RB")};
    db.mST["600001.CS"] = {{20200601, true}, {20201001, false}};
    db.mStop["600002.CS"] = {{20200102, false}, {20210111, true}, {20210118, false}};
    db.constIndex.constIndexInfos = {
        setChanges("000300.CS", {{20200102, {{"600000.CS", true}, {"600001.CS", true}}},
                                 {20210104, {{"600001.CS", false}, {"600002.CS", true}}}}),
        setChanges("RBZ0.CF", {{20200102, {{"RB2005.CF", true}}},
                               {20200316, {{"RB2005.CF", false}, {"RB2103.CF", true}}}}),
        setChanges("MI.SET", {{20200102, {{"RBZ0.CF", true}, {"RBM1.CF", true}, {"RBZ1.CF", true}}}})};
    algo::ExFactor first;
    first.symbol = "600000.CS";
    first.exDate = dateMs(20210111);
    first.exFactor = 2.0;
    algo::ExFactor second = first;
    second.exDate = dateMs(20210120);
    second.exFactor = 1.5;
    db.exFactors = {first, second};
    algo::Factor factor;
    factor.name = "pe";
    factor.sourceName = "valuation";
    db.factors = {factor};
    return db;
}

// "600000.SH", "600001.SH", ...: the stocks of weekdayStockMarket.
inline std::string weekdayStock(int index) { return std::to_string(600000 + index) + ".SH"; }

// A plain stock market for the benchmarks: `symbols` stocks of market SH (trade market CS,
// exchange SSE), every weekday from `startDate` to `endDate` a trade date, the stock sessions.
inline algo::DataBase weekdayStockMarket(int symbols, int startDate, int endDate) {
    algo::DataBase db;
    for (int i = 0; i < symbols; ++i) {
        algo::RefData ref;
        ref.symbol = weekdayStock(i);
        ref.marketName = "SH";
        ref.tradeMarket = "CS";
        ref.exchange = "SSE";
        ref.listDate = 20000101;
        db.refDatas.push_back(ref);
    }
    for (int d = startDate; d <= endDate; d = Tavrin::TimeUtil::next_date(d)) {
        const int weekday = Tavrin::TimeUtil::date_to_weekday(std::to_string(d));
        if (weekday == 0 || weekday == 6) continue;
        algo::TradingDay day;
        day.tradeMarket = "CS";
        day.tradeDate = std::to_string(d);
        day.state = 1;
        db.tradingDays.push_back(day);
    }
    algo::MarketOpenSession session;
    session.exchange = "SSE";
    session.openDateInfo = stockTable();
    for (const char* name : {"SH", "CS"}) {
        session.marketName = name;
        db.marketSessions.push_back(session);
    }
    return db;
}

// The members of `full` that one field batch asks for.
inline algo::DataBase selectFields(const algo::DataBase& full, const std::string& fields) {
    algo::DataBase out;
    auto wants = [&fields](const std::string& name) { return ("," + fields + ",").find("," + name + ",") != std::string::npos; };
    if (wants("marketSessions")) out.marketSessions = full.marketSessions;
    if (wants("tradingDays")) out.tradingDays = full.tradingDays;
    if (wants("refDatas")) out.refDatas = full.refDatas;
    if (wants("exFactors")) out.exFactors = full.exFactors;
    if (wants("factors")) out.factors = full.factors;
    if (wants("constIndex")) out.constIndex = full.constIndex;
    if (wants("mST")) out.mST = full.mST;
    if (wants("mStop")) out.mStop = full.mStop;
    return out;
}

inline std::string compressRecord(const algo::DataBase& record) {
    const std::string bytes = Tavrin::encodeDataBase(record);
    std::string packed;
    if (!kiv::CompressUtil::lz4Compress(bytes.data(), bytes.size(), packed)) throw std::runtime_error("lz4");
    return packed;
}

// The reference-data service in process: answers from a record split by the fields asked, as
// one LZ4 block; a request carrying the current version gets 16. Faults are scripted.
class StandInSource : public Tavrin::BaseDataSource {
  public:
    explicit StandInSource(algo::DataBase record, std::string currentVersion = "v1")
        : data(std::move(record)), version(std::move(currentVersion)) {}

    int32_t getDataBaseBin(const algo::DataBaseReq& request, algo::DataBaseRspBin& reply, int64_t timeoutMs) override {
        ++calls;
        requests.push_back(request);
        timeouts.push_back(timeoutMs);
        if (raiseAlways) throw std::runtime_error("connection reset");
        if (notReadyCalls > 0) {
            --notReadyCalls;
            return 8;
        }
        if (!request.version.empty() && request.version == version) return 16;
        reply.version = version;
        reply.binData = corruptPayload ? std::string("\xff\x00garbage", 9) : compressRecord(selectFields(data, request.fields));
        return 0;
    }

    algo::DataBase data;
    std::string version;
    int32_t notReadyCalls = 0;
    bool raiseAlways = false;
    bool corruptPayload = false;
    int32_t calls = 0;
    std::vector<algo::DataBaseReq> requests;
    std::vector<int64_t> timeouts;
};

}  // namespace basedata_fixture
