#pragma once
// Factor data for the factor tests, on the market fixture's calendar (trade days 20240102,
// 20240103, 20240105 of market CS): the fixture's factors plus a report-period number
// ("eps_report") and a number that holds from its date on ("float_shares"), and one compact
// result holding every value the factor service stand-in serves.

#include <memory>
#include <string>
#include <vector>

#include "protocol/basedata.h"
#include "protocol/factor.h"

namespace factor_fixture {

// market_fixture::factors() and the two above.
std::vector<algo::Factor> factors();
// The market fixture's record with trade markets set and the factors above.
algo::DataBase dataBase();
// Series of "pe_daily", "eps_report", "float_shares"; table rows of "holders".
algo::CompactFactorField serviceData();

}  // namespace factor_fixture
