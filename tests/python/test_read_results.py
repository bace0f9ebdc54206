"""examples/read_results.py on the result of a real local back-test: a script strategy trades on
the window's first three days (a buy, a sell that closes it and a buy of the other stock, a
bigger buy) over the stand-in's generated market; the reader's totals must be those of the
console's 【回测结果】 block and of on_terminate, its daily assets those the strategy reads from its
account the next morning (and at on_terminate for the last day). The page's byte examples are
decoded by the reader, and bad input gets one error line."""

import csv
import importlib.util
import json
import math
import os
import re
import shutil
import subprocess
import sys

import pytest

from data_side import StandIns

SOURCE = os.environ["TAVRIN_SOURCE_DIR"]
READER = os.path.join(SOURCE, "examples", "read_results.py")
PAGE = os.path.join(SOURCE, "docs", "results.md")
SYMBOLS = ["600100.CS", "600101.CS"]
TOTALS = ["dayCount", "annualizedReturn", "maximumDrawdown", "sharpeRatio", "volatility", "strategyReturn",
          "urAsset", "winRatio", "quoteCount", "costTime"]

STRATEGY = '''
import json, sys
import _tavrin_analyser as ta

# Day of the window -> targets (symbol index, shares).
PLAN = {1: [(0, 1000.0)], 2: [(0, 0.0), (1, 500.0)], 3: [(0, 2000.0)]}
TOTALS = %r

class Plan(ta.StrategyAnalyzer):
    def __init__(self):
        ta.StrategyAnalyzer.__init__(self)
        self.day = 0
        self.acted = False

    def on_before_market_open(self, api, market_param):
        self.symbols = sorted(api.get_symbol_pool())
        api.set_focus_symbols(set(self.symbols))
        self.day += 1
        self.acted = False
        if self.day > 1:  # the account is there once the first day has been settled
            self.show("morning %%d" %% self.day, api.get_account(self.symbols[0]))

    def show(self, what, account):
        print("%%s %%s" %% (what, json.dumps([account.tot_assets, account.cash_available, account.market_value])),
              flush=True)

    def on_bar(self, api, bar):
        if self.acted:
            return
        self.acted = True
        for index, shares in PLAN.get(self.day, []):
            api.target_position(self.symbols[index], shares, 0.0, "long", "", "plan", "")

    def on_terminate(self, api, exit_info):
        r = exit_info.result
        names = {"dayCount": "day_count", "annualizedReturn": "annualized_return",
                 "maximumDrawdown": "maximum_drawdown", "sharpeRatio": "sharpe_ratio", "volatility": "volatility",
                 "strategyReturn": "strategy_return", "urAsset": "ur_asset", "winRatio": "win_ratio",
                 "quoteCount": "quote_count", "costTime": "cost_time"}
        print("terminate " + json.dumps({name: getattr(r, names[name]) for name in TOTALS}), flush=True)
        self.show("last", api.get_account(self.symbols[0]))

api = ta.StrategyApi.create_strategy_api()
plan = Plan()
api.reg_analyzer(plan)
with open(sys.argv[1], encoding="utf-8") as f:
    api.init(f.read())
api.wait_for_shutdown(-1)
api.exit()
''' % TOTALS

# The console's labels (full-width spaces stripped) and the totals they show.
CONSOLE = {"年化收益率": "annualizedReturn", "最大回测": "maximumDrawdown", "交易日数": "dayCount",
           "行情条数": "quoteCount", "总耗时": "costTime", "夏普比": "sharpeRatio", "总收益率": "strategyReturn",
           "总盈亏": "urAsset", "波动率": "volatility", "胜率": "winRatio"}


class Run:
    """The back-test's output and where its results are."""

    def __init__(self, directory, out):
        self.directory = directory
        self.result = os.path.join(directory, "result")
        self.out = out
        self.morning = {}
        for line in out.splitlines():
            if line.startswith("morning "):
                _, day, figures = line.split(" ", 2)
                self.morning[int(day)] = json.loads(figures)
            elif line.startswith("terminate "):
                self.terminate = json.loads(line[len("terminate "):])
            elif line.startswith("last "):
                self.last = json.loads(line[len("last "):])
        self.console = console_totals(out)


