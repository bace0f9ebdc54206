"""A Python strategy's local back-test against the stand-ins, each in a fresh interpreter
(data_side.run_script): an exception of a callback out of wait_for_shutdown (the run ended with it),
the analyzer kept by reg_analyzer when the script drops its own reference, another Python thread
running while wait_for_shutdown waits for the loop, SIGINT then raising KeyboardInterrupt out
of it, an unknown symbol left out of the focus and a target that sends nothing returning "". How
a script run as a program ends on such exceptions and signals: test_run_end.py."""


import pytest

from data_side import StandIns, run_script

SYMBOLS = ["600100.CS", "600101.CS"]


@pytest.fixture(scope="module")
def standins(tmp_path_factory):
    started = StandIns(str(tmp_path_factory.mktemp("standins")))
    yield started
    started.stop()


def backtest_config(standins, workdir, all_days=False):
    return standins.backtest_config(workdir, SYMBOLS, all_days=all_days)


RAISING = """
    class Raising(ta.StrategyAnalyzer):
        def __init__(self):
            ta.StrategyAnalyzer.__init__(self)
            self.bars = 0
            self.error = None

        def on_before_market_open(self, api, market_param):
            api.set_focus_symbols(set(SYMBOLS))

        def on_bar(self, api, bar):
            self.bars += 1
            if self.bars == RAISE_AT:
                self.error = ValueError("bad bar " + bar.symbol)
                raise self.error

    api = ta.StrategyApi.create_strategy_api()
    raising = Raising()
    api.reg_analyzer(raising)
    api.init(config)
    try:
        FORMS[FORM](api)
        outcome = ["returned", None, False]
    except ValueError as error:
        outcome = [type(error).__name__, str(error), error is raising.error]
    # The run was ended before the exception left the call: no bar after it, the loop reports the
    # end at once, and the script's own exit is harmless.
    ended = api.wait_for_shutdown(20)
    api.exit()
    answer(outcome + [raising.bars, ended])
"""

FORMS = """
    def blocking(api):
        api.wait_for_shutdown(-1)

    def by_default(api):
        api.wait_for_shutdown()

    def in_steps(api):
        while api.wait_for_shutdown(20) == 0:
            pass

    FORMS = {"blocking": blocking, "by_default": by_default, "in_steps": in_steps}
"""


@pytest.mark.parametrize("form", ["blocking", "by_default", "in_steps"])
def test_an_exception_of_on_bar_comes_out_of_wait_for_shutdown_as_itself(standins, tmp_path, form):
    outcome, _ = run_script(RAISING, helpers=FORMS, config=backtest_config(standins, str(tmp_path)),
                            SYMBOLS=SYMBOLS, RAISE_AT=3, FORM=form)
    name, text, same_object, bars, ended = outcome
    assert (name, same_object, bars, ended) == ("ValueError", True, 3, -1)
    assert text.startswith("bad bar ") and text[len("bad bar "):] in SYMBOLS


DROPPED = """
    import gc, weakref

    class Counting(ta.StrategyAnalyzer):
        def on_before_market_open(self, api, market_param):
            api.set_focus_symbols(set(SYMBOLS))

        def on_bar(self, api, bar):
            BARS.append(bar.symbol)

    BARS = []
    api = ta.StrategyApi.create_strategy_api()
    analyzer = Counting()
    gone = weakref.ref(analyzer)
    api.reg_analyzer(analyzer)
    del analyzer
    gc.collect()
    kept_after_drop = gone() is not None
    api.init(config)
    result = api.wait_for_shutdown(-1)
    kept_after_run = gone() is not None
    END(api)
    gc.collect()
    answer([kept_after_drop, result, sorted(set(BARS)), kept_after_run, gone() is None])
"""


@pytest.mark.parametrize("end", ["api.exit()", "ta.release()"])
def test_a_dropped_analyzer_is_kept_through_the_run_until_the_end(standins, tmp_path, end):
    script = DROPPED.replace("END(api)", end)
    (kept_after_drop, result, symbols, kept_after_run, collected), _ = run_script(
        script, config=backtest_config(standins, str(tmp_path)), SYMBOLS=SYMBOLS)
    assert (kept_after_drop, result, symbols, kept_after_run, collected) == (True, 0, SYMBOLS, True, True)


