/*
 * Checks the lookups between texts and numeric codes in both directions, and the arithmetic
 * between bar lengths in seconds and a type with a count. Texts to codes run through two tables of
 * cases, one accepted and one rejected, where a rejection must carry an exact message. Codes to
 * texts answer an unknown code with an empty text instead of throwing. Only bar_span_to_timespan,
 * which also yields a text, throws when no name exists.
 */
#include "api/converters.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

using TextToCode = std::function<int(const std::string&)>;

// These messages are compared whole with what() of the caught exception, so every blank, quote and
// bracket counts.
const std::string kPositionSideError = "position side only support {'short', 'long'}";
const std::string kPriceModeError = "price mode only support {'pre', 'real', 'post'}";
const std::string kTimeInForceError = "time in force side only support {'FAK', 'DAY', 'FOK}";
const std::string kIntervalError =
    "interval only support {'1day', '1min', '5min', '15min', '30min', '60min'}";
// Used when the text is too short or its level is not a number from 1 to 10, as with "b", "bid",
// "bid0" or "bid+1".
const std::string kPriceLevelError = "order price mode only support {'bid1'~'bid10', 'ask1'~'ask10'}";
// Used when the prefix itself is unknown, as with "xyz1" or "Bid1"; it differs from the message
// above only in its first words.
const std::string kPriceLevelPrefixError = "price mode only support {'bid1'~'bid10', 'ask1'~'ask10'}";

struct Accepted {
    const char* name;
    TextToCode convert;
    std::string text;
    int code;
};

// Like Accepted, but with the message expected in place of a code; name only labels a failure.
struct Rejected {
    const char* name;
    TextToCode convert;
    std::string text;
    std::string message;
};

// Turns a throw into a comparable text. Only logic errors are caught, so another kind of exception
// escapes and fails the test. A call that returns normally gives "<accepted>", which equals none
// of the expected messages.
std::string rejection_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "<accepted>";
}

TEST(ConvertersTest, TextsInTheTablesGiveTheirCodes) {
    // Empty text selects a default: the code of "long" and of "pre", and 0 for time in force and
    // price level. Bid levels map to their own number and ask levels to 100 more, so "ask10" gives
    // 110. A leading zero is accepted: "bid01" is 1.
    const Accepted cases[] = {
        {"position side", Tavrin::position_side_from_string, "", 1},
        {"position side", Tavrin::position_side_from_string, "long", 1},
        {"position side", Tavrin::position_side_from_string, "short", 2},
        {"price mode", Tavrin::price_mode_from_string, "", 1},
        {"price mode", Tavrin::price_mode_from_string, "pre", 1},
        {"price mode", Tavrin::price_mode_from_string, "real", 0},
        {"price mode", Tavrin::price_mode_from_string, "post", 2},
        {"tif", Tavrin::time_in_force_from_string, "", 0},
        {"tif", Tavrin::time_in_force_from_string, "FAK", 4},
        {"tif", Tavrin::time_in_force_from_string, "DAY", 1},
        {"tif", Tavrin::time_in_force_from_string, "FOK", 5},
        {"timespan", Tavrin::timespan_to_seconds, "1day", 86400},
        {"timespan", Tavrin::timespan_to_seconds, "1min", 60},
        {"timespan", Tavrin::timespan_to_seconds, "5min", 300},
        {"timespan", Tavrin::timespan_to_seconds, "15min", 900},
        {"timespan", Tavrin::timespan_to_seconds, "30min", 1800},
        {"timespan", Tavrin::timespan_to_seconds, "60min", 3600},
        {"price level", Tavrin::price_level_from_string, "", 0},
        {"price level", Tavrin::price_level_from_string, "bid1", 1},
        {"price level", Tavrin::price_level_from_string, "bid10", 10},
        {"price level", Tavrin::price_level_from_string, "ask1", 101},
        {"price level", Tavrin::price_level_from_string, "ask10", 110},
        {"price level", Tavrin::price_level_from_string, "bid01", 1},
    };
    for (const Accepted& c : cases) {
        EXPECT_EQ(c.convert(c.text), c.code) << c.name << " '" << c.text << "'";
    }
}

TEST(ConvertersTest, TextsOutsideTheTablesAreRejectedWithFixedMessages) {
    // Matching is exact as to case and blanks: "Long" and "long " both fail. Unlike the other
    // converters, the timespan one has no default and rejects an empty text.
    const Rejected cases[] = {
        {"position side", Tavrin::position_side_from_string, "Long", kPositionSideError},
        {"position side", Tavrin::position_side_from_string, "long ", kPositionSideError},
        {"price mode", Tavrin::price_mode_from_string, "PRE", kPriceModeError},
        {"tif", Tavrin::time_in_force_from_string, "GTC", kTimeInForceError},
        {"timespan", Tavrin::timespan_to_seconds, "", kIntervalError},
        {"timespan", Tavrin::timespan_to_seconds, "1h", kIntervalError},
        {"price level", Tavrin::price_level_from_string, "bid0", kPriceLevelError},
        {"price level", Tavrin::price_level_from_string, "bid11", kPriceLevelError},
        {"price level", Tavrin::price_level_from_string, "ask", kPriceLevelError},
        {"price level", Tavrin::price_level_from_string, "bid", kPriceLevelError},
        {"price level", Tavrin::price_level_from_string, "b", kPriceLevelError},
        {"price level", Tavrin::price_level_from_string, "bid+1", kPriceLevelError},
        {"price level", Tavrin::price_level_from_string, "bid 1", kPriceLevelError},
        {"price level", Tavrin::price_level_from_string, "xyz1", kPriceLevelPrefixError},
        {"price level", Tavrin::price_level_from_string, "Bid1", kPriceLevelPrefixError},
    };
    for (const Rejected& c : cases) {
        EXPECT_EQ(rejection_of([&] { c.convert(c.text); }), c.message) << c.name << " '" << c.text << "'";
    }
    // A digit run beyond 32 bits fails in the integer conversion itself (still a logic error).
    EXPECT_THROW(Tavrin::price_level_from_string("bid99999999999"), std::out_of_range);
}

