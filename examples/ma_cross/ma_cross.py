"""The moving-average cross strategy as a Python script on the module _tavrin_analyser.

    python3 ma_cross.py backtest.json

The same rules as the strategy library beside it: per symbol the last 20 closes of the bars
received (the configuration asks for bars with mode "both"); a 5-bar average crossing above the
20-bar average targets 1,000 shares, crossing below targets none if it holds shares it may sell;
long only. It prints the same summary line at the end, so the two runs compare figure by figure.
"""

import sys
from collections import deque

import _tavrin_analyser as ta

FAST = 5
SLOW = 20
TARGET_SHARES = 1000.0


class MaCross(ta.StrategyAnalyzer):
    def __init__(self):
        ta.StrategyAnalyzer.__init__(self)
        self.closes = {}
        self.sides = {}

    def on_initialize(self, api):
        pass

    def on_before_market_open(self, api, market_param):
        # The day's replay covers only the focus symbols: focus the configured symbols every day.
        api.set_focus_symbols(set(api.get_symbol_pool()))

    def on_handle_data(self, api, time_exch):
        pass

    def on_depth(self, api, quote):
        pass

    def on_timer(self, api):
        pass

    def on_bar(self, api, bar):
        closes = self.closes.setdefault(bar.symbol, deque(maxlen=SLOW))
        closes.append(bar.close)
        if len(closes) < SLOW:
            return
        recent = list(closes)
        side = 1 if sum(recent[-FAST:]) / FAST > sum(recent) / SLOW else -1
        previous = self.sides.get(bar.symbol, 0)
        self.sides[bar.symbol] = side
        if previous == 0 or side == previous:
            return
        # Selling what cannot be sold (none held, or bought today under T+1) would only be refused.
        if side < 0 and api.get_symbol_position(bar.symbol, "long").available_qty <= 0:
            return
        api.target_position(bar.symbol, TARGET_SHARES if side > 0 else 0.0, 0.0, "long", "", "ma_cross", "")

    def on_terminate(self, api, exit_info):
        r = exit_info.result
        print("summary day_count=%d strategy_return=%.6f annualized_return=%.6f maximum_drawdown=%.6f "
              "volatility=%.6f sharpe_ratio=%.6f win_ratio=%.6f quote_count=%d ur_asset=%.6f"
              % (r.day_count, r.strategy_return, r.annualized_return, r.maximum_drawdown, r.volatility,
                 r.sharpe_ratio, r.win_ratio, r.quote_count, r.ur_asset), flush=True)


def main(config_path):
    with open(config_path, encoding="utf-8") as config:
        text = config.read()
    api = ta.StrategyApi.create_strategy_api()
    analyzer = MaCross()  # referenced until the run has ended: the library keeps a plain pointer
    api.reg_analyzer(analyzer)
    api.init(text)
    api.wait_for_shutdown(-1)
    api.exit()
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write("usage: ma_cross.py CONFIG.json\n")
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
