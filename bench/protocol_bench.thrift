// The generated bar, quote and order-update structs as Thrift structs with the same fields, for
// bench_protocol (compact protocol).
namespace cpp protocol_bench_thrift

struct KBar {
  1: string symbol,
  2: i32 tradeDate,
  3: i64 timeStop,
  4: i64 timeSpan,
  5: double high,
  6: double low,
  7: double open,
  8: double close,
  9: double volume,
  10: double turnover,
  11: double totalVolume,
  12: double totalTurnover,
  13: double preClose,
  14: double position,
  15: double settle,
  16: double preSettle,
  17: i32 isSuspended,
}

struct KBarList {
  1: list<KBar> data,
}

struct QtyPrice {
  1: double quantity,
  2: double price,
}

struct Quote {
  1: string symbol,
  2: double bid,
  3: double ask,
  4: double bidVol,
  5: double askVol,
  6: double last,
  7: double lastVolume,
  8: double lastTurnover,
  9: double totalVolume,
  10: double totalTurnover,
  11: double high,
  12: double low,
  13: double open,
  14: double close,
  15: i64 timeStamp,
  16: i64 timeSent,
  17: i32 tradeDate,
  18: i64 timeExch,
  19: bool stale,
  20: double ceil,
  21: double floor,
  22: double position,
  23: list<QtyPrice> bids,
  24: list<QtyPrice> asks,
  25: i64 sequenceNo,
  26: double preClose,
  27: double preSettle,
  28: double settle,
  29: i64 timeSpan,
}

struct BaseOrder {
  1: string symbol,
  2: i32 side,
  3: i32 positionSide,
  4: i32 positionEffect,
  5: double qty,
  6: double price,
  7: string userId,
  8: string accountId,
  9: i64 created,
  10: string id,
  11: string server,
  12: string marketName,
  13: i32 tradeDate,
  14: string strategyId,
  15: string route,
  16: string portfolioId,
  17: double commission,
  18: string tradeAccount,
  19: string externalOrderId,
  20: string subStrategyName,
}

struct Order {
  1: BaseOrder baseOrder,
  2: i32 orderType,
  3: i32 ordStatus,
  4: double cumQty,
  5: double avgPx,
  6: i32 tif,
  7: string txId,
  8: i64 modified,
  9: string seqId,
  10: string message,
  11: string failureReason,
}

struct Execution {
  1: BaseOrder baseOrder,
  2: string orderId,
}

struct OrderUpdate {
  1: i32 execType,
  2: Order order,
  3: bool hasExecution,
  4: Execution execution,
  5: string message,
}
