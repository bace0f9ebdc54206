#!/usr/bin/python3
"""The back-test benchmark's Python runs of the example's moving-average cross.

    PYTHONPATH=/path/to/backtrader backtest_peer.py backtrader bars.csv report.txt
    PYTHONPATH=/path/to/module backtest_peer.py tavrin config.json report.txt

"tavrin" runs the rules as a script on our module _tavrin_analyser over a local back-test;
"backtrader" runs them on the peer.

bars.csv: symbol,time,open,high,low,close,volume (time: epoch ms of the bar's end, rows in time
order per symbol). The rules are the example's, made equal to our run: per symbol the last 20
closes; when the 5-bar mean crosses above the 20-bar mean the target is 1,000 shares, below it
none; market orders filled at the close of the bar that sent them (cheat-on-close), no
commission, no slippage, no volume cap; stocks settle T+1 as ours do: a share bought on a trade
day cannot be sold that day (our books refuse the sell; here it is not sent). The bars are read into memory before the run; only
cerebro.run() is timed. Each run writes a report: one line
"seconds=<s> day_ends=<s> run_end=<s> bars=<n>", then the trades as time,symbol,side,quantity,price.
Ours is timed from the first trade day's start to on_terminate; day_ends is the time between a
day's last quote group and the next day's start, run_end the time from the last group to
on_terminate.
"""

import collections
import datetime
import sys
import time

FAST = 5
SLOW = 20
TARGET = 1000


def write_report(path, seconds, day_ends, run_end, bars, trades):
    with open(path, "w") as out:
        out.write("seconds=%.6f day_ends=%.6f run_end=%.6f bars=%d\n" % (seconds, day_ends, run_end, bars))
        for trade in trades:
            out.write("%d,%s,%s,%g,%.4f\n" % trade)


def crossed(closes, sides, symbol, close):
    """The example's rule: +1 or -1 when the 5-bar mean crossed the 20-bar mean, else 0."""
    window = closes.setdefault(symbol, collections.deque(maxlen=SLOW))
    window.append(close)
    if len(window) < SLOW:
        return 0
    recent = list(window)
    side = 1 if sum(recent[-FAST:]) / FAST > sum(recent) / SLOW else -1
    previous = sides.get(symbol, 0)
    sides[symbol] = side
    return side if previous != 0 and side != previous else 0


def run_tavrin(config_path, report_path):
    import _tavrin_analyser as ta

    class TimedMaCross(ta.StrategyAnalyzer):
        def __init__(self):
            ta.StrategyAnalyzer.__init__(self)
            self.closes, self.sides, self.filled, self.average = {}, {}, {}, {}
            self.trades = []
            self.bars = 0
            self.started = None
            self.last_group = None
            self.day_ends = 0.0

        def on_initialize(self, api):
            pass

        def on_before_market_open(self, api, market_param):
            now = time.perf_counter()
            if self.started is None:
                self.started = now
            elif self.last_group is not None:
                self.day_ends += now - self.last_group
            api.set_focus_symbols(set(api.get_symbol_pool()))

        def on_handle_data(self, api, time_exch):
            self.last_group = time.perf_counter()

        def on_depth(self, api, quote):
            pass

        def on_timer(self, api):
            pass

        def on_bar(self, api, bar):
            self.bars += 1
            side = crossed(self.closes, self.sides, bar.symbol, bar.close)
            if side:
                api.target_position(bar.symbol, float(TARGET) if side > 0 else 0.0, 0.0, "long", "", "ma_cross", "")

        def on_order_update(self, api, update):
            seen = self.filled.get(update.id, 0.0)
            if update.cum_qty <= seen:
                return
            quantity = update.cum_qty - seen
            price = (update.avg_px * update.cum_qty - self.average.get(update.id, 0.0) * seen) / quantity
            self.filled[update.id] = update.cum_qty
            self.average[update.id] = update.avg_px
            self.trades.append((update.modified, update.symbol, update.side, quantity, price))

        def on_terminate(self, api, exit_info):
            now = time.perf_counter()
            seconds = 0.0 if self.started is None else now - self.started
            run_end = 0.0 if self.last_group is None else now - self.last_group
            write_report(report_path, seconds, self.day_ends, run_end, self.bars, self.trades)

    with open(config_path, encoding="utf-8") as config:
        text = config.read()
    api = ta.StrategyApi.create_strategy_api()
    analyzer = TimedMaCross()  # referenced until the run has ended: the library keeps a plain pointer
    api.reg_analyzer(analyzer)
    api.init(text)
    api.wait_for_shutdown(-1)
    api.exit()


def run_backtrader(bars_path, report_path):
    import pandas as pd
    import backtrader as bt

    class MaCross(bt.Strategy):
        def __init__(self):
            self.closes, self.sides = {}, {}
            self.bought_on = {}  # symbol -> the trade date of its last buy
            self.trades = []

        def notify_order(self, order):
            if order.status != order.Completed:
                return
            ex = order.executed
            when = int(round((bt.num2date(ex.dt) - EPOCH).total_seconds() * 1000))
            side = "buy" if order.isbuy() else "sell"
            self.trades.append((when, order.data._name, side, abs(ex.size), ex.price))

        def next(self):
            for data in self.datas:
                side = crossed(self.closes, self.sides, data._name, data.close[0])
                if not side:
                    continue
                today = data.datetime.date(0)
                if side > 0:
                    if self.getposition(data).size < TARGET:
                        self.bought_on[data._name] = today
                    self.order_target_size(data=data, target=TARGET)
                elif self.bought_on.get(data._name) != today:  # T+1: nothing bought today is sold
                    self.order_target_size(data=data, target=0)

    frame = pd.read_csv(bars_path)
    # Naive UTC datetimes: the trade times come back as the same epoch milliseconds.
    frame["datetime"] = pd.to_datetime(frame["time"], unit="ms")
    cerebro = bt.Cerebro(stdstats=False)
    for symbol, rows in frame.groupby("symbol", sort=True):
        rows = rows.set_index("datetime")[["open", "high", "low", "close", "volume"]]
        cerebro.adddata(bt.feeds.PandasData(dataname=rows), name=symbol)
    cerebro.broker.setcash(1e13)
    cerebro.broker.setcommission(commission=0.0)
    # Market orders fill at the close of the bar that sent them.
    cerebro.broker.set_coc(True)
    cerebro.addstrategy(MaCross)
    started = time.perf_counter()
    strategy = cerebro.run()[0]
    seconds = time.perf_counter() - started
    write_report(report_path, seconds, 0.0, 0.0, len(frame), sorted(strategy.trades))


EPOCH = datetime.datetime(1970, 1, 1)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("tavrin", "backtrader"):
        sys.stderr.write("usage: backtest_peer.py tavrin|backtrader INPUT REPORT\n")
        return 2
    if sys.argv[1] == "backtrader":
        print("nautilus-trader: not measured (no form of it that Debian's packages provide; "
              "the Python package index is not reachable here)", flush=True)
        run_backtrader(sys.argv[2], sys.argv[3])
    else:
        run_tavrin(sys.argv[2], sys.argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main())
