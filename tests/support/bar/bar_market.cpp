/*
 * Builds the reference data that bar tests read through. barDataBase completes the market
 * fixture's record with listing details and stock sessions; makeHost and listedSymbols each build
 * it afresh, so the same `listed` gives both the same symbols.
 */
#include "tests/support/bar/bar_market.h"

#include "data/refdata/ex_factor_tool.h"
#include "data/refdata/market_session_tool.h"
#include "data/refdata/ref_data_tool.h"
#include "tests/support/data/basedata_fixture.h"
#include "tests/support/market/market_fixture.h"

namespace bar_test {
algo::DataBase barDataBase(size_t listed) {
    algo::DataBase db = market_fixture::dataBase();
    // Numbering goes on from the fixture's count: if that were 2, `listed` = 4 would add 700002
    // and 700003. A `listed` at or below the count adds nothing.
    for (size_t i = db.refDatas.size(); i < listed; ++i) {
        algo::RefData synthetic;
        synthetic.symbol = std::to_string(700000 + i) + "." + market_fixture::kMarket;
        db.refDatas.push_back(synthetic);
    }
    for (algo::RefData& ref : db.refDatas) {
        ref.marketName = market_fixture::kMarket;
        ref.tradeMarket = market_fixture::kTradeMarket;
        ref.exchange = "SSE";
        ref.listDate = 20000101;
        ref.name = ref.symbol;
    }
    algo::MarketOpenSession stocks;
    stocks.marketName = market_fixture::kMarket;
    stocks.exchange = "SSE";
    stocks.openDateInfo = basedata_fixture::stockTable();
    db.marketSessions.push_back(stocks);
    stocks.marketName = market_fixture::kTradeMarket;  // the close time is looked up by trade market
    db.marketSessions.push_back(stocks);
    return db;
}

std::vector<algo::KBar> dailyBars(const std::string& symbol) {
    std::vector<algo::KBar> bars = market_fixture::dailyBars(symbol);
    for (algo::KBar& bar : bars) bar.timeStop -= 1000;
    return bars;
}

std::shared_ptr<Tavrin::ToolBarDataHost> makeHost(size_t listed) {
    // The session tool comes before the instrument tool, which takes it, and the host shares that
    // same one.
    const algo::DataBase db = barDataBase(listed);
    auto sessions = std::make_shared<const Tavrin::MarketSessionTool>(db);
    auto refs = std::make_shared<const Tavrin::RefDataTool>(db, sessions);
    auto exFactors = std::make_shared<const Tavrin::ExFactorTool>(db);
    return std::make_shared<Tavrin::ToolBarDataHost>(refs, sessions, exFactors);
}

std::vector<std::string> listedSymbols(const std::string& market, size_t listed) {
    std::vector<std::string> symbols;
    // The loop's reference to refDatas keeps the whole temporary record alive. Every instrument
    // carries kMarket, so any other market gives an empty list.
    for (const algo::RefData& ref : barDataBase(listed).refDatas) {
        if (ref.marketName == market) symbols.push_back(ref.symbol);
    }
    return symbols;
}

}  // namespace bar_test
