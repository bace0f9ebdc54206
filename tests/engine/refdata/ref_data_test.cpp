// The engine's reference-data store: look-ups, replacement, ordered lists, trade markets, and
// the configuration-backed store.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/refdata/ref_data.h"
#include "framework/util/rz_config.h"

namespace {

// Sets just the fields that the store's queries filter, order or collect by. The trade market and
// product default to empty, and a test that needs a name assigns it afterwards.
algo::RefData record(const std::string& symbol, const std::string& market, const std::string& exchange,
                     const std::string& tradeMarket = "", const std::string& product = "") {
    algo::RefData r;
    r.symbol = symbol;
    r.marketName = market;
    r.exchange = exchange;
    r.tradeMarket = tradeMarket;
    r.productName = product;
    return r;
}

// Keeps the order and any duplicates of the input, so comparing the result with a literal list
// checks the store's ordering as well as its filtering.
std::vector<std::string> symbolsOf(const std::vector<algo::RefData>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.symbol);
    return out;
}

TEST(RefDataStore, MissingSymbolAnswers50AndLeavesOutputAlone) {
    algo::ConfigRefData store;
    store.setRefData({record("A.CS", "CS", "SSE")});
    algo::RefData out;
    // A marker put in before the failing look-up: if getRefData cleared or overwrote its output on
    // a miss, the text would be gone.
    out.name = "kept";
    EXPECT_EQ(store.getRefData("B.CS", out), 50);
    EXPECT_EQ(out.name, "kept");
    EXPECT_EQ(store.getRefData("A.CS", out), 0);
    EXPECT_EQ(out.symbol, "A.CS");
}

TEST(RefDataStore, LaterRecordWinsLookupsWhileAllKeepsEveryRecord) {
    algo::ConfigRefData store;
    algo::RefData first = record("A.CS", "CS", "SSE");
    first.name = "first";
    algo::RefData second = first;
    second.name = "second";
    // The two records of A.CS stand on either side of B.CS, so the result shows that position in
    // the list decides which one a look-up finds.
    store.setRefData({first, record("B.CS", "CS", "SSE"), second});
    algo::RefData out;
    ASSERT_EQ(store.getRefData("A.CS", out), 0);
    EXPECT_EQ(out.name, "second");
    const auto all = store.getAllRefData();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "first");
    EXPECT_EQ(all[2].name, "second");
    // A second setRefData replaces the whole set and does not merge: A.CS is unknown afterwards
    // and one record is left of what would otherwise be four.
    store.setRefData({record("C.CS", "CS", "SSE")});
    EXPECT_EQ(store.getRefData("A.CS", out), 50);
    EXPECT_EQ(store.getAllRefData().size(), 1u);
}

TEST(RefDataStore, ListsAreFilteredAndOrdered) {
    algo::ConfigRefData store;
    store.setRefData({record("Z.CS", "CS", "A", "", "P"), record("A.CS", "CS", "B", "", "P"),
                      record("M.CS", "CS", "A"), record("X.CF", "CF", "A", "", "P"), record("a.CS", "cs", "A")});
    // By market the order is exchange first, then symbol: M.CS and Z.CS on exchange A come before
    // A.CS on exchange B. The record with market "cs" is missing because the match is
    // case-sensitive.
    EXPECT_EQ(symbolsOf(store.getRefDataByMarket("CS")), (std::vector<std::string>{"M.CS", "Z.CS", "A.CS"}));
    EXPECT_EQ(symbolsOf(store.getRefDataByMarketExchange("CS", "A")), (std::vector<std::string>{"M.CS", "Z.CS"}));
    // By product the order is by symbol alone, across markets and exchanges: A.CS leads although
    // its exchange is B. M.CS has an empty product and does not match.
    EXPECT_EQ(symbolsOf(store.getRefDataByProduct("P")), (std::vector<std::string>{"A.CS", "X.CF", "Z.CS"}));
    EXPECT_TRUE(store.getRefDataByMarket("XX").empty());
}

