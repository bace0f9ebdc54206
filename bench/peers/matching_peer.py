#!/usr/bin/python3
"""The matching benchmark's peer: backtrader's broker on the bars and orders bench_matching wrote.

    PYTHONPATH=/path/to/backtrader matching_peer.py W1|W2 bars.csv orders.csv

bars.csv: date,open,high,low,close,volume (row 0 is the warm-up bar: no timing, orders enter on
it). orders.csv: bar,count,side,type,qty,price (count orders of that form enter on that bar;
type "limit" or "market"). Only the bar loop after the warm-up bar is timed. Prints one line
"<workload> seconds=<s> orders=<n>", n the orders tried (W1) or filled (W2).
"""

import sys
import time

import pandas as pd

import backtrader as bt


def read_orders(path):
    by_bar = {}
    for row in pd.read_csv(path).itertuples(index=False):
        by_bar.setdefault(int(row.bar), []).append(row)
    return by_bar


class Replay(bt.Strategy):
    params = (("orders", None),)

    def __init__(self):
        self.bar = 0
        self.started = None
        self.stopped = None
        self.filled = 0

    def notify_order(self, order):
        if order.status == order.Completed:
            self.filled += 1

    def next(self):
        for row in self.p.orders.get(self.bar, ()):
            kind = bt.Order.Limit if row.type == "limit" else bt.Order.Market
            send = self.buy if row.side == "buy" else self.sell
            for _ in range(int(row.count)):
                send(size=row.qty, price=row.price if kind == bt.Order.Limit else None, exectype=kind)
        if self.bar == 0:
            self.started = time.perf_counter()
        self.bar += 1

    def stop(self):
        self.stopped = time.perf_counter()


def main():
    workload, bars_path, orders_path = sys.argv[1:4]
    print("nautilus-trader: not measured", flush=True)
    bars = pd.read_csv(bars_path, parse_dates=["date"], index_col="date")
    orders = read_orders(orders_path)
    cerebro = bt.Cerebro(stdstats=False)
    cerebro.adddata(bt.feeds.PandasData(dataname=bars))
    cerebro.broker.setcash(1e13)
    cerebro.broker.setcommission(commission=0.0)
    # Market orders fill at the close of the bar they were sent on, as the adaptor fills at entry.
    cerebro.broker.set_coc(True)
    cerebro.addstrategy(Replay, orders=orders)
    strategy = cerebro.run()[0]
    seconds = strategy.stopped - strategy.started
    if workload == "W1":
        resting = sum(int(r.count) for r in orders.get(0, ()))
        done = resting * (len(bars) - 1)
    else:
        done = strategy.filled
    print(f"{workload} seconds={seconds:.6f} orders={done}", flush=True)


if __name__ == "__main__":
    main()
