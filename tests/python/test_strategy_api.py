"""StrategyApi: the argument-list init, failures as RuntimeError, argument conversion and
defaults (seen by a Python subclass that records what reaches it through the native call), the
results of reference-returning overrides, and the kept analyzer."""

import gc
import weakref

import pytest

import _tavrin_analyser as ta

SA = ta.StrategyApi


class Done(Exception):
    """Raised by a recording override that has no result to give: the call reached it."""


class Recording(SA):
    def __init__(self):
        super().__init__()
        self.calls = []

    def record(self, name, *args):
        self.calls.append((name, args))

    def init(self, config_json):
        self.record("init", config_json)
        return 0

    def reg_analyzer(self, analyzer):
        self.record("reg_analyzer", analyzer)

    def exit(self):
        self.record("exit")

    def wait_for_shutdown(self, block_time):
        self.record("wait_for_shutdown", block_time)
        return 0

    def set_focus_symbols(self, symbols):
        self.record("set_focus_symbols", symbols)

    def target_position(self, *args):
        self.record("target_position", *args)
        return "order-1"

    def target_percent(self, *args):
        self.record("target_percent", *args)
        return "order-2"

    def cancel_order(self, *args):
        self.record("cancel_order", *args)

    def is_suspend(self, *args):
        self.record("is_suspend", *args)
        return True

    def get_constituent_symbols(self, *args):
        self.record("get_constituent_symbols", *args)
        return ["a", "b"]

    def get_bars_history(self, *args):
        self.record("get_bars_history", *args)
        if isinstance(args[0], list):
            return {}
        raise Done()

    def get_table_data(self, *args):
        self.record("get_table_data", *args)
        raise Done()

    def get_field_one_symbol(self, *args):
        self.record("get_field_one_symbol", *args)
        raise Done()

    def get_account(self, symbol, market):
        self.record("get_account", symbol, market)
        account = ta.Account()
        account.id = symbol
        account.cash = 100.0
        return account

    def get_strategy_pnl(self):
        return None


def last_call(api):
    return api.calls[-1]


def test_argument_list_init_reads_the_file_named_by_config(tmp_path):
    path = tmp_path / "strategy.json"
    path.write_text('{"user": "demo"}')
    api = Recording()
    assert SA.init(api, ["--config", str(path)]) == 0
    assert last_call(api) == ("init", ('{"user": "demo"}',))
    SA.init(api, ["-c", '{"inline": 1}'])
    assert last_call(api) == ("init", ('{"inline": 1}',))
    SA.init(api, config_json="by keyword")
    assert last_call(api) == ("init", ("by keyword",))


def test_argument_list_init_with_no_argument_is_the_parser_outcome():
    api = Recording()
    with pytest.raises(RuntimeError) as caught:
        SA.init(api, [])
    assert str(caught.value) == "[ENO_CONFIG_PARSER_ERROR]need option: --config\n"
    assert api.calls == []


def test_init_failures_are_runtime_errors_with_the_library_text():
    api = SA.create_strategy_api()
    with pytest.raises(RuntimeError) as caught:
        api.init("not json")
    assert str(caught.value).startswith("[ENO_SDK_CONFIG_JSON_PARSE_ERROR]Config json parser error \n")
    with pytest.raises(RuntimeError) as caught:
        api.init(["--config", ""])
    assert str(caught.value) == "config is empty!"
    with pytest.raises(TypeError):
        api.init(5)


def test_reg_analyzer_of_none_is_refused():
    with pytest.raises(RuntimeError):
        SA.create_strategy_api().reg_analyzer(None)
    api = Recording()
    SA.reg_analyzer(api, None)
    assert last_call(api) == ("reg_analyzer", (None,))


def test_set_focus_symbols_takes_a_set_only():
    api = Recording()
    with pytest.raises(TypeError):
        SA.set_focus_symbols(api, ["600000.SH"])
    SA.set_focus_symbols(api, {"600000.SH", "000001.SZ"})
    assert last_call(api) == ("set_focus_symbols", ({"600000.SH", "000001.SZ"},))


