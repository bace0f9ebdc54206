#!/usr/bin/env python3
"""Reads the four result files of a local back-test and writes them as CSV tables.

    python3 read_results.py RESULT_DIR [--out DIR] [--json]

RESULT_DIR is the folder a run writes its results into (`result/` under the run's working
directory). The reader writes daily.csv, orders.csv, positions.csv and closed.csv beside the
result files (or into --out DIR) and prints the run's totals, one "name: value" a line; with
--json it writes no file and prints one JSON document holding the four files decoded, the totals
and the four tables. Python 3 standard library only; the encoding it decodes is the one
docs/results.md describes, and it reads nothing else of the kit.

Exit status: 0 done, 1 a result file missing, unreadable, empty, cut short or not a result file,
2 a bad command line.
"""

import argparse
import csv
import functools
import json
import os
import struct
import sys
from datetime import datetime, timedelta, timezone

# ---- the tagged binary encoding ---------------------------------------------------------------

CHAR, SHORT, INT32, INT64, FLOAT, DOUBLE, STRING1, STRING4 = range(8)
MAP, LIST, STRUCT_BEGIN, STRUCT_END, ZERO, SIMPLE_LIST, COMPRESSED = range(8, 15)

INTEGER_WIDTHS = {CHAR: 1, SHORT: 2, INT32: 4, INT64: 8}
MAX_DEPTH = 64


class DecodeError(Exception):
    pass


class Map(list):
    """A decoded map: its (key, value) pairs in the order of the file."""


class Decoder:
    """Decodes fields into plain values: int, float, bytes (texts and byte lists), list, Map, and
    dict from tag to value for a nested struct. Which of these a field holds is told by its head,
    so the file decodes without knowing its structs; the schema below names the fields."""

    def __init__(self, data):
        self.data = data
        self.pos = 0
        self.depth = 0

    def take(self, size):
        if size < 0 or self.pos + size > len(self.data):
            raise DecodeError("truncated at byte %d (%d more bytes needed)" % (self.pos, size))
        chunk = self.data[self.pos:self.pos + size]
        self.pos += size
        return chunk

    def head(self):
        first = self.take(1)[0]
        tag, kind = first >> 4, first & 0x0F
        if tag == 15:
            tag = self.take(1)[0]
        return tag, kind

    def signed(self, width):
        return int.from_bytes(self.take(width), "big", signed=True) if width else 0

    def count(self, entry_bytes=1):
        tag, kind = self.head()
        if tag != 0 or not (kind in INTEGER_WIDTHS or kind == ZERO):
            raise DecodeError("byte %d: a count must be an integer at tag 0" % (self.pos - 1))
        value = self.signed(INTEGER_WIDTHS.get(kind, 0)) & 0xFFFFFFFF
        # Every entry takes at least `entry_bytes` bytes: a larger count cannot be true, and is
        # refused before anything is made for it.
        if value * entry_bytes > len(self.data) - self.pos:
            raise DecodeError("byte %d: count %d exceeds the bytes left" % (self.pos, value))
        return value

    def value(self, kind):
        if kind in INTEGER_WIDTHS:
            return self.signed(INTEGER_WIDTHS[kind])
        if kind == ZERO:
            return 0
        if kind == FLOAT:
            return struct.unpack(">f", self.take(4))[0]
        if kind == DOUBLE:
            return struct.unpack(">d", self.take(8))[0]
        if kind == COMPRESSED:
            length = self.take(1)[0]
            decimals, width = length >> 4, length & 0x0F
            if width not in (0, 1, 2, 4, 8):
                raise DecodeError("byte %d: compressed decimal of width %d" % (self.pos - 1, width))
            return self.signed(width) / float(10 ** decimals)
        if kind == STRING1:
            return self.take(self.take(1)[0])
        if kind == STRING4:
            return self.take(int.from_bytes(self.take(4), "big"))
        if kind == SIMPLE_LIST:
            if self.head()[1] != CHAR:
                raise DecodeError("byte %d: a simple list's inner head must be a Char" % (self.pos - 1))
            return self.take(self.count())
        if kind in (LIST, MAP, STRUCT_BEGIN):
            self.depth += 1
            if self.depth > MAX_DEPTH:
                raise DecodeError("byte %d: nested deeper than %d levels" % (self.pos, MAX_DEPTH))
            try:
                if kind == LIST:
                    return [self.element(0) for _ in range(self.count())]
                if kind == MAP:
                    return Map((self.element(0), self.element(1)) for _ in range(self.count(entry_bytes=2)))
                return self.fields(nested=True)
            finally:
                self.depth -= 1
        raise DecodeError("byte %d: unknown field type %d" % (self.pos - 1, kind))

    def element(self, expected_tag):
        tag, kind = self.head()
        if tag != expected_tag:
            raise DecodeError("byte %d: element at tag %d, %d expected" % (self.pos - 1, tag, expected_tag))
        return self.value(kind)

    def fields(self, nested):
        """The fields of a struct up to its end head (nested) or the end of the data (top)."""
        found = {}
        while nested or self.pos < len(self.data):
            tag, kind = self.head()
            if kind == STRUCT_END:
                if not nested:
                    raise DecodeError("byte %d: struct end outside a struct" % (self.pos - 1))
                return found
            found.setdefault(tag, self.value(kind))
        return found