THREADED = """
    import sys, threading

    class Watching(ta.StrategyAnalyzer):
        def on_before_market_open(self, api, market_param):
            api.set_focus_symbols(set(SYMBOLS))
            started.set()

        def on_bar(self, api, bar):
            BARS.append(bar.symbol)

        def on_terminate(self, api, exit_info):
            terminated.set()

    def wait_line():
        # The line after the caller's: where the script calls wait_for_shutdown.
        import inspect
        return inspect.currentframe().f_back.f_lineno + 1

    def watch(main_id):
        # Counts the times this thread ran while the main thread was inside wait_for_shutdown, not
        # in a callback (its innermost frame is then the script's, at the call), after the bars and
        # before the run's end: the frame is read first, so a flag still clear after it proves the
        # sight came before on_terminate. The run's end pauses, so this holds on a busy machine too.
        started.wait()
        while not finished.is_set():
            frame = sys._current_frames()[main_id]
            at_call = frame.f_code.co_name == "<module>" and frame.f_lineno == WAIT_LINE[0]
            if at_call and BARS and not terminated.is_set():
                BETWEEN_STEPS.append(1)
            finished.wait(0.001)

    BARS, BETWEEN_STEPS, WAIT_LINE = [], [], []
    started, terminated, finished = threading.Event(), threading.Event(), threading.Event()
    watcher = threading.Thread(target=watch, args=(threading.get_ident(),))
    watcher.start()
    api = ta.StrategyApi.create_strategy_api()
    api.reg_analyzer(Watching())
    api.init(config)
    WAIT_LINE.append(wait_line())
    result = api.wait_for_shutdown(-1)
    finished.set()
    watcher.join()
    api.exit()
    answer([result, len(BARS) > 0, terminated.is_set(), len(BETWEEN_STEPS)])
"""


def test_another_python_thread_runs_while_wait_for_shutdown_waits(standins, tmp_path):
    (result, had_bars, terminated, between_steps), _ = run_script(
        THREADED, config=backtest_config(standins, str(tmp_path), all_days=True), SYMBOLS=SYMBOLS)
    assert (result, had_bars, terminated) == (0, True, True)
    assert between_steps > 0


INTERRUPTED = """
    import os, signal, sys, threading, time, traceback

    class Focusing(ta.StrategyAnalyzer):
        def on_before_market_open(self, api, market_param):
            api.set_focus_symbols(set(SYMBOLS))
            started.set()

    def wait_line():
        # The line after the caller's: where the script calls wait_for_shutdown.
        import inspect
        return inspect.currentframe().f_back.f_lineno + 1

    def interrupt(main_id):
        # Ctrl+C once the main thread is inside wait_for_shutdown between two steps of the loop
        # (its innermost frame the script's, at the call), with the run going on.
        started.wait()
        while True:
            frame = sys._current_frames()[main_id]
            if frame.f_code.co_name == "<module>" and frame.f_lineno == WAIT_LINE[0]:
                break
            interrupted.wait(0.001)
        SENT.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
        interrupted.set()

    SENT, WAIT_LINE = [], []
    started, interrupted = threading.Event(), threading.Event()
    interrupter = threading.Thread(target=interrupt, args=(threading.get_ident(),))
    interrupter.start()
    api = ta.StrategyApi.create_strategy_api()
    api.reg_analyzer(Focusing())
    api.init(config)
    try:
        WAIT_LINE.append(wait_line())
        api.wait_for_shutdown(-1)
        outcome = ["returned"]
    except KeyboardInterrupt as error:
        seconds = time.monotonic() - SENT[0]
        line = traceback.extract_tb(error.__traceback__)[-1].lineno
        outcome = ["KeyboardInterrupt", line == WAIT_LINE[0], seconds, api.wait_for_shutdown(20)]
    interrupter.join()
    api.exit()
    answer(outcome)
"""


def test_sigint_during_wait_for_shutdown_raises_keyboard_interrupt_out_of_it(standins, tmp_path):
    outcome, _ = run_script(INTERRUPTED, config=backtest_config(standins, str(tmp_path), all_days=True),
                            SYMBOLS=SYMBOLS)
    name, from_the_call, seconds, still_running = outcome
    assert (name, from_the_call) == ("KeyboardInterrupt", True)
    # Out at the next break between two steps, not at the end of the run; the run was ended
    # before KeyboardInterrupt left the call.
    assert still_running == -1
    assert seconds < 5


NOTHING_SENT = """
    class Targets(ta.StrategyAnalyzer):
        def on_before_market_open(self, api, market_param):
            api.set_focus_symbols(set(SYMBOLS) | {"700001.CS"})

        def on_bar(self, api, bar):
            BARS.add(bar.symbol)
            if not IDS:
                IDS.extend(api.target_position(bar.symbol, qty) for qty in (-100.0, float("nan"), 100.0))

    IDS = []
    BARS = set()
    api = ta.StrategyApi.create_strategy_api()
    targets = Targets()
    api.reg_analyzer(targets)
    api.init(config)
    api.wait_for_shutdown(-1)
    api.exit()
    answer([IDS, sorted(BARS)])
"""


def test_an_unknown_focus_symbol_is_left_out_and_a_target_that_sends_nothing_returns_the_empty_text(
        standins, tmp_path):
    (ids, bars), _ = run_script(NOTHING_SENT, config=backtest_config(standins, str(tmp_path)), SYMBOLS=SYMBOLS)
    assert ids[:2] == ["", ""]
    assert ids[2].endswith("EOI")
    assert bars == SYMBOLS
