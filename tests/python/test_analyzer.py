"""StrategyAnalyzer's trampoline. Calling the base class's method on a subclass object goes through
the native virtual call, which is what the library does, so the override lookup runs exactly as
for a callback of a running strategy."""

import pytest

import _tavrin_analyser as ta

SA = ta.StrategyAnalyzer


def api():
    return ta.StrategyApi.create_strategy_api()


def a_bar(symbol="600000.SH"):
    bar = ta.Bar()
    bar.symbol = symbol
    bar.close = 10.5
    return bar


class OnlyBar(SA):
    def __init__(self):
        super().__init__()
        self.bars = []

    def on_bar(self, sApi, bar):
        self.bars.append((sApi, bar))


def test_only_on_bar_overridden(capfd):
    analyzer = OnlyBar()
    sent = a_bar()
    handle = api()
    SA.on_bar(analyzer, handle, sent)
    [(received_api, received)] = analyzer.bars
    assert type(received_api) is ta.StrategyApi and received_api is handle
    assert received is not sent and received.symbol == "600000.SH" and received.close == 10.5
    received.close = 1.0  # a copy: the caller's bar is untouched
    assert sent.close == 10.5
    SA.on_initialize(analyzer, handle)
    SA.on_timer(analyzer, None)
    SA.on_order_update(analyzer, handle, ta.OrderUpdate())
    assert capfd.readouterr().out == "multi do nothing\nmulti on timer do nothing\n"


def test_every_default_and_its_line(capfd):
    analyzer = type("Nothing", (SA,), {})()
    handle = api()
    SA.on_initialize(analyzer, handle)
    SA.on_before_market_open(analyzer, handle, ta.MarketParam())
    SA.on_bar(analyzer, handle, ta.Bar())
    SA.on_depth(analyzer, handle, ta.Quote())
    SA.on_handle_data(analyzer, handle, 1)
    SA.on_timer(analyzer, handle)
    SA.on_terminate(analyzer, handle, ta.StrategyExitInfo())
    SA.on_order_update(analyzer, handle, ta.OrderUpdate())
    SA.on_first_depth(analyzer, handle, ta.Quote())
    assert capfd.readouterr().out.splitlines() == [
        "multi do nothing", " onBeforeMarketBegin do nothing", "multi on bar do nothing",
        "multi on tick do nothing", "on handle bar do nothing", "multi on timer do nothing",
        "multi on onTerminate do nothing"]


def test_super_runs_the_default_once_without_recursion(capfd):
    class Counting(SA):
        calls = 0

        def on_bar(self, sApi, bar):
            type(self).calls += 1
            super().on_bar(sApi, bar)

    SA.on_bar(Counting(), api(), a_bar())
    assert Counting.calls == 1
    assert capfd.readouterr().out == "multi on bar do nothing\n"


def test_a_base_call_from_a_function_of_another_name_calls_the_override_again():
    class Indirect(SA):
        depth = 0

        def on_bar(self, sApi, bar):
            type(self).depth += 1
            if type(self).depth < 3:
                self.helper(sApi, bar)

        def helper(self, sApi, bar):
            SA.on_bar(self, sApi, bar)

    SA.on_bar(Indirect(), api(), a_bar())
    assert Indirect.depth == 3


def test_an_override_assigned_after_the_first_lookup_is_not_seen(capfd):
    class Late(SA):
        pass

    SA.on_timer(Late(), None)
    calls = []
    Late.on_timer = lambda self, sApi: calls.append(sApi)
    SA.on_timer(Late(), None)
    assert calls == []
    assert capfd.readouterr().out == "multi on timer do nothing\n" * 2

    class Early(SA):
        pass

    Early.on_timer = lambda self, sApi: calls.append("early")
    SA.on_timer(Early(), None)
    assert calls == ["early"]


def test_an_instance_attribute_holding_a_function_is_an_override():
    class Plain(SA):
        pass

    analyzer = Plain()
    calls = []
    analyzer.on_handle_data = lambda sApi, timeExch: calls.append(timeExch)
    SA.on_handle_data(analyzer, None, 1704159000123)
    assert calls == [1704159000123]


def test_a_builtin_attribute_is_no_override(capfd):
    class Builtin(SA):
        on_timer = print

    SA.on_timer(Builtin(), None)
    assert capfd.readouterr().out == "multi on timer do nothing\n"


def test_a_wrong_number_of_parameters_raises_type_error():
    class Wrong(SA):
        def on_bar(self, sApi, bar, extra, more):
            pass

    with pytest.raises(TypeError):
        SA.on_bar(Wrong(), api(), a_bar())


def test_a_python_exception_comes_out_as_itself():
    error = ValueError("bad bar")

    class Raising(SA):
        def on_bar(self, sApi, bar):
            raise error

    with pytest.raises(ValueError) as caught:
        SA.on_bar(Raising(), api(), a_bar())
    assert caught.value is error


def test_a_plain_analyzer_runs_the_defaults(capfd):
    analyzer = SA()
    assert type(analyzer) is SA
    analyzer.on_bar(api(), a_bar())
    analyzer.on_order_update(sApi=None, orderUpdate=ta.OrderUpdate())
    assert capfd.readouterr().out == "multi on bar do nothing\n"
    with pytest.raises(AttributeError):
        analyzer.on_timer = print  # no instance dictionary: nothing to look up


def test_methods_take_keywords():
    analyzer = OnlyBar()
    SA.on_bar(analyzer, sApi=None, bar=a_bar())
    assert analyzer.bars[0][0] is None


def test_pure_operation_of_a_plain_strategy_api_names_itself():
    with pytest.raises(RuntimeError) as caught:
        ta.StrategyApi().exit()
    assert str(caught.value) == 'Tried to call pure virtual function "StrategyApi::exit"'