# ---- the structs of the result files: tag, name, type, default --------------------------------
# Types: "int", "double", "bool", "string", another struct's name, ("list", T), ("map", K, V).

SCHEMA = {
    "BackTestRecord": [
        (1, "backTestId", "string", ""), (2, "param", "BackTestParam", None),
        (3, "runInfo", "BackTestRunInfo", None), (4, "data", ("list", "BTResultDetail"), None),
        (5, "total", "BTResultTotal", None)],
    "BackTestParam": [
        (1, "backTestId", "string", ""), (2, "gran", ("list", "BarInterval"), None),
        (3, "startDate", "string", ""), (4, "endDate", "string", ""), (5, "startTimestamp", "int", 0),
        (6, "endTimestamp", "int", 0), (7, "slippage", "int", 0), (8, "commission", "double", 0.0),
        (9, "pointNum", "int", 0), (10, "marketCash", ("map", "string", "double"), None),
        (11, "mstClockSec", ("map", "int", "int"), None),
        (12, "extendParams", ("map", "string", "string"), None)],
    "BarInterval": [
        (0, "barType", "int", 0), (1, "interval", "int", 0), (2, "prepareTradeDate", "int", 0),
        (3, "timeRanges", ("map", "string", "string"), None)],
    "BackTestRunInfo": [
        (0, "state", "int", 1), (1, "progress", "int", 0), (2, "startTime", "int", 0), (3, "stopTime", "int", 0)],
    "BTResultDetail": [
        (0, "backTestId", "string", ""), (1, "progress", "int", 0), (2, "date", "int", 0),
        (3, "asset", "double", 0.0), (4, "strategyReturn", "double", 0.0), (5, "totalAsset", "double", 0.0),
        (6, "cashAvailable", "double", 0.0), (7, "quoteCount", "int", 0), (8, "costTime", "int", 0),
        (9, "drawdown", "double", 0.0), (10, "marketValue", "double", 0.0)],
    "BTResultTotal": [
        (0, "backTestId", "string", ""), (1, "annualizedReturn", "double", 0.0),
        (2, "maximumDrawdown", "double", 0.0), (3, "sharpeRatio", "double", 0.0),
        (4, "standardAnnualizedReturn", "double", 0.0), (5, "alpha", "double", 0.0),
        (6, "belta", "double", 0.0), (7, "dayCount", "int", 0), (8, "volatility", "double", 0.0),
        (9, "strategyReturn", "double", 0.0), (10, "urAsset", "double", 0.0), (11, "quoteCount", "int", 0),
        (12, "costTime", "int", 0), (13, "winRatio", "double", 0.0)],
    "BackTestPositionDailyRsp": [
        (0, "backTestId", "string", ""), (1, "data", ("list", "BackTestPositionDaily"), None),
        (2, "param", "BackTestParam", None), (3, "total", "int", 0), (4, "binData", "string", "")],
    "BackTestPositionDaily": [
        (0, "date", "int", 0), (1, "symbolPositionList", ("map", "string", "SymbolPositionList"), None),
        (2, "cashAvailable", "double", 0.0), (3, "totalAsset", "double", 0.0)],
    "SymbolPositionList": [(0, "longPosition", "SymbolPosition", None), (1, "shortPosition", "SymbolPosition", None)],
    "SymbolPosition": [
        (0, "positionSide", "int", 0), (1, "posQty", "double", 0.0), (2, "posPrice", "double", 0.0),
        (3, "posHigh", "double", 0.0), (4, "posLow", "double", 0.0), (5, "posTime", "int", 0),
        (6, "posPnL", "double", 0.0), (7, "posUrPnL", "double", 0.0), (8, "availableQty", "double", 0.0),
        (9, "posDailyOverallPnL", "double", 0.0), (10, "posDailyPnL", "double", 0.0),
        (11, "posDailyUrPnL", "double", 0.0), (12, "posDailyQty", "double", 0.0),
        (13, "posHistoryQty", "double", 0.0), (14, "posHistoryUrPnL", "double", 0.0),
        (15, "posAsset", "double", 0.0), (16, "closePrice", "double", 0.0), (17, "posTradeDate", "int", 0),
        (18, "posMargin", "double", 0.0), (19, "posMarketValue", "double", 0.0),
        (20, "posDailyPrice", "double", 0.0), (21, "posPrePrice", "double", 0.0), (22, "symbol", "string", ""),
        (23, "profit", "double", 0.0)],
    "BackTestOrderDailyRsp": [
        (0, "backTestId", "string", ""), (1, "data", ("list", "BackTestOrderDaily"), None),
        (2, "param", "BackTestParam", None), (3, "total", "int", 0), (4, "tradeStat", "BackTestTradeStat", None),
        (5, "binData", "string", "")],
    "BackTestOrderDaily": [(0, "date", "int", 0), (1, "orders", ("list", "OrderUpdate"), None)],
    "BackTestTradeStat": [
        (1, "totalBuy", "int", 0), (2, "totalSell", "int", 0), (3, "totalBuyMoney", "double", 0.0),
        (4, "totalSellMoney", "double", 0.0), (5, "totalBuyCommission", "double", 0.0),
        (6, "totalSellCommission", "double", 0.0), (7, "totalCommission", "double", 0.0),
        (8, "totalMoney", "double", 0.0), (9, "total", "double", 0.0)],
    "OrderUpdate": [
        (1, "execType", "int", 0), (2, "order", "Order", None), (3, "hasExecution", "bool", False),
        (4, "execution", "Execution", None), (5, "message", "string", "")],
    "Order": [
        (1, "baseOrder", "BaseOrder", None), (2, "orderType", "int", 0), (3, "ordStatus", "int", 0),
        (4, "cumQty", "double", 0.0), (5, "avgPx", "double", 0.0), (6, "tif", "int", 0), (7, "txId", "string", ""),
        (8, "modified", "int", 0), (9, "seqId", "string", ""), (10, "message", "string", ""),
        (11, "failureReason", "string", "")],
    "BaseOrder": [
        (1, "symbol", "string", ""), (2, "side", "int", 0), (3, "positionSide", "int", 0),
        (4, "positionEffect", "int", 0), (5, "qty", "double", 0.0), (6, "price", "double", 0.0),
        (7, "userId", "string", ""), (8, "accountId", "string", ""), (9, "created", "int", 0),
        (10, "id", "string", ""), (11, "server", "string", ""), (12, "marketName", "string", ""),
        (13, "tradeDate", "int", 0), (14, "strategyId", "string", ""), (15, "route", "string", ""),
        (16, "portfolioId", "string", ""), (17, "commission", "double", 0.0), (18, "tradeAccount", "string", ""),
        (19, "externalOrderId", "string", ""), (20, "subStrategyName", "string", "")],
    "Execution": [(1, "baseOrder", "BaseOrder", None), (2, "orderId", "string", "")],
    "BackTestClosedPositionDailyRsp": [
        (0, "backTestId", "string", ""), (1, "data", ("list", "BackTestClosedPositionDaily"), None),
        (2, "param", "BackTestParam", None), (3, "total", "int", 0), (4, "binData", "string", "")],
    "BackTestClosedPositionDaily": [
        (0, "date", "int", 0), (1, "closedPositions", ("list", "ClosedPosition"), None),
        (2, "profit", "double", 0.0)],
    "ClosedPosition": [
        (0, "id", "string", ""), (1, "accountId", "string", ""), (2, "userId", "string", ""),
        (3, "symbol", "string", ""), (4, "orderSide", "int", 0), (5, "positionSide", "int", 0),
        (6, "positionEffect", "int", 0), (7, "qty", "double", 0.0), (8, "PnL", "double", 0.0),
        (9, "acPnL", "double", 0.0), (10, "tradeAccount", "string", ""), (11, "opened", "int", 0),
        (12, "buyPrice", "double", 0.0), (13, "sellPrice", "double", 0.0), (14, "buyCommission", "double", 0.0),
        (15, "sellCommission", "double", 0.0), (16, "buyTime", "int", 0), (17, "sellTime", "int", 0),
        (18, "buyTradeDate", "int", 0), (19, "sellTradeDate", "int", 0), (20, "closed", "int", 0),
        (21, "message", "string", ""), (22, "profit", "double", 0.0), (23, "strategyId", "string", "")],
}

