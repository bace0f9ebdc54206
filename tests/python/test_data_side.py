"""The data side started from Python against the stand-ins: factories, calendar and reference data
as the C++ client answers them, bars and factors from the services and from a local cache, and
downloads with a progress listener written in Python. Each start-up runs in a fresh interpreter
(data_side.run_script): start-up and release happen once per process."""

import json
import os
import subprocess

import pytest

from data_side import StandIns, run_script

SYMBOLS = ["600000.SH", "600001.SH"]


@pytest.fixture(scope="module")
def standins(tmp_path_factory):
    started = StandIns(str(tmp_path_factory.mktemp("standins")))
    yield started
    started.stop()


def expected_figures():
    done = subprocess.run([os.environ["TAVRIN_STANDIN"], "--expected"], capture_output=True, text=True,
                          check=True, timeout=60)
    return done.stdout.splitlines()


def run_cpp(program, config, workdir):
    """One of the C++ demo clients (TAVRIN_DEMO_CLIENT, TAVRIN_DEMO_SYNC) on the same stand-ins,
    from a configuration file of its own."""
    path = os.path.join(workdir, program + ".json")
    with open(path, "w") as f:
        f.write(config)
    done = subprocess.run([os.environ[program], path], capture_output=True, text=True, timeout=300,
                          cwd=workdir)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_before_any_start_up(tmp_path):
    answers, output = run_script("""
        api = ta.DataApi.create_api()
        answer({"version": ta.DataApi.get_version(), "type": type(api).__name__,
                "members": [api.level2, api.kbar, api.factor, api.downloader],
                "missing": ta.DataApi.create_api_by_file(missing), "same": ta.DataApi.create_api() is api})
    """, missing=str(tmp_path / "missing.json"))
    assert answers == {"version": "3.0.295_a3a86f8", "type": "DataApi", "members": [None] * 4,
                       "missing": None, "same": True}
    assert "file not exist|" + str(tmp_path / "missing.json") in output.splitlines()


def test_neither_start_up_path_starts_after_a_release():
    answers, _ = run_script("""
        ta.release()
        refusals = []
        for start in (lambda: ta.DataApi.create_api_by_json("{}"),
                      lambda: ta.DataApi.create_api().login("u", "t", "tcp://127.0.0.1:1", {})):
            try:
                refusals.append(start())
            except RuntimeError as error:
                refusals.append(str(error))
        answer(refusals)
    """)
    assert answers == ["[ENO_DATA_NOT_READY]Module [option] create fail: released before start-up"] * 2


@pytest.mark.parametrize("config,expected", [
    ('{"user": ', "[ENO_SDK_CONFIG_JSON_PARSE_ERROR]Config json parser error \n"),
    ("cache:file:///proc/no/such/place", "[ENO_DATA_RD_EXCEPTION]Module [data] create cache error"),
    ("broker:tcp://127.0.0.1:1", "[ENO_TRADE_LOGIN_FAIL]Login create fail"),
])
def test_a_failing_start_up_is_a_runtime_error_with_the_library_text(standins, tmp_path, config, expected):
    if config.startswith(("cache:", "broker:")):
        key, value = config.split(":", 1)
        parsed = json.loads(standins.config(str(tmp_path)))
        parsed[key] = value
        config = json.dumps(parsed)
    answers, _ = run_script("""
        try:
            ta.DataApi.create_api_by_json(config)
            answer(None)
        except RuntimeError as error:
            answer(str(error))
    """, config=config)
    assert answers is not None and answers.startswith(expected)


