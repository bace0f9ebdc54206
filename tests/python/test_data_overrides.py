"""The data interfaces implemented in Python for native callers. Calling the base class's method
on a Python object (ta.DataApi.get_ref_data(obj, ...)) goes through the native dispatch table, so
it reaches the override exactly as a library caller would; no start-up runs in this file."""

import math
import struct
import threading

import pytest

import _tavrin_analyser as ta


def pure_error(qualified):
    return 'Tried to call pure virtual function "%s"' % qualified


class OnlyRefData(ta.DataApi):
    def get_ref_data(self, symbol):
        ref = ta.RefData()
        ref.symbol = symbol
        ref.lot_size = 100.0
        return ref


def test_a_data_api_subclass_defining_only_get_ref_data_answers_slot_18():
    api = OnlyRefData()
    ref = ta.DataApi.get_ref_data(api, "600000.SH")
    assert isinstance(ref, ta.RefData)
    assert (ref.symbol, ref.lot_size) == ("600000.SH", 100.0)
    assert (api.level2, api.kbar, api.factor, api.downloader) == (None, None, None, None)


OTHER_DATA_SLOTS = [
    ("login", ("u", "p", "b", {"k": "v"})),
    ("get_prev_trade_dates", (20240102, 3)),
    ("get_next_trade_dates", (20240102, 3)),
    ("get_prev_trade_date", (20240102,)),
    ("get_next_trade_date", (20240102,)),
    ("get_nearest_trade_date", (20240102, "A")),
    ("get_trade_dates", (20240102, 20240105)),
    ("get_trade_dates_interval", (20240102, 20240105, "A")),
    ("get_nearest_report", (20240102, "s")),
    ("is_trade_date", (20240102,)),
    ("is_trade_now", (0, "A")),
    ("get_seconds_to_next_start_time", (0, "A")),
    ("get_seconds_to_next_close_time", (0, "A")),
    ("get_market_close_time", ("CS",)),
    ("get_market_close_time", (["CS"],)),
    ("get_market_open_time", ("CS",)),
    ("get_market_open_time", (["CS"],)),
    ("get_trade_date_by_market", (0, "CS")),
    ("get_ref_data_by_market", ("CS",)),
    ("is_suspend", ("A", 0)),
    ("is_ST", ("A", 0)),
    ("is_listed", ("A", 0)),
    ("get_symbols_by_set", ("A", 0, True)),
    ("get_continuous_symbol", ("A", 0)),
    ("get_appointed_symbols", ("A", 0)),
    ("get_symbols_on_set", (["A"], "B", 0)),
    ("get_open_time_offset", (20240102, ["CS"], 5)),
]


@pytest.mark.parametrize("name,args", OTHER_DATA_SLOTS)
def test_every_other_slot_gives_the_pure_function_error_with_its_qualified_name(name, args):
    with pytest.raises(RuntimeError) as raised:
        getattr(ta.DataApi, name)(OnlyRefData(), *args)
    assert str(raised.value) == pure_error("DataApi::" + name)


class Recording:
    """Mixed into a Python implementation: every override records what the native call gave it."""

    def __init__(self, answers):
        super().__init__()
        self.calls = []
        self.answers = answers

    def __getattribute__(self, name):
        try:
            answers = object.__getattribute__(self, "answers")
        except AttributeError:
            answers = {}
        if name in answers:
            def override(*args):
                object.__getattribute__(self, "calls").append((name, args))
                return answers[name]
            return override
        return object.__getattribute__(self, name)


class RecordingDataApi(Recording, ta.DataApi):
    pass


