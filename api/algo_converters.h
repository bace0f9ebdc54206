#pragma once

// One-way bridge from the protocol structs the library works with to the public value types a
// user's strategy sees. Pure functions: unknown codes become empty texts, nothing is checked.

#include "protocol/bar.h"
#include "protocol/order.h"
#include "protocol/position.h"
#include "protocol/quote.h"
#include "protocol/strategy_conf.h"
#include "protocol/strategy_state.h"
#include "protocol/user.h"
#include "tavrin/value_types.h"

namespace Tavrin {

// tot_assets is cash + urLastPnL - totalCommission.
Account from_algo_account(const algo::Account& account);
Instrument from_algo_instrument(const algo::Instrument& instrument);
OverallPosition from_algo_overall_position(const algo::OverallPosition& position);
// daily_ur_pnl is posHistoryUrPnL + posDailyUrPnL.
SymbolPosition from_algo_symbol_position(const algo::SymbolPosition& position);
SymbolPositionList from_algo_symbol_position_list(const algo::SymbolPositionList& positions);
StrategyPnL from_algo_strategy_pnl(const algo::StrategyDynamicRun& run);
Bar from_algo_kbar(const algo::KBar& bar);
Quote from_algo_quote(const algo::Quote& quote);
// The same into an existing quote, reusing its storage (a per-event update allocates nothing).
void assign_from_algo_quote(Quote& result, const algo::Quote& quote);
OrderUpdate from_algo_order_update(const algo::OrderUpdate& update);

// A protocol bar made of a quote: the quote's last volume and turnover stand as the bar's own.
algo::KBar kbar_from_quote(const algo::Quote& quote);

}  // namespace Tavrin
