"""The module's entry: its attributes in registration order and its two functions."""

import threading
import time

import _tavrin_analyser as ta

# The two functions and the 38 classes, in registration order.
EXPECTED_ATTRIBUTES = [
    "msleep", "release",
    "QtyPrice", "Quote", "SubTrans", "TradeOrder", "SubOrder", "TradeTrans", "BarOptions",
    "RegistBarParam", "Bar", "RefData", "FactorDataFrame", "StrategyInfo", "Account",
    "OverallPosition", "StrategyPnL", "SymbolPosition", "SymbolPositionList", "Instrument",
    "BackTestParam", "MarketParam", "BackTestResult", "StrategyExitInfo", "OrderStatusUpdate",
    "OrderUpdate", "OrderExecReport", "TimeUtil", "ProgressTimer", "PriceUtil", "StrategyApi",
    "StrategyAnalyzer", "BasicSpi", "Level2Api", "KBarSpi", "KBarApi", "FactorApi", "DownloadSpi",
    "DownloadApi", "DataApi",
]


def test_attributes_are_the_functions_and_classes_in_registration_order():
    names = [name for name in vars(ta) if not name.startswith("__")]
    assert names == EXPECTED_ATTRIBUTES
    assert ta.__doc__ is None


def test_msleep_takes_a_keyword_and_zero_returns_at_once():
    assert ta.msleep(0) is None
    assert ta.msleep(ms=1) is None


def test_msleep_refuses_what_is_not_an_unsigned_32_bit_number():
    for bad in (-1, 2**32, 1.5, "1"):
        try:
            ta.msleep(bad)
        except TypeError:
            continue
        raise AssertionError(f"msleep({bad!r}) accepted")


def test_other_threads_run_while_msleep_sleeps():
    # Had msleep kept the interpreter lock, no Python code of the other thread could run well
    # inside the sleep: the thread stamps the clock as it runs, and one stamp must fall there.
    stamps = []
    stop = threading.Event()

    def stamp():
        while not stop.is_set():
            stamps.append(time.monotonic())

    worker = threading.Thread(target=stamp)
    worker.start()
    before = time.monotonic()
    ta.msleep(500)
    after = time.monotonic()
    stop.set()
    worker.join()
    assert any(before + 0.1 < t < after - 0.1 for t in stamps)


def test_release_with_nothing_running_returns():
    assert ta.release() is None
    assert ta.release() is None