@pytest.mark.parametrize("call,expected", [
    (lambda a: ta.DataApi.get_prev_trade_dates(a, 20240105, 2), (20240105, 2, "CS", "D", 1)),
    (lambda a: ta.DataApi.get_next_trade_dates(a, 20240105, 2, "SH"), (20240105, 2, "SH", "D", 1)),
    (lambda a: ta.DataApi.get_trade_dates(a, 1, 2), (1, 2, "CS", "D", 1)),
    (lambda a: ta.DataApi.get_nearest_trade_date(a, 20240105, "A"), (20240105, "A", True)),
    (lambda a: ta.DataApi.get_nearest_trade_date(a, 20240105, "A", False), (20240105, "A", False)),
    (lambda a: ta.DataApi.is_trade_date(a, 20240105), (20240105, "CS")),
    (lambda a: ta.DataApi.login(a, "u", "p", "b", {"z": "1", "a": "2"}), ("u", "p", "b", {"a": "2", "z": "1"})),
])
def test_defaults_and_conversions_reach_a_python_implementation(call, expected):
    api = RecordingDataApi({"get_prev_trade_dates": [1], "get_next_trade_dates": [1], "get_trade_dates": [1],
                            "get_nearest_trade_date": 7, "is_trade_date": True, "login": 0})
    call(api)
    assert api.calls[0][1] == expected
    if isinstance(expected[-1], dict):
        assert list(api.calls[0][1][-1]) == ["a", "z"]


def test_get_market_close_time_with_one_parameter_receives_str_and_list():
    received = []

    class CloseTimes(ta.DataApi):
        def get_market_close_time(self, market):
            received.append(market)
            return 150000

    api = CloseTimes()
    assert ta.DataApi.get_market_close_time(api, "CS") == 150000
    assert ta.DataApi.get_market_close_time(api, ["CS", "HK"]) == 150000
    assert ta.DataApi.get_market_close_time(api, ("SH",)) == 150000
    assert received == ["CS", ["CS", "HK"], ["SH"]]
    with pytest.raises(TypeError):
        ta.DataApi.get_market_close_time(api, 5)


def test_get_symbols_by_set_has_no_default_for_all():
    api = RecordingDataApi({"get_symbols_by_set": ["A"]})
    with pytest.raises(TypeError):
        ta.DataApi.get_symbols_by_set(api, "A", 0)
    assert ta.DataApi.get_symbols_by_set(api, symbols="SET", trade_date=1, all=False) == ["A"]
    assert api.calls == [("get_symbols_by_set", ("SET", 1, False))]


def test_the_properties_take_python_implementations_and_none():
    api = ta.DataApi()
    bars, factors, level2, downloads = ta.KBarApi(), ta.FactorApi(), ta.Level2Api(), ta.DownloadApi()
    api.kbar, api.factor, api.level2, api.downloader = bars, factors, level2, downloads
    assert (api.kbar, api.factor, api.level2, api.downloader) == (bars, factors, level2, downloads)
    assert all(p is q for p, q in zip((api.kbar, api.factor, api.level2, api.downloader),
                                      (bars, factors, level2, downloads)))
    api.kbar = None
    assert api.kbar is None
    with pytest.raises(TypeError):
        api.factor = bars


class Frame(ta.FactorDataFrame):
    def __init__(self, index="date"):
        super().__init__()
        self.index = index

    def print(self):
        return "x"

    def get_index_name(self):
        return self.index


def test_a_python_frame_prints_through_its_print_method():
    assert repr(Frame()) == "x"
    with pytest.raises(RuntimeError) as raised:
        repr(ta.FactorDataFrame())
    assert str(raised.value) == pure_error("FactorDataFrame::print")


def test_column_overrides_convert_and_refuse_what_does_not():
    class Columns(ta.FactorDataFrame):
        def get_columns(self):
            return ("a", "b")

        def get_column_type(self, name):
            return 2

        def get_double_column(self, name):
            return [1, 2.5]

        def get_int_column(self, name):
            return [1.5]

        def get_string_column(self, name):
            return [name, name]

    frame = Columns()
    assert ta.FactorDataFrame.get_columns(frame) == ["a", "b"]
    assert ta.FactorDataFrame.get_column_type(frame, "a") == 2
    assert ta.FactorDataFrame.get_double_column(frame, "a") == [1.0, 2.5]
    assert ta.FactorDataFrame.get_string_column(frame, "s") == ["s", "s"]
    with pytest.raises(RuntimeError, match="Unable to cast"):
        ta.FactorDataFrame.get_int_column(frame, "a")


def bits_of(value):
    return struct.pack("<d", value)


