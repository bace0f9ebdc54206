// Reading the configuration: the full example document of a strategy start-up parsed and
// filled into GlobalOption, against a bare jsoncpp parse of the same text with the same reader
// settings. The difference is the cost of filling the option records.
#include <benchmark/benchmark.h>
#include <json/reader.h>

#include <memory>
#include <string>

#include "common/global_option.h"
#include "common/json_read.h"

namespace {

// The four benchmarks here split the same start-up work into stages so that their times can be set
// against each other. One reads the text with plain jsoncpp, one runs parseDocument alone, one
// fills a GlobalOption from a tree parsed beforehand, and one does parse and fill together. They
// share this one text and keep no results between passes. The text contains both comment styles,
// so a reader used on it has to accept comments.
const std::string kDocument = R"({
  // log, login and services
  "user": "quant_user_01", "token": "0123456789abcdef0123456789abcdef",
  "loglevel": "info", "logpath": "/var/log/quant", "console": false,
  "broker": "https -h login.example.com -p 443",
  "base_broker": "tcp -h 10.0.0.5 -p 19000", "kbar_broker": "zog://kbar.example.com:8000",
  "factor_broker": "ssl://factor.example.com:9443",
  "use_kiv": true, "force_intranet": false, "conn_fail_retry": true, "auto_reconnect": true,
  /* local cache and store tuning */
  "cache": "socket://8080/job1", "data_failure_retry_times": 30,
  "write_buffer_size": 4194304, "db_write_buffer_size": 0, "target_file_size_base": 67108864,
  "target_file_size_multiplier": 2, "max_bytes_for_level_base": 1073741824,
  "max_bytes_for_level_multiplier": 10, "max_open_files": 1000,
  // the strategy
  "instance_id": "20240101BI", "local_replay": true, "force_before_market_open": true,
  "strategy_endpoint": "ssl://strategy.example.com:9443", "kbar_endpoint": "tcp://kbar.example.com:9001",
  "initialize": {
    "symbols": ["600000.SH", "600036.SH", "000001.SZ", "000002.SZ", "601318.SH", "600519.SH"],
    "symbol_sets": ["000300.IDX", "000905.IDX"],
    "fields": ["pe_ttm", "pb", "roe", "market_cap"],
    "bars": [{"interval": "1day", "count": 250, "match": 1},
             {"interval": "5min", "count": 480, "partial_cached": true},
             {"interval": "1min", "count": 240}],
    "match_period": "W", "match_day_index": 2,
    "match_time_range": [["9:30", "11:30"], ["13:00", "15:00"]],
    "commission": 0.0003, "order_volume_ratio": 0.25, "mode": "group_only",
    "backtest": {"start_date": 20200102, "end_date": 20231229, "slippage": 1,
                 "cash": {"CS": 10000000, "CF": 5000000}},
    "realtime": {"pre_market_time": "9:15", "closing_time": "14:57", "group_timeout": 800, "timer_cycle": 60}
  }
})";

// The reader is built once, before the loop, so building it is not timed. The tree and the error
// string are new in each pass, so creating and freeing them is part of the measured time.
void BM_BareJsoncppParse(benchmark::State& state) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    // Comments are accepted but not stored. Collecting them would make jsoncpp attach their text
    // to the values and add work to each parse.
    builder["collectComments"] = false;
    // jsoncpp throws when nesting goes deeper than stackLimit, so the limit comes from the
    // configuration code's own constant instead of a second number kept here.
    builder["stackLimit"] = Tavrin::config::kMaxDepth;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (auto _ : state) {
        Json::Value root;
        std::string errors;
        // The parser takes a half-open range: the second pointer is one past the last character.
        bool ok = reader->parse(kDocument.data(), kDocument.data() + kDocument.size(), &root, &errors);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(root);
    }
}
BENCHMARK(BM_BareJsoncppParse);

void BM_DocumentToGlobalOption(benchmark::State& state) {
    ::setenv("HOME", "/home/bench", 0);
    for (auto _ : state) {
        // A new record per pass means that no value carries over from the pass before. Its
        // construction and destruction are timed too.
        GlobalOption option;
        // The second argument true includes the strategy section, as argument 1 does in
        // BM_FillFromParsedTree.
        option.parse(Tavrin::config::parseDocument(kDocument), true);
        benchmark::DoNotOptimize(option);
    }
}
BENCHMARK(BM_DocumentToGlobalOption);

// The document's own parse (its thread's reader and error handling), without the filling.
void BM_ParseDocumentOnly(benchmark::State& state) {
    for (auto _ : state) {
        // The tree is destroyed at the end of each pass, as in BM_BareJsoncppParse, so both times
        // include freeing its nodes.
        Json::Value root = Tavrin::config::parseDocument(kDocument);
        benchmark::DoNotOptimize(root);
    }
}
BENCHMARK(BM_ParseDocumentOnly);

// The filling alone, from a tree parsed once; argument 1 with the strategy section.
void BM_FillFromParsedTree(benchmark::State& state) {
    ::setenv("HOME", "/home/bench", 0);
    // The tree is const and shared by all passes, so the filling can only read it.
    const Json::Value root = Tavrin::config::parseDocument(kDocument);
    for (auto _ : state) {
        GlobalOption option;
        option.parse(root, state.range(0) != 0);
        benchmark::DoNotOptimize(option);
    }
}
// The gap between the /0 and /1 results is the cost of filling the strategy section.
BENCHMARK(BM_FillFromParsedTree)->Arg(0)->Arg(1);

}  // namespace
