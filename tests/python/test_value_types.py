"""The value types: attributes by name, order and type; text forms; lists, nested records,
one-character and integer-width conversions; BarOptions' constructors."""

import pytest

import _tavrin_analyser as ta

T, I32, I64, D, B = "text", "int32", "int64", "double", "bool"

# (class, has __repr__, [(attribute, kind)]): a kind is one of the scalar kinds above,
# "char", ("list", element) or ("record", class name).
VALUE_TYPES = [
    ("QtyPrice", True, [("quantity", D), ("price", D)]),
    ("Quote", True, [("symbol", T), ("bid", D), ("ask", D), ("bid_volume", D), ("ask_volume", D),
                     ("last", D), ("last_volume", D), ("last_turnover", D), ("total_volume", D),
                     ("total_turnover", D), ("high", D), ("low", D), ("open", D), ("close", D),
                     ("trade_date", I32), ("exchange_time", I64), ("ceil", D), ("floor", D),
                     ("position", D), ("bids", ("list", "QtyPrice")), ("asks", ("list", "QtyPrice")),
                     ("pre_close", D), ("pre_settle", D)]),
    ("SubTrans", False, [("serial_id", T), ("timestamp", I64), ("qty", I32), ("price", D)]),
    ("TradeOrder", False, [("symbol", T), ("channel_id", T), ("serial_id", T), ("qty", I32),
                           ("price", D), ("direction", T), ("order_type", I32), ("timestamp", I64),
                           ("trans", ("list", "SubTrans"))]),
    ("SubOrder", False, [("serial_id", T), ("timestamp", I64), ("qty", I32), ("price", D),
                         ("direction", T), ("order_type", I32)]),
    ("TradeTrans", False, [("symbol", T), ("channel_id", T), ("serial_id", T), ("qty", I32),
                           ("price", D), ("trade_type", "char"), ("timestamp", I64),
                           ("buy_order", ("record", "SubOrder")), ("sell_order", ("record", "SubOrder"))]),
    ("BarOptions", False, [("price_mode", T), ("pre_fill", B), ("fields", ("list", T)), ("alignment", T)]),
    ("RegistBarParam", False, [("start_date", I32), ("end_date", I32), ("symbols", ("list", T)),
                               ("timespan", T), ("subscribe_mode", T)]),
    ("Bar", True, [("symbol", T), ("trade_date", I32), ("time_stop", I64), ("timespan", T), ("high", D),
                   ("low", D), ("open", D), ("close", D), ("volume", D), ("turnover", D),
                   ("total_volume", D), ("total_turnover", D), ("pre_close", D), ("position", D),
                   ("settle", D), ("pre_settle", D), ("is_suspended", B), ("timestamp", T)]),
    ("RefData", True, [("symbol", T), ("exchange", T), ("market", T), ("currency", T), ("lot_size", D),
                       ("name", T), ("exchange_symbol", T), ("trade_market", T), ("max_order_vol", I32),
                       ("min_order_vol", I32), ("list_date", I32), ("last_trade_date", I32),
                       ("tplus", I32), ("price_tick", D), ("is_expired", B), ("short_sellable", B),
                       ("product_name", T), ("value_per_unit", I32), ("margin_rate", D),
                       ("long_margin_rate", D), ("short_margin_rate", D), ("setting_margin_rate", D),
                       ("is_standard", B)]),
    ("StrategyInfo", True, [("id", T), ("name", T)]),
    ("Account", True, [("id", T), ("market", T), ("currency", T), ("daily_pnl", D), ("ur_last_pnl", D),
                       ("all_time_pnl", D), ("cash_deposited", D), ("cash_available", D), ("cash", D),
                       ("unit_value", D), ("margin", D), ("bonus", D), ("market_value", D),
                       ("tot_assets", D), ("total_commission", D)]),
    ("OverallPosition", True, [("account_id", T), ("symbol", T), ("buy_price", D), ("sell_price", D),
                               ("buy_qty", D), ("sell_qty", D), ("last_ur_pnl", D),
                               ("long_available_qty", D), ("short_available_qty", D), ("long_qty", D),
                               ("short_qty", D), ("long_price", D), ("short_price", D),
                               ("long_last_ur_pnl", D), ("short_last_ur_pnl", D), ("long_margin", D),
                               ("short_margin", D), ("long_market_value", D), ("short_market_value", D)]),
    ("StrategyPnL", True, [("id", T), ("overall_pnl", D), ("ur_pnl", D), ("daily_pnl", D),
                           ("total_commission", D)]),
    ("SymbolPosition", True, [("position_side", T), ("symbol", T), ("pos_qty", D), ("pos_daily_qty", D),
                              ("pos_price", D), ("pos_high", D), ("pos_low", D), ("pos_time", I64),
                              ("pos_ur_pnl", D), ("available_qty", D), ("daily_ur_pnl", D),
                              ("pos_trade_date", I32), ("pos_margin", D), ("pos_market_value", D),
                              ("pos_daily_overall_pnl", D)]),
    ("SymbolPositionList", True, [("long_position", ("record", "SymbolPosition")),
                                  ("short_position", ("record", "SymbolPosition"))]),
    ("Instrument", True, [("symbol", T), ("account_id", T), ("trade_account", T)]),
    ("BackTestParam", True, [("start_date", I32), ("end_date", I32), ("start_timestamp", I64),
                             ("end_timestamp", I64)]),
    ("MarketParam", True, [("trade_date", I32)]),
    ("BackTestResult", True, [("back_test_id", T), ("day_count", I32), ("annualized_return", D),
                              ("maximum_drawdown", D), ("sharpe_ratio", D),
                              ("standard_annualized_return", D), ("volatility", D),
                              ("strategy_return", D), ("ur_asset", D), ("win_ratio", D),
                              ("quote_count", I64), ("cost_time", I64)]),
    ("StrategyExitInfo", True, [("code", I32), ("msg", T), ("result", ("record", "BackTestResult"))]),
    ("OrderStatusUpdate", True, [("symbol", T), ("trade_account", T), ("side", T), ("position_side", T),
                                 ("position_effect", I32), ("order_type", I32), ("order_status", I32),
                                 ("tif", T), ("qty", D), ("price", D), ("cum_qty", D), ("avg_px", D),
                                 ("commission", D), ("id", T), ("user_id", T), ("account_id", T),
                                 ("strategy_id", T), ("portfolio_id", T), ("external_order_id", T),
                                 ("trade_date", I32), ("created", I64), ("modified", I64),
                                 ("has_execution", B)]),
    ("OrderUpdate", True, [("symbol", T), ("trade_account", T), ("side", T), ("position_side", T),
                           ("position_effect", I32), ("order_type", I32), ("order_status", I32),
                           ("tif", T), ("exec_type", I32), ("qty", D), ("price", D), ("cum_qty", D),
                           ("avg_px", D), ("commission", D), ("id", T), ("user_id", T),
                           ("account_id", T), ("strategy_id", T), ("portfolio_id", T),
                           ("external_order_id", T), ("trade_date", I32), ("created", I64),
                           ("modified", I64)]),
    ("OrderExecReport", True, [("symbol", T), ("trade_account", T), ("side", T), ("position_side", T),
                               ("position_effect", I32), ("order_type", I32), ("order_status", I32),
                               ("tif", T), ("cum_qty", D), ("avg_px", D), ("qty", D), ("price", D),
                               ("commission", D), ("id", T), ("user_id", T), ("account_id", T),
                               ("strategy_id", T), ("portfolio_id", T), ("external_order_id", T),
                               ("trade_date", I32), ("modified", I64)]),
]