def console_totals(out):
    block = out.split("【回测结果】")[1]
    shown = {}
    for line in block.splitlines()[1:]:
        label, _, value = line.replace("\u3000", " ").strip().partition(" ")
        if label in CONSOLE:
            shown[CONSOLE[label]] = float(value.strip().rstrip("%").replace("毫秒", ""))
    return shown


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    # Eleven generated days: the local instance's window is the last five.
    standins = StandIns(str(tmp_path_factory.mktemp("standins")), ["--days", "11", "--symbols", "2"])
    try:
        directory = str(tmp_path_factory.mktemp("run"))
        config = os.path.join(directory, "backtest.json")
        with open(config, "w") as f:
            f.write(standins.backtest_config(directory, SYMBOLS, all_days=True, commission=3))
        script = os.path.join(directory, "plan.py")
        with open(script, "w") as f:
            f.write(STRATEGY)
        done = subprocess.run([sys.executable, "-B", script, config], cwd=directory, capture_output=True, text=True,
                              timeout=300)
        assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    finally:
        standins.stop()
    return Run(directory, done.stdout)


def read(*arguments, cwd=None):
    return subprocess.run([sys.executable, "-B", READER, *arguments], capture_output=True, text=True, cwd=cwd,
                          timeout=120)


def printed_totals(stdout):
    values = dict(line.split(": ", 1) for line in stdout.splitlines() if ": " in line)
    return {name: (int(values[name]) if name in ("dayCount", "quoteCount", "costTime") else float(values[name]))
            for name in TOTALS}, values


