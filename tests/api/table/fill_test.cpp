// Padding short columns by the fill modes of the bar fields, and frames built from bars.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/data_table_bars.h"
#include "protocol/bar.h"

using Tavrin::DataTableField;
using Tavrin::FactorDataFrame;

namespace {

// The order carries meaning: make_bar gives the field at index i the value base + i + 1, and the
// append tests rely on that as well as on the column order. "close" at index 3 is therefore base +
// 4. A field moved here has to move in make_bar too.
const std::vector<std::string> kValueFields = {
    "high",       "low",    "open",     "close",        "pre_close",      "settle",
    "pre_settle", "volume", "turnover", "total_volume", "total_turnover", "position"};

// The twelve prices and amounts of one bar differ from each other, so a value written to the wrong
// column shows up in a comparison. base also moves the timestamp by that many milliseconds, while
// the trade date and the suspend flag stay fixed.
algo::KBar make_bar(const std::string& symbol, double base) {
    algo::KBar bar;
    bar.symbol = symbol;
    bar.tradeDate = 20200102;
    bar.timeStop = 1577928600000LL + static_cast<int64_t>(base);
    bar.high = base + 1;
    bar.low = base + 2;
    bar.open = base + 3;
    bar.close = base + 4;
    bar.preClose = base + 5;
    bar.settle = base + 6;
    bar.preSettle = base + 7;
    bar.volume = base + 8;
    bar.turnover = base + 9;
    bar.totalVolume = base + 10;
    bar.totalTurnover = base + 11;
    bar.position = base + 12;
    bar.isSuspended = -1;
    return bar;
}

// A per-symbol frame of `rows` bars.
std::shared_ptr<DataTableField> bar_frame(int rows) {
    auto frame = std::make_shared<DataTableField>();
    // Bases step by 100, more than the largest offset of 12, so no two rows share a value. The
    // last close of three rows is 200 + 4 = 204, which the padding tests expect to see repeated.
    for (int i = 0; i < rows; ++i) Tavrin::append_bar_row(make_bar("600000.SH", i * 100), frame);
    return frame;
}

// Doubles compared with NaN equal to NaN.
void expect_doubles(const std::vector<double>& actual, const std::vector<double>& expected,
                    const std::string& name) {
    // A fatal assertion leaves only this helper, not the calling test. It has to come before the
    // loop, which indexes expected by the size of actual.
    ASSERT_EQ(actual.size(), expected.size()) << name;
    for (size_t i = 0; i < actual.size(); ++i) {
        // NaN compares unequal to itself, so EXPECT_EQ would fail even where NaN is wanted. The
        // expected value picks the branch: a NaN found where a number is expected still fails.
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(actual[i])) << name << "[" << i << "]";
        } else {
            EXPECT_EQ(actual[i], expected[i]) << name << "[" << i << "]";
        }
    }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(FrameFillModesTest, TablesCoverTheTwelveValueFields) {
    // What the numbers do can be seen in the padding tests below: 4 takes the caller's fill value,
    // 2 repeats the column's last value, 1 writes 0. Comparing whole maps also catches a field
    // that is missing or added.
    std::map<std::string, int32_t> pre = {
        {"high", 4},      {"low", 4},          {"open", 4},           {"close", 2},
        {"pre_close", 2}, {"settle", 2},       {"pre_settle", 2},     {"volume", 1},
        {"turnover", 1},  {"total_volume", 1}, {"total_turnover", 1}, {"position", 1}};
    EXPECT_EQ(Tavrin::PRE_FILL_MODES, pre);
    // Keeps the same twelve names and changes only the mode, so the second table must cover
    // exactly the fields of the first. Mode 3 is the one that pads with NaN.
    for (auto& [name, mode] : pre) mode = 3;
    EXPECT_EQ(Tavrin::NO_PRE_FILL_MODES, pre);
}