IDS = [name for name, _, _ in VALUE_TYPES]


def attributes(cls):
    return [name for name, value in vars(cls).items() if isinstance(value, property)]


def snapshot(value):
    # Records have no equality of their own: a list of them is compared by its element types.
    if isinstance(value, list):
        return [v if isinstance(v, str) else type(v) for v in value]
    return value


def refused(obj, attribute, value, error=TypeError):
    before = snapshot(getattr(obj, attribute))
    with pytest.raises(error):
        setattr(obj, attribute, value)
    assert snapshot(getattr(obj, attribute)) == before


def check_kind(obj, attribute, kind):
    """Writes what the kind takes and reads it back; writes what it refuses."""
    if kind == T:
        setattr(obj, attribute, "600000.SH")
        assert getattr(obj, attribute) == "600000.SH"
        refused(obj, attribute, 1)
    elif kind in (I32, I64):
        widest = 2**31 - 1 if kind == I32 else 2**63 - 1
        setattr(obj, attribute, -widest - 1)
        assert getattr(obj, attribute) == -widest - 1
        setattr(obj, attribute, widest)
        assert getattr(obj, attribute) == widest
        refused(obj, attribute, widest + 1)
        refused(obj, attribute, "1")
    elif kind == D:
        setattr(obj, attribute, 7)
        assert getattr(obj, attribute) == 7.0 and type(getattr(obj, attribute)) is float
        setattr(obj, attribute, 2.5)
        assert getattr(obj, attribute) == 2.5
        refused(obj, attribute, "2.5")
    elif kind == B:
        setattr(obj, attribute, True)
        assert getattr(obj, attribute) is True
        setattr(obj, attribute, False)
        assert getattr(obj, attribute) is False
        refused(obj, attribute, "yes")
    elif kind == "char":
        setattr(obj, attribute, "B")
        assert getattr(obj, attribute) == "B"
        refused(obj, attribute, "BS", ValueError)
        refused(obj, attribute, "", ValueError)
    elif kind[0] == "list":
        element = kind[1]
        item = "a" if element == T else getattr(ta, element)()
        setattr(obj, attribute, [item, item])
        values = getattr(obj, attribute)
        assert type(values) is list and len(values) == 2
        if element != T:
            assert all(type(v) is getattr(ta, element) for v in values)
        refused(obj, attribute, 5)
    elif kind[0] == "record":
        value = getattr(obj, attribute)
        assert type(value) is getattr(ta, kind[1])
        setattr(obj, attribute, getattr(ta, kind[1])())
        refused(obj, attribute, "record")
    else:
        raise AssertionError(kind)


