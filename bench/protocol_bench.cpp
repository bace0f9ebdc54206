// The generated structs against protobuf messages with the same fields (encode and decode of a
// list of bars and of a quote with two ten-level ladders), and the JSON text of an order update
// against jsoncpp's writer.

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/codec/zel_stream.h"
#include "framework/util/rz_json.h"
#include "protocol/bar.h"
#include "protocol/order.h"
#include "protocol/quote.h"
#include "protocol_bench.pb.h"
#include "support/samples.h"

namespace {

constexpr int kBars = 1000;
constexpr int kLevels = 10;

// Prices with two decimals, as market data carries them.
double price(int i, int k) { return 3000.0 + (i * 7 + k * 13) % 2000 / 100.0; }

algo::KBar makeBar(int i) {
    algo::KBar bar;
    bar.symbol = "IF2401.CFE";
    bar.tradeDate = 20240102 + i % 20;
    bar.timeStop = 1704153600000 + int64_t{60000} * i;
    bar.timeSpan = 60;
    bar.high = price(i, 1);
    bar.low = price(i, 2);
    bar.open = price(i, 3);
    bar.close = price(i, 4);
    bar.volume = 100 + i % 50;
    bar.turnover = bar.volume * bar.close * 300;
    bar.totalVolume = 10000 + i;
    bar.totalTurnover = bar.totalVolume * 3000 * 300;
    bar.preClose = price(i, 5);
    bar.position = 200000 + i;
    return bar;
}

void copyBar(const algo::KBar& from, protocol_bench::KBar& to) {
    to.set_symbol(from.symbol);
    to.set_tradedate(from.tradeDate);
    to.set_timestop(from.timeStop);
    to.set_timespan(from.timeSpan);
    to.set_high(from.high);
    to.set_low(from.low);
    to.set_open(from.open);
    to.set_close(from.close);
    to.set_volume(from.volume);
    to.set_turnover(from.turnover);
    to.set_totalvolume(from.totalVolume);
    to.set_totalturnover(from.totalTurnover);
    to.set_preclose(from.preClose);
    to.set_position(from.position);
}

protocol_bench::Quote toProtobuf(const algo::Quote& from) {
    protocol_bench::Quote to;
    to.set_symbol(from.symbol);
    to.set_bid(from.bid);
    to.set_ask(from.ask);
    to.set_bidvol(from.bidVol);
    to.set_askvol(from.askVol);
    to.set_last(from.last);
    to.set_lastvolume(from.lastVolume);
    to.set_lastturnover(from.lastTurnover);
    to.set_totalvolume(from.totalVolume);
    to.set_totalturnover(from.totalTurnover);
    to.set_high(from.high);
    to.set_low(from.low);
    to.set_open(from.open);
    to.set_close(from.close);
    to.set_timestamp(from.timeStamp);
    to.set_timesent(from.timeSent);
    to.set_tradedate(from.tradeDate);
    to.set_timeexch(from.timeExch);
    to.set_ceil(from.ceil);
    to.set_floor(from.floor);
    to.set_preclose(from.preClose);
    to.set_sequenceno(from.sequenceNo);
    for (const auto& level : from.bids) {
        auto* out = to.add_bids();
        out->set_price(level.price);
        out->set_quantity(level.quantity);
    }
    for (const auto& level : from.asks) {
        auto* out = to.add_asks();
        out->set_price(level.price);
        out->set_quantity(level.quantity);
    }
    return to;
}

template <typename T>
std::vector<char> encode(const T& value) {
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    value.writeTo(os);
    return os.takeBuffer();
}

// A struct as a decoder leaves it: with the precision of its compressed doubles, or 255.
algo::KBarList barList(uint8_t precision) {
    algo::KBarList list;
    for (int i = 0; i < kBars; ++i) {
        list.data.push_back(makeBar(i));
        list.data.back().precision = precision;
    }
    return list;
}

algo::Quote quoteAt(uint8_t precision) {
    algo::Quote quote = tavrin_test::sampleQuote(kLevels);
    quote.precision = precision;
    for (auto& level : quote.bids) level.precision = precision;
    for (auto& level : quote.asks) level.precision = precision;
    return quote;
}

void BM_BarList_Encode_Zel(benchmark::State& state) {
    const algo::KBarList list = barList(static_cast<uint8_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(encode(list));
    state.SetItemsProcessed(state.iterations() * kBars);
}
BENCHMARK(BM_BarList_Encode_Zel)->Arg(255)->Arg(2);

void BM_BarList_Encode_Protobuf(benchmark::State& state) {
    protocol_bench::KBarList list;
    for (int i = 0; i < kBars; ++i) copyBar(makeBar(i), *list.add_data());
    for (auto _ : state) benchmark::DoNotOptimize(list.SerializeAsString());
    state.SetItemsProcessed(state.iterations() * kBars);
}
BENCHMARK(BM_BarList_Encode_Protobuf);

void BM_BarList_Decode_Zel(benchmark::State& state) {
    const std::vector<char> bytes = encode(barList(static_cast<uint8_t>(state.range(0))));
    for (auto _ : state) {
        algo::KBarList list;
        kiv::ZelInputStream is(bytes.data(), bytes.size());
        list.readFrom(is);
        benchmark::DoNotOptimize(list);
    }
    state.SetItemsProcessed(state.iterations() * kBars);
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_BarList_Decode_Zel)->Arg(255)->Arg(2);

void BM_BarList_Decode_Protobuf(benchmark::State& state) {
    protocol_bench::KBarList source;
    for (int i = 0; i < kBars; ++i) copyBar(makeBar(i), *source.add_data());
    const std::string bytes = source.SerializeAsString();
    for (auto _ : state) {
        protocol_bench::KBarList list;
        list.ParseFromString(bytes);
        benchmark::DoNotOptimize(list);
    }
    state.SetItemsProcessed(state.iterations() * kBars);
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_BarList_Decode_Protobuf);

void BM_Quote_Encode_Zel(benchmark::State& state) {
    const algo::Quote quote = quoteAt(static_cast<uint8_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(encode(quote));
}
BENCHMARK(BM_Quote_Encode_Zel)->Arg(255)->Arg(2);

void BM_Quote_Encode_Protobuf(benchmark::State& state) {
    const protocol_bench::Quote quote = toProtobuf(tavrin_test::sampleQuote(kLevels));
    for (auto _ : state) benchmark::DoNotOptimize(quote.SerializeAsString());
}
BENCHMARK(BM_Quote_Encode_Protobuf);

void BM_Quote_Decode_Zel(benchmark::State& state) {
    const std::vector<char> bytes = encode(quoteAt(static_cast<uint8_t>(state.range(0))));
    for (auto _ : state) {
        algo::Quote quote;
        kiv::ZelInputStream is(bytes.data(), bytes.size());
        quote.readFrom(is);
        benchmark::DoNotOptimize(quote);
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_Quote_Decode_Zel)->Arg(255)->Arg(2);

void BM_Quote_Decode_Protobuf(benchmark::State& state) {
    const std::string bytes = toProtobuf(tavrin_test::sampleQuote(kLevels)).SerializeAsString();
    for (auto _ : state) {
        protocol_bench::Quote quote;
        quote.ParseFromString(bytes);
        benchmark::DoNotOptimize(quote);
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_Quote_Decode_Protobuf);

// ---- JSON text of an order update ------------------------------------------------------------


Json::Value jsoncppBase(const algo::BaseOrder& b) {
    Json::Value v(Json::objectValue);
    v["symbol"] = b.symbol;
    v["side"] = b.side;
    v["positionSide"] = b.positionSide;
    v["positionEffect"] = b.positionEffect;
    v["qty"] = b.qty;
    v["price"] = b.price;
    v["userId"] = b.userId;
    v["accountId"] = b.accountId;
    v["created"] = Json::Int64(b.created);
    v["id"] = b.id;
    v["server"] = b.server;
    v["marketName"] = b.marketName;
    v["tradeDate"] = b.tradeDate;
    v["strategyId"] = b.strategyId;
    v["route"] = b.route;
    v["portfolioId"] = b.portfolioId;
    v["commission"] = b.commission;
    v["tradeAccount"] = b.tradeAccount;
    v["externalOrderId"] = b.externalOrderId;
    v["subStrategyName"] = b.subStrategyName;
    return v;
}

Json::Value jsoncppUpdate(const algo::OrderUpdate& u) {
    Json::Value order(Json::objectValue);
    order["baseOrder"] = jsoncppBase(u.order.baseOrder);
    order["orderType"] = u.order.orderType;
    order["ordStatus"] = u.order.ordStatus;
    order["cumQty"] = u.order.cumQty;
    order["avgPx"] = u.order.avgPx;
    order["tif"] = u.order.tif;
    order["txId"] = u.order.txId;
    order["modified"] = Json::Int64(u.order.modified);
    order["seqId"] = u.order.seqId;
    order["message"] = u.order.message;
    order["failureReason"] = u.order.failureReason;
    Json::Value execution(Json::objectValue);
    execution["baseOrder"] = jsoncppBase(u.execution.baseOrder);
    execution["orderId"] = u.execution.orderId;
    Json::Value v(Json::objectValue);
    v["execType"] = u.execType;
    v["order"] = std::move(order);
    v["hasExecution"] = u.hasExecution;
    v["execution"] = std::move(execution);
    v["message"] = u.message;
    return v;
}

std::unique_ptr<Json::StreamWriter> compactWriter() {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

void BM_OrderUpdate_Json_WriteToJsonString(benchmark::State& state) {
    const algo::OrderUpdate update = tavrin_test::sampleOrderUpdate();
    for (auto _ : state) benchmark::DoNotOptimize(update.writeToJsonString());
}
BENCHMARK(BM_OrderUpdate_Json_WriteToJsonString);

void BM_OrderUpdate_Json_TreeToText(benchmark::State& state) {
    const algo::OrderUpdate update = tavrin_test::sampleOrderUpdate();
    for (auto _ : state) benchmark::DoNotOptimize(kiv::RZ_Json::toText(update.writeToJson()));
}
BENCHMARK(BM_OrderUpdate_Json_TreeToText);

// jsoncpp: the value built from the struct and written, as writeToJsonString does both.
void BM_OrderUpdate_Json_Jsoncpp(benchmark::State& state) {
    const algo::OrderUpdate update = tavrin_test::sampleOrderUpdate();
    const auto writer = compactWriter();
    for (auto _ : state) {
        std::ostringstream out;
        writer->write(jsoncppUpdate(update), &out);
        benchmark::DoNotOptimize(out.str());
    }
}
BENCHMARK(BM_OrderUpdate_Json_Jsoncpp);

// jsoncpp's writer alone, on a value built beforehand.
void BM_OrderUpdate_Json_JsoncppWriteOnly(benchmark::State& state) {
    const Json::Value value = jsoncppUpdate(tavrin_test::sampleOrderUpdate());
    const auto writer = compactWriter();
    for (auto _ : state) {
        std::ostringstream out;
        writer->write(value, &out);
        benchmark::DoNotOptimize(out.str());
    }
}
BENCHMARK(BM_OrderUpdate_Json_JsoncppWriteOnly);

}  // namespace
