// Alignment of delivered factor records on trade dates, report periods and the frame builders.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "data/factor/table_field.h"
#include "data/cache/factor_tool.h"

namespace {

using Tavrin::FactorTool;
using Tavrin::TableCell;
using Tavrin::TableField;
using Tavrin::ValueField;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::vector<int32_t> kDates{20240102, 20240103, 20240104, 20240105};  // D1 < D2 < D3 < D4

// Builds one record. The tests pass report 0 for a plain daily series and a quarter end such as
// 20230930 for a report factor, whose date is then the day of publication.
ValueField value(int32_t date, int32_t report, double v) {
    ValueField f;
    f.date = date;
    f.report = report;
    f.value = v;
    return f;
}

// NaN equals NaN here: the tables below name the expected value.
::testing::AssertionResult sameNumber(double expected, double actual) {
    // IEEE comparison makes NaN unequal to itself, so a pair of NaNs needs its own test. All other
    // numbers must match exactly, without a tolerance.
    if ((std::isnan(expected) && std::isnan(actual)) || expected == actual) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << expected << ", got " << actual;
}

void expectNumbers(const std::vector<double>& expected, const std::vector<ValueField>& values) {
    // This check has to be fatal: it leaves the helper before the loop could read past the end of
    // a shorter result.
    ASSERT_EQ(values.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(sameNumber(expected[i], values[i].value)) << i;
}

// Rule 2 carries the last value from strictly before the day: D1 has nothing earlier and gets NaN,
// D2 and D3 get 1.0, and D3's own 2.0 first shows on D4. Rules 0, 1 and 3 use only the day's own
// value and differ in how they fill a gap: 0.0 under rule 1, NaN under 0 and 3.
TEST(FactorAlign, SeriesFillRules) {
    // Values on D1 (1.0) and D3 (2.0).
    struct Case {
        int32_t fill;
        std::vector<double> expected;
    } cases[] = {{2, {kNaN, 1.0, 1.0, 2.0}}, {3, {1.0, kNaN, 2.0, kNaN}}, {1, {1.0, 0.0, 2.0, 0.0}},
                 {0, {1.0, kNaN, 2.0, kNaN}}};
    for (const Case& c : cases) {
        // With report 0 the strict flag changes nothing, so both settings share one expected row.
        for (bool strict : {true, false}) {
            // fill_by_date rewrites its vector in place, here from two records to four, so each
            // run needs fresh input.
            std::vector<ValueField> values{value(20240102, 0, 1.0), value(20240104, 0, 2.0)};
            ASSERT_EQ(FactorTool::fill_by_date(kDates, values, c.fill, strict), 0);
            SCOPED_TRACE("fill " + std::to_string(c.fill));
            expectNumbers(c.expected, values);
            for (size_t i = 0; i < kDates.size(); ++i) {
                EXPECT_EQ(values[i].date, kDates[i]);
                EXPECT_EQ(values[i].report, 0);
            }
        }
    }
}

// Strict wants the record of the period that published_report_period names, and yields NaN when it
// is absent: 20240510 maps to 20240331, which has no record. Without strict the newest earlier
// record is taken, here 7.0, and the result is labelled with the day's latest_report_period, even
// though the value belongs to an older period.
TEST(FactorAlign, ReportWalkStrictAndNot) {
    // Sorted by (report, date): Q3 of last year published late October, Q4 published in March.
    const std::vector<ValueField> records{value(20231031, 20230930, 5.0), value(20240320, 20231231, 7.0)};
    struct Case {
        int32_t date;
        bool strict;
        double expected;
        int32_t report;
    } cases[] = {
        {20240415, true, 7.0, 20231231},  {20240415, false, 7.0, 20231231},
        {20240510, true, kNaN, 20240331}, {20240510, false, 7.0, 20240331},
        // Before the Q4 publication both take Q3, under the day's own period when not strict.
        {20240310, false, 5.0, 20231231}, {20240310, true, 5.0, 20230930},
    };
    for (const Case& c : cases) {
        std::vector<ValueField> values = records;
        ASSERT_EQ(FactorTool::fill_by_date({c.date}, values, 2, c.strict), 0);
        // Two records go in and one comes out: the result has one entry per requested date, not
        // per record.
        ASSERT_EQ(values.size(), 1u);
        EXPECT_TRUE(sameNumber(c.expected, values[0].value)) << c.date << " strict " << c.strict;
        EXPECT_EQ(values[0].report, c.report) << c.date << " strict " << c.strict;
        EXPECT_EQ(values[0].date, c.date);
    }
    // Other fill rules take a record of the day's own period dated that day, else the fill value.
    std::vector<ValueField> exact{value(20240415, 20231231, 3.0)};
    ASSERT_EQ(FactorTool::fill_by_date({20240415, 20240416}, exact, 1, true), 0);
    expectNumbers({3.0, 0.0}, exact);
    // No record is dated 16 April, yet the filled entry still carries that day's period.
    EXPECT_EQ(exact[1].report, 20231231);
}

// The three functions switch on different days. Within the year, published moves on 1 April, 1
// May, 31 August and 1 November, which is why 30 and 31 August have rows of their own. April is
// the only month where the other two differ: latest stays at 20231231 while prevQuarter is already
// 20240331. A quarter end does not count as its own predecessor: 20240930 gives 20240630.
TEST(FactorAlign, ReportPeriodsOverEveryMonthBoundary) {
    // published, latest and previous quarter end of the first and last day of every month.
    struct Case {
        int32_t date, published, latest, prevQuarter;
    } cases[] = {
        {20240101, 20230930, 20231231, 20231231}, {20240131, 20230930, 20231231, 20231231},
        {20240201, 20230930, 20231231, 20231231}, {20240229, 20230930, 20231231, 20231231},
        {20240301, 20230930, 20231231, 20231231}, {20240331, 20230930, 20231231, 20231231},
        {20240401, 20231231, 20231231, 20240331}, {20240430, 20231231, 20231231, 20240331},
        {20240501, 20240331, 20240331, 20240331}, {20240531, 20240331, 20240331, 20240331},
        {20240601, 20240331, 20240331, 20240331}, {20240630, 20240331, 20240331, 20240331},
        {20240701, 20240331, 20240630, 20240630}, {20240731, 20240331, 20240630, 20240630},
        {20240801, 20240331, 20240630, 20240630}, {20240830, 20240331, 20240630, 20240630},
        {20240831, 20240630, 20240630, 20240630}, {20240901, 20240630, 20240630, 20240630},
        {20240930, 20240630, 20240630, 20240630}, {20241001, 20240630, 20240930, 20240930},
        {20241031, 20240630, 20240930, 20240930}, {20241101, 20240930, 20240930, 20240930},
        {20241130, 20240930, 20240930, 20240930}, {20241201, 20240930, 20240930, 20240930},
        {20241231, 20240930, 20240930, 20240930},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FactorTool::published_report_period(c.date), c.published) << c.date;
        EXPECT_EQ(FactorTool::latest_report_period(c.date), c.latest) << c.date;
        EXPECT_EQ(FactorTool::prev_quarter_end(c.date), c.prevQuarter) << c.date;
    }
}

TEST(FactorAlign, DailyFilterAndAlign) {
    const std::vector<int32_t> dates{20240102, 20240103, 20240105};
    std::vector<ValueField> values{value(20231229, 0, 9.0), value(20240102, 0, 1.0), value(20240105, 0, 3.0)};
    // The filter drops 20231229, which is not a requested date, and leaves two values. Aligning
    // then inserts a NaN entry for the missing 20240103 and stamps it with that date.
    FactorTool::filter_by_date(dates, values);
    ASSERT_EQ(FactorTool::align_by_date(dates, values), 0);
    expectNumbers({1.0, kNaN, 3.0}, values);
    EXPECT_EQ(values[1].date, 20240103);

    std::vector<ValueField> tooMany{value(1, 0, 1), value(2, 0, 2), value(3, 0, 3), value(4, 0, 4)};
    // More values than dates cannot be aligned: four against three returns 1 and leaves the input
    // as it was.
    EXPECT_EQ(FactorTool::align_by_date(dates, tooMany), 1);
    expectNumbers({1, 2, 3, 4}, tooMany);

    std::vector<TableCell> cells(4);
    EXPECT_EQ(FactorTool::align_by_date({}, cells), 0);  // the cell form: no dates, no change
    EXPECT_EQ(FactorTool::align_by_date(dates, cells), 1);
}

// Without records each date gets the rule's gap value, 0.0 under rule 1 and NaN under 2 and 3.
// Cells have no last cell to serve as the template, so they come out without columns.
TEST(FactorAlign, NothingDeliveredAndNoDates) {
    for (int32_t fill : {1, 2, 3}) {
        std::vector<ValueField> values;
        ASSERT_EQ(FactorTool::fill_by_date({20240102, 20240103, 20240105}, values, fill, true), 0);
        expectNumbers(std::vector<double>(3, fill == 1 ? 0.0 : kNaN), values);
        std::vector<TableCell> cells;
        ASSERT_EQ(FactorTool::fill_by_date({20240102, 20240103, 20240105}, cells, fill, true), 0);
        ASSERT_EQ(cells.size(), 3u);
        EXPECT_TRUE(cells[2].columns.empty());
    }
    std::vector<ValueField> kept{value(20240102, 0, 1.0)};
    // An empty date list is refused with 1 and the records are kept, whereas align_by_date answers
    // 0 to it.
    EXPECT_EQ(FactorTool::fill_by_date({}, kept, 2, true), 1);
    EXPECT_EQ(kept.size(), 1u);
}

// Builds a cell with one double, one integer and one text column of a single row each, so that one
// cell shows the gap value of every kind.
TableCell cell(int32_t date, int32_t report, double ratio, int32_t count, const std::string& name) {
    TableCell c;
    c.date = date;
    c.report = report;
    c.add_double_values("ratio", {ratio}, 2);
    c.add_int_values("count", {count});
    c.add_string_values("name", {name});
    return c;
}

TEST(FactorAlign, CellsFilledFromTemplateAndRecords) {
    // Series cells on D1 and D3, fill 3: the day's own cell, else the template (the last cell)
    // with NaN, 0 and an empty text.
    std::vector<TableCell> cells{cell(20240102, 0, 0.5, 5, "a"), cell(20240104, 0, 0.7, 7, "b")};
    ASSERT_EQ(FactorTool::fill_by_date(kDates, cells, 3, true), 0);
    ASSERT_EQ(cells.size(), 4u);
    EXPECT_EQ(cells[0].columns.at("name").strings, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(std::isnan(cells[1].columns.at("ratio").doubles.at(0)));
    EXPECT_EQ(cells[1].columns.at("count").integers, (std::vector<int64_t>{0}));
    EXPECT_EQ(cells[1].columns.at("name").strings, (std::vector<std::string>{""}));
    EXPECT_EQ(cells[2].columns.at("count").integers, (std::vector<int64_t>{7}));

    // Report cells under fill 2 take the record's report; other rules give the template.
    std::vector<TableCell> report{cell(20231031, 20230930, 0.1, 1, "q3"), cell(20240320, 20231231, 0.2, 2, "q4")};
    std::vector<TableCell> walked = report;
    ASSERT_EQ(FactorTool::fill_by_date({20240415, 20240510}, walked, 2, false), 0);
    EXPECT_EQ(walked[0].report, 20231231);
    // A carried cell keeps the report of its record, 20231231. The value form labels the same day
    // 20240331 when not strict.
    EXPECT_EQ(walked[1].report, 20231231);
    EXPECT_EQ(walked[1].columns.at("name").strings, (std::vector<std::string>{"q4"}));
    std::vector<TableCell> templated = report;
    // No cell is dated 20240415, so the last one, q4, becomes the template. Rule 1 turns its ratio
    // into 0.0, where rule 3 gives NaN.
    ASSERT_EQ(FactorTool::fill_by_date({20240415}, templated, 1, true), 0);
    EXPECT_EQ(templated[0].report, 20231231);
    EXPECT_EQ(templated[0].columns.at("ratio").doubles, (std::vector<double>{0.0}));
}

// Each symbol with values becomes a column beside the shared trade_date. An unordered_map promises
// no order, so only the place of trade_date is checked and the symbols are read by name.
TEST(FactorAlign, ValueFrameBuilder) {
    std::unordered_map<std::string, std::vector<ValueField>> map{
        {"A", {value(20240102, 0, 1), value(20240103, 0, 2), value(20240105, 0, 3)}},
        {"B", {value(20240102, 0, 4), value(20240103, 0, 5), value(20240105, 0, 6)}},
        {"C", {}}};
    TableField frame;
    FactorTool::values_to_frame(map, frame);
    EXPECT_EQ(frame.get_index_name(), "trade_date");
    EXPECT_EQ(frame.get_columns().front(), "trade_date");
    EXPECT_EQ(frame.get_columns().size(), 3u);  // no column for C
    EXPECT_EQ(frame.get_int_column("trade_date"), (std::vector<int64_t>{20240102, 20240103, 20240105}));
    EXPECT_EQ(frame.get_double_column("B"), (std::vector<double>{4, 5, 6}));
    EXPECT_TRUE(frame.is_rectangular());

    // An entry shorter than the first one (in map order) is met past its end.
    map.erase("C");
    // With C gone, two entries of three values remain, so whichever the map lists second can be
    // shortened to two. It is picked by position because the first entry sets the number of rows.
    std::next(map.begin())->second.pop_back();
    TableField kept;
    kept.add_double_value("old", 1);
    EXPECT_THROW(FactorTool::values_to_frame(map, kept), std::out_of_range);
    // A failed build must leave the caller's frame alone: the old column is still there and no new
    // one was added.
    EXPECT_EQ(kept.get_columns(), (std::vector<std::string>{"old"}));
    TableField untouched;
    // An empty map is no error and adds nothing, not even the trade_date column.
    FactorTool::values_to_frame({}, untouched);
    EXPECT_TRUE(untouched.get_columns().empty());
}

// A cell may hold several rows: the two values of 20240103 become two frame rows, with date and
// symbol repeated on each. The cell of 20240105 has no columns and yields no row.
TEST(FactorAlign, CellFrameBuilder) {
    TableCell two;
    two.date = 20240103;
    two.add_double_values("ratio", {0.3, 0.2}, 2);
    two.add_string_values("holder", {"X", "Y"});
    TableCell none;
    none.date = 20240105;
    std::unordered_map<std::string, std::vector<TableCell>> map{{"600000.SH", {two, none}}};
    TableField frame;
    FactorTool::rows_to_frame(map, frame);
    EXPECT_EQ(frame.get_index_name(), "trade_date");
    auto columns = frame.get_columns();
    ASSERT_EQ(columns.size(), 4u);
    EXPECT_EQ(columns[0], "trade_date");
    EXPECT_EQ(columns[1], "symbol");
    EXPECT_EQ(frame.get_int_column("trade_date"), (std::vector<int64_t>{20240103, 20240103}));
    EXPECT_EQ(frame.get_string_column("symbol"), (std::vector<std::string>{"600000.SH", "600000.SH"}));
    EXPECT_EQ(frame.get_string_column("holder"), (std::vector<std::string>{"X", "Y"}));
    EXPECT_EQ(frame.get_double_column("ratio"), (std::vector<double>{0.3, 0.2}));
    EXPECT_TRUE(frame.is_rectangular());
}

}  // namespace
