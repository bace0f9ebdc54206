/*
 * Builds small hand-written factor data on top of the market fixture. The record extends the
 * market fixture's own, while serviceData is put together separately and is tied to it by factor
 * names and symbol constants, so a renamed factor has to change in both. Results are returned by
 * value, so a test may alter its copy.
 */
#include "support/factor/factor_fixture.h"

#include "support/market/market_fixture.h"

namespace factor_fixture {

namespace {

algo::SeriesFieldValue entry(int32_t date, int32_t report, double value) {
    algo::SeriesFieldValue v;
    v.date = date;
    v.report = report;
    v.value = value;
    return v;
}

// Takes the report before the date, the reverse of entry; both are int32_t, so a swap still
// compiles. Columns are positional: holder names, then ratios, matched row by row.
algo::FieldFrame frame(int32_t report, int32_t date, std::vector<std::string> holders, std::vector<double> ratios) {
    algo::FieldFrame f;
    f.report = report;
    f.date = date;
    algo::FieldValue holder;
    holder.stringValues = std::move(holders);
    algo::FieldValue ratio;
    ratio.doubleValues = std::move(ratios);
    f.values = {holder, ratio};
    return f;
}

}  // namespace

std::vector<algo::Factor> factors() {
    std::vector<algo::Factor> list = market_fixture::factors();
    algo::Factor eps;
    eps.name = "eps_report";
    eps.ftype = 4;
    list.push_back(eps);
    algo::Factor shares;
    shares.name = "float_shares";
    shares.ftype = 6;
    list.push_back(shares);
    return list;
}

algo::DataBase dataBase() {
    algo::DataBase db = market_fixture::dataBase();
    for (algo::RefData& ref : db.refDatas) ref.tradeMarket = market_fixture::kTradeMarket;
    // Assigned rather than appended, since factors() already starts with the market fixture's
    // list.
    db.factors = factors();
    return db;
}

algo::CompactFactorField serviceData() {
    using market_fixture::kStockA;
    using market_fixture::kStockB;
    algo::CompactFactorField data;
    auto& pe = data.seriesFields["pe_daily"];
    pe[kStockA].values = {entry(20231229, 0, 9.9), entry(20240102, 0, 10.5), entry(20240103, 0, 11.0),
                          entry(20240105, 0, 11.5)};
    // Stock B has no value for trade day 20240103, which stock A has.
    pe[kStockB].values = {entry(20240102, 0, 20.0), entry(20240105, 0, 21.0)};
    auto& eps = data.seriesFields["eps_report"];
    // Report and date differ here: the 20230930 figure is dated 20231030, so filtering by one or
    // the other gives different results.
    eps[kStockA].values = {entry(20231030, 20230930, 0.8), entry(20240103, 20231231, 1.2),
                           entry(20240425, 20240331, 0.3)};
    eps[kStockB].values = {entry(20231027, 20230930, 0.5)};
    auto& shares = data.seriesFields["float_shares"];
    shares[kStockA].values = {entry(20231215, 0, 1000), entry(20240103, 0, 1100)};
    shares[kStockB].values = {entry(20230601, 0, 500), entry(20240110, 0, 600)};
    auto& holders = data.tableFields["holders"];
    holders[kStockA].frames = {frame(20230930, 20231025, {"X", "Y"}, {0.3, 0.2}),
                               frame(20231231, 20240103, {"X"}, {0.35})};
    holders[kStockB].frames = {frame(20230930, 20231101, {"Z"}, {0.5})};
    return data;
}

}  // namespace factor_fixture
