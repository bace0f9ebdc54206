"""How a Python strategy script run as a program ends when a callback raises or a signal comes, in
a script shaped like examples/ma_cross/ma_cross.py (no try/finally around wait_for_shutdown):
the run is stopped and its threads joined before the exception reaches the script, so the
process ends with the traceback and Python's status (1; SIGINT's for KeyboardInterrupt, which
the shell shows as 130; 143 for SIGTERM), never with an abort; an interrupt prints "interrupted"
first, and an interrupted back-test leaves no result files; a setting init refuses ends the
script with the one line that names it.

The signals are sent when the script's output shows where it is (the first bar, the start-up's
download bar); a callback that has shown its first bar waits for a line on its standard input,
written after the signal, so the replay is known to be under way when the signal comes."""

import json
import os
import re
import signal
import subprocess
import sys
import textwrap

import pytest

from data_side import StandIns

SYMBOLS = ["600100.CS", "600101.CS"]

SCRIPT = '''
    import sys
    import _tavrin_analyser as ta

    class Strategy(ta.StrategyAnalyzer):
        def __init__(self):
            ta.StrategyAnalyzer.__init__(self)
            self.bars = 0

        def on_initialize(self, api):
            {on_initialize}

        def on_before_market_open(self, api, market_param):
            api.set_focus_symbols(set(api.get_symbol_pool()))

        def on_bar(self, api, bar):
            self.bars += 1
            if self.bars == 1:
                print("first bar %d" % api.date_now(), flush=True)
            {on_bar}

    def main(config_path):
        with open(config_path, encoding="utf-8") as config:
            text = config.read()
        api = ta.StrategyApi.create_strategy_api()
        analyzer = Strategy()
        api.reg_analyzer(analyzer)
{run}
        return 0

    sys.exit(main(sys.argv[1]))
'''

# The body of main after reg_analyzer.
PLAIN_RUN = """
        api.init(text)
        api.wait_for_shutdown(-1)
        api.exit()"""

EXIT_IN_FINALLY = """
        try:
            api.init(text)
            api.wait_for_shutdown(-1)
        finally:
            api.exit()"""

IN_STEPS = """
        api.init(text)
        while api.wait_for_shutdown(20) == 0:
            pass"""


def write_script(directory, on_initialize="pass", on_bar="pass", run=PLAIN_RUN):
    path = os.path.join(directory, "strategy.py")
    with open(path, "w") as f:
        f.write(textwrap.dedent(SCRIPT.format(on_initialize=on_initialize, on_bar=on_bar, run=run.strip("\n"))))
    return path


@pytest.fixture(scope="module")
def standins(tmp_path_factory):
    started = StandIns(str(tmp_path_factory.mktemp("standins")))
    yield started
    started.stop()


@pytest.fixture(scope="module")
def long_market(tmp_path_factory):
    """A market of many trade days: its start-up download takes hundreds of requests."""
    directory = str(tmp_path_factory.mktemp("long_market"))
    started = StandIns(directory, ["--days", "600", "--symbols", "2"])
    yield started
    started.stop()


def backtest_run(standins, directory, all_days=True):
    config = os.path.join(directory, "backtest.json")
    with open(config, "w") as f:
        f.write(standins.backtest_config(directory, SYMBOLS, all_days=all_days))
    return config


