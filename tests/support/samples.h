#pragma once
// Filled protocol structs for tests and benchmarks: one realistic quote and one order update,
// so that suites do not each build their own by hand.

#include "protocol/order.h"
#include "protocol/quote.h"

namespace tavrin_test {

// A quote of 600000.SH on 2024-01-02 with every price, volume and time field set and `levels`
// levels of bids and asks.
algo::Quote sampleQuote(int levels = 5);

// A limit buy of 1000 at 10.02, partially filled (400 at 10.015), with its execution.
algo::OrderUpdate sampleOrderUpdate();

}  // namespace tavrin_test