TEST(RefDataStore, TradeMarketsAreDistinctAscendingAndSkipUnknownSymbols) {
    algo::ConfigRefData store;
    store.setRefData({record("A", "CS", "SSE", "CS"), record("B", "IDX", "SSE", "CS"), record("C", "CF", "X", "CF")});
    // A and B share the trade market CS, which is listed once although their marketName values
    // differ. The symbol without a record adds nothing, not even an empty entry.
    EXPECT_EQ(store.getTradeMarkets({"A", "B", "missing"}), (std::vector<std::string>{"CS"}));
    // C is asked for first, yet the answer is sorted by trade market and not by the order of the
    // request.
    EXPECT_EQ(store.getTradeMarkets({"C", "A", "B"}), (std::vector<std::string>{"CF", "CS"}));
    EXPECT_TRUE(store.getTradeMarkets({}).empty());
}

TEST(RefDataStore, ManagerForwardsToItsStore) {
    auto* manager = algo::RefDataManager::getInstance();
    EXPECT_EQ(manager, algo::RefDataManager::getInstance());
    manager->setRefData({record("A", "CS", "SSE", "CS"), record("B", "CF", "X", "CF")});
    algo::RefData out;
    EXPECT_EQ(manager->getRefData("B", out), 0);
    EXPECT_EQ(symbolsOf(manager->getRefDataByMarket("CS")), (std::vector<std::string>{"A"}));
    EXPECT_EQ(manager->getTradeMarkets({"A", "B"}), (std::vector<std::string>{"CF", "CS"}));
    // The manager is one instance for the whole process, so the empty set also keeps this test's
    // records from reaching whatever runs later.
    manager->setRefData({});
    EXPECT_EQ(manager->getRefData("B", out), 50);
}

// Each section under symbols is one instrument, named by its symbol. The first gives its numbers
// in awkward forms (hexadecimal, exponent, trailing letters, leading space), the second has a key
// with no value, and the third has no keys at all, which brings out the defaults.
const char* const kConfigText =
    "<main>\n"
    "<symbols>\n"
    "<600000.CS>\n"
    "exchange=SSE\nmarketName=CS\ncurrency=CNY\nfx_currency=USD\nlot_size=100\nname=Bank\n"
    "t_plus=0x10\ntick_table=T1\nvalue_per_unit=1.5e2\nmargin_rate=0.25abc\ncommission_fee=abc\n"
    "minimal_commission_fee= 5.5\nshort_sellable=1\n"
    "</600000.CS>\n"
    "<RB2105.CF>\n"
    "lot_size=\nt_plus=2\nshort_sellable=2\n"
    "</RB2105.CF>\n"
    "<IF2101.CF>\n"
    "</IF2101.CF>\n"
    "</symbols>\n"
    "</main>\n";

// Holds the expected reading of kConfigText for the plain test and the comma-locale test alike, so
// a change to the text must be matched here. A failing ASSERT leaves this helper only, not the
// test that called it.
void expectConfiguredRecords(const algo::ConfigRefData& store) {
    algo::RefData bank;
    ASSERT_EQ(store.getRefData("600000.CS", bank), 0);
    EXPECT_EQ(bank.exchange, "SSE");
    EXPECT_EQ(bank.marketName, "CS");
    EXPECT_EQ(bank.currency, "CNY");
    EXPECT_EQ(bank.fxCurrency, "USD");
    EXPECT_EQ(bank.lotSize, 100);
    EXPECT_EQ(bank.name, "Bank");
    // The text is 0x10, read as hexadecimal: 16, not 0 or 10.
    EXPECT_EQ(bank.tplus, 16);
    EXPECT_EQ(bank.tickTable, "T1");
    // An integer field still accepts an exponent: 1.5e2 becomes 150.
    EXPECT_EQ(bank.valuePerUnit, 150);
    // Reading stops at the first character that cannot belong to the number, so 0.25abc gives
    // 0.25, while abc in the next field has no leading number and gives 0.
    EXPECT_EQ(bank.marginRate, 0.25);
    EXPECT_EQ(bank.commissionFee, 0);
    EXPECT_EQ(bank.minimalCommissionFee, 5.5);
    EXPECT_TRUE(bank.shortSellable);
    algo::RefData future;
    ASSERT_EQ(store.getRefData("RB2105.CF", future), 0);
    EXPECT_EQ(future.lotSize, 0);  // present but empty
    EXPECT_EQ(future.tplus, 2);
    // The value in the text is 2: not every non-zero number switches the flag on, as 1 does for
    // the first record.
    EXPECT_FALSE(future.shortSellable);
    algo::RefData bare;
    ASSERT_EQ(store.getRefData("IF2101.CF", bare), 0);
    // A missing lot_size falls back to 1, whereas the empty one above reads as 0. Absent and empty
    // are different cases.
    EXPECT_EQ(bare.lotSize, 1);
    EXPECT_EQ(bare.tplus, 0);
    EXPECT_EQ(bare.valuePerUnit, 0);
    EXPECT_EQ(bare.marginRate, 0);
    EXPECT_FALSE(bare.shortSellable);
    // Records read by init answer look-ups by symbol but do not appear in getAllRefData, which
    // here stays empty.
    EXPECT_TRUE(store.getAllRefData().empty());
}

