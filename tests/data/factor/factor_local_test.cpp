// The local factor provider over a cache holding the factor fixture.

#include <gtest/gtest.h>

#include <cmath>

#include "common/eno_codes.h"
#include "data/factor/factor_local.h"
#include "factor_env.h"
#include "store/table_keys.h"
#include "store/table_manager.h"

namespace {

using factor_test::kStockA;
using factor_test::kStockB;
using factor_test::RecordingReceiver;

// Checks the provider that answers factor queries from a local cache rather than from the service.
// Each test gets a new fixture: the constructor fills a cache in a temporary directory, builds the
// provider over the data module's host and hands it the cache with init. A test then calls
// get_data or get_data_by_num with a RecordingReceiver and compares the return code and the
// recorded deliveries, whose order is part of what is checked. Two tests go below the provider:
// one writes a malformed row straight into the store, the other releases the cache.
class FactorLocalTest : public ::testing::Test {
  protected:
    FactorLocalTest() : cache(factor_test::filledCache(dir.path)), provider(host.host) { provider.init(cache); }

    // Reduces the deliveries to (symbol, date) pairs in arrival order, so one comparison covers
    // the set of rows and their order.
    static std::vector<std::pair<std::string, int32_t>> symbolDates(const RecordingReceiver& r) {
        std::vector<std::pair<std::string, int32_t>> out;
        for (const auto& d : r.deliveries) out.emplace_back(d.symbol, d.date);
        return out;
    }

