"""One table of runs that fail, stop early or run whole, each run through the console program
(tavrin_cli with the strategy library run_table_strategy.cpp) and through the Python module (the
same strategy, run_table_strategy.py) on the stand-ins. Both must end with the same exit status
and the same cause line on standard error (the Python form carries the exception's type in
front, as an uncaught exception prints it, the console's "异常:"); a run that runs must run the same days and write the
same result files in both.

A row is one configuration as a user writes it: a change of the README's configuration, a
strategy scripted through PROBE_* (see the strategy's sources), what the working folder holds
before the run, and the stand-ins' own options."""

import json
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field

import pytest

from data_side import StandIns

HERE = os.path.dirname(os.path.abspath(__file__))
SYMBOLS = ["600100.CS", "600101.CS"]
RESULT_FILES = ["backtest_record.zdat", "close_position.zdat", "daily_order.zdat", "daily_position.zdat"]
# A hang guard only: a normal run takes seconds.
RUN_GUARD_SECONDS = 240


@dataclass
class Row:
    name: str
    status: int
    # The cause line: the exact text, a pattern it must match, or None for a run that prints none.
    line: object = None
    # Days run: "all" (every trade day of the window), a number, or None (not checked).
    days: object = "all"
    # The result files left: all four, or none.
    files: bool = True
    initialize: dict = field(default_factory=dict)  # merged into the configuration's "initialize"
    top: dict = field(default_factory=dict)  # merged into the configuration itself
    text: object = None  # a function of the configuration's text, for what JSON cannot hold
    env: dict = field(default_factory=dict)
    prepare: object = None  # a function of the working folder, before the run
    standin: tuple = ()
    stdout: str = ""  # a line both runs print
    guard: int = RUN_GUARD_SECONDS


def result_is_a_file(folder):
    with open(os.path.join(folder, "result"), "w") as f:
        f.write("a file where the folder should be")


def in_result(name, make):
    def prepare(folder):
        os.makedirs(os.path.join(folder, "result"))
        make(os.path.join(folder, "result", name))
    return prepare


def late_window():
    """A window that ends three trade days before the calendar's last."""
    dates = subprocess.run([os.environ["TAVRIN_STANDIN"], "--trade-dates"], capture_output=True, text=True,
                           check=True).stdout.split()
    return ("--start", dates[6], "--end", dates[-4])


def duplicate_key(text):
    return text.replace('"force_intranet": true', '"force_intranet": true, "loglevel": "DEBUG"', 1)


