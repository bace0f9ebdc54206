#pragma once
// The shared market fixture made ready for bar reads: instruments with their market (SH) and
// trade market (CS), the stock session table, and the data module's tools over it.

#include <memory>
#include <string>
#include <vector>

#include "data/bar/bar_provider.h"
#include "protocol/basedata.h"

namespace bar_test {

// The fixture's record plus sessions: 09:30-11:30 and 13:00-15:00 China time. With `listed`
// above the fixture's count, synthetic stocks 7xxxxx.SH (no bars) fill the market up to it, as
// a whole exchange's listing does.
algo::DataBase barDataBase(size_t listed = 0);
// The fixture's daily bars with the session's day-bar time stop (15:00 less one second).
std::vector<algo::KBar> dailyBars(const std::string& symbol);
// The host over the three tools built from barDataBase(listed).
std::shared_ptr<Tavrin::ToolBarDataHost> makeHost(size_t listed = 0);
// The listed symbols of a market in barDataBase(listed), fixture first.
std::vector<std::string> listedSymbols(const std::string& market, size_t listed);

}  // namespace bar_test