def test_start_up_calendar_and_reference_data_as_the_cpp_client_answers(standins, tmp_path):
    config = standins.config(str(tmp_path))
    answers, _ = run_script("""
        before = ta.DataApi.create_api()
        api = ta.DataApi.create_api_by_json(config)
        kbar, factor = api.kbar, api.factor
        lines = ["version " + ta.DataApi.get_version(),
                 "trade dates CS 20201228..20210108: " + " ".join(map(str, api.get_trade_dates(20201228, 20210108))),
                 "next trade date after 20201231: %d" % api.get_next_trade_date(20201231)]
        ref = api.get_ref_data("600000.CS")
        day = ta.TimeUtil.date_to_ms("20210104")
        minutes = [m for m in range(9 * 60, 15 * 60 + 1, 30) if api.is_trade_now(day + m * 60000, "600000.CS")]
        lines.append("session 600000.CS (%s) on 20210104:" % ref.trade_market
                     + "".join(" %d:%02d" % (m // 60, m % 60) for m in minutes))
        def refused(call):
            try:
                call()
            except TypeError:
                return True
            return False
        answer({
            "lines": lines,
            "same_api": before is api and ta.DataApi.create_api() is api and ta.DataApi.create(config) is api,
            "members": [api.level2 is None, type(kbar).__name__, type(factor).__name__,
                        api.kbar is kbar, api.factor is factor],
            "prev_defaults": api.get_prev_trade_dates(20210105, 3) == api.get_prev_trade_dates(20210105, 3, "CS", "D", 1),
            "prev": api.get_prev_trade_dates(20210105, 3),
            "nearest": [api.get_nearest_trade_date(20210102, "600000.CS"),
                        api.get_nearest_trade_date(20210102, "600000.CS", True),
                        api.get_nearest_trade_date(20210102, "600000.CS", is_before=False)],
            "close": [api.get_market_close_time("CS"), api.get_market_close_time(["CS"]),
                      api.get_market_close_time(("CS",)), refused(lambda: api.get_market_close_time(5))],
            "by_set_two_arguments_refused": refused(lambda: api.get_symbols_by_set("600000.CS", 20210104)),
            "ref_by_market": [repr(r) for r in api.get_ref_data_by_market("CS") if r.symbol == "600000.CS"]
                             == [repr(ref)],
            "on_set": type(api.get_symbols_on_set(["600000.CS"], "600000.CS", 20210104)).__name__,
        })
    """, config=config)
    cpp = run_cpp("TAVRIN_DEMO_CLIENT", config, str(tmp_path)).splitlines()
    assert answers.pop("lines") == cpp[:4]
    assert answers == {
        "same_api": True, "members": [True, "KBarApi", "FactorApi", True, True], "prev_defaults": True,
        "prev": [20201230, 20201231, 20210104], "nearest": [20201231, 20201231, 20210104],
        "close": [answers["close"][0]] * 3 + [True], "by_set_two_arguments_refused": True,
        "ref_by_market": True, "on_set": "dict",
    }


# The first and last 1-minute close of 20240102 per symbol, in the demo's wording, from a frame
# keyed by symbol with a time_stop column.
FIGURES = """
    def close_figures(close):
        stops = close.get_int_column("time_stop")
        lines = []
        for symbol in SYMBOLS:
            values = close.get_double_column(symbol)
            for which, row in (("first", 0), ("last", len(stops) - 1)):
                lines.append("1min close %s %s %s %g" % (symbol, which, ta.TimeUtil.ms_to_time_string(stops[row]),
                                                        values[row]))
        return lines

    def factor_figures(frame):
        dates = frame.get_int_column(frame.get_index_name())
        lines = []
        for symbol in SYMBOLS:
            for date, value in zip(dates, frame.get_double_column(symbol)):
                if value == value:
                    lines.append("pe_daily %s %d %g" % (symbol, date, value))
        return lines

    def error_of(call):
        try:
            call()
        except RuntimeError as error:
            return str(error)
        return None
"""


def test_bars_and_factors_from_the_services(standins, tmp_path):
    answers, _ = run_script(helpers=FIGURES, body="""
        api = ta.DataApi.create_api_by_json(config)
        kbar = api.kbar
        bars = kbar.get_bars(20240102, 20240102, SYMBOLS, "1min")
        real = kbar.get_bars(start_date=20240102, end_date=20240102, symbols=SYMBOLS, timespan="1min",
                             options=ta.BarOptions("real", True))
        single = kbar.get_bar(20240102, 20240102, "600000.SH", "1min")
        single_real = kbar.get_bar(20240102, 20240102, "600000.SH", "1min", ta.BarOptions("real", True))
        frame = single["600000.SH"]
        factor = api.factor.get_one_field("pe_daily", SYMBOLS, 20240102, 20240105, 0)
        answer({
            "keys": list(bars), "real_keys": list(real), "single_keys": [list(single), list(single_real)],
            "types": sorted({type(f).__name__ for f in bars.values()}),
            "figures": close_figures(bars["close"]), "real_figures": close_figures(real["close"]),
            "single_columns": frame.get_columns(), "single_close": frame.get_double_column("close"),
            "bars_close": bars["close"].get_double_column("600000.SH"),
            "column_types": [frame.get_column_type("close"), frame.get_column_type("symbol")],
            "factor": factor_figures(factor),
            "no_factor": api.factor.get_one_field("no_such_factor", SYMBOLS, 20240102, 20240105, 0) is None,
            "empty": error_of(lambda: kbar.get_bars(20240102, 20240102, [], "1min")),
            "missing_column": error_of(lambda: frame.get_double_column("nope")),
            "missing_type": error_of(lambda: frame.get_column_type("nope")),
        })
    """, config=standins.config(str(tmp_path)), SYMBOLS=SYMBOLS)
    expected = expected_figures()
    assert answers["keys"] == sorted(answers["keys"]) and "close" in answers["keys"]
    assert answers["real_keys"] == answers["keys"]
    assert answers["single_keys"] == [["600000.SH"], ["600000.SH"]]
    assert answers["types"] == ["FactorDataFrame"]
    assert set(answers["figures"]) <= set(expected) and len(answers["figures"]) == 4
    assert set(answers["real_figures"]) <= set(expected) and len(answers["real_figures"]) == 4
    assert answers["single_close"] == answers["bars_close"] and len(answers["single_close"]) == 240
    assert answers["column_types"] == [2, 4]
    assert answers["factor"] == [line for line in expected if line.startswith("pe_daily ")]
    assert answers["no_factor"] is True
    assert answers["empty"] == "[ENO_PARAM_UNVALID]symbol can't be empty"
    assert answers["missing_column"] == "not found column:nope"
    assert answers["missing_type"] == "not found column:nope"