WRITE_FAILED = "run failed, code 13 [数据读写异常]: cannot write the result file "
ROWS = [
    Row("a whole run", 0),
    # The result files cannot be made, opened, written or renamed.
    Row("result is a plain file", 1, WRITE_FAILED + "result/backtest_record.zdat: cannot make the folder result: "
        "Not a directory", files=False, prepare=result_is_a_file),
    Row("a result file cannot be opened", 1, WRITE_FAILED + "result/close_position.zdat: Is a directory",
        files=False, prepare=in_result("close_position.zdat.tmp", os.makedirs)),
    Row("a result file cannot be written", 1, WRITE_FAILED + "result/daily_position.zdat: No space left on device",
        files=False, prepare=in_result("daily_position.zdat.tmp", lambda path: os.symlink("/dev/full", path))),
    Row("a result file cannot be renamed", 1, WRITE_FAILED + "result/daily_order.zdat: Is a directory",
        files=False, prepare=in_result("daily_order.zdat", lambda path: os.makedirs(os.path.join(path, "kept")))),
    # A setting the start-up refuses.
    Row("order_volume_ratio 0", 1, "[ENO_SDK_CONFIG_JSON_PARSE_ERROR]Config [initialize.order_volume_ratio] takes a "
        "number above 0, or -1 for no volume limit, not \"0\"",
        days=0, files=False, initialize={"order_volume_ratio": 0}),
    # exit() returns from every callback and ends the run.
    Row("exit in on_initialize", 0, days=0, files=False, env={"PROBE_EXIT_IN": "on_initialize"},
        stdout="exit returned in on_initialize"),
    Row("exit in on_before_market_open", 0, days=1, files=False, env={"PROBE_EXIT_IN": "on_before_market_open"},
        stdout="exit returned in on_before_market_open"),
    Row("exit in on_bar", 0, days=1, files=False, env={"PROBE_EXIT_IN": "on_bar"},
        stdout="exit returned in on_bar"),
    Row("exit in on_terminate", 0, env={"PROBE_EXIT_IN": "on_terminate"}, stdout="exit returned in on_terminate"),
    # Cash for no market the strategy trades, or for an unknown market.
    Row("cash for another market", 1, "initialize.backtest.cash gives cash to HK, none to the markets of the "
        "strategy's symbols: CS", days=0, files=False, initialize={"backtest": {"cash": {"HK": 900000}}}),
    Row("cash for an unknown market", 1, "initialize.backtest.cash names market XX, which the platform does not "
        "have (markets: CS, CF, HK, SJ)", days=0, files=False, initialize={"backtest": {"cash": {"XX": 900000}}}),
    # Match dates that select no trade date of the window.
    Row("match dates select no day", 1, re.compile(r"match_period W with match_day_index 6 selects no trade date "
                                                   r"of the back-test's window \d{8} to \d{8}$"),
        days=0, files=False, initialize={"match_period": "W", "match_day_index": 6}),
    # A focus of only unknown symbols is not a replay timeout; an unknown symbol beside known ones is left out.
    Row("a focus of unknown symbols", 1, "set_focus_symbols: no symbol of the focus is known: 700001.CS (no "
        "reference data)", days=None, files=False, env={"PROBE_FOCUS": "700001.CS"}),
    Row("an unknown symbol beside known ones", 0, "warning: set_focus_symbols: unknown symbol 700001.CS (no "
        "reference data), left out", env={"PROBE_FOCUS": "600100.CS,700001.CS"}),
    # The start-up's download gives up after data_failure_retry_times.
    Row("no bar service", 1, "[ENO_DATA_RD_EXCEPTION]the history download stopped: the bar service at "
        "tcp://127.0.0.1:1 (kbar_broker) did not answer: 3 tries failed (data_failure_retry_times is 2)",
        days=0, files=False, top={"kbar_broker": "tcp://127.0.0.1:1", "data_failure_retry_times": 2}, guard=90),
    # An order from on_terminate, after the window's last replayed day, is refused at entry.
    Row("an order after the window", 0, env={"PROBE_LATE_ORDER": "1"}, standin=("late window",),
        stdout="late order id=<id>"),
    # Order calls that send nothing return "" and are counted at the end.
    Row("targets that send nothing", 0, "warning: 2 order calls sent nothing; the most frequent refusal (1 of them): "
        "\"target quantity -100 is not a number of shares (0 or more)\"", env={"PROBE_BAD_TARGETS": "1"},
        stdout="bad target id="),
    # A log folder that cannot be made: one warning, and the run goes on.
    Row("the log folder cannot be made", 0, "warning: log file <run folder>/log/logs/Tavrin/<log> cannot be opened "
                                            "(Not a directory); the run goes on, and the lines of that log are lost "
                                            "until it can be written",
        prepare=lambda folder: open(os.path.join(folder, "log"), "w").close()),
    # A configuration with a duplicate key or text after its document.
    Row("a duplicate key", 1, re.compile(r"\[ENO_SDK_CONFIG_JSON_PARSE_ERROR\]Config json parser error: "
                                         r"duplicate key \"loglevel\" at line 1, column \d+$"),
        days=0, files=False, text=duplicate_key),
    Row("text after the document", 1, re.compile(r"\[ENO_SDK_CONFIG_JSON_PARSE_ERROR\]Config json parser error: "
                                                 r"text after the end of the document at line 1, column \d+$"),
        days=0, files=False, text=lambda text: text + " {}"),
]


@pytest.fixture(scope="module")
def standins(tmp_path_factory):
    started = {}
    yield lambda options: started.get(options) or started.setdefault(
        options, StandIns(str(tmp_path_factory.mktemp("standins")),
                          late_window() if options == ("late window",) else options))
    for each in started.values():
        each.stop()


def configuration(standin, folder, row):
    config = json.loads(standin.backtest_config(folder, SYMBOLS, all_days=True))
    for key, value in row.initialize.items():
        if isinstance(value, dict):
            config["initialize"].setdefault(key, {}).update(value)
        else:
            config["initialize"][key] = value
    config.update(row.top)
    text = json.dumps(config)
    return row.text(text) if row.text else text