DEFAULTS = [
    (lambda api: SA.target_position(api, "A", 100),
     ("target_position", ("A", 100.0, 0.0, "long", "", "", ""))),
    (lambda api: SA.target_percent(api, "A", 0.5),
     ("target_percent", ("A", 0.5, 0.0, "long", "", ""))),
    (lambda api: SA.cancel_order(api, "A"), ("cancel_order", ("A", "long", ""))),
    (lambda api: SA.is_suspend(api, "A"), ("is_suspend", ("A", 0))),
    (lambda api: SA.get_constituent_symbols(api, "000300.SH"), ("get_constituent_symbols", ("000300.SH", 0))),
    (lambda api: SA.wait_for_shutdown(api), ("wait_for_shutdown", (-1,))),
    (lambda api: SA.get_account(api, "A"), ("get_account", ("A", ""))),
    (lambda api: SA.get_table_data(api, "f", ["A"], 1, 2, 3), ("get_table_data", ("f", ["A"], 1, 2, 3, []))),
    (lambda api: SA.get_field_one_symbol(api, ["f"], "A", 1, 2, 3),
     ("get_field_one_symbol", (["f"], "A", 1, 2, 3, False))),
]


@pytest.mark.parametrize("call,expected", DEFAULTS, ids=[e[0] for _, e in DEFAULTS])
def test_defaults_reach_a_python_subclass(call, expected):
    api = Recording()
    try:
        call(api)
    except Done:
        pass
    assert last_call(api) == expected


def test_get_bars_history_forms_by_first_argument_with_default_options():
    api = Recording()
    with pytest.raises(Done):
        SA.get_bars_history(api, "A", "1min", 10)
    name, (symbol, timespan, count, options) = last_call(api)
    assert (symbol, timespan, count) == ("A", "1min", 10)
    assert (options.price_mode, options.pre_fill, options.alignment) == ("pre", True, "")
    options.price_mode = "changed"  # a copy: the method's default stays as it was
    assert SA.get_bars_history(api, ["A", "B"], "1day", 2) == {}
    name, (symbols, _, _, options) = last_call(api)
    assert symbols == ["A", "B"] and options.price_mode == "pre"


def test_get_account_returns_a_copy():
    api = Recording()
    first = SA.get_account(api, "A")
    second = SA.get_account(api, "A")
    assert first is not second
    first.cash = 1.0
    assert (second.cash, SA.get_account(api, "A").cash) == (100.0, 100.0)
    assert first.id == "A"


def test_a_reference_result_of_none_or_another_type_is_refused():
    api = Recording()
    with pytest.raises(RuntimeError) as caught:
        SA.get_strategy_pnl(api)
    assert str(caught.value) == ""
    api.get_strategy_pnl = lambda: "pnl"
    with pytest.raises(RuntimeError):
        SA.get_strategy_pnl(api)


def test_two_api_objects_are_distinct():
    assert SA.create_strategy_api() is not SA.create_strategy_api()
    assert type(SA.create_strategy_api()) is SA
    assert SA.get_version() == "3.0.295_a3a86f8"


@pytest.mark.parametrize("operation", ["exit", "wait_for_shutdown", "time_now", "get_symbol_pool",
                                       "get_strategy_pnl"])
def test_pure_operations_of_a_plain_api_name_themselves(operation):
    with pytest.raises(RuntimeError) as caught:
        getattr(SA(), operation)()
    assert str(caught.value) == f'Tried to call pure virtual function "StrategyApi::{operation}"'


def test_the_registered_analyzer_is_kept_until_exit_or_release():
    api = Recording()
    analyzer = ta.StrategyAnalyzer()
    gone = weakref.ref(analyzer)
    SA.reg_analyzer(api, analyzer)
    api.calls.clear()
    del analyzer
    gc.collect()
    assert gone() is not None
    SA.exit(api)
    gc.collect()
    assert gone() is None

    analyzer = ta.StrategyAnalyzer()
    gone = weakref.ref(analyzer)
    SA.reg_analyzer(api, analyzer)
    api.calls.clear()
    del analyzer
    ta.release()
    gc.collect()
    assert gone() is None