QUIET_NAN = struct.unpack("<d", bytes.fromhex("000000000000f87f"))[0]
PAYLOAD_NAN = struct.unpack("<d", bytes.fromhex("010000000000f87f"))[0]


@pytest.mark.parametrize("values", [
    [],
    [0.0, -0.0, 0.0, -0.0],
    [QUIET_NAN, PAYLOAD_NAN, QUIET_NAN, -QUIET_NAN],
    [math.inf, -math.inf, 5e-324, 1.7976931348623157e308, 10.01, 10.01, 10.1],
    [10.0 + (i % 97) / 100 for i in range(5000)],
    [i / 7 for i in range(3000)] * 2,
])
def test_double_columns_come_out_as_the_floats_they_hold(values):
    class Doubles(ta.FactorDataFrame):
        def get_double_column(self, name):
            return values

    column = ta.FactorDataFrame.get_double_column(Doubles(), "a")
    assert type(column) is list and all(type(value) is float for value in column)
    assert [bits_of(value) for value in column] == [bits_of(value) for value in values]


@pytest.mark.parametrize("values", [
    [],
    [-2**63, 2**63 - 1, 0, -1, 256, 257, -5, -6, 257, 2**63 - 1],
    [20231201 + i // 240 for i in range(4800)],
    [1701394260000 + 60000 * i for i in range(3000)] * 2,
])
def test_int_columns_come_out_as_the_ints_they_hold(values):
    class Ints(ta.FactorDataFrame):
        def get_int_column(self, name):
            return values

    column = ta.FactorDataFrame.get_int_column(Ints(), "a")
    assert type(column) is list and all(type(value) is int for value in column)
    assert column == values


def test_two_python_frames_on_two_threads_keep_their_own_index_names():
    # Both overrides are inside their calls at once; each thread gets its own frame's text.
    both_inside = threading.Barrier(2)

    class Waiting(Frame):
        def get_index_name(self):
            both_inside.wait(timeout=30)
            return self.index

    results = {}

    def read(frame):
        results[frame.index] = [ta.FactorDataFrame.get_index_name(frame) for _ in range(1)]
        results[frame.index] += [ta.FactorDataFrame.get_index_name(Frame(frame.index)) for _ in range(200)]

    threads = [threading.Thread(target=read, args=(Waiting(name),)) for name in ("a", "b")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == {"a": ["a"] * 201, "b": ["b"] * 201}


@pytest.mark.parametrize("value", [5, 0, 2**64 - 1])
def test_print_line_size_takes_a_non_negative_64_bit_int(value):
    old = ta.FactorDataFrame.PRINT_LINE_SIZE
    try:
        ta.FactorDataFrame.PRINT_LINE_SIZE = value
        assert ta.FactorDataFrame.PRINT_LINE_SIZE == value
        assert Frame().PRINT_LINE_SIZE == value
    finally:
        ta.FactorDataFrame.PRINT_LINE_SIZE = old


@pytest.mark.parametrize("value", [-1, 2**64, 1.0, "5", None, True])
def test_print_line_size_refuses_anything_else_and_keeps_its_value(value):
    old = ta.FactorDataFrame.PRINT_LINE_SIZE
    with pytest.raises(TypeError):
        ta.FactorDataFrame.PRINT_LINE_SIZE = value
    assert ta.FactorDataFrame.PRINT_LINE_SIZE == old


def frames_dict():
    return {"close": Frame("close"), "open": Frame("open"), "none": None}


def test_a_kbar_api_override_returning_a_dict_of_frames():
    answer = frames_dict()

    class Bars(Recording, ta.KBarApi):
        pass

    bars = Bars({"get_bar": answer, "get_bars_by_count": answer})
    got = ta.KBarApi.get_bar(bars, 20240102, 20240103, "A", "1min")
    assert list(got) == ["close", "none", "open"]
    assert got["close"] is answer["close"] and got["none"] is None
    options = ta.BarOptions("real", False)
    ta.KBarApi.get_bars_by_count(bars, 1704200000000, 5, ["A", "B"], "1day", options)
    (_, first), (_, second) = bars.calls
    assert first[:4] == (20240102, 20240103, "A", "1min")
    assert isinstance(first[4], ta.BarOptions) and first[4].price_mode == "pre"
    assert second[:4] == (1704200000000, 5, ["A", "B"], "1day")
    assert second[4] is not options and (second[4].price_mode, second[4].pre_fill) == ("real", False)


@pytest.mark.parametrize("answer", [["close"], {"close": 1.0}, {1: Frame()}, None])
def test_a_kbar_api_override_returning_another_type_is_a_cast_error(answer):
    class Bars(Recording, ta.KBarApi):
        pass

    with pytest.raises(RuntimeError, match="Unable to cast"):
        ta.KBarApi.get_bars(Bars({"get_bars": answer}), 1, 2, ["A"], "1min")


def test_get_bar_without_options_passes_copies_of_the_default_options():
    seen = []

    class Bars(ta.KBarApi):
        def get_bar(self, *args):
            seen.append(args[4])
            return {}

    bars = Bars()
    ta.KBarApi.get_bar(bars, 1, 2, "A", "1min")
    ta.KBarApi.get_bar(bars, 1, 2, "A", "1min")
    assert seen[0] is not seen[1]
    assert [o.fields for o in seen] == [ta.BarOptions().fields] * 2


def trade_order(serial):
    order = ta.TradeOrder()
    order.symbol, order.serial_id, order.qty = "600000.SH", serial, 100
    return order


def test_a_level2_api_override_returning_trade_orders_gives_copies():
    orders = [trade_order("1"), trade_order("2")]

    class Level2(Recording, ta.Level2Api):
        pass

    level2 = Level2({"get_orders": orders})
    got = ta.Level2Api.get_orders(level2, tradeDate=20240102, symbol="600000.SH", cond="", fields=["qty"])
    assert [(o.serial_id, o.qty) for o in got] == [("1", 100), ("2", 100)]
    assert got[0] is not orders[0]
    assert level2.calls == [("get_orders", (20240102, "600000.SH", "", ["qty"]))]


def test_a_level2_api_override_returning_a_quote_for_orders_is_a_cast_error():
    class Level2(Recording, ta.Level2Api):
        pass

    with pytest.raises(RuntimeError, match="Unable to cast"):
        ta.Level2Api.get_orders(Level2({"get_orders": [ta.Quote()]}), 20240102, "A", "", [])


@pytest.mark.parametrize("method,good,bad", [
    ("get_quotes", "trade_date", "tradeDate"),
    ("get_orders", "tradeDate", "trade_date"),
    ("get_trans", "tradeDate", "trade_date"),
])
def test_level2_first_parameter_names(method, good, bad):
    class Level2(Recording, ta.Level2Api):
        pass

    level2 = Level2({method: []})
    assert getattr(ta.Level2Api, method)(level2, **{good: 1, "symbol": "A", "cond": "", "fields": []}) == []
    with pytest.raises(TypeError):
        getattr(ta.Level2Api, method)(level2, **{bad: 1, "symbol": "A", "cond": "", "fields": []})


@pytest.mark.parametrize("make,call,qualified", [
    (ta.KBarApi, lambda o: o.get_bar(1, 2, "A", "1min"), "KBarApi::get_bar"),
    (ta.KBarApi, lambda o: o.register_spi(ta.RegistBarParam(), None), "KBarApi::register_spi"),
    (ta.KBarSpi, lambda o: o.on_bar_single(ta.Bar(), True), "KBarSpi::on_bar_single"),
    (ta.KBarSpi, lambda o: o.on_bar_group("1min", 0, {}), "KBarSpi::on_bar_group"),
    (ta.Level2Api, lambda o: o.get_quotes(1, "A", "", []), "Level2Api::get_quotes"),
    (ta.FactorApi, lambda o: o.get_raw_data("f", "A", 1, 2), "FactorApi::get_raw_data"),
    (ta.FactorDataFrame, lambda o: o.get_columns(), "FactorDataFrame::get_columns"),
    (ta.FactorDataFrame, lambda o: o.get_index_name(), "FactorDataFrame::get_index_name"),
    (ta.FactorDataFrame, lambda o: o.get_string_column("a"), "FactorDataFrame::get_string_column"),
    (ta.DownloadApi, lambda o: o.release(), "DownloadApi::release"),
    (ta.DownloadApi, lambda o: o.get_cache_dates("t"), "DownloadApi::get_cache_dates"),
    (ta.DownloadSpi, lambda o: o.on_progress("t", 0.5, 0.0), "DownloadSpi::on_progress"),
])
def test_plain_objects_of_abstract_interfaces_name_their_pure_operations(make, call, qualified):
    with pytest.raises(RuntimeError) as raised:
        call(make())
    assert str(raised.value) == pure_error(qualified)


def test_basic_spi_callbacks_default_to_nothing_and_reach_a_subclass():
    assert ta.BasicSpi().on_error("bar", 3) is None
    received = []

    class Listener(ta.BasicSpi):
        def on_error(self, module, reason):
            received.append((module, reason))

    ta.BasicSpi.on_error(Listener(), "bar", 3)
    ta.BasicSpi.on_disconnected(Listener(), "bar", 4)
    assert received == [("bar", 3)]


def test_a_kbar_spi_subclass_gets_bars_but_never_a_native_on_error():
    received = []

    class Listener(ta.KBarSpi):
        def on_bar_single(self, bar, is_last):
            received.append(("single", bar.symbol, is_last))

        def on_bar_group(self, timespan, time_stop, bars):
            received.append(("group", timespan, time_stop, sorted(bars)))

        def on_error(self, module, reason):
            received.append(("error", module, reason))

    listener = Listener()
    assert isinstance(listener, ta.BasicSpi)
    bar = ta.Bar()
    bar.symbol = "A"
    ta.KBarSpi.on_bar_single(listener, bar, True)
    ta.KBarSpi.on_bar_group(listener, "1min", 60000, {"B": ta.Bar(), "A": ta.Bar()})
    ta.BasicSpi.on_error(listener, "bar", 1)
    assert received == [("single", "A", True), ("group", "1min", 60000, ["A", "B"])]
    listener.on_error("bar", 2)
    assert received[-1] == ("error", "bar", 2)


def test_factor_and_download_defaults_reach_a_python_implementation():
    class Factors(Recording, ta.FactorApi):
        pass

    class Downloads(Recording, ta.DownloadApi):
        pass

    frame = Frame()
    factors = Factors({"get_one_field": frame, "get_field_one_symbol": None})
    assert ta.FactorApi.get_one_field(factors, "pe", ["A"], 1, 2, 0) is frame
    assert ta.FactorApi.get_field_one_symbol(factors, ["pe"], "A", 1, 2, 0) is None
    assert [args[-1] for _, args in factors.calls] == [False, False]
    downloads = Downloads({"sync_data": 0, "get_cache_dates": {20240102, 20240103}})
    assert ta.DownloadApi.sync_data(downloads, "BAR_DAY_SH", 20240102, 20240105) == 0
    assert downloads.calls == [("sync_data", ("BAR_DAY_SH", 20240102, 20240105, [], False))]
    assert ta.DownloadApi.get_cache_dates(downloads, "t") == {20240102, 20240103}


def test_get_cache_dates_of_a_python_download_api_takes_a_set_only():
    class Downloads(Recording, ta.DownloadApi):
        pass

    with pytest.raises(RuntimeError, match="Unable to cast"):
        ta.DownloadApi.get_cache_dates(Downloads({"get_cache_dates": [20240102]}), "t")


@pytest.mark.parametrize("answer,expected", [(True, True), (False, False), (None, False), (0, False),
                                             (2.5, True), (1, True)])
def test_on_progress_results_as_a_native_caller_sees_them(answer, expected):
    class Listener(ta.DownloadSpi):
        def on_progress(self, title, progress, speed):
            return answer

    assert ta.DownloadSpi.on_progress(Listener(), "initialize", 0.5, 0.0) is expected


def test_an_on_progress_result_without_a_truth_value_of_a_number_is_a_cast_error():
    class Listener(ta.DownloadSpi):
        def on_progress(self, title, progress, speed):
            return "yes"

    with pytest.raises(RuntimeError, match="Unable to cast"):
        ta.DownloadSpi.on_progress(Listener(), "initialize", 0.5, 0.0)
