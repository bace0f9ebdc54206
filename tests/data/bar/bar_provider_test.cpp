/*
 * Pins how a bar length in seconds maps to a kind, an interval and a number of bars per day, and
 * which columns, fields and fill modes bar frames use. Refusals are checked down to their code or
 * text.
 */
#include <gtest/gtest.h>

#include "data/bar/bar_provider.h"
#include "data/refdata/wex_exception.h"

namespace {

TEST(BarKinds, SpansMapToKindCountAndBarsPerDay) {
    struct Case {
        int span, barType, interval, perDay;
    };
    // Bars per day are 340 minutes over the interval, rounded up: 340 / 15 = 22.67 gives 23, and
    // 340 / 60 gives 6.
    const Case cases[] = {{60, 2, 1, 340},   {300, 2, 5, 68},   {900, 2, 15, 23},
                          {1800, 2, 30, 12}, {3600, 2, 60, 6},  {86400, 0, 1, 1}};
    for (const Case& c : cases) {
        const Tavrin::BarKind kind = Tavrin::timespan_to_bar_kind(c.span);
        EXPECT_EQ(kind.barType, c.barType) << c.span;
        EXPECT_EQ(kind.interval, c.interval) << c.span;
        EXPECT_EQ(kind.barsPerDay, c.perDay) << c.span;
        EXPECT_EQ(Tavrin::bars_per_day(c.span), c.perDay) << c.span;
    }
    // -1 has a kind of its own but no count of bars, so bars_per_day refuses it below.
    EXPECT_EQ(Tavrin::timespan_to_bar_kind(-1).barType, 4);
    for (int span : {0, 120, -1}) {
        EXPECT_THROW(Tavrin::bars_per_day(span), std::logic_error) << span;
    }
    try {
        Tavrin::timespan_to_bar_kind(120);
        ADD_FAILURE();
    } catch (const WexException& e) {
        EXPECT_EQ(e.getErrCode(), 21);
        EXPECT_STREQ(e.what(), "unsupport kbar timespan type!!!");
    }
}

TEST(BarKinds, FrameColumnsAndRequestedFields) {
    // Asserted first, because the checks below index up to 15.
    ASSERT_EQ(Tavrin::BAR_FRAME_COLUMNS.size(), 16u);
    EXPECT_EQ(Tavrin::BAR_FRAME_COLUMNS[0].name, "symbol");
    EXPECT_EQ(Tavrin::BAR_FRAME_COLUMNS[2].kind, Tavrin::TableColumn::kTimestamp);
    EXPECT_EQ(Tavrin::BAR_FRAME_COLUMNS[7].name, "pre_close");
    EXPECT_EQ(Tavrin::BAR_FRAME_COLUMNS[15].kind, Tavrin::TableColumn::kInteger);
    // An empty field list asks for all value fields.
    EXPECT_EQ(Tavrin::requested_bar_fields(Tavrin::BarOptions("pre", true, {}, "")), Tavrin::BAR_VALUE_FIELDS);
    EXPECT_EQ(Tavrin::BAR_FILL_MODE_PRE_FILL.at("open"), Tavrin::kFillCallerValue);
    EXPECT_EQ(Tavrin::BAR_FILL_MODE_NO_FILL.at("volume"), Tavrin::kFillNaN);
    try {
        // One unknown name refuses the whole list, and the message names it rather than the valid
        // "close".
        Tavrin::requested_bar_fields(Tavrin::BarOptions("pre", true, {"close", "vwap"}, ""));
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), "[ENO_PARAM_UNVALID]field[vwap] is not a bar field");
    }
}

}  // namespace
