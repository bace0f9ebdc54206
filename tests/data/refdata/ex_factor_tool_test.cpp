/*
 * Pins how ExFactorTool rescales prices by ex-factors, in a bar frame with a symbol column and in
 * a map of per-field frames whose columns are symbols. Frames are filled with the constant 12, so
 * a result shows the applied factor directly: 6 is a division by 2, 36 a multiplication by 3. The
 * tool works in place, so the tests read the same frame again after the call. Failure cases check
 * the exception and then that the close prices are still 12, because a rejected call must not
 * leave a half-adjusted frame.
 */
#include "data/refdata/ex_factor_tool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "support/data/basedata_fixture.h"
#include "tavrin/data_table.h"

namespace {

using Tavrin::ColumnDesc;
using Tavrin::DataTableField;
using Tavrin::ExFactorTool;
using Tavrin::TableColumn;

// A one-symbol bar frame with every price 12 on the given dates.
std::shared_ptr<DataTableField> barFrame(const std::vector<int64_t>& dates, const std::string& symbol = "600000.CS") {
    auto frame = std::make_shared<DataTableField>();
    for (int64_t date : dates) {
        frame->add_int64_value("trade_date", date);
        frame->add_string_value("symbol", symbol);
        for (const char* name : {"high", "low", "open", "close", "settle", "volume"}) frame->add_double_value(name, 12);
    }
    return frame;
}

std::vector<double> closes(DataTableField& frame) { return frame.get_double_column("close"); }

// The factors all belong to 600000.CS. Their dates are stored as milliseconds through dateMs while
// the frames keep yyyymmdd integers, so the tool has to bring the two forms together.
algo::DataBase factors(std::vector<std::pair<int32_t, double>> list) {
    algo::DataBase db;
    for (auto [date, value] : list) {
        algo::ExFactor f;
        f.symbol = "600000.CS";
        f.exDate = basedata_fixture::dateMs(date);
        f.exFactor = value;
        db.exFactors.push_back(f);
    }
    return db;
}

// Ascending, as adjust_frame requires. The ex-dates 20210111 and 20210120 fall on rows 2 and 4.
const std::vector<int64_t> kDays{20210107, 20210108, 20210111, 20210112, 20210120, 20210121};

TEST(ExFactorToolTest, PreAndPostTable) {
    struct Case {
        std::vector<std::pair<int32_t, double>> factors;
        int32_t mode;
        std::vector<double> expected;
    };
    // Mode 1 divides the rows before an ex-date, mode 2 multiplies the rows from the ex-date on.
    // With factors 2.0 and 1.5, mode 1 gives 12 / 3 = 4, then 12 / 1.5 = 8, then 12; mode 2 gives
    // 12, 24 and 12 * 3 = 36. Modes 0 and 3 leave prices alone.
    const Case cases[] = {
        {{{20210111, 2.0}}, 1, {6, 6, 12, 12, 12, 12}},
        {{{20210111, 2.0}}, 2, {12, 12, 24, 24, 24, 24}},
        {{{20210111, 2.0}, {20210120, 1.5}}, 1, {4, 4, 8, 8, 12, 12}},
        {{{20210111, 2.0}, {20210120, 1.5}}, 2, {12, 12, 24, 24, 36, 36}},
        {{{20210121, 2.0}}, 1, {6, 6, 6, 6, 6, 12}},      // on the last row: only earlier rows
        {{{20210107, 2.0}}, 2, {24, 24, 24, 24, 24, 24}}, // on the first row: every row
        {{{20210201, 2.0}}, 1, {12, 12, 12, 12, 12, 12}}, // after the range
        {{{20210101, 2.0}}, 2, {12, 12, 12, 12, 12, 12}}, // before the range
        {{{20210111, 2.0}}, 0, {12, 12, 12, 12, 12, 12}},
        {{{20210111, 2.0}}, 3, {12, 12, 12, 12, 12, 12}},
        {{{20210111, 0.0}, {20210112, -1.0}, {20210113, std::numeric_limits<double>::quiet_NaN()}}, 1,
         {12, 12, 12, 12, 12, 12}},  // unusable factors are dropped
    };
    for (const Case& c : cases) {
        ExFactorTool tool{factors(c.factors)};
        auto frame = barFrame(kDays);
        tool.adjust_frame(frame, c.mode);
        // Exact comparison works because the factors and expected prices here have exact double
        // values. The failure text reads factors.front(), so a case needs at least one factor.
        EXPECT_EQ(closes(*frame), c.expected) << "mode " << c.mode << " first " << c.factors.front().first;
        EXPECT_EQ(frame->get_double_column("volume"), std::vector<double>(kDays.size(), 12));
    }
    ExFactorTool tool{factors({{20210111, 2.0}})};
    // The only row is older than the ex-date, yet it stays 12: a factor later than the last row
    // has no effect.
    auto single = barFrame({20210107});
    tool.adjust_frame(single, 1);
    EXPECT_EQ(closes(*single), std::vector<double>{12});
    auto other = barFrame(kDays, "600001.CS");
    tool.adjust_frame(other, 1);
    EXPECT_EQ(closes(*other), std::vector<double>(kDays.size(), 12));
}

// A FactorDataFrame that is not a DataTableField, which makes the tool's cast fail. Its getters
// return references to members, valid as long as the object lives.
class OtherFrame : public Tavrin::FactorDataFrame {
  public:
    std::string print() override { return ""; }
    int get_column_type(const std::string&) override { return 0; }
    std::vector<std::string> get_columns() override { return {"trade_date"}; }
    const std::string& get_index_name() override { return name; }
    const std::vector<double>& get_double_column(const std::string&) override { return doubles; }
    const std::vector<int64_t>& get_int_column(const std::string&) override { return ints; }
    const std::vector<std::string>& get_string_column(const std::string&) override { return strings; }
    std::string name;
    std::vector<double> doubles;
    std::vector<int64_t> ints{20210107, 20210111};
    std::vector<std::string> strings;
};

TEST(ExFactorToolTest, RejectedFramesStayUnchanged) {
    ExFactorTool tool{factors({{20210111, 2.0}})};
    try {
        tool.adjust_frame(std::make_shared<OtherFrame>(), 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the DataFactorPtr cast is null");
    }
    auto shortColumn = barFrame(kDays);
    // Settle now has five entries for six dates. The call must leave close untouched even though
    // that column is complete.
    shortColumn->mutable_double_column("settle").pop_back();
    EXPECT_THROW(tool.adjust_frame(shortColumn, 1), std::out_of_range);
    EXPECT_EQ(closes(*shortColumn), std::vector<double>(kDays.size(), 12));
    auto noSettle = std::make_shared<DataTableField>(*barFrame(kDays));
    auto missing = std::make_shared<DataTableField>();
    missing->add_int64_values("trade_date", kDays);
    missing->add_double_values("close", std::vector<double>(kDays.size(), 12));
    try {
        tool.adjust_frame(missing, 1);
        FAIL();
    } catch (const std::logic_error& e) {
        // rfind with position 0 can match only at the start, so this tests the prefix and leaves
        // open which missing column is named.
        EXPECT_EQ(std::string(e.what()).rfind("not found column:", 0), 0u) << e.what();
    }
    EXPECT_EQ(closes(*missing), std::vector<double>(kDays.size(), 12));
    auto mixed = barFrame(kDays);
    mixed->mutable_string_column("symbol")[3] = "600001.CS";
    EXPECT_THROW(tool.adjust_frame(mixed, 1), std::invalid_argument);
    EXPECT_EQ(closes(*mixed), std::vector<double>(kDays.size(), 12));
    auto unordered = barFrame({20210111, 20210107, 20210112});
    EXPECT_THROW(tool.adjust_frame(unordered, 1), std::invalid_argument);
    EXPECT_EQ(closes(*unordered), std::vector<double>(3, 12));
}

std::shared_ptr<DataTableField> fieldFrame(const std::vector<int64_t>& dates, const std::vector<std::string>& symbols) {
    auto frame = std::make_shared<DataTableField>();
    frame->add_int64_values("trade_date", dates);
    for (const std::string& s : symbols) frame->add_double_values(s, std::vector<double>(dates.size(), 12));
    return frame;
}

TEST(ExFactorToolTest, FieldFrames) {
    ExFactorTool tool{factors({{20210111, 2.0}, {20210120, 1.5}})};
    ExFactorTool::FrameMap frames;
    for (const char* field : {"close", "high", "low", "open", "settle", "pre_close", "pre_settle", "volume"})
        frames[field] = fieldFrame(kDays, {"600000.CS", "600001.CS"});
    // In mode 1 pre_close lags one ex-date behind close: rows 0 and 1 are divided by 1.5 instead
    // of 3, giving 8, and rows 2 and 3 by 1.0, giving 12.
    tool.adjust_field_frames(frames, 1);
    auto column = [&](const char* field, const char* symbol) { return frames[field]->get_double_column(symbol); };
    EXPECT_EQ(column("close", "600000.CS"), (std::vector<double>{4, 4, 8, 8, 12, 12}));
    EXPECT_EQ(column("settle", "600000.CS"), (std::vector<double>{4, 4, 8, 8, 12, 12}));
    // The previous factor: 1.0 until the walk crossed a second ex-date.
    EXPECT_EQ(column("pre_close", "600000.CS"), (std::vector<double>{8, 8, 12, 12, 12, 12}));
    EXPECT_EQ(column("volume", "600000.CS"), std::vector<double>(kDays.size(), 12));
    EXPECT_EQ(column("close", "600001.CS"), std::vector<double>(kDays.size(), 12));

    ExFactorTool::FrameMap broken;
    broken["close"] = fieldFrame(kDays, {"600000.CS"});
    broken["open"] = fieldFrame(kDays, {"600001.CS"});
    try {
        tool.adjust_field_frames(broken, 1);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "not found column:600000.CS");
    }
    EXPECT_EQ(broken["close"]->get_double_column("600000.CS"), std::vector<double>(kDays.size(), 12));
    // The column exists now, but with one row against the six of close, which raises out_of_range
    // instead of the missing-column error.
    broken["open"] = fieldFrame({20210107}, {"600000.CS"});
    EXPECT_THROW(tool.adjust_field_frames(broken, 2), std::out_of_range);
    EXPECT_EQ(broken["close"]->get_double_column("600000.CS"), std::vector<double>(kDays.size(), 12));
}

}  // namespace
