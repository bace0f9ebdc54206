// The worked example of docs/results.md against the encoder: the page's bytes are what a day's
// position record encodes to, and they decode back to the record, so a reader written from the
// page meets the bytes a run writes.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "protocol/backtest_result.h"
#include "protocol/struct_hex.h"

namespace protocol_test {
namespace {

// The record the page walks through: 1,000 shares of 600100.CS held long at the end of
// 2024-01-17, market value 10,520, cash 989,359.5, total asset 999,879.5.
algo::BackTestPositionDaily pageExample() {
    algo::BackTestPositionDaily day;
    day.date = 1705420800000;  // 2024-01-17 00:00 in the markets' time (UTC+8)
    algo::SymbolPositionList& sides = day.symbolPositionList["600100.CS"];
    sides.longPosition.positionSide = algo::PS_LONG;
    sides.longPosition.posQty = 1000;
    sides.longPosition.posMarketValue = 10520;
    day.cashAvailable = 989359.5;
    day.totalAsset = 999879.5;
    return day;
}

// The hex bytes of the first fenced block after the page's "## Worked example" heading, one
// space between bytes.
std::string pageBytes() {
    std::ifstream page(TAVRIN_RESULTS_PAGE);
    EXPECT_TRUE(page) << "cannot open " << TAVRIN_RESULTS_PAGE;
    std::string line;
    while (std::getline(page, line) && line != "## Worked example") {
    }
    while (std::getline(page, line) && line.rfind("```", 0) != 0) {
    }
    std::string bytes;
    while (std::getline(page, line) && line.rfind("```", 0) != 0) {
        std::istringstream words(line);
        std::string word;
        while (words >> word) bytes += (bytes.empty() ? "" : " ") + word;
    }
    return bytes;
}

TEST(ResultsPage, WorkedExampleIsWhatTheEncoderWrites) {
    const std::string bytes = pageBytes();
    ASSERT_FALSE(bytes.empty()) << "no worked example in " << TAVRIN_RESULTS_PAGE;
    EXPECT_EQ(encodedHex(pageExample()), bytes);
}

TEST(ResultsPage, WorkedExampleDecodesToTheRecord) {
    const auto decoded = decode<algo::BackTestPositionDaily>(hex(pageBytes().c_str()));
    EXPECT_EQ(decoded.date, 1705420800000);
    ASSERT_EQ(decoded.symbolPositionList.count("600100.CS"), 1u);
    const algo::SymbolPositionList& sides = decoded.symbolPositionList.at("600100.CS");
    EXPECT_EQ(sides.longPosition.positionSide, algo::PS_LONG);
    EXPECT_EQ(sides.longPosition.posQty, 1000);
    EXPECT_EQ(sides.longPosition.posMarketValue, 10520);
    EXPECT_EQ(sides.shortPosition.positionSide, algo::PS_NONE);
    EXPECT_EQ(decoded.cashAvailable, 989359.5);
    EXPECT_EQ(decoded.totalAsset, 999879.5);
}

}  // namespace
}  // namespace protocol_test