def test_downloads_and_reads_from_a_local_cache(standins, tmp_path):
    cache = "file://" + str(tmp_path / "cache")
    config = standins.config(str(tmp_path), cache=cache)
    answers, _ = run_script(helpers=FIGURES, body="""
        import threading

        class Progress(ta.DownloadSpi):
            def __init__(self):
                super().__init__()
                self.seen = []

            def on_progress(self, title, progress, speed):
                self.seen.append((title, progress, speed, threading.get_ident() == threading.main_thread().ident))
                # Another Python thread runs while this callback runs Python code.
                inside.set()
                self.other_ran = other_ran.wait(timeout=60)
                # None counts as false; the library does not use the answer.

        inside, other_ran = threading.Event(), threading.Event()

        def other():
            inside.wait(timeout=60)
            other_ran.set()

        api = ta.DataApi.create_api_by_json(config)
        downloader = api.downloader
        progress = Progress()
        downloader.register_spi(progress)
        helper = threading.Thread(target=other)
        helper.start()
        rc_bars = downloader.sync_data("BAR_MIN_1_SH", 20240102, 20240105, SYMBOLS)
        rc_factor = downloader.sync_data("pe_daily", 20240102, 20240105)
        helper.join()
        dates = downloader.get_cache_dates("BAR_MIN_1_600000_SH")
        refused = downloader.clear_data("t_table_sync_info")
        kbar = api.kbar
        end = ta.TimeUtil.date_to_ms("20240103")
        ten = kbar.get_bars_by_count(end, 10, SYMBOLS, "1min")
        ten_real = kbar.get_bars_by_count(end, 10, SYMBOLS, "1min", ta.BarOptions("real", True))
        one = kbar.get_bar_by_count(end, 10, "600000.SH", "1min")
        one_real = kbar.get_bar_by_count(end_time_ms=end, count=10, symbol="600000.SH", timespan="1min",
                                         options=ta.BarOptions("real", True))
        ta.FactorDataFrame.PRINT_LINE_SIZE = 5
        printed = repr(ten["close"])
        # The frames as the C++ demo prints them, from the same cache reads.
        ta.FactorDataFrame.PRINT_LINE_SIZE = 6
        day = kbar.get_bars(20240102, 20240102, SYMBOLS, "1min", ta.BarOptions("real", True))
        factor = api.factor.get_one_field("pe_daily", SYMBOLS, 20240102, 20240105, 0, True)
        answer({
            "rc": [rc_bars, rc_factor], "seen": progress.seen, "other_ran": progress.other_ran, "dates_type": type(dates).__name__,
            "dates": sorted(dates), "refused": refused,
            "refused_text": ta.StrategyApi.error_code_to_string(refused),
            "ten_rows": [len(ten["close"].get_int_column("time_stop")), len(ten_real["close"].get_int_column("time_stop")),
                         len(one["600000.SH"].get_int_column("time_stop")),
                         len(one_real["600000.SH"].get_int_column("time_stop"))],
            "keys": [list(ten), list(one)],
            "printed": printed,
            "cpp_blocks": [repr(day["close"]), repr(factor)],
            "figures": close_figures(day["close"]), "factor": factor_figures(factor),
        })
    """, config=config, SYMBOLS=SYMBOLS)
    assert answers["rc"] == [0, 0]
    assert answers["other_ran"] is True
    titles = [title for title, _, _, _ in answers["seen"]]
    assert titles[0] == "initialize" and "download min bar" in titles and "download daily data" in titles
    assert all(0.0 <= fraction <= 1.0 and speed == 0.0 and on_main for _, fraction, speed, on_main in answers["seen"])
    assert answers["dates_type"] == "set" and {20240102, 20240103, 20240105} <= set(answers["dates"])
    assert answers["refused"] == 14 and answers["refused_text"]
    assert answers["ten_rows"] == [10, 10, 10, 10]
    assert answers["keys"][1] == ["600000.SH"] and answers["keys"][0] == sorted(answers["keys"][0])
    lines = answers["printed"].splitlines()
    assert lines[3] == "..." and lines[-1] == "[10 rows x 4 kbar_columns]" and len(lines) == 8
    expected = expected_figures()
    assert set(answers["figures"]) <= set(expected) and len(answers["figures"]) == 4
    assert answers["factor"] == [line for line in expected if line.startswith("pe_daily ")]
    cpp_dir = tmp_path / "cpp"
    cpp_dir.mkdir()
    cpp = run_cpp("TAVRIN_DEMO_SYNC", standins.config(str(cpp_dir), cache="file://" + str(cpp_dir / "cache")),
                  str(cpp_dir))
    for block in answers["cpp_blocks"]:
        assert block in cpp
