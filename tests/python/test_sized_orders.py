"""Orders as the configuration and the documents say, from a Python strategy in a real local
back-test over the stand-ins: target_percent buys its share of the account at the commission the
fill charges, an order from on_initialize carries the run's first trade day and simulated time
in its updates and in the result files (as examples/read_results.py reads them), and the
moving-average example (examples/ma_cross/ma_cross.py), weekly or monthly, gets bars and trades
on its match dates only."""

import csv
import json
import os
import subprocess
import sys

import pytest

from data_side import StandIns

SOURCE = os.environ["TAVRIN_SOURCE_DIR"]
READER = os.path.join(SOURCE, "examples", "read_results.py")
EXAMPLE = os.path.join(SOURCE, "examples", "ma_cross", "ma_cross.py")
SYMBOLS = ["600100.CS", "600101.CS"]

# PERCENT: at the first bar of 600100.CS, a target of that share of the account (a market order).
# INITIAL: on_initialize targets 100 of 600100.CS, the first on_before_market_open 100 of
# 600101.CS; the second day's first bar closes both. Every fact is one JSON line.
SIZING = '''
import json, sys
import _tavrin_analyser as ta

PERCENT = %r
INITIAL = %r

def say(**fact):
    print(json.dumps(fact), flush=True)

class Sizing(ta.StrategyAnalyzer):
    def __init__(self):
        ta.StrategyAnalyzer.__init__(self)
        self.days = 0
        self.bar_day = 0

    def on_initialize(self, api):
        api.set_focus_symbols({"600100.CS", "600101.CS"})
        if INITIAL:
            say(what="initial", id=api.target_position("600100.CS", 100.0, 0.0, "long", "", "initial", ""))

    def on_before_market_open(self, api, market_param):
        api.set_focus_symbols({"600100.CS", "600101.CS"})
        self.days += 1
        if INITIAL and self.days == 1:
            say(what="before_open", id=api.target_position("600101.CS", 100.0, 0.0, "long", "", "before open", ""))

    def on_bar(self, api, bar):
        if bar.symbol != "600100.CS" or self.bar_day == self.days:
            return
        self.bar_day = self.days
        if PERCENT and self.days == 1:
            account = api.get_account(bar.symbol)
            value = account.cash + account.ur_last_pnl - account.total_commission
            say(what="percent", id=api.target_percent(bar.symbol, PERCENT, 0.0, "long", "", "percent"),
                account=value, close=bar.close)
        if INITIAL and self.days == 2:
            for symbol in ("600100.CS", "600101.CS"):
                api.target_position(symbol, 0.0, 0.0, "long", "", "close", "")

    def on_order_update(self, api, update):
        say(what="order", id=update.external_order_id, qty=update.qty, filled=update.cum_qty, at=update.avg_px,
            commission=update.commission, trade_date=update.trade_date, created=update.created)

api = ta.StrategyApi.create_strategy_api()
sizing = Sizing()
api.reg_analyzer(sizing)
with open(sys.argv[1], encoding="utf-8") as f:
    api.init(f.read())
api.wait_for_shutdown(-1)
api.exit()
'''

# The example's own analyzer with the days of its callbacks written beside.
EXAMPLE_DAYS = '''
import importlib.util, sys
import _tavrin_analyser as ta

example = importlib.util.spec_from_file_location("ma_cross", %r)
ma_cross = importlib.util.module_from_spec(example)
example.loader.exec_module(ma_cross)

class Days(ma_cross.MaCross):
    def __init__(self):
        ma_cross.MaCross.__init__(self)
        self.bar_date = 0
        self.orders = set()

    def on_before_market_open(self, api, market_param):
        print("before_market_open %%d" %% api.date_now(), flush=True)
        ma_cross.MaCross.on_before_market_open(self, api, market_param)

    def on_bar(self, api, bar):
        if api.date_now() != self.bar_date:
            self.bar_date = api.date_now()
            print("bar %%d" %% self.bar_date, flush=True)
        ma_cross.MaCross.on_bar(self, api, bar)

    def on_order_update(self, api, update):
        if update.id not in self.orders:
            self.orders.add(update.id)
            print("order %%d" %% update.trade_date, flush=True)

api = ta.StrategyApi.create_strategy_api()
days = Days()
api.reg_analyzer(days)
with open(sys.argv[1], encoding="utf-8") as f:
    api.init(f.read())
api.wait_for_shutdown(-1)
api.exit()
''' % EXAMPLE