def window_days(standin):
    with open(os.path.join(standin.workdir, "standin.out")) as f:
        line = next(line for line in f if line.startswith("local-backtest "))
    _, _, start, end = line.split()
    dates = subprocess.run([os.environ["TAVRIN_STANDIN"], "--trade-dates"], capture_output=True, text=True,
                           check=True).stdout.split()
    return len([date for date in dates if start <= date <= end])


LATE_ORDER_ID = re.compile(r"id=\S+$")
# Which of the logs is opened first, and so warned about last, depends on the threads' order.
LOG_NAME = re.compile(r"(/log/logs/Tavrin/)\S+( cannot be opened)")
PROGRESS = re.compile(r"replay \d{8}: \d+ % of the trade days")


def cause_line(stderr):
    """The last line on standard error but the replay's progress, without the exception's type an
    uncaught one prints or the console's "异常:" in front, and without the name of the callback the
    exception came out of (the console's "<callback> threw: ", which the traceback shows)."""
    lines = [line for line in stderr.splitlines() if line.strip() and not PROGRESS.match(line)]
    if not lines:
        return None
    if "Traceback (most recent call last):" in stderr:
        return re.sub(r"^[A-Za-z_][\w.]*: ", "", lines[-1])
    return re.sub(r"^on_\w+ threw: ", "", lines[-1].removeprefix("异常:"))


def run_once(how, standin, folder, row):
    os.makedirs(folder)
    config = os.path.join(folder, "backtest.json")
    with open(config, "w", encoding="utf-8") as f:
        f.write(configuration(standin, folder, row))
    if row.prepare:
        row.prepare(folder)
    if how == "cli":
        command = [os.environ["TAVRIN_CLI"], "--user=demo", "--token=unused",
                   "--strategy=" + os.environ["TAVRIN_RUN_TABLE_STRATEGY"], "--config=" + config]
    else:
        command = [sys.executable, "-B", os.path.join(HERE, "run_table_strategy.py"), config]
    env = dict(os.environ, **row.env)
    done = subprocess.run(command, cwd=folder, env=env, capture_output=True, text=True, timeout=row.guard)
    result = os.path.join(folder, "result")
    return {
        "status": done.returncode,
        # The run's own folder named alike in both lines.
        "line": cause_line(LOG_NAME.sub(r"\1<log>\2", done.stderr.replace(folder, "<run folder>"))),
        "days": sum(1 for line in done.stdout.splitlines() if line.startswith("day ")),
        "files": sorted(name for name in os.listdir(result) if name in RESULT_FILES
                        and os.path.isfile(os.path.join(result, name))) if os.path.isdir(result) else [],
        "stdout": [LATE_ORDER_ID.sub("id=<id>", line) for line in done.stdout.splitlines()
                   if line.startswith(("exit returned", "late order", "bad target"))],
        "output": done.stdout[-3000:] + done.stderr[-3000:],
    }


def params():
    for row in ROWS:
        yield pytest.param(row, id=row.name.replace(" ", "_"))


@pytest.mark.parametrize("row", params())
def test_the_console_program_and_the_module_end_a_run_alike(standins, tmp_path, row):
    standin = standins(row.standin)
    # Folders of one length, so that a column of the configuration's text is the same in both.
    runs = {how: run_once(how, standin, str(tmp_path / how[:3]), row) for how in ("cli", "python")}
    for how, run in runs.items():
        seen = (how, run["output"])
        assert run["status"] == row.status, seen
        if row.line is None:
            assert run["line"] is None, seen
        elif isinstance(row.line, str):
            assert run["line"] == row.line, seen
        else:
            assert run["line"] is not None and row.line.match(run["line"]), seen
        if row.days == "all":
            assert run["days"] == window_days(standin), seen
        elif row.days is not None:
            assert run["days"] == row.days, seen
        assert run["files"] == (RESULT_FILES if row.files else []), seen
        if row.stdout:
            assert row.stdout in run["stdout"], seen
    for key in ("status", "line", "days", "files", "stdout"):
        assert runs["cli"][key] == runs["python"][key], (key, runs["cli"]["output"], runs["python"]["output"])