FILES = [("record", "backtest_record.zdat", "BackTestRecord"),
         ("daily_position", "daily_position.zdat", "BackTestPositionDailyRsp"),
         ("daily_order", "daily_order.zdat", "BackTestOrderDailyRsp"),
         ("close_position", "close_position.zdat", "BackTestClosedPositionDailyRsp")]


# A result file decodes into at most this many values per byte of the file, plus a few for the
# always-written fields of a small file: the kit's files hold well under one. A file whose absent
# fields would fill more (a long list of empty structs, say) is refused, so that reading it, its
# tables and its JSON document all stay linear in the file's size.
VALUES_PER_BYTE = 2
VALUES_ALLOWANCE = 4096


@functools.lru_cache(maxsize=None)
def expanded_size(kind):
    """The values one field of type `kind` decodes into when absent: a struct counts its fields."""
    if isinstance(kind, str) and kind in SCHEMA:
        return sum(expanded_size(field_kind) for _, _, field_kind, _ in SCHEMA[kind])
    return 1


class Budget:
    """The values a file may still decode into."""

    def __init__(self, data_size):
        self.limit = VALUES_PER_BYTE * data_size + VALUES_ALLOWANCE
        self.left = self.limit

    def spend(self, values, where):
        self.left -= values
        if self.left < 0:
            raise DecodeError("%s: the file decodes into more than %d values (at most %d per byte of the file)"
                              % (where, self.limit, VALUES_PER_BYTE))


