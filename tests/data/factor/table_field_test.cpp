// The factor frame, its cells and the values receivers see.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "data/factor/table_field.h"

namespace {

using Tavrin::FactorColumn;
using Tavrin::TableCell;
using Tavrin::TableColumn;
using Tavrin::TableField;
using Tavrin::ValueField;

// NaN compares unequal to everything, itself included, so the tests look for it with std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Restores the process-wide print limit whatever a test sets.
class TableFieldTest : public ::testing::Test {
  protected:
    // gtest destroys the fixture after each test, even one that an ASSERT left early, so the limit
    // of 5 set below cannot reach a later test in the same process.
    ~TableFieldTest() override { Tavrin::FactorDataFrame::PRINT_LINE_SIZE = 100; }

    // The first add under a name creates the column and later ones extend it. Because trade_date
    // equals the row number, a printed line tells which row it came from: rows(3) has trade_date
    // 0, 1, 2 beside v 0, 0.5, 1.
    static TableField rows(int n) {
        TableField frame;
        for (int i = 0; i < n; ++i) {
            frame.add_int_value("trade_date", i);
            frame.add_double_value("v", i * 0.5);
        }
        frame.set_index_name("trade_date");
        return frame;
    }

    // getline drops the newline and gives no extra entry after a final one, so "a\nb\n" yields two
    // lines and back() is the real last line.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // The trade_date cell of a printed row line.
    static int64_t firstCell(const std::string& line) { return std::stoll(line.substr(0, line.find('\t'))); }
};

// Up to the limit every row is printed. Beyond it, half the limit rounded down comes from the head
// and the rest from the tail: limit 5 with 10 rows shows 5 / 2 = 2 head rows (0, 1) and 3 tail
// rows (7, 8, 9).
TEST_F(TableFieldTest, PrintShowsHeadAndTailAroundTheLimit) {
    struct Case {
        uint64_t limit;
        int rows;
        std::vector<int64_t> shown;  // -1 stands for the "    ..." line
    };
    auto range = [](int64_t a, int64_t b) {
        std::vector<int64_t> v;
        for (int64_t i = a; i <= b; ++i) v.push_back(i);
        return v;
    };
    // With 101 rows and a limit of 100, rows 0 to 49 and 51 to 100 are shown, so the marker stands
    // for row 50 alone.
    std::vector<int64_t> cut = range(0, 49);
    cut.push_back(-1);
    for (int64_t i : range(51, 100)) cut.push_back(i);
    const Case cases[] = {{100, 100, range(0, 99)}, {100, 101, cut}, {5, 10, {0, 1, -1, 7, 8, 9}}};
    for (const Case& c : cases) {
        Tavrin::FactorDataFrame::PRINT_LINE_SIZE = c.limit;
        TableField frame = rows(c.rows);
        const auto text = lines(frame.print());
        // The two extra lines are the header and the row count. This must be an ASSERT because the
        // loop below indexes text by the expected size.
        ASSERT_EQ(text.size(), c.shown.size() + 2) << c.rows;
        EXPECT_EQ(text.front(), "  trade_date\t           v\t");
        for (size_t i = 0; i < c.shown.size(); ++i) {
            if (c.shown[i] < 0) EXPECT_EQ(text[i + 1], "    ...");
            else EXPECT_EQ(firstCell(text[i + 1]), c.shown[i]) << c.rows << " line " << i;
        }
        EXPECT_EQ(text.back(), "[" + std::to_string(c.rows) + " rows x 2 kbar_columns]");
    }
}

TEST_F(TableFieldTest, PrintCellsAndEmptyFrame) {
    TableField empty;
    // A frame without columns prints nothing, not even the row count line, and is not rectangular,
    // whereas a frame whose columns are all empty is.
    EXPECT_EQ(empty.print(), "");
    EXPECT_TRUE(empty.get_columns().empty());
    EXPECT_FALSE(empty.is_rectangular());

    TableField frame;
    frame.add_string_values("a_very_long_column_name", {"x"});
    frame.add_double_value("d", 1.0 / 3);
    // Names and values are right-aligned to 12 characters. A longer name is printed whole and does
    // not widen the cells below it.
    EXPECT_EQ(frame.print(), "a_very_long_column_name\t           d\t\n           x\t    0.333333\t\n[1 rows x 2 kbar_columns]\n");
    // A column shorter than the first one fails when its missing cell is reached.
    frame.add_string_values("a_very_long_column_name", {"y"});
    // The first column now has two values and d has one, so printing row 1 finds no d cell.
    EXPECT_THROW(frame.print(), std::out_of_range);
    EXPECT_FALSE(frame.is_rectangular());
}

TEST_F(TableFieldTest, ColumnsFromListAndAppends) {
    TableField frame({FactorColumn{7, 4, "symbol"}, FactorColumn{0, 2, "pe"}}, 3);
    EXPECT_EQ(frame.get_columns(), (std::vector<std::string>{"symbol", "pe"}));
    // The second number of a FactorColumn is the kind that get_column_type returns.
    EXPECT_EQ(frame.get_column_type("symbol"), 4);
    EXPECT_TRUE(frame.is_rectangular());  // all empty
    frame.add_int_values("n", {1, 2});
    frame.add_int64_values("n", {3});
    // Both integer calls feed one list, and the column keeps the kind it got from the first of
    // them.
    EXPECT_EQ(frame.get_column_type("n"), 3);
    EXPECT_EQ(frame.get_int_column("n"), (std::vector<int64_t>{1, 2, 3}));
    // A kind the column does not use gets the values anyway; readers do not check kinds.
    frame.add_double_values("n", {0.5});
    EXPECT_EQ(frame.get_double_column("n"), (std::vector<double>{0.5}));
    // Reading doubles from a string column gives an empty list instead of an exception.
    EXPECT_TRUE(frame.get_double_column("symbol").empty());
    EXPECT_THROW(
        {
            try {
                frame.get_column_type("missing");
            } catch (const std::logic_error& e) {
                // The message is checked inside the block and the exception is thrown on, because
                // EXPECT_THROW itself looks at the type alone.
                EXPECT_STREQ(e.what(), "not found column:missing");
                throw;
            }
        },
        std::logic_error);

    TableColumn doubles(2, 2, 0);
    doubles.doubles = {1.5, 2.5};
    frame.add_column("pe", doubles);  // existing: appended
    frame.add_column("new", doubles);  // new: copied, listed last
    EXPECT_EQ(frame.get_double_column("pe"), (std::vector<double>{1.5, 2.5}));
    EXPECT_EQ(frame.get_columns().back(), "new");
    TableField moved;
    moved = std::move(frame);
    EXPECT_EQ(moved.get_double_column("new").size(), 2u);
}

// The key is looked up in the index column, which must exist and hold strings. A missing key or
// target column is ignored, while an unusable index raises.
TEST_F(TableFieldTest, SetValueAtWritesTheFirstMatchingRow) {
    TableField frame({FactorColumn{0, 4, "symbol"}, FactorColumn{0, 2, "pe"}}, 3);
    frame.add_string_values("symbol", {"A", "B", "A"});
    frame.add_double_values("pe", {kNaN, kNaN, kNaN});
    frame.set_index_name("symbol");
    frame.set_value_at("pe", "A", 1.0);
    frame.set_value_at("pe", "Z", 2.0);      // absent key: nothing
    frame.set_value_at("nope", "B", 2.0);    // absent column: nothing
    const auto& pe = frame.get_double_column("pe");
    EXPECT_EQ(pe[0], 1.0);
    // Row 2 also has the symbol "A" but stays NaN, since the search ends at row 0.
    EXPECT_TRUE(std::isnan(pe[1]) && std::isnan(pe[2]));

    frame.add_double_values("short", {1.0});
    // "B" is found in row 1, but this column has a value for row 0 alone.
    EXPECT_THROW(frame.set_value_at("short", "B", 3.0), std::out_of_range);
    frame.set_index_name("pe");
    EXPECT_THROW(frame.set_value_at("pe", "A", 1.0), std::logic_error);  // "Type mismatch"
    // The index name is accepted without such a column; the error comes when set_value_at looks it
    // up.
    frame.set_index_name("gone");
    EXPECT_THROW(frame.set_value_at("pe", "A", 1.0), std::logic_error);
}

TEST_F(TableFieldTest, RemoveColumnKeepsIndexAndOrder) {
    TableField frame({FactorColumn{0, 3, "trade_date"}, FactorColumn{0, 2, "a"}, FactorColumn{0, 2, "b"},
                      FactorColumn{0, 2, "c"}},
                     0);
    frame.set_index_name("trade_date");
    // Removing the index column is silently refused, and a missing name is ignored in the same
    // way.
    frame.remove_column("trade_date");
    frame.remove_column("missing");
    EXPECT_EQ(frame.get_columns(), (std::vector<std::string>{"trade_date", "a", "b", "c"}));
    frame.remove_column("b");
    EXPECT_EQ(frame.get_columns(), (std::vector<std::string>{"trade_date", "a", "c"}));
    EXPECT_THROW(frame.get_double_column("b"), std::logic_error);
}

TEST_F(TableFieldTest, CellEmptinessFillAndClear) {
    TableCell cell;
    EXPECT_TRUE(cell.empty());
    cell.add_double_values("ratio", {}, 2);
    EXPECT_TRUE(cell.empty());  // the only (first) column holds nothing
    cell.add_int_values("n", {4});
    cell.add_string_values("name", {"x"});
    // This drops the values but keeps the columns, so the fill below still reaches all three.
    cell.clear_values();
    cell.add_fill_value(kNaN);
    EXPECT_TRUE(std::isnan(cell.columns.at("ratio").doubles.at(0)));
    // An integer cannot hold NaN, so the fill becomes 0 here, and an empty string in a string
    // column.
    EXPECT_EQ(cell.columns.at("n").integers, (std::vector<int64_t>{0}));
    EXPECT_EQ(cell.columns.at("name").strings, (std::vector<std::string>{""}));
    cell.add_fill_value(7.9);
    // The fraction is cut off, not rounded: 7.9 gives 7.
    EXPECT_EQ(cell.columns.at("n").integers.back(), 7);
    EXPECT_FALSE(cell.empty());
    // Unlike add_double_values above, adding a single value to a cell does not create the column.
    EXPECT_THROW(cell.add_double_value("missing", 1.0), std::logic_error);
    cell.clear();
    EXPECT_TRUE(cell.columns.empty());
}

TEST_F(TableFieldTest, ValueTextAndEquality) {
    Tavrin::FactorValue a;
    a.date = 20240102;
    a.value = 1.5;
    EXPECT_EQ(a.print(), "{date:20240102, value:1.5}");
    a.report = 20231231;
    EXPECT_EQ(a.print(), "{report:20231231, date:20240102, value:1.5}");
    Tavrin::FactorValue b = a;
    int marker = 0;
    // The pointer is just a distinct non-null address and must not be dereferenced.
    b.frame = reinterpret_cast<const algo::FieldFrame*>(&marker);
    EXPECT_TRUE(static_cast<const ValueField&>(a) == b);  // the frame is not compared
    ValueField nan;
    // A default-built ValueField does not equal itself, so a search by == cannot find one.
    EXPECT_FALSE(nan == nan);
}

}  // namespace