    factor_test::Host host;
    // Declared before cache, which opens inside this directory; members are destroyed in reverse,
    // so the fixture's cache reference goes before the directory is removed.
    factor_test::TempDir dir;
    std::shared_ptr<Tavrin::LocalCacheProxy> cache;
    Tavrin::FactorDataTsbProvider provider;
};

TEST_F(FactorLocalTest, HoldingFactorDeliversRowsBeforeTheWindow) {
    RecordingReceiver receiver;
    ASSERT_EQ(provider.get_data("float_shares", {kStockA, kStockB}, 20240102, 20240103, receiver), 0);
    // Key order (date, symbol); nothing after the window's end.
    EXPECT_EQ(symbolDates(receiver), (std::vector<std::pair<std::string, int32_t>>{
                                         {kStockB, 20230601}, {kStockA, 20231215}, {kStockA, 20240103}}));
    EXPECT_EQ(receiver.deliveries[2].value, 1100);

    // Contrast: a daily factor delivers just the rows dated inside the window.
    RecordingReceiver daily;
    ASSERT_EQ(provider.get_data("pe_daily", {kStockA}, 20240102, 20240103, daily), 0);
    EXPECT_EQ(symbolDates(daily), (std::vector<std::pair<std::string, int32_t>>{{kStockA, 20240102},
                                                                               {kStockA, 20240103}}));
}

TEST_F(FactorLocalTest, ReportHistorySkipsRowsPublishedAfterTheDay) {
    RecordingReceiver receiver;
    // Asks for up to 3 reports as known on 20240102; a shorter history is not an error.
    ASSERT_EQ(provider.get_data_by_num({"eps_report"}, {kStockA}, 20240102, 0, 3, receiver), 0);
    ASSERT_EQ(receiver.deliveries.size(), 1u);  // Q4 2023 is dated 20240103
    EXPECT_EQ(receiver.deliveries[0].report, 20230930);
    EXPECT_EQ(receiver.deliveries[0].value, 0.8);

    RecordingReceiver later;
    ASSERT_EQ(provider.get_data_by_num({"eps_report"}, {kStockA}, 20240103, 0, 3, later), 0);
    ASSERT_EQ(later.deliveries.size(), 2u);
    // One day later Q4 has joined Q3, and the newer report comes last.
    EXPECT_EQ(later.deliveries[1].report, 20231231);
}

TEST_F(FactorLocalTest, TableRowsAsCellsOrFrames) {
    RecordingReceiver cells;
    ASSERT_EQ(provider.get_data("holders", {kStockA}, 20240102, 20240105, cells), 0);
    ASSERT_EQ(cells.deliveries.size(), 2u);
    const auto& first = cells.deliveries[0];
    EXPECT_EQ(first.kind, "cell");
    EXPECT_EQ(first.report, 20230930);
    // The row is dated before the window starts, so table rows reach back as well.
    EXPECT_EQ(first.date, 20231025);
    EXPECT_EQ(first.cell.columns.at("holder").strings, (std::vector<std::string>{"X", "Y"}));
    EXPECT_EQ(first.cell.columns.at("ratio").doubles, (std::vector<double>{0.3, 0.2}));

    // With frames requested, the content travels in the frame and the plain number is NaN.
    for (const auto& d : factor_test::framedHolders(provider)) EXPECT_TRUE(std::isnan(d.value));
}

TEST_F(FactorLocalTest, EmptySymbolsAndUnknownFactors) {
    RecordingReceiver none;
    // No symbols means nothing to read here, which is success and not an error.
    EXPECT_EQ(provider.get_data("pe_daily", {}, 20240102, 20240105, none), 0);
    EXPECT_TRUE(none.deliveries.empty());

    // An unknown factor is skipped, the others are read, and its code is reported.
    for (auto factors : {std::vector<std::string>{"nope", "pe_daily"}, std::vector<std::string>{"pe_daily", "nope"}}) {
        RecordingReceiver day;
        EXPECT_EQ(provider.get_data(factors, {kStockA}, 20240103, day), Tavrin::ENO_DATA_NOT_EXIST);
        ASSERT_EQ(day.deliveries.size(), 1u);
        EXPECT_EQ(day.deliveries[0].value, 11.0);
        RecordingReceiver byNum;
        EXPECT_EQ(provider.get_data_by_num(factors, {kStockA}, 20240103, 0, 1, byNum), Tavrin::ENO_DATA_NOT_EXIST);
        EXPECT_EQ(byNum.deliveries.size(), 1u);
    }
    RecordingReceiver unknown;
    EXPECT_EQ(provider.get_data("nope", {kStockA}, 20240102, 20240105, unknown), Tavrin::ENO_DATA_NOT_EXIST);
    EXPECT_EQ(provider.get_data_by_num({}, {kStockA}, 20240103, 0, 1, unknown), 0);
}

TEST_F(FactorLocalTest, UnreadableRowGivesNaNNotThePreviousNumber) {
    // A row of pe_daily whose value is too short for its double, between two good rows.
    tsb::TableManager manager(cache->get_store());
    auto writer = manager.getMutTableHelper("pe_daily");
    ASSERT_TRUE(writer);
    const std::string symbol = "600000.SH1";
    tsb::KvRecord row = writer->makeRecord();  // 4-byte table id, then date and 12-byte symbol
    // The date is big-endian so that byte order is date order. The symbol has 10 characters and is
    // padded with two zero bytes to the fixed width of 12.
    row.key += tsb::toBigEndian32(20240102) + symbol + std::string(Tavrin::kFactorSymbolWidth - symbol.size(), '\0');
    row.value = "x";
    ASSERT_EQ(writer->set(row), 0);
    RecordingReceiver receiver;
    ASSERT_EQ(provider.get_data("pe_daily", {kStockA, symbol}, 20240102, 20240102, receiver), 0);
    ASSERT_EQ(receiver.deliveries.size(), 2u);
    EXPECT_EQ(receiver.deliveries[0].value, 10.5);
    EXPECT_EQ(receiver.deliveries[1].symbol, symbol);
    // The previous row decoded to 10.5; that number must not carry over into this one.
    EXPECT_TRUE(std::isnan(receiver.deliveries[1].value));
}

TEST_F(FactorLocalTest, ReleasedCacheGivesThirteen) {
    // Drops the fixture's reference. The provider must not keep the cache alive itself, so every
    // read form below reports the read error and delivers nothing.
    cache.reset();
    RecordingReceiver receiver;
    EXPECT_EQ(provider.get_data("pe_daily", {kStockA}, 20240102, 20240105, receiver), Tavrin::ENO_DATA_RD_EXCEPTION);
    EXPECT_EQ(provider.get_data_by_num({"pe_daily", "eps_report"}, {kStockA}, 20240103, 0, 3, receiver),
              Tavrin::ENO_DATA_RD_EXCEPTION);
    EXPECT_EQ(provider.get_data({"eps_report"}, {kStockA}, 20240103, receiver), Tavrin::ENO_DATA_RD_EXCEPTION);
    EXPECT_TRUE(receiver.deliveries.empty());
}

}  // namespace