TEST(ConfigRefDataInit, ReadsEverySymbolWithItsDefaults) {
    kiv::RZ_Config config;
    config.parseText(kConfigText);
    algo::ConfigRefData store;
    ASSERT_TRUE(store.init(config));
    expectConfiguredRecords(store);
    // A configuration without any symbols is not a failure: init still answers true.
    kiv::RZ_Config empty;
    algo::ConfigRefData none;
    EXPECT_TRUE(none.init(empty));
    EXPECT_TRUE(none.getAllRefData().empty());
}

TEST(ConfigRefDataInit, LeadingNumbers) {
    const std::pair<const char*, double> doubles[] = {{"1.5", 1.5}, {" 2.5x", 2.5}, {"+3", 3}, {"-4e1", -40},
                                                      {"", 0},      {"x1", 0},      {".5", 0.5}, {"1,5", 1}};
    // The wanted values are compared exactly. The comma in "1,5" ends the number, giving 1, and
    // text without a leading number gives 0.
    for (const auto& [text, value] : doubles) EXPECT_EQ(algo::leadingDouble(text), value) << text;
    // The hexadecimal prefix is taken in either case, "3.9" is cut to 3 and not rounded, and a
    // prefix with no digits after it yields 0.
    const std::pair<const char*, int64_t> integers[] = {{"12", 12}, {"0x1f", 31}, {"0X10", 16}, {"-7", -7},
                                                        {"3.9", 3}, {"", 0},      {"0x", 0},    {"q", 0}};
    for (const auto& [text, value] : integers) EXPECT_EQ(algo::leadingInteger(text), value) << text;
}

// A locale whose decimal separator is a comma: installed, or built for the test with localedef.
bool useDecimalCommaLocale() {
    // setlocale answers null and changes nothing when the locale is not installed. On success the
    // change holds for the whole process, so the caller has to put it back.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) return true;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tavrin_engine_locale";
    std::filesystem::create_directories(dir);
    const std::string command = "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
    // A result of -1 means no command could be started. A localedef that ran and failed is noticed
    // by the last setlocale, which then answers null.
    if (std::system(command.c_str()) == -1) return false;
    // LOCPATH tells the C library where to look for compiled locales, so it has to be set before
    // setlocale is tried again.
    setenv("LOCPATH", dir.c_str(), 1);
    return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST(ConfigRefDataInit, NumbersDoNotDependOnTheLocale) {
    if (!useDecimalCommaLocale()) GTEST_SKIP() << "no decimal-comma locale here";
    // Makes sure the locale in force really writes a decimal comma; without that the test would
    // pass while proving nothing.
    ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
    kiv::RZ_Config config;
    config.parseText(kConfigText);
    algo::ConfigRefData store;
    const bool read = store.init(config);
    // Restored before the first assertion on the result, because a failing ASSERT returns at once
    // and would leave the comma locale to the tests that follow.
    std::setlocale(LC_ALL, "C");
    ASSERT_TRUE(read);
    expectConfiguredRecords(store);
}

}  // namespace