UNBOUNDED = Budget(float("inf"))
DEFAULT_STRUCTS = {}


def convert(kind, raw, where, budget=UNBOUNDED):
    """`raw` (a decoded value) as the schema's type `kind`."""
    if isinstance(kind, tuple):
        if kind[0] == "list":
            if not isinstance(raw, list) or isinstance(raw, Map):
                raise DecodeError("%s: a list expected" % where)
            return [convert(kind[1], element, where, budget) for element in raw]
        if not isinstance(raw, Map):
            raise DecodeError("%s: a map expected" % where)
        # JSON keys are texts; the first of a repeated key is kept, as the kit's reader does.
        result = {}
        for key, value in raw:
            result.setdefault(convert(kind[1], key, where, budget), convert(kind[2], value, where, budget))
        return result
    if kind in SCHEMA:
        if not isinstance(raw, dict):
            raise DecodeError("%s: a struct expected" % where)
        return decode_struct(kind, raw, where, budget)
    budget.spend(1, where)
    if kind == "string":
        if not isinstance(raw, bytes):
            raise DecodeError("%s: a text expected" % where)
        return raw.decode("utf-8", errors="replace")
    if kind == "double":
        if isinstance(raw, bool) or not isinstance(raw, (int, float)):
            raise DecodeError("%s: a number expected" % where)
        return float(raw)
    if not isinstance(raw, int) or isinstance(raw, bool):
        raise DecodeError("%s: an integer expected" % where)
    return raw != 0 if kind == "bool" else raw


def default_struct(name):
    """The struct of defaults, made once and shared by every absent or empty struct of its type:
    nothing here changes a decoded value."""
    if name not in DEFAULT_STRUCTS:
        DEFAULT_STRUCTS[name] = {field: default_of(kind, default) for _, field, kind, default in SCHEMA[name]}
    return DEFAULT_STRUCTS[name]


def default_of(kind, default):
    if isinstance(kind, tuple):
        return [] if kind[0] == "list" else {}
    if kind in SCHEMA:
        return default_struct(kind)
    return default


def decode_struct(name, fields, where, budget=UNBOUNDED):
    """A struct's fields by name; an absent field takes its default, an unknown tag is left out."""
    if not fields:
        budget.spend(expanded_size(name), where)
        return default_struct(name)
    result = {}
    for tag, field, kind, default in SCHEMA[name]:
        if tag in fields:
            result[field] = convert(kind, fields[tag], "%s.%s" % (where, field), budget)
        else:
            budget.spend(expanded_size(kind), where)
            result[field] = default_of(kind, default)
    return result


def always_written(name):
    """The fields the kit writes into every file of a top-level struct: its id and each nested
    struct (docs/results.md). The file ends where its struct ends, so a file cut short at a field's
    end lacks the last of them."""
    return [(tag, field) for tag, field, kind, _ in SCHEMA[name] if field == "backTestId" or kind in SCHEMA]