def result_files(directory):
    folder = os.path.join(directory, "result")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def last_line(text):
    lines = [line for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else ""


RAISES = "raise ValueError('boom in ' + sys._getframe().f_code.co_name)"


@pytest.mark.parametrize("callback, run", [
    ("on_bar", PLAIN_RUN),
    ("on_bar", EXIT_IN_FINALLY),
    ("on_bar", IN_STEPS),
    ("on_initialize", PLAIN_RUN),
    ("on_initialize", EXIT_IN_FINALLY),
], ids=["on_bar", "on_bar-exit_in_finally", "on_bar-in_steps", "on_initialize",
        "on_initialize-exit_in_finally"])
def test_a_raising_callback_ends_the_process_with_its_traceback_and_status_1(standins, tmp_path, callback, run):
    directory = str(tmp_path)
    script = write_script(directory, run=run, **{callback: RAISES})
    done = subprocess.run([sys.executable, "-B", script, backtest_run(standins, directory)], cwd=directory,
                          capture_output=True, text=True, timeout=300)
    assert (done.returncode, last_line(done.stderr)) == (1, "ValueError: boom in " + callback), done.stderr
    assert "Traceback (most recent call last):" in done.stderr
    assert "terminate called" not in done.stderr
    assert result_files(directory) == []


def start_script(script, config, directory):
    return subprocess.Popen([sys.executable, "-B", script, config], cwd=directory, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def read_until(stream, marker):
    """The output up to and with the first `marker` (bytes), read as it comes."""
    seen = b""
    while marker not in seen:
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            raise AssertionError("the output ended before %r:\n%s" % (marker, seen.decode(errors="replace")))
        seen += chunk
    return seen


def until_end(process, act):
    """act()'s answer and the script's output once it has ended; killed if anything fails first."""
    try:
        acted = act()
        out, err = process.communicate(timeout=300)
        return acted, out, err
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


WAIT_AT_FIRST_BAR = "if self.bars == 1: sys.stdin.readline()"


@pytest.mark.parametrize("sent, status, last", [
    (signal.SIGINT, -signal.SIGINT, "KeyboardInterrupt"),
    (signal.SIGTERM, 143, None),
], ids=["SIGINT", "SIGTERM"])
def test_a_signal_mid_replay_stops_the_run_with_a_message_and_no_result_files(standins, tmp_path, sent, status,
                                                                             last):
    directory = str(tmp_path)
    script = write_script(directory, on_bar=WAIT_AT_FIRST_BAR)
    process = start_script(script, backtest_run(standins, directory), directory)
    try:
        shown = read_until(process.stdout, b"first bar ")
        shown += read_until(process.stdout, b"\n") if b"\n" not in shown.split(b"first bar ")[1] else b""
        date = int(shown.split(b"first bar ")[1].split()[0])
        process.send_signal(sent)
        process.stdin.write(b"go on\n")
        process.stdin.flush()
        _, err = process.communicate(timeout=300)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    err = err.decode()
    assert process.returncode == status, err
    assert "interrupted at simulated date %d" % date in err.splitlines()
    if last is not None:
        assert last_line(err) == last
    else:
        assert last_line(err) == "interrupted at simulated date %d" % date
    assert "terminate called" not in err
    assert result_files(directory) == []


# A callback that never returns on its own, busy in Python code; "busy" once it is.
BUSY = "print('busy', flush=True)\n" + " " * 12 + "while True: pass"


@pytest.mark.parametrize("callback, line", [
    ("on_initialize", r"interrupted"),
    ("on_bar", r"interrupted at simulated date \d{8}"),
])
def test_sigterm_ends_a_run_whose_callback_is_busy_in_python(standins, tmp_path, callback, line):
    directory = str(tmp_path)
    script = write_script(directory, **{callback: BUSY})
    process = start_script(script, backtest_run(standins, directory), directory)
    _, _, err = until_end(process, lambda: (read_until(process.stdout, b"busy\n"),
                                            process.send_signal(signal.SIGTERM)))
    err = err.decode()
    assert process.returncode == 143, err
    assert re.fullmatch(line, last_line(err)), err
    assert "Traceback" not in err
    assert result_files(directory) == []


def test_ctrl_c_during_the_start_up_download_ends_init_before_the_download_is_done(long_market, tmp_path):
    directory = str(tmp_path)
    script = write_script(directory)
    process = start_script(script, backtest_run(long_market, directory), directory)

    def interrupt():
        # The download's bar is drawn once before its first request.
        shown = read_until(process.stdout, b" %\r")
        process.send_signal(signal.SIGINT)
        return shown
    shown, out, err = until_end(process, interrupt)
    out, err = (shown + out).decode(), err.decode()
    assert process.returncode == -signal.SIGINT, err
    # Hundreds of requests were left: the download stopped, not finished, and the run never began.
    assert "100 %" not in out and "first bar" not in out
    assert "interrupted" in err.splitlines() and last_line(err) == "KeyboardInterrupt"
    assert "api.init(text)" in err  # out of init
    assert "terminate called" not in err
    assert result_files(directory) == []


IDLE = '''
    import sys
    import _tavrin_analyser as ta

    class Idle(ta.StrategyAnalyzer):
        pass

    api = ta.StrategyApi.create_strategy_api()
    idle = Idle()
    api.reg_analyzer(idle)
    with open(sys.argv[1], encoding="utf-8") as config:
        api.init(config.read())
    api.wait_for_shutdown(-1)
    api.exit()
'''

def run_idle(standins, directory, top, initialize=None):
    """Runs IDLE as a program in `directory` on the stand-ins' back-test configuration with `top`
    and `initialize` merged into it."""
    script = os.path.join(directory, "idle.py")
    with open(script, "w") as f:
        f.write(textwrap.dedent(IDLE))
    config = json.loads(standins.backtest_config(directory, SYMBOLS))
    config.update(top)
    config["initialize"].update(initialize or {})
    path = os.path.join(directory, "backtest.json")
    with open(path, "w") as f:
        json.dump(config, f)
    return subprocess.run([sys.executable, "-B", script, path], cwd=directory, capture_output=True, text=True,
                          timeout=300)


NO_QUOTE = ("warning: the strategy received no quote in this run: no symbol was in focus (call set_focus_symbols "
            "in on_before_market_open)")
NO_LOCAL_CACHE = ('error: a local back-test ("local_replay": true) needs a local cache: set "cache" to '
                  '"file://<folder>" or "socket://<port>", not "none"')


@pytest.mark.parametrize("cache, status, line", [
    (None, 0, NO_QUOTE),
    ("none", 1, "RuntimeError: [ENO_CONFIG_PARSER_ERROR]" + NO_LOCAL_CACHE),
], ids=["no-focus", "no-local-cache"])
def test_a_run_that_cannot_see_a_quote_says_why_on_standard_error(standins, tmp_path, cache, status, line):
    """A strategy that never focuses a symbol runs to its end and is told why it saw nothing; a
    local back-test without a local cache is refused by init, before any download."""
    directory = str(tmp_path)
    done = run_idle(standins, directory, {} if cache is None else {"cache": cache})
    assert done.returncode == status, done.stderr
    assert done.stderr.splitlines().count(line) == 1, done.stderr
    if status != 0:
        assert last_line(done.stderr) == line and "Traceback (most recent call last):" in done.stderr
        assert not os.path.exists(os.path.join(directory, "log")), "refused before the log set-up"


RATIO_RULE = ("RuntimeError: [ENO_SDK_CONFIG_JSON_PARSE_ERROR]Config [initialize.order_volume_ratio] takes a "
              'number above 0, or -1 for no volume limit, not "%s"')


@pytest.mark.parametrize("setting, status, line", [
    ({"order_volume_ratio": 0}, 1, RATIO_RULE % "0"),
    ({"order_volume_ratio": "abc"}, 1, RATIO_RULE % "abc"),
    ({"order_volume_ratio": -1}, 0, NO_QUOTE),
    ({"symbol_sets": ["NOSUCH.SET"]}, 1,
     "RuntimeError: unknown symbol set: NOSUCH.SET (the platform has no such set; check initialize.symbol_sets)"),
], ids=["ratio-0", "ratio-abc", "no-volume-limit", "unknown-symbol-set"])
def test_a_setting_the_rules_refuse_ends_the_script_with_one_line_naming_it(standins, tmp_path, setting, status,
                                                                            line):
    """A volume ratio of 0 or a text, and a symbol set the platform does not have, end init with
    the line naming the key and what it takes; -1 (no volume limit) runs."""
    done = run_idle(standins, str(tmp_path), {}, setting)
    assert done.returncode == status, done.stderr
    assert done.stderr.splitlines().count(line) == 1, done.stderr
    if status != 0:
        assert last_line(done.stderr) == line and "Traceback (most recent call last):" in done.stderr
