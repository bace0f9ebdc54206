"""The Python module's half of the failed-run table (test_failed_runs.py): the strategy of
run_table_strategy.cpp, line for line, run as a user's script is (`api.init`, the blocking
`wait_for_shutdown`, `exit`) on the configuration file given as its argument."""

import os
import sys

import _tavrin_analyser as ta


def say(text):
    print(text, flush=True)


class RunTable(ta.StrategyAnalyzer):
    def __init__(self):
        super().__init__()
        self.exit_in = os.environ.get("PROBE_EXIT_IN", "")
        self.late_order = bool(os.environ.get("PROBE_LATE_ORDER", ""))
        self.bad_targets = bool(os.environ.get("PROBE_BAD_TARGETS", ""))
        self.targets_sent = False
        self.focused = []
        self.exited = False

    def focus(self, api):
        listed = os.environ.get("PROBE_FOCUS", "")
        self.focused = [item for item in listed.split(",") if item] if listed else list(api.get_symbol_pool())
        if self.focused:  # on_initialize comes before the pool
            api.set_focus_symbols(set(self.focused))

    def exit_from(self, api, callback):
        api.exit()
        say("exit returned in " + callback)

    def on_initialize(self, api):
        self.focus(api)
        if self.exit_in == "on_initialize":
            self.exit_from(api, "on_initialize")

    def on_before_market_open(self, api, market_param):
        say("day %d" % market_param.trade_date)
        self.focus(api)
        if self.exit_in == "on_before_market_open":
            self.exit_from(api, "on_before_market_open")

    def on_bar(self, api, bar):
        if self.bad_targets and not self.targets_sent and self.focused:
            self.targets_sent = True
            for qty in (-100.0, float("nan")):
                sent = api.target_position(self.focused[0], qty, 0, "long", "", "bad target", "")
                say("bad target id=" + (sent or ""))
        if self.exit_in != "on_bar" or self.exited:
            return
        self.exited = True
        self.exit_from(api, "on_bar")

    def on_terminate(self, api, exit_info):
        if self.late_order and self.focused:
            say("late order id=" + (api.target_position(self.focused[0], 100, 0, "long", "", "late order", "") or ""))
        say("terminate code=%d" % exit_info.code)
        if self.exit_in == "on_terminate":
            self.exit_from(api, "on_terminate")


def main(config_path):
    with open(config_path, encoding="utf-8") as config:
        text = config.read()
    api = ta.StrategyApi.create_strategy_api()
    analyzer = RunTable()
    api.reg_analyzer(analyzer)
    api.init(text)
    api.wait_for_shutdown(-1)
    api.exit()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