TEST(FrameBarsTest, AppendBarRowBuildsThePerSymbolFrame) {
    auto frame = bar_frame(2);
    // Pins the layout of a per-symbol frame: three key columns, the twelve values in the order of
    // kValueFields, and the suspend flag last.
    std::vector<std::string> columns = {"symbol", "trade_date", "time_stop"};
    columns.insert(columns.end(), kValueFields.begin(), kValueFields.end());
    columns.push_back("suspend");
    EXPECT_EQ(frame->get_columns(), columns);
    EXPECT_EQ(frame->get_string_column("symbol"),
              (std::vector<std::string>{"600000.SH", "600000.SH"}));
    EXPECT_EQ(frame->get_int_column("trade_date"), (std::vector<int64_t>{20200102, 20200102}));
    EXPECT_EQ(frame->get_int_column("time_stop"),
              (std::vector<int64_t>{1577928600000LL, 1577928600100LL}));
    EXPECT_EQ(frame->get_column_type("time_stop"), 3);  // an added timestamp is an integer column
    for (size_t i = 0; i < kValueFields.size(); ++i) {
        // Turns the position in kValueFields back into the offset make_bar used. For "volume", i =
        // 7 gives 8, so its two rows must read 8 and 108.
        const double offset = static_cast<double>(i + 1);
        EXPECT_EQ(frame->get_double_column(kValueFields[i]),
                  (std::vector<double>{offset, 100 + offset}))
            << kValueFields[i];
    }
    EXPECT_EQ(frame->get_int_column("suspend"), (std::vector<int64_t>{-1, -1}));
}