def run_script(standins, directory, script, commission=None, initialize=None):
    config = json.loads(standins.backtest_config(directory, SYMBOLS, all_days=True, commission=commission))
    config["initialize"].update(initialize or {})
    with open(os.path.join(directory, "run.json"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(directory, "strategy.py"), "w") as f:
        f.write(script)
    done = subprocess.run([sys.executable, "-B", "strategy.py", "run.json"], cwd=directory, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return done.stdout


def facts(out, what):
    return [fact for fact in (json.loads(line) for line in out.splitlines() if line.startswith("{"))
            if fact["what"] == what]


@pytest.fixture(scope="module")
def two_days(tmp_path_factory):
    """Eight generated days: the local instance's window is the last two."""
    standins = StandIns(str(tmp_path_factory.mktemp("standins")), ["--days", "8", "--symbols", "2"])
    yield standins
    standins.stop()


# The configured commission, the rate the fills are charged at (per ten thousand) and the
# banner's text of it.
RATES = [(None, 0.0003, "0.0003"), (0, 0, "0"), (3, 3, "3"), (-0.5, 0.0002, "0.0002")]


@pytest.mark.parametrize("configured,rate,banner", RATES, ids=["absent", "0", "3", "-0.5"])
def test_target_percent_buys_its_share_at_the_rate_the_fill_charges(two_days, tmp_path, configured, rate, banner):
    # No volume limit: the target fills whole at the next bar.
    out = run_script(two_days, str(tmp_path), SIZING % (0.15, False), commission=configured,
                     initialize={"disable_volume_check": True})
    assert "手续费率　　　　：%s\n" % banner in out
    [sent] = facts(out, "percent")
    assert sent["id"]
    target = 0.15 * sent["account"]
    lot_cost = 100 * sent["close"] * (1 + rate / 10000)
    updates = [fact for fact in facts(out, "order") if fact["id"] == sent["id"]]
    qty = updates[0]["qty"]
    assert qty % 100 == 0
    # The target and its commission within 15 % of the account, less than one lot short of it.
    assert qty / 100 * lot_cost <= target < (qty / 100 + 1) * lot_cost, (qty, target, lot_cost)
    last = updates[-1]
    assert last["filled"] == qty
    assert last["commission"] == pytest.approx(qty * last["at"] * rate / 10000, abs=1e-6)


def rows(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def test_an_order_from_on_initialize_carries_the_first_trade_day_and_its_time(two_days, tmp_path):
    directory = str(tmp_path)
    out = run_script(two_days, directory, SIZING % (None, True), commission=3)
    [initial] = facts(out, "initial")
    [before_open] = facts(out, "before_open")
    early = [fact for fact in facts(out, "order") if fact["id"] == initial["id"]]
    morning = [fact for fact in facts(out, "order") if fact["id"] == before_open["id"]]
    assert early and morning
    first_day = morning[0]["trade_date"]
    assert morning[0]["created"] > 0
    assert {(fact["trade_date"], fact["created"]) for fact in early} == {(first_day, morning[0]["created"])}
    assert early[-1]["filled"] == 100

    csv_dir = os.path.join(directory, "csv")
    done = subprocess.run([sys.executable, "-B", READER, os.path.join(directory, "result"), "--out", csv_dir],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    day = "%04d-%02d-%02d" % (first_day // 10000, first_day // 100 % 100, first_day % 100)
    buys = {row["symbol"]: (row["date"], row["created"]) for row in rows(os.path.join(csv_dir, "orders.csv"))
            if row["side"] == "buy"}
    assert buys["600100.CS"] == buys["600101.CS"] and buys["600100.CS"][0] == day, buys
    assert buys["600100.CS"][1].startswith(day + "T"), buys
    closed = {row["symbol"]: (row["buy_time"], row["buy_trade_date"])
              for row in rows(os.path.join(csv_dir, "closed.csv"))}
    assert closed["600100.CS"] == closed["600101.CS"] and closed["600100.CS"][1] == str(first_day), closed


@pytest.fixture(scope="module")
def twenty_days(tmp_path_factory):
    """Twenty generated days, 20240108 to 20240205 without 20240110; the window runs from 20240117."""
    standins = StandIns(str(tmp_path_factory.mktemp("standins")), ["--days", "20", "--symbols", "2"])
    yield standins
    standins.stop()


@pytest.mark.parametrize("period,index,match_dates", [
    ("W", -1, ["20240119", "20240126", "20240202"]),
    ("M", 1, ["20240201"]),
], ids=["weekly_last", "monthly_first"])
def test_the_example_gets_bars_and_trades_on_match_dates_only(twenty_days, tmp_path, period, index, match_dates):
    out = run_script(twenty_days, str(tmp_path), EXAMPLE_DAYS, commission=3,
                     initialize={"match_period": period, "match_day_index": index})
    lines = out.splitlines()
    assert [line.split()[1] for line in lines if line.startswith("before_market_open ")] == match_dates
    assert [line.split()[1] for line in lines if line.startswith("bar ")] == match_dates
    orders = [line.split()[1] for line in lines if line.startswith("order ")]
    assert orders and set(orders) <= set(match_dates), orders
