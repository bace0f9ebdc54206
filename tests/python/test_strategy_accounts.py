"""A Python strategy sizes its orders from its cash on day one: in a local back-test against the
stand-ins (each run in a fresh interpreter, data_side.run_script), get_account by market and by
symbol shows the configured cash in on_initialize and at the first bar, and target_percent of half
of it sends an order of about half that value: at the first bar from the bar's close, and in
on_initialize from a limit price (without one there is no price yet and nothing is sent)."""

import pytest

from data_side import USER, StandIns, run_script

SYMBOLS = ["600100.CS", "600101.CS"]
SYMBOL = SYMBOLS[0]


@pytest.fixture(scope="module")
def standins(tmp_path_factory):
    started = StandIns(str(tmp_path_factory.mktemp("standins")))
    yield started
    started.stop()


SIZING = """
    class Sizing(ta.StrategyAnalyzer):
        def __init__(self):
            ta.StrategyAnalyzer.__init__(self)
            self.seen = {}
            self.close = None
            self.order_qty = {}

        def on_initialize(self, api):
            api.set_focus_symbols({SYMBOL})
            self.size(api, "initialize", INIT_PRICE)

        def on_before_market_open(self, api, market_param):
            api.set_focus_symbols({SYMBOL})

        def on_bar(self, api, bar):
            if bar.symbol != SYMBOL or self.close is not None:
                return
            self.close = bar.close
            self.size(api, "bar", 0.0)

        def on_order_update(self, api, update):
            self.order_qty.setdefault(update.external_order_id, update.qty)

        def size(self, api, where, price):
            try:
                market = api.get_account("", "CS")
                by_symbol = api.get_account(SYMBOL)
                seen = [market.id, market.cash, market.cash_available, by_symbol.id, by_symbol.cash]
                self.seen[where] = seen + [api.target_percent(SYMBOL, 0.5, price)]
            except Exception as error:
                self.seen[where] = ["error", str(error)]

    api = ta.StrategyApi.create_strategy_api()
    sizing = Sizing()
    api.reg_analyzer(sizing)
    api.init(config)
    result = api.wait_for_shutdown(-1)
    api.exit()
    answer([result, sizing.seen, sizing.close, sizing.order_qty])
"""


def expect_half_the_cash(qty, price):
    """Whole lots of 100, at most one lot short of 500,000."""
    assert qty > 0 and qty % 100 == 0
    assert 500000 - 100 * price <= qty * price <= 500000


@pytest.mark.parametrize("init_price, available_at_bar", [(0.0, 1000000), (10.0, 501000)])
def test_the_configured_cash_is_readable_from_on_initialize_and_sizes_the_first_orders(
        standins, tmp_path, init_price, available_at_bar):
    config = standins.backtest_config(str(tmp_path), SYMBOLS, commission=0.0003)
    (result, seen, close, order_qty), _ = run_script(SIZING, config=config, SYMBOL=SYMBOL, INIT_PRICE=init_price)
    assert result == 0
    account = USER + "-CS"
    assert seen["initialize"][:5] == [account, 1000000, 1000000, account, 1000000]
    init_id = seen["initialize"][5]
    if init_price:
        # The amount of on_initialize's order is frozen by the first bar.
        expect_half_the_cash(order_qty[init_id], init_price)
    else:
        assert init_id == ""
    assert seen["bar"][:5] == [account, 1000000, available_at_bar, account, 1000000]
    bar_id = seen["bar"][5]
    expect_half_the_cash(order_qty[bar_id], close)
