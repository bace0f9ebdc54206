// The benchmark's messages for Thrift, field for field the same as the codec's structs.
namespace cpp tavrin_bench

struct TBar {
  1: string symbol,
  2: double open,
  3: double high,
  4: double low,
  5: double close,
  6: double volume,
  7: double amount,
  8: i64 time,
  9: i64 openInterest,
  10: i64 tradeCount,
  11: i32 date,
  12: i32 flags,
}

struct TBarList {
  1: list<TBar> bars,
}

struct TLevel {
  1: double price,
  2: i64 volume,
}

struct TQuote {
  1: string symbol,
  2: i64 time,
  3: double last,
  4: i64 volume,
  5: double turnover,
  6: list<TLevel> bids,
  7: list<TLevel> asks,
}