def read_file(path, struct_name):
    with open(path, "rb") as f:
        data = f.read()
    if not data:
        raise DecodeError("the file is empty (0 bytes)")
    decoder = Decoder(data)
    try:
        fields = decoder.fields(nested=False)
        decoded = decode_struct(struct_name, fields, struct_name, Budget(len(data)))
    except RecursionError:
        raise DecodeError("nested too deeply")
    for tag, field in always_written(struct_name):
        if tag not in fields:
            raise DecodeError("truncated: no %s (tag %d), which every such file holds" % (field, tag))
    return decoded


# ---- the tables -------------------------------------------------------------------------------

MARKET_TIME = timezone(timedelta(hours=8))  # the markets' time: dates are its midnights
SIDES = {0: "", 1: "buy", 2: "sell"}
POSITION_SIDES = {0: "", 1: "long", 2: "short"}
ORDER_TYPES = {1: "market", 2: "limit", 20: "force_settle"}
ORDER_STATUSES = {
    0: "", 1: "new", 2: "partially_filled", 3: "filled", 4: "done_for_day", 5: "canceled", 6: "replaced",
    7: "pending_cancel", 8: "stopped", 9: "rejected", 10: "suspended", 11: "pending_new", 12: "calculated",
    13: "expired", 14: "accepted_for_bidding", 15: "pending_replace"}


def market_time(ms):
    """The instant in the markets' time; None for 0 and for a number no date has."""
    try:
        return datetime.fromtimestamp(ms / 1000, MARKET_TIME) if ms else None
    except (OverflowError, OSError, ValueError):
        return None


def day_text(ms):
    moment = market_time(ms)
    return moment.strftime("%Y-%m-%d") if moment else ("" if not ms else str(ms))


def time_text(ms):
    moment = market_time(ms)
    return moment.isoformat(timespec="milliseconds") if moment else ("" if not ms else str(ms))


def starting_cash(record):
    return sum(record["param"]["marketCash"].values())


def daily_rows(record):
    rows = []
    previous = starting_cash(record)
    for day in record["data"]:
        asset = day["asset"]
        daily = (asset - previous) / previous * 100 if previous else None
        rows.append({"date": day_text(day["date"]), "total_asset": day["totalAsset"],
                     "cash": day["cashAvailable"], "market_value": day["marketValue"],
                     "daily_return_pct": daily, "return_pct": day["strategyReturn"],
                     "drawdown_pct": day["drawdown"] * 100, "quote_count": day["quoteCount"]})
        previous = asset
    return rows


def order_rows(daily_order):
    last = {}  # by order id: an order listed on several days keeps its last listing
    for day in daily_order["data"]:
        for update in day["orders"]:
            order = update["order"]
            base = order["baseOrder"]
            last[base["id"]] = {
                "date": day_text(day["date"]), "order_id": base["id"], "symbol": base["symbol"],
                "side": SIDES.get(base["side"], base["side"]),
                "position_side": POSITION_SIDES.get(base["positionSide"], base["positionSide"]),
                "type": ORDER_TYPES.get(order["orderType"], order["orderType"]), "qty": base["qty"],
                "price": base["price"], "status": ORDER_STATUSES.get(order["ordStatus"], order["ordStatus"]),
                "filled_qty": order["cumQty"], "avg_price": order["avgPx"], "commission": base["commission"],
                "created": time_text(base["created"]), "modified": time_text(order["modified"]),
                "failure_reason": order["failureReason"], "remark": order["message"]}
    return list(last.values())


def position_rows(daily_position):
    rows = []
    for day in daily_position["data"]:
        for symbol, sides in day["symbolPositionList"].items():
            for side_name, position in (("long", sides["longPosition"]), ("short", sides["shortPosition"])):
                if position["posQty"] == 0:
                    continue
                rows.append({"date": day_text(day["date"]), "symbol": symbol, "side": side_name,
                             "qty": position["posQty"], "available_qty": position["availableQty"],
                             "price": position["posPrice"], "market_value": position["posMarketValue"],
                             "margin": position["posMargin"], "ur_pnl": position["posUrPnL"],
                             "pnl": position["posPnL"]})
    return rows