TEST(ConvertersTest, CodesToTextsGiveEmptyOutsideTheirTables) {
    EXPECT_EQ(Tavrin::side_name(1), "buy");
    EXPECT_EQ(Tavrin::side_name(2), "sell");
    EXPECT_EQ(Tavrin::side_name(0), "");
    EXPECT_EQ(Tavrin::position_side_name(1), "long");
    EXPECT_EQ(Tavrin::position_side_name(2), "short");
    EXPECT_EQ(Tavrin::position_side_name(3), "");
    EXPECT_EQ(Tavrin::time_in_force_name(1), "DAY");
    EXPECT_EQ(Tavrin::time_in_force_name(4), "FAK");
    EXPECT_EQ(Tavrin::time_in_force_name(5), "FOK");
    // Code 0 is what an empty text parses to, so it turns back into an empty text.
    EXPECT_EQ(Tavrin::time_in_force_name(0), "");
    EXPECT_EQ(Tavrin::time_in_force_name(3), "");

    // Paired by index with tables below: 300 seconds must give both "5min" and "BAR_MIN_5". Both
    // arrays need the same length and order.
    const std::pair<int, const char*> spans[] = {{60, "1min"},   {300, "5min"},   {900, "15min"},
                                                 {1800, "30min"}, {3600, "60min"}, {86400, "1day"}};
    const char* tables[] = {"BAR_MIN_1", "BAR_MIN_5", "BAR_MIN_15", "BAR_MIN_30", "BAR_MIN_60", "BAR_DAY_1"};
    for (size_t i = 0; i < std::size(spans); ++i) {
        EXPECT_EQ(Tavrin::seconds_to_timespan(spans[i].first), spans[i].second);
        EXPECT_EQ(Tavrin::bar_interval_name(spans[i].first), tables[i]);
    }
    EXPECT_EQ(Tavrin::seconds_to_timespan(0), "");
    // The argument is 4294967356; cut to 32 bits it would be 60 and wrongly give "1min".
    EXPECT_EQ(Tavrin::seconds_to_timespan(60 + (int64_t{1} << 32)), "");  // no 32-bit truncation
    EXPECT_EQ(Tavrin::bar_interval_name(120), "");
}

TEST(ConvertersTest, BarSpansBetweenSecondsAndTypeCount) {
    struct Case {
        int64_t seconds;
        int type;
        int count;
    };
    // A day or more gives type 0 and whole days: 90000 / 86400 is 1 and the rest is dropped.
    // Shorter lengths give type 2 and whole minutes, so 30 gives 0 and -120 gives -2. Zero has a
    // type of its own, 4.
    const Case from_seconds[] = {{86400, 0, 1}, {172800, 0, 2}, {90000, 0, 1}, {300, 2, 5},
                                 {30, 2, 0},     {0, 4, 0},      {-120, 2, -2}};
    for (const Case& c : from_seconds) {
        // No case expects -1, so an output that was left unwritten is noticed.
        int type = -1;
        int count = -1;
        Tavrin::bar_span_from_seconds(c.seconds, type, count);
        EXPECT_EQ(type, c.type) << c.seconds;
        EXPECT_EQ(count, c.count) << c.seconds;
    }

    // Type 2 counts minutes, 5 * 60 = 300, and type 0 days, 2 * 86400 = 172800. Type 4 gives 0
    // whatever the count, and the unlisted type 9 is reckoned in days.
    EXPECT_EQ(Tavrin::bar_span_to_seconds(2, 5), 300);
    EXPECT_EQ(Tavrin::bar_span_to_seconds(4, 7), 0);
    EXPECT_EQ(Tavrin::bar_span_to_seconds(0, 2), 172800);
    EXPECT_EQ(Tavrin::bar_span_to_seconds(9, 1), 86400);
    // Beyond 32 bits the product is exact instead of wrapping.
    EXPECT_EQ(Tavrin::bar_span_to_seconds(0, 30000), int64_t{2592000000});

    EXPECT_EQ(Tavrin::bar_span_to_timespan(2, 5), "5min");
    EXPECT_EQ(Tavrin::bar_span_to_timespan(2, 60), "60min");
    EXPECT_EQ(Tavrin::bar_span_to_timespan(0, 1), "1day");
    // 10 minutes and 2 days are valid lengths but have no name, so they are refused just like the
    // types 4 and 3.
    for (auto [type, count] : {std::pair{2, 10}, {0, 2}, {4, 0}, {3, 1}}) {
        EXPECT_EQ(rejection_of([&] { Tavrin::bar_span_to_timespan(type, count); }),
                  "unsupported time span!!!")
            << type << "," << count;
    }

    // Text, underscore, number: nothing is trimmed, so an empty text leaves a leading underscore
    // and a negative number keeps its sign.
    EXPECT_EQ(Tavrin::make_underscore_key("IF.CFE", 60), "IF.CFE_60");
    EXPECT_EQ(Tavrin::make_underscore_key("", -86400), "_-86400");
}

}  // namespace