TEST(FrameBarsTest, AppendBarByFieldFillsOneColumnPerSymbol) {
    // Here the map key is the bar field and the columns of each frame are symbols, the reverse of
    // bar_frame. "symbol" is a bar member but not a value field, so its frame must stay without
    // columns.
    std::map<std::string, std::shared_ptr<FactorDataFrame>> frames = {
        {"close", std::make_shared<DataTableField>()},
        {"total_turnover", std::make_shared<DataTableField>()},
        {"symbol", std::make_shared<DataTableField>()}};
    Tavrin::append_bar_by_field(make_bar("A", 0), frames);
    Tavrin::append_bar_by_field(make_bar("B", 100), frames);
    // The second bar of A lands under its first one, 0 + 4 and 200 + 4, while B keeps a single
    // value. Columns of one frame can thus differ in length, which is what padding evens out.
    Tavrin::append_bar_by_field(make_bar("A", 200), frames);
    EXPECT_EQ(frames["close"]->get_columns(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(frames["close"]->get_double_column("A"), (std::vector<double>{4, 204}));
    EXPECT_EQ(frames["total_turnover"]->get_double_column("B"), (std::vector<double>{111}));
    EXPECT_TRUE(frames["symbol"]->get_columns().empty());
}

TEST(FrameBarsTest, TimeStopRowsInTimeOrder) {
    auto frame = std::make_shared<DataTableField>();
    // The times are passed out of order. Rows must come out ascending, with each trade date still
    // beside its own time.
    Tavrin::add_time_stop_rows({{300, 20200103}, {100, 20200101}, {200, 20200102}}, frame);
    EXPECT_EQ(frame->get_columns(), (std::vector<std::string>{"time_stop", "trade_date"}));
    EXPECT_EQ(frame->get_int_column("time_stop"), (std::vector<int64_t>{100, 200, 300}));
    EXPECT_EQ(frame->get_int_column("trade_date"),
              (std::vector<int64_t>{20200101, 20200102, 20200103}));
}

TEST(FramePadTest, PreFillExtendsEachFieldByItsMode) {
    auto frame = bar_frame(3);
    frame->add_int_value("suspend", 0);  // a longer key column is left as it is too
    // With an empty fill key each column is looked up by its own name. Three rows grow to five:
    // close repeats 204, volume gets zeros, high gets the 9.5 passed in. The key columns and
    // suspend stay short, since a filled-in symbol or date would be invented data.
    DataTableField::pad_columns(5, "", frame, 9.5, true);
    expect_doubles(frame->get_double_column("close"), {4, 104, 204, 204, 204}, "close");
    expect_doubles(frame->get_double_column("pre_settle"), {7, 107, 207, 207, 207}, "pre_settle");
    expect_doubles(frame->get_double_column("volume"), {8, 108, 208, 0, 0}, "volume");
    expect_doubles(frame->get_double_column("high"), {1, 101, 201, 9.5, 9.5}, "high");
    EXPECT_EQ(frame->get_string_column("symbol").size(), 3u);
    EXPECT_EQ(frame->get_int_column("trade_date").size(), 3u);
    EXPECT_EQ(frame->get_int_column("time_stop").size(), 3u);
    EXPECT_EQ(frame->get_int_column("suspend").size(), 4u);
}

TEST(FramePadTest, WithoutPreFillEveryFieldGetsNaN) {
    auto frame = bar_frame(1);
    // Switching pre-fill off selects the table whose modes are all 3, so the 9.5 passed here must
    // not appear in any column.
    DataTableField::pad_columns(3, "", frame, 9.5, false);
    for (const std::string& field : kValueFields) {
        const std::vector<double>& values = frame->get_double_column(field);
        ASSERT_EQ(values.size(), 3u) << field;
        // The value that was there before padding has to survive; only the two added cells may be
        // NaN.
        EXPECT_FALSE(std::isnan(values[0])) << field;
        EXPECT_TRUE(std::isnan(values[1]) && std::isnan(values[2])) << field;
    }
}

TEST(FramePadTest, FillKeyNamesTheModeOfSymbolColumns) {
    // One frame of the field "close", one column per symbol.
    auto frame = std::make_shared<DataTableField>();
    frame->add_double_values("A", {1, 2, 3});
    frame->add_double_values("B", {5});
    frame->add_double_values("C", {});
    // The key "close" selects mode 2 for the whole frame, so the symbol names A, B and C need no
    // entry in the mode table. A already has three values and is not touched.
    DataTableField::pad_columns(3, "close", frame, 9.5, true);
    expect_doubles(frame->get_double_column("A"), {1, 2, 3}, "A");
    expect_doubles(frame->get_double_column("B"), {5, 5, 5}, "B");
    expect_doubles(frame->get_double_column("C"), {kNaN, kNaN, kNaN}, "C");  // no last value
}

TEST(FramePadTest, AMissingModeLeavesEveryColumnAsItWas) {
    auto frame = bar_frame(2);
    frame->add_double_values("600000.SH", {1, 2, 3});  // long enough: never looked up
    // "600000.SH" has no mode but already holds three values, so the call succeeds and the bar
    // fields grow from 2 to 3.
    DataTableField::pad_columns(3, "", frame, 0, true);
    EXPECT_EQ(frame->get_double_column("close").size(), 3u);

    frame->add_double_values("000001.SZ", {1});  // short, and not a bar field
    // At length 6 the new column needs a mode and has none. The sizes checked afterwards are still
    // 3, so the modes must be resolved before the first column is extended; padding as it goes
    // could leave the frame half changed.
    EXPECT_THROW(DataTableField::pad_columns(6, "", frame, 0, true), std::out_of_range);
    for (const std::string& field : kValueFields) {
        EXPECT_EQ(frame->get_double_column(field).size(), 3u) << field;
    }
    // A fill key that is not in the table fails the same way, again without lengthening close.
    EXPECT_THROW(DataTableField::pad_columns(6, "close_price", frame, 0, true), std::out_of_range);
    EXPECT_EQ(frame->get_double_column("close").size(), 3u);
}

TEST(FramePadTest, PadColumnInFramesUsesTheModeOfEachField) {
    std::map<std::string, std::shared_ptr<FactorDataFrame>> frames;
    for (const char* field : {"close", "open", "volume"}) {
        auto frame = std::make_shared<DataTableField>();
        frame->add_double_values("A", {1, 2});
        frame->add_double_values("B", {7});
        frames[field] = frame;
    }
    // The mode comes from the map key of each frame, not from the column name B: close repeats 7,
    // open takes 9.5, volume takes 0.
    Tavrin::pad_column_in_frames(3, "B", frames, 9.5, true);
    expect_doubles(frames["close"]->get_double_column("B"), {7, 7, 7}, "close");
    expect_doubles(frames["open"]->get_double_column("B"), {7, 9.5, 9.5}, "open");
    expect_doubles(frames["volume"]->get_double_column("B"), {7, 0, 0}, "volume");
    // Only the named column grows, so A keeps its two values until it is padded itself.
    EXPECT_EQ(frames["close"]->get_double_column("A").size(), 2u);
    Tavrin::pad_column_in_frames(4, "A", frames, 9.5, false);
    expect_doubles(frames["open"]->get_double_column("A"), {1, 2, kNaN, kNaN}, "open");
}

TEST(FramePadTest, PadColumnInFramesFailsBeforeChangingAnyFrame) {
    std::map<std::string, std::shared_ptr<FactorDataFrame>> frames;
    // A map iterates in key order, so "z_unknown" comes after the two known fields. Code that
    // padded while looking up modes would already have changed close and open when it failed.
    for (const char* field : {"close", "open", "z_unknown"}) {
        auto frame = std::make_shared<DataTableField>();
        frame->add_double_values("A", {1});
        frames[field] = frame;
    }
    EXPECT_THROW(Tavrin::pad_column_in_frames(3, "A", frames, 0, true), std::out_of_range);
    EXPECT_EQ(frames["close"]->get_double_column("A").size(), 1u);
    try {
        // No frame has a column B. std::out_of_range derives from std::logic_error, so the handler
        // would also accept the missing-mode error; comparing the text is what tells the two
        // apart.
        Tavrin::pad_column_in_frames(3, "B", frames, 0, true);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "not found column:B");
    }
    EXPECT_EQ(frames["open"]->get_double_column("A").size(), 1u);
}