def closed_rows(close_position):
    rows = []
    for day in close_position["data"]:
        for position in day["closedPositions"]:
            rows.append({"date": day_text(day["date"]), "symbol": position["symbol"],
                         "side": POSITION_SIDES.get(position["positionSide"], position["positionSide"]),
                         "qty": position["qty"], "buy_price": position["buyPrice"],
                         "sell_price": position["sellPrice"], "buy_commission": position["buyCommission"],
                         "sell_commission": position["sellCommission"], "pnl": position["PnL"],
                         "profit_pct": position["profit"], "buy_time": time_text(position["buyTime"]),
                         "sell_time": time_text(position["sellTime"]), "buy_trade_date": position["buyTradeDate"],
                         "sell_trade_date": position["sellTradeDate"]})
    return rows


TABLES = [
    ("daily.csv", "daily", ["date", "total_asset", "cash", "market_value", "daily_return_pct", "return_pct",
                            "drawdown_pct", "quote_count"]),
    ("orders.csv", "orders", ["date", "order_id", "symbol", "side", "position_side", "type", "qty", "price",
                              "status", "filled_qty", "avg_price", "commission", "created", "modified",
                              "failure_reason", "remark"]),
    ("positions.csv", "positions", ["date", "symbol", "side", "qty", "available_qty", "price", "market_value",
                                    "margin", "ur_pnl", "pnl"]),
    ("closed.csv", "closed", ["date", "symbol", "side", "qty", "buy_price", "sell_price", "buy_commission",
                              "sell_commission", "pnl", "profit_pct", "buy_time", "sell_time", "buy_trade_date",
                              "sell_trade_date"]),
]


def build_tables(files):
    return {"daily": daily_rows(files["record"]), "orders": order_rows(files["daily_order"]),
            "positions": position_rows(files["daily_position"]), "closed": closed_rows(files["close_position"])}


def write_table(path, columns, rows):
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.DictWriter(f, fieldnames=columns)
        writer.writeheader()
        for row in rows:
            writer.writerow({key: "" if value is None else value for key, value in row.items()})


def print_totals(record, out):
    run = record["runInfo"]
    print("backTestId: %s" % record["backTestId"], file=out)
    print("window: %s-%s" % (record["param"]["startDate"], record["param"]["endDate"]), file=out)
    print("startTime: %s" % (time_text(run["startTime"]) or "not recorded"), file=out)
    print("stopTime: %s" % (time_text(run["stopTime"]) or "not recorded"), file=out)
    for name, value in record["total"].items():
        if name != "backTestId":
            print("%s: %r" % (name, value), file=out)


# ---- the program ------------------------------------------------------------------------------


def read_all(result_dir):
    files = {}
    for key, name, struct_name in FILES:
        path = os.path.join(result_dir, name)
        try:
            files[key] = read_file(path, struct_name)
        except OSError as error:
            hint = ""
            if os.path.isfile(os.path.join(result_dir, "result", name)):
                hint = " (the run's files are in %s)" % os.path.join(result_dir, "result")
            raise DecodeError("%s: %s%s" % (path, error.strerror or error, hint))
        except DecodeError as error:
            raise DecodeError("%s: not a readable %s: %s" % (path, struct_name, error))
    return files


def main(argv):
    parser = argparse.ArgumentParser(
        prog="read_results.py",
        description="Writes a back-test's result files as CSV tables (daily.csv, orders.csv, positions.csv, "
                    "closed.csv) and prints its totals.")
    parser.add_argument("result_dir", metavar="RESULT_DIR", help="the folder of the four .zdat files")
    parser.add_argument("--out", metavar="DIR", help="write the CSV files here instead of RESULT_DIR")
    parser.add_argument("--json", action="store_true", help="print one JSON document of everything instead")
    args = parser.parse_args(argv)
    try:
        files = read_all(args.result_dir)
    except DecodeError as error:
        print("error: %s" % error, file=sys.stderr)
        return 1
    tables = build_tables(files)
    if args.json:
        document = {"totals": files["record"]["total"], "runInfo": files["record"]["runInfo"], "tables": tables,
                    "files": {name: files[key] for key, name, _ in FILES}}
        json.dump(document, sys.stdout, ensure_ascii=False, indent=1)
        sys.stdout.write("\n")
        return 0
    out_dir = args.out or args.result_dir
    try:
        os.makedirs(out_dir, exist_ok=True)
        for name, key, columns in TABLES:
            write_table(os.path.join(out_dir, name), columns, tables[key])
    except OSError as error:
        print("error: %s: %s" % (error.filename or out_dir, error.strerror or error), file=sys.stderr)
        return 1
    print_totals(files["record"], sys.stdout)
    for name, key, _ in TABLES:
        print("wrote %s (%d rows)" % (os.path.join(out_dir, name), len(tables[key])), file=sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