def table(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


@pytest.fixture(scope="module")
def tables(run, tmp_path_factory):
    out = str(tmp_path_factory.mktemp("csv"))
    done = read(run.result, "--out", out)
    assert done.returncode == 0, done.stderr
    return done, {name: table(os.path.join(out, name + ".csv")) for name in ("daily", "orders", "positions", "closed")}


def test_the_totals_are_those_of_on_terminate_and_the_console(run, tables):
    totals, values = printed_totals(tables[0].stdout)
    # on_terminate gets the numbers the file holds, bit for bit.
    assert totals == run.terminate
    # The console rounds to six significant digits and shows maximumDrawdown as it stands.
    assert set(run.console) == set(CONSOLE.values())
    for name, shown in run.console.items():
        assert math.isclose(totals[name], shown, rel_tol=1e-5, abs_tol=1e-9), (name, totals[name], shown)
    assert totals["dayCount"] == 5 and totals["maximumDrawdown"] > 0
    assert values["backTestId"] == "DEMOLOCALBI"
    # The run's start is recorded as epoch ms, or not at all by a kit that leaves it 0.
    assert values["startTime"] == "not recorded" or values["startTime"] <= values["stopTime"]


def test_the_daily_assets_are_those_the_strategy_read(run, tables):
    daily = tables[1]["daily"]
    assert len(daily) == run.terminate["dayCount"]
    assert [row["date"] for row in daily] == sorted({row["date"] for row in daily})
    # Day k's close is what the account shows on the morning of day k + 1; the last, at on_terminate.
    seen = [run.morning[day] for day in range(2, len(daily) + 1)] + [run.last]
    for row, (total, cash, market_value) in zip(daily, seen):
        assert float(row["total_asset"]) == pytest.approx(total, rel=1e-12), row
        assert float(row["cash"]) == pytest.approx(cash, rel=1e-12), row
        assert float(row["market_value"]) == pytest.approx(market_value, rel=1e-12, abs=1e-9), row
    # The returns chain up to the run's return and the drawdowns peak at the maximum drawdown.
    growth = math.prod(1 + float(row["daily_return_pct"]) / 100 for row in daily)
    assert (growth - 1) * 100 == pytest.approx(run.terminate["strategyReturn"], rel=1e-9)
    assert float(daily[-1]["return_pct"]) == pytest.approx(run.terminate["strategyReturn"], rel=1e-12)
    assert max(float(row["drawdown_pct"]) for row in daily) == pytest.approx(run.terminate["maximumDrawdown"],
                                                                             rel=1e-12)


def test_orders_positions_and_the_closed_position(tables):
    rows = tables[1]
    filled = [row for row in rows["orders"] if row["status"] == "filled"]
    assert len({row["date"] for row in filled}) == 3, rows["orders"]
    assert [(row["symbol"], row["side"], float(row["filled_qty"])) for row in filled] == [
        ("600100.CS", "buy", 1000.0), ("600100.CS", "sell", 1000.0), ("600101.CS", "buy", 500.0),
        ("600100.CS", "buy", 2000.0)]
    assert {row["remark"] for row in filled} == {"plan"} and all(float(row["avg_price"]) > 0 for row in filled)
    [closed] = rows["closed"]
    assert (closed["symbol"], closed["side"], float(closed["qty"])) == ("600100.CS", "long", 1000.0)
    assert closed["date"] == filled[1]["date"]
    assert float(closed["buy_price"]) == float(filled[0]["avg_price"])
    assert float(closed["sell_price"]) == float(filled[1]["avg_price"])
    assert float(closed["pnl"]) == pytest.approx(1000 * (float(closed["sell_price"]) - float(closed["buy_price"])))
    # Each day's positions add up to the day's market value.
    for day in rows["daily"]:
        held = [row for row in rows["positions"] if row["date"] == day["date"]]
        assert sum(float(row["market_value"]) for row in held) == pytest.approx(float(day["market_value"]))
    assert {(row["date"], row["symbol"]) for row in rows["positions"]} >= {
        (rows["daily"][-1]["date"], "600100.CS"), (rows["daily"][-1]["date"], "600101.CS")}


def test_the_json_document_holds_the_same_and_writes_no_file(run, tables, tmp_path):
    copy = str(tmp_path / "result")
    shutil.copytree(run.result, copy)
    done = read(copy, "--json")
    assert done.returncode == 0, done.stderr
    document = json.loads(done.stdout)
    assert {name: document["totals"][name] for name in TOTALS} == run.terminate
    assert sorted(os.listdir(copy)) == sorted(["backtest_record.zdat", "close_position.zdat", "daily_order.zdat",
                                               "daily_position.zdat"])
    as_text = {name: [{key: "" if value is None else str(value) for key, value in row.items()} for row in rows]
               for name, rows in document["tables"].items()}
    assert as_text == tables[1]
    record = document["files"]["backtest_record.zdat"]
    assert record["runInfo"]["state"] == 5 and record["runInfo"]["progress"] == 100
    assert record["param"]["marketCash"] == {"CS": 1000000.0}
    # Without --out the tables land beside the result files.
    assert read(copy).returncode == 0
    assert {"daily.csv", "orders.csv", "positions.csv", "closed.csv"} <= set(os.listdir(copy))


def load_reader():
    spec = importlib.util.spec_from_file_location("read_results", READER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def page_blocks():
    """The hex of the page's worked example and its lines of single fields."""
    with open(PAGE, encoding="utf-8") as f:
        page = f.read()
    section = page.split("## Worked example", 1)[1]
    blocks = re.findall(r"```\n(.*?)```", section, re.S)
    return bytes.fromhex(blocks[0]), [line for line in blocks[1].splitlines() if line.strip()]


def test_the_page_examples_decode_as_the_page_says():
    reader = load_reader()
    example, forms = page_blocks()
    day = reader.decode_struct("BackTestPositionDaily", reader.Decoder(example).fields(nested=False), "example")
    assert (day["date"], day["cashAvailable"], day["totalAsset"]) == (1705420800000, 989359.5, 999879.5)
    sides = day["symbolPositionList"]["600100.CS"]
    assert (sides["longPosition"]["positionSide"], sides["longPosition"]["posQty"],
            sides["longPosition"]["posMarketValue"], sides["shortPosition"]["positionSide"]) == (1, 1000.0, 10520.0, 0)
    assert len(forms) >= 12
    for line in forms:
        hex_text, described = re.split(r"\s{2,}", line.strip(), maxsplit=1)
        tag, value = re.fullmatch(r"tag (\d+), \w+: (.*)", described).groups()
        assert reader.Decoder(bytes.fromhex(hex_text)).fields(nested=False) == {int(tag): to_raw(eval(value))}, line


def to_raw(value):
    """A value as the reader's decoder gives it: texts as bytes, maps as (key, value) pairs."""
    if isinstance(value, str):
        return value.encode()
    if isinstance(value, dict):
        return [(to_raw(k), to_raw(v)) for k, v in value.items()]
    return value


# The smallest files the kit writes: the id and the nested structs, every other field left out.
SMALLEST = {"backtest_record.zdat": "16 02 4254 2A 0B 3A 0B 5A 0B", "daily_position.zdat": "06 00 2A 0B",
            "daily_order.zdat": "06 00 2A 0B 4A 0B", "close_position.zdat": "06 00 2A 0B"}


def write_smallest(directory):
    for name, hex_text in SMALLEST.items():
        (directory / name).write_bytes(bytes.fromhex(hex_text))


def test_a_start_time_in_the_record_is_shown(tmp_path):
    # A record whose runInfo holds a start and a stop time, the other three files the smallest.
    start, stop = 1705455000000, 1705455003000
    record = (bytes.fromhex("16 02") + b"BT" + bytes.fromhex("2A 0B 3A 00 05 10 64 23") + start.to_bytes(8, "big")
              + bytes.fromhex("33") + stop.to_bytes(8, "big") + bytes.fromhex("0B 5A 0B"))
    write_smallest(tmp_path)
    (tmp_path / "backtest_record.zdat").write_bytes(record)
    done = read(str(tmp_path), "--json")
    assert done.returncode == 0, done.stderr
    run_info = json.loads(done.stdout)["runInfo"]
    assert run_info == {"state": 5, "progress": 100, "startTime": start, "stopTime": stop}
    done = read(str(tmp_path))
    assert "startTime: 2024-01-17T09:30:00.000+08:00" in done.stdout.splitlines()


@pytest.mark.parametrize("damage, message", [
    ("missing folder", "error: {dir}/backtest_record.zdat: No such file or directory"),
    ("missing file", "error: {dir}/daily_order.zdat: No such file or directory"),
    ("the run's folder", "error: {dir}/backtest_record.zdat: No such file or directory (the run's files are in "
                         "{dir}/result)"),
    ("cut short", "error: {dir}/backtest_record.zdat: not a readable BackTestRecord: truncated at byte"),
    ("wrong type", "error: {dir}/backtest_record.zdat: not a readable BackTestRecord: BackTestRecord.backTestId: "
                   "a text expected"),
    ("nested too deep", "error: {dir}/daily_order.zdat: not a readable BackTestOrderDailyRsp: byte"),
    ("bad compressed width", "error: {dir}/close_position.zdat: not a readable BackTestClosedPositionDailyRsp: "
                             "byte 1: compressed decimal of width 3"),
    ("empty", "error: {dir}/daily_position.zdat: not a readable BackTestPositionDailyRsp: the file is empty "
              "(0 bytes)"),
    ("cut at a field's end", "error: {dir}/backtest_record.zdat: not a readable BackTestRecord: truncated: no total "
                             "(tag 5), which every such file holds"),
    ("empty structs", "error: {dir}/daily_order.zdat: not a readable BackTestOrderDailyRsp: "
                      "BackTestOrderDailyRsp.data.orders: the file decodes into more than "),
])
def test_bad_input_gets_one_error_line_and_status_1(run, tmp_path, damage, message):
    directory = str(tmp_path / "result")
    if damage != "missing folder":
        shutil.copytree(run.result, directory)
    path = lambda name: os.path.join(directory, name)
    if damage == "the run's folder":
        directory = str(tmp_path)
    elif damage == "missing file":
        os.remove(path("daily_order.zdat"))
    elif damage == "cut short":
        with open(path("backtest_record.zdat"), "r+b") as f:
            f.truncate(os.path.getsize(path("backtest_record.zdat")) // 2)
    elif damage == "wrong type":
        with open(path("backtest_record.zdat"), "wb") as f:
            f.write(bytes.fromhex("10 07"))  # backTestId as an integer
    elif damage == "nested too deep":
        with open(path("daily_order.zdat"), "wb") as f:
            f.write(bytes.fromhex("1A") + bytes.fromhex("0A") * 100000)
    elif damage == "bad compressed width":
        with open(path("close_position.zdat"), "wb") as f:
            f.write(bytes.fromhex("2E 23 00 00 00"))
    elif damage == "empty":
        open(path("daily_position.zdat"), "wb").close()
    elif damage == "cut at a field's end":
        with open(path("backtest_record.zdat"), "r+b") as f:
            f.truncate(offset_of_field(f.read(), 5))
    elif damage == "empty structs":
        with open(path("daily_order.zdat"), "wb") as f:
            f.write(empty_orders(1000))
    done = read(directory)
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr, done.stderr
    assert done.stderr.startswith(message.format(dir=directory)), done.stderr


def offset_of_field(data, wanted_tag):
    """Where the top-level field at `wanted_tag` starts."""
    decoder = load_reader().Decoder(data)
    while True:
        start = decoder.pos
        tag, kind = decoder.head()
        if tag == wanted_tag:
            return start
        decoder.value(kind)


def empty_orders(count):
    """An order file of one day holding `count` empty order updates: two bytes each, every field of
    which (some 70 with the nested order, execution and their base orders) is absent."""
    return (bytes.fromhex("06 00 19 00 01 0A 19 02") + count.to_bytes(4, "big") + bytes.fromhex("0A 0B") * count
            + bytes.fromhex("0B 2A 0B 4A 0B"))


MEASURED = '''
import resource, runpy, sys
sys.argv = sys.argv[1:]
try:
    runpy.run_path(sys.argv[0], run_name="__main__")
finally:
    print("maxrss_kb %d" % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, file=sys.stderr)
'''


@pytest.mark.parametrize("data, message", [
    # 200,000 empty structs.
    (empty_orders(200000), "BackTestOrderDailyRsp.data.orders: the file decodes into more than 804130 values (at "
                           "most 2 per byte of the file)"),
    # A list count of 2^32 - 1, a map count of 196,608 entries of two bytes at least.
    (bytes.fromhex("06 00 19 02 FF FF FF FF") + bytes(400000), "byte 8: count 4294967295 exceeds the bytes left"),
    (bytes.fromhex("06 00 2A A8 02 00 03 00 00") + bytes(393215), "byte 9: count 196608 exceeds the bytes left"),
], ids=["empty structs", "list count", "map count"])
def test_a_crafted_file_costs_memory_linear_in_its_size(tmp_path, data, message):
    write_smallest(tmp_path)
    (tmp_path / "daily_order.zdat").write_bytes(data)
    baseline = subprocess.run([sys.executable, "-B", "-c", MEASURED, "-c", "pass"], capture_output=True, text=True)
    done = subprocess.run([sys.executable, "-B", "-c", MEASURED, READER, str(tmp_path), "--json"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    error, measured = done.stderr.splitlines()
    assert error == "error: %s/daily_order.zdat: not a readable BackTestOrderDailyRsp: %s" % (tmp_path, message)
    grown_kb = int(measured.split()[1]) - int(baseline.stderr.split()[1])
    # A few dozen bytes of Python objects per byte of the file at most.
    assert grown_kb < 40 * 400, grown_kb


def test_a_bad_command_line_exits_2():
    done = read()
    assert done.returncode == 2 and "usage: read_results.py" in done.stderr
