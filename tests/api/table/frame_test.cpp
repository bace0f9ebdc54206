// The data table frame: construction, text, lookups, adding and changing values, row slices.
// Timestamp cells print in market time (UTC+8), whatever the machine's zone.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavrin/data_table.h"

using Tavrin::ColumnDesc;
using Tavrin::DataTableField;
using Tavrin::FactorDataFrame;
using Tavrin::TableColumn;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Restores PRINT_LINE_SIZE, which every frame of the process shares.
class FramePrintTest : public ::testing::Test {
  protected:
    // Runs after a failed assertion too, so a limit set by one test can't change what later tests
    // print.
    void TearDown() override { FactorDataFrame::PRINT_LINE_SIZE = 100; }
};

// A frame with the integer column "n" holding 0 .. rows-1.
DataTableField numbered_frame(int64_t rows) {
    // The second argument only reserves room and adds no rows, which is why the loop has to append
    // each value.
    DataTableField frame({{"n", TableColumn::kInteger, 0}}, static_cast<uint64_t>(rows));
    for (int64_t i = 0; i < rows; ++i) frame.add_int64_value("n", i);
    return frame;
}

// The row lines of a printed one-column frame: their numbers, "..." as -1.
std::vector<int64_t> shown_rows(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<int64_t> rows;
    // Skips the header and the footer. Writing the bound as i + 1 < size, not i < size - 1, keeps
    // it right for empty text, where the unsigned subtraction would wrap around.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        // std::stoll skips the leading blanks of a padded cell and stops at the tab behind it, so
        // the line needs no trimming.
        rows.push_back(lines[i] == "..." ? -1 : std::stoll(lines[i]));
    }
    return rows;
}

// The end is exclusive: range(51, 101) holds the fifty numbers 51 to 100.
std::vector<int64_t> range(int64_t first, int64_t end) {
    std::vector<int64_t> values;
    for (int64_t i = first; i < end; ++i) values.push_back(i);
    return values;
}