@pytest.mark.parametrize("name,has_repr,fields", VALUE_TYPES, ids=IDS)
def test_attributes_by_name_order_and_type(name, has_repr, fields):
    cls = getattr(ta, name)
    assert attributes(cls) == [attribute for attribute, _ in fields]
    obj = cls()
    for attribute, kind in fields:
        check_kind(obj, attribute, kind)


@pytest.mark.parametrize("name,has_repr,fields", VALUE_TYPES, ids=IDS)
def test_text_form_where_the_library_has_one(name, has_repr, fields):
    cls = getattr(ta, name)
    assert ("__repr__" in vars(cls)) == has_repr
    text = repr(cls())
    if has_repr:
        assert text.startswith("{") and text.endswith("}")
        first_attribute = fields[0][0]
        assert first_attribute in text
    else:
        assert text.startswith(f"<_tavrin_analyser.{name} object at ")


def test_text_forms_are_the_library_print():
    assert repr(ta.Bar()) == (
        '{ "symbol": "", "timespan": "", "time_stop": TIME_FORMAT(19700101-080000-000), '
        '"trade_date": 0, "close": 0, "high": 0, "is_suspended": False, "low": 0, "open": 0, '
        '"position": 0, "pre_close": 0, "pre_settle": 0, "settle": 0, "total_turnover": 0, '
        '"total_volume": 0, "turnover": 0, "volume": 0 }')
    bar = ta.Bar()
    bar.symbol = "600000.SH"
    assert '"symbol": "600000.SH"' in repr(bar)
    assert repr(ta.SubOrder()).startswith("<_tavrin_analyser.SubOrder object at ")


def test_bar_options_forms_and_keywords():
    default = ta.BarOptions()
    assert default.price_mode == "pre" and default.pre_fill is True and default.alignment == ""
    assert default.fields == ["high", "low", "open", "close", "pre_close", "settle", "pre_settle",
                              "volume", "turnover", "total_volume", "total_turnover", "position"]
    only_mode = ta.BarOptions("post")
    assert (only_mode.price_mode, only_mode.pre_fill, only_mode.fields) == ("post", True, default.fields)
    two = ta.BarOptions("none", False)
    assert (two.price_mode, two.pre_fill, two.alignment) == ("none", False, "")
    keywords = ta.BarOptions(price_mode="post", pre_fill=False, fields=["close"])
    assert (keywords.fields, keywords.alignment) == (["close"], "")
    full = ta.BarOptions("pre", True, ["open"], "left")
    assert (full.fields, full.alignment) == (["open"], "left")
    with pytest.raises(TypeError):
        ta.BarOptions(1)


def test_a_list_read_is_a_copy_and_a_list_written_replaces():
    quote = ta.Quote()
    quote.bids.append(ta.QtyPrice())
    assert quote.bids == []
    level = ta.QtyPrice()
    level.price = 10.5
    quote.bids = [level]
    assert len(quote.bids) == 1 and quote.bids[0].price == 10.5
    quote.bids[0].price = 11.0
    assert quote.bids[0].price == 10.5
    level.price = 12.0  # the written list was copied in
    assert quote.bids[0].price == 10.5
    kept = quote.bids[0]
    quote.bids = []  # an element read earlier is the script's own, not a view into the vector
    assert kept.price == 10.5
    options = ta.BarOptions()
    options.fields.append("extra")
    assert "extra" not in options.fields


def test_a_nested_record_read_refers_to_its_owner():
    positions = ta.SymbolPositionList()
    positions.long_position.pos_qty = 5.0
    assert positions.long_position.pos_qty == 5.0
    view = positions.long_position
    del positions  # the view keeps its owner alive
    view.pos_daily_qty = 2.0
    assert view.pos_daily_qty == 2.0
    replacement = ta.SymbolPosition()
    replacement.symbol = "600000.SH"
    owner = ta.SymbolPositionList()
    owner.short_position = replacement
    replacement.symbol = "changed"  # written by copy
    assert owner.short_position.symbol == "600000.SH"


def test_trade_type_is_one_character():
    trade = ta.TradeTrans()
    assert trade.trade_type == "\x00"
    trade.trade_type = "S"
    assert trade.trade_type == "S"
    refused(trade, "trade_type", "SB", ValueError)
    # A byte beyond ASCII reads back as the character of that code.
    trade.trade_type = "\xe9"
    assert trade.trade_type == "\xe9"


def test_int32_refuses_2147483648_and_int64_takes_it():
    bar = ta.Bar()
    with pytest.raises(TypeError):
        bar.trade_date = 2147483648
    bar.time_stop = 2147483648
    assert bar.time_stop == 2147483648
