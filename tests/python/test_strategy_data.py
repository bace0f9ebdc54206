"""A Python strategy's data queries in a local back-test against the stand-ins: data_api(),
get_bars_history in its single and list forms and get_one_field, called inside the callbacks.
The run has a fresh interpreter of its own (data_side.run_script)."""


import pytest

from data_side import StandIns, run_script

SYMBOLS = ["600100.CS", "600101.CS", "600102.CS", "600103.CS"]


@pytest.fixture(scope="module")
def standins(tmp_path_factory):
    started = StandIns(str(tmp_path_factory.mktemp("standins")))
    yield started
    started.stop()


def backtest_config(standins, workdir):
    """One back-test day, after the days its history preparation needs."""
    return standins.backtest_config(workdir, SYMBOLS, commission=0.0003)


STRATEGY = """
    class Queries(ta.StrategyAnalyzer):
        def __init__(self):
            ta.StrategyAnalyzer.__init__(self)
            self.seen = {}

        def on_before_market_open(self, api, market_param):
            # The day's replay covers the focus symbols only.
            api.set_focus_symbols(set(SYMBOLS))

        def on_bar(self, api, bar):
            if self.seen:
                return
            data = api.data_api()
            single = api.get_bars_history(bar.symbol, "1min", 5)
            several = api.get_bars_history(SYMBOLS[:2], "1min", 5, ta.BarOptions("real", True))
            factor = api.get_one_field("pe_daily", SYMBOLS[:2], 0, api.date_now(), 3)
            self.seen = {
                "data_api": [type(data).__name__, data.kbar is not None, type(data.factor).__name__,
                             data.is_trade_date(api.date_now())],
                "single": [type(single).__name__, "close" in single.get_columns(),
                           len(single.get_double_column("close"))],
                "several": [sorted(several) == list(several), "close" in several,
                            type(several["close"]).__name__ if "close" in several else None],
                "factor": factor is None or type(factor).__name__ == "FactorDataFrame",
            }

    api = ta.StrategyApi.create_strategy_api()
    queries = Queries()
    api.reg_analyzer(queries)
    api.init(config)
    api.wait_for_shutdown(-1)
    api.exit()
    answer(queries.seen)
"""


def test_a_python_strategy_queries_data_inside_its_callbacks(standins, tmp_path):
    answers, _ = run_script(STRATEGY, config=backtest_config(standins, str(tmp_path)), SYMBOLS=SYMBOLS)
    assert answers["data_api"] == ["DataApi", True, "FactorApi", True]
    assert answers["single"] == ["FactorDataFrame", True, 5]
    assert answers["several"] == [True, True, "FactorDataFrame"]
    assert answers["factor"] is True