std::vector<int64_t> join(std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Also catches out_of_range and length_error, which derive from logic_error; other exceptions pass
// through to the test. The text returned when nothing is thrown matches no expected message, so a
// missing exception fails the comparison.
template <typename Call>
std::string logic_error_text(Call call) {
    try {
        call();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "(no exception)";
}

}  // namespace

// ---- text ----------------------------------------------------------------------------------

TEST_F(FramePrintTest, EmptyFramesPrintNothingOrOnlyHeaderAndFooter) {
    EXPECT_EQ(DataTableField().print(), "");
    // The reserved count of 10 doesn't matter: without columns there is no header and no footer
    // either.
    EXPECT_EQ(DataTableField({}, 10).print(), "");
    DataTableField no_rows({{"symbol", 4, 0}, {"time_stop", 6, 0}, {"close", 2, 0}}, 0);
    // Headers are right-aligned to the width of their cells, 12 characters, or 19 for a timestamp
    // column, and a tab follows each one, including the last.
    EXPECT_EQ(no_rows.print(),
              "      symbol\t"
              "          time_stop\t"
              "       close\t\n"
              "[0 rows x 3 kbar_columns]\n");
}

TEST_F(FramePrintTest, GoldenCellsOfEveryKind) {
    // One column per kind: 6 is a timestamp, 3 an integer, 2 a double and 4 a string. Kind 5 shows
    // no values, so its cells are just the closing tab, without padding.
    DataTableField frame({{"time_stop", 6, 0},
                          {"trade_date", 3, 0},
                          {"close", 2, 0},
                          {"symbol", 4, 0},
                          {"other", 5, 0}},
                         2);
    frame.add_int64_value("time_stop", 1577842200250LL);  // 2020-01-01 09:30:00.250 at UTC+8
    // Instant zero must print as 08:00 on 1 January 1970, because cells are in UTC+8.
    frame.add_int64_value("time_stop", 0);
    frame.add_int_value("trade_date", 20200101);
    frame.add_int_value("trade_date", -1);
    // Prints with six significant digits, as 3.14159.
    frame.add_double_value("close", 3.14159265);
    frame.add_double_value("close", kNaN);
    frame.add_string_value("symbol", "600000.SH");
    // The width of 12 is a minimum: longer text is printed whole and pushes the rest of its row to
    // the right.
    frame.add_string_value("symbol", "a-name-longer-than-twelve");
    EXPECT_EQ(frame.print(),
              "          time_stop\t  trade_date\t       close\t      symbol\t       other\t\n"
              "20200101-093000-250\t    20200101\t     3.14159\t   600000.SH\t\t\n"
              "19700101-080000-000\t          -1\t         nan\ta-name-longer-than-twelve\t\t\n"
              "[2 rows x 5 kbar_columns]\n");
}

TEST_F(FramePrintTest, RowLimitShowsHeadAndTail) {
    struct Case {
        int64_t rows;
        uint64_t limit;
        std::vector<int64_t> shown;  // -1 for the "..." line
    };
    // Above the limit, the head gets half of it rounded down and the tail gets the rest. With 6
    // rows and limit 5 that is 5 / 2 = 2 head rows, 0 and 1, and 3 tail rows, 3 to 5. Limit 1
    // leaves no head, and limit 0 leaves only the "..." line. A row count equal to the limit is
    // printed whole.
    const Case cases[] = {
        {100, 100, range(0, 100)},
        {101, 100, join(join(range(0, 50), {-1}), range(51, 101))},
        {5, 1, {-1, 4}},
        {5, 0, {-1}},
        {5, 5, range(0, 5)},
        {6, 5, {0, 1, -1, 3, 4, 5}},
        {0, 0, {}},
    };
    for (const Case& c : cases) {
        FactorDataFrame::PRINT_LINE_SIZE = c.limit;
        const std::string text = numbered_frame(c.rows).print();
        EXPECT_EQ(shown_rows(text), c.shown) << c.rows << " rows, limit " << c.limit;
        // The last '[' starts the footer, which counts the rows of the frame and not the lines
        // shown.
        EXPECT_EQ(text.substr(text.rfind('[')),
                  "[" + std::to_string(c.rows) + " rows x 1 kbar_columns]\n");
    }
    FactorDataFrame::PRINT_LINE_SIZE = 1;
    // The whole text is compared because shown_rows hides the layout: the "..." line has neither
    // padding nor a tab.
    EXPECT_EQ(numbered_frame(5).print(),
              "           n\t\n...\n           4\t\n[5 rows x 1 kbar_columns]\n");
}

TEST_F(FramePrintTest, AColumnListNamingCloseTwiceShowsItTwiceAndCountsItOnce) {
    // Both entries share one stored column, so a single added value appears under both headers.
    // The header follows the column list, while the footer counts stored columns and says 2. Kind
    // and tag come from the first entry, 2 and 2, not from the later 3 and 3.
    DataTableField frame({{"symbol", 4, 1}, {"close", 2, 2}, {"close", 3, 3}}, 4);
    frame.add_string_value("symbol", "A");
    frame.add_double_value("close", 1.5);
    EXPECT_EQ(frame.get_columns(), (std::vector<std::string>{"symbol", "close", "close"}));
    EXPECT_EQ(frame.get_column_type("close"), 2);  // the first entry of a name wins
    EXPECT_EQ(frame.get_column("close").tag, 2);
    EXPECT_EQ(frame.print(),
              "      symbol\t       close\t       close\t\n"
              "           A\t         1.5\t         1.5\t\n"
              "[1 rows x 2 kbar_columns]\n");
}

TEST(FrameCellTest, CellsBeyondTheShownValuesAreOutOfRange) {
    TableColumn column(TableColumn::kDouble, 0, 0);
    // The kind decides which vector is read. A double column looks into its empty doubles, so row
    // 0 is out of range although an integer is stored.
    column.integers.push_back(1);  // not shown by a double column
    std::ostringstream out;
    EXPECT_THROW(column.print_value(0, out), std::out_of_range);
    // Kind 5 reads no vector at all: its size stays 0 with a double inside, and printing any row
    // writes nothing and doesn't throw. The stream is shared with the failed call above, so the
    // last check also shows that call wrote nothing.
    TableColumn none(5, 0, 0);
    none.doubles.push_back(1);
    EXPECT_EQ(none.size(), 0u);
    none.print_value(7, out);
    EXPECT_EQ(out.str(), "");
}

// ---- construction and lookups --------------------------------------------------------------

TEST(FrameColumnTest, ConstructorReservesInTheVectorOfTheKind) {
    // The arguments are kind, number of values to reserve, and tag. Only the vector that the kind
    // shows gets memory; timestamps use the integer one.
    const TableColumn doubles(TableColumn::kDouble, 10, 7);
    EXPECT_EQ(doubles.tag, 7);
    EXPECT_GE(doubles.doubles.capacity(), 10u);
    EXPECT_EQ(doubles.integers.capacity(), 0u);
    const TableColumn stamps(TableColumn::kTimestamp, 10, 0);
    EXPECT_GE(stamps.integers.capacity(), 10u);
    EXPECT_EQ(stamps.doubles.capacity(), 0u);
    // 9 is not one of the kinds, and construction still succeeds, reserving nothing in any of the
    // three vectors.
    const TableColumn none(9, 10, 0);
    EXPECT_EQ(none.doubles.capacity() + none.integers.capacity() + none.strings.capacity(), 0u);
    try {
        // Such a count is beyond what a vector can hold, so it must end in length_error. The
        // message is compared too, so the same exception with other wording fails.
        TableColumn(TableColumn::kString, UINT64_MAX, 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "vector<T> too long");
    }
}

TEST(FrameColumnTest, MissingColumnsAreNamedInTheError) {
    DataTableField frame({{"close", 2, 0}}, 1);
    const std::string expected = "not found column:open";
    // Reading and mutable accessors must report a missing name with the same text, and none of
    // them may create the column.
    EXPECT_EQ(logic_error_text([&] { frame.get_column_type("open"); }), expected);
    EXPECT_EQ(logic_error_text([&] { frame.get_double_column("open"); }), expected);
    EXPECT_EQ(logic_error_text([&] { frame.get_int_column("open"); }), expected);
    EXPECT_EQ(logic_error_text([&] { frame.get_string_column("open"); }), expected);
    EXPECT_EQ(logic_error_text([&] { frame.get_column("open"); }), expected);
    EXPECT_EQ(logic_error_text([&] { frame.mutable_double_column("open"); }), expected);
    EXPECT_EQ(logic_error_text([&] { frame.mutable_int_column("open"); }), expected);
    EXPECT_EQ(logic_error_text([&] { frame.mutable_string_column("open"); }), expected);
    // Names are case-sensitive, and the message repeats the name as it was asked for.
    EXPECT_EQ(logic_error_text([&] { frame.get_column_type("Close"); }), "not found column:Close");
    EXPECT_EQ(frame.get_index_name(), "");
}

// ---- adding and changing values ------------------------------------------------------------

TEST(FrameAddTest, NewColumnsTakeTheKindOfTheirFirstValue) {
    DataTableField frame;
    frame.add_string_value("s", "x");
    frame.add_int_value("suspend", -1);
    // The smallest 64-bit value checks that integers are stored at full width.
    frame.add_int64_value("big", INT64_MIN);
    frame.add_double_value("d", 0.5);
    frame.add_double_values("ds", {1, 2, 3});
    frame.add_int64_values("is", {4, 5});
    // Adding to an existing column appends to it, so ds ends with four values and keeps its place
    // in the column order.
    frame.add_double_values("ds", {4});
    EXPECT_EQ(frame.get_columns(),
              (std::vector<std::string>{"s", "suspend", "big", "d", "ds", "is"}));
    const std::pair<const char*, int> kinds[] = {{"s", 4}, {"suspend", 3}, {"big", 3},
                                                 {"d", 2}, {"ds", 2},      {"is", 3}};
    for (const auto& [name, kind] : kinds) EXPECT_EQ(frame.get_column_type(name), kind) << name;
    EXPECT_EQ(frame.get_int_column("suspend"), (std::vector<int64_t>{-1}));
    EXPECT_EQ(frame.get_int_column("big"), (std::vector<int64_t>{INT64_MIN}));
    EXPECT_EQ(frame.get_double_column("ds"), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(frame.get_int_column("is"), (std::vector<int64_t>{4, 5}));
    // A column created by adding a value gets tag 0, as no description supplied one.
    EXPECT_EQ(frame.get_column("suspend").tag, 0);
}

TEST(FrameAddTest, AValueOfAnotherTypeLandsInAVectorTheKindDoesNotShow) {
    DataTableField frame({{"n", 3, 0}}, 2);
    frame.add_int_value("n", 7);
    const std::string before = frame.print();
    // The double goes into the column's doubles vector, while an integer column shows and counts
    // only its integers. The printed text, row count included, must therefore stay the same,
    // though get_double_column can still read the value.
    frame.add_double_value("n", 2.5);
    EXPECT_EQ(frame.get_int_column("n"), (std::vector<int64_t>{7}));
    EXPECT_EQ(frame.get_double_column("n"), (std::vector<double>{2.5}));
    EXPECT_TRUE(frame.get_string_column("n").empty());
    EXPECT_EQ(frame.print(), before);
}

TEST(FrameSetTest, SetDoubleValueChecksNameKindAndRow) {
    DataTableField frame({{"close", 2, 0}, {"n", 3, 0}}, 2);
    frame.add_double_values("close", {1, 2});
    frame.add_int64_values("n", {1, 2});
    frame.add_double_value("n", 9);  // doubles in an integer column are still not settable
    frame.set_double_value("close", 1, 5.5);
    // A row outside the column is ignored without an error. The cases are a negative row, the
    // first row past the end (2 with two values) and the smallest int32, and the column must still
    // read 1 and 5.5.
    frame.set_double_value("close", -1, 6.5);
    frame.set_double_value("close", 2, 7.5);
    frame.set_double_value("close", INT32_MIN, 8.5);
    EXPECT_EQ(frame.get_double_column("close"), (std::vector<double>{1, 5.5}));
    // This message starts with a capital N, unlike the lookups' "not found column:", so callers
    // comparing texts need both forms.
    EXPECT_EQ(logic_error_text([&] { frame.set_double_value("open", 0, 1); }),
              "Not found column:open");
    // The column's kind decides, not its contents: the double added to n above doesn't make it
    // settable.
    EXPECT_EQ(logic_error_text([&] { frame.set_double_value("n", 0, 1); }), "Type mismatch");
    // The mutable accessor hands out the stored vector itself, so a write through it is visible in
    // the next read.
    frame.mutable_double_column("close")[0] = -1;
    EXPECT_EQ(frame.get_double_column("close")[0], -1);
}

TEST(FrameSetTest, SetColumnReplacesEveryValueAndCreatesAMissingColumn) {
    DataTableField frame({{"time_stop", 6, 0}, {"close", 2, 0}}, 2);
    frame.add_int64_values("time_stop", {1, 2, 3});
    frame.add_double_values("close", {1, 2, 3});
    // Three values shrink to one: setting a column replaces the old contents, where the add
    // methods would append. An empty vector, as for close below, clears the column without
    // removing it.
    frame.set_int_column("time_stop", {7});
    frame.set_double_column("close", {});
    frame.set_int_column("trade_date", {20210104, 20210105});
    frame.set_double_column("600000.CS", {9.5});
    EXPECT_EQ(frame.get_int_column("time_stop"), (std::vector<int64_t>{7}));
    EXPECT_TRUE(frame.get_double_column("close").empty());
    EXPECT_EQ(frame.get_int_column("trade_date"), (std::vector<int64_t>{20210104, 20210105}));
    EXPECT_EQ(frame.get_double_column("600000.CS"), (std::vector<double>{9.5}));
    // An existing column keeps its kind; new ones are appended to the column order.
    const std::pair<const char*, int> kinds[] = {{"time_stop", 6}, {"close", 2}, {"trade_date", 3}, {"600000.CS", 2}};
    for (const auto& [name, kind] : kinds) EXPECT_EQ(frame.get_column_type(name), kind) << name;
    EXPECT_EQ(frame.get_columns(), (std::vector<std::string>{"time_stop", "close", "trade_date", "600000.CS"}));
}

// ---- copies and row slices -----------------------------------------------------------------

class FrameSliceTest : public ::testing::Test {
  protected:
    // Gives one column to each of the five kinds, with distinct ranges so that values can't be
    // mistaken for another column's. x has kind 5 and stays empty.
    FrameSliceTest()
        : frame_({{"d", 2, 0}, {"i", 3, 0}, {"t", 6, 0}, {"s", 4, 0}, {"x", 5, 0}}, 5) {
        frame_.add_double_values("d", {0, 1, 2, 3, 4});
        frame_.add_int64_values("i", {10, 11, 12, 13, 14});
        frame_.add_int64_values("t", {20, 21, 22, 23, 24});
        for (const char* s : {"a", "b", "c", "d", "e"}) frame_.add_string_value("s", s);
    }
    DataTableField frame_;
};

TEST_F(FrameSliceTest, KeepsRowsStartToEndOfEveryColumn) {
    // The end comes first and both bounds are inclusive, so (2, 1) keeps rows 1 and 2. Swapping
    // the arguments would make it a reversed range.
    DataTableField slice = frame_.slice_rows(2, 1);
    EXPECT_EQ(slice.get_double_column("d"), (std::vector<double>{1, 2}));
    EXPECT_EQ(slice.get_int_column("i"), (std::vector<int64_t>{11, 12}));
    EXPECT_EQ(slice.get_int_column("t"), (std::vector<int64_t>{21, 22}));
    EXPECT_EQ(slice.get_string_column("s"), (std::vector<std::string>{"b", "c"}));
    // The valueless column x must be kept too, so a slice has the same columns as its source.
    EXPECT_EQ(slice.get_columns(), frame_.get_columns());
    EXPECT_EQ(frame_.get_double_column("d").size(), 5u);  // the source stays whole
    EXPECT_EQ(frame_.slice_rows(4, 4).get_string_column("s"), (std::vector<std::string>{"e"}));
}

TEST_F(FrameSliceTest, OutOfRangeBoundsCopyAndAReversedRangeIsEmpty) {
    const std::string whole = frame_.print();
    // Pairs are end, then start. With five rows the last valid end is 4, so 5 is already out of
    // range; a negative bound on either side also gives a copy of the whole frame.
    const std::pair<int32_t, int32_t> copies[] = {{5, 0}, {1, -1}, {-1, 0}, {INT32_MAX, 0}};
    for (const auto& [end, start] : copies) {
        EXPECT_EQ(frame_.slice_rows(end, start).print(), whole) << end << " " << start;
    }
    // Both bounds are valid rows here, but the start lies behind the end. The result has no rows
    // and still has its five columns.
    DataTableField reversed = frame_.slice_rows(1, 3);
    EXPECT_TRUE(reversed.get_double_column("d").empty());
    EXPECT_TRUE(reversed.get_string_column("s").empty());
    EXPECT_EQ(reversed.print().substr(reversed.print().rfind('[')), "[0 rows x 5 kbar_columns]\n");
}

TEST_F(FrameSliceTest, ColumnsOfDifferentLengthsAreNeverReadPastTheirEnd) {
    // The row count is the length of the first column, 5.
    frame_.add_int64_values("short", {100, 101});
    // Rows 1 to 3 are asked for, but "short" has only rows 0 and 1, so it contributes just 101.
    // Starting at row 2 leaves it empty, while the longer columns are cut as usual.
    DataTableField slice = frame_.slice_rows(3, 1);
    EXPECT_EQ(slice.get_double_column("d"), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(slice.get_int_column("short"), (std::vector<int64_t>{101}));
    EXPECT_TRUE(frame_.slice_rows(3, 2).get_int_column("short").empty());
}

TEST_F(FrameSliceTest, CopiesAndMovesOwnTheirColumns) {
    DataTableField copy(frame_);
    // Growing the copy to six values must leave the source at five, which would fail if the two
    // shared their columns. The moved frame then has to carry all six.
    copy.add_double_value("d", 5);
    EXPECT_EQ(frame_.get_double_column("d").size(), 5u);
    DataTableField moved(std::move(copy));
    EXPECT_EQ(moved.get_double_column("d").size(), 6u);
    EXPECT_EQ(moved.get_columns(), frame_.get_columns());
}
