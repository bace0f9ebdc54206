// The generated structs against protobuf and Thrift's compact protocol on the same fields, and
// the JSON text of an order update against jsoncpp's writer.
//
// Binary cases, for a list of 1,000 bars, a quote with two ten-level ladders and an order update:
// encode, decode and encode+decode ("RoundTrip"), each library used as its users would:
// - the codec at precision 255 (plain doubles) and 2 (compressed decimals), encoding into a fresh
//   output per message ("Fresh": a vector taken from the stream) or into one stream cleared
//   before each message ("Reused"), decoding into a reused struct;
// - protobuf: SerializeToArray into a reused buffer, ParseFromArray into a reused message;
// - Thrift compact: a reused memory transport and protocol, reading into a reused struct.
// Names read <message>/<library>[/p<precision>]/<operation>; "s/msg" is per bar, quote or update.

#include <benchmark/benchmark.h>
#include <json/json.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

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
#include "protocol_bench_types.h"

namespace {

// Serves both as the length of the list and as the item count given to report, which is what turns
// the time per list into time per bar.
constexpr int kBars = 1000;
constexpr int kLevels = 10;

// Prices with two decimals, as market data carries them.
double price(int i, int k) {
    // The remainder is taken in integers and only then divided by 100.0, so prices run from
    // 3000.00 to 3019.99 in whole cents. For i = 1 and k = 1 that is 20 / 100.0, or 3000.20. An
    // integer divisor would lose the cents.
    return 3000.0 + (i * 7 + k * 13) % 2000 / 100.0;
}

// Depends on i alone, so each library and each run encodes the same bars.
algo::KBar makeBar(int i) {
    algo::KBar bar;
    bar.symbol = "IF2401.CFE";
    bar.tradeDate = 20240102 + i % 20;
    // Steps one minute per bar, in line with the timeSpan of 60 below. The int64_t factor keeps
    // the product in 64 bits however large i gets.
    bar.timeStop = 1704153600000 + int64_t{60000} * i;
    bar.timeSpan = 60;
    bar.high = price(i, 1);
    bar.low = price(i, 2);
    bar.open = price(i, 3);
    bar.close = price(i, 4);
    bar.volume = 100 + i % 50;
    // Uses volume and close, so it must follow them. Bar 0 has volume 100 and close 3000.52, which
    // gives 90,015,600.
    bar.turnover = bar.volume * bar.close * 300;
    bar.totalVolume = 10000 + i;
    bar.totalTurnover = bar.totalVolume * 3000 * 300;
    bar.preClose = price(i, 5);
    bar.position = 200000 + i;
    return bar;
}

// The setters are all lower case because protobuf's C++ generator lowers field names. The caller
// supplies the target, so a bar can be filled in place inside its list.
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

algo::Quote makeQuote() { return tavrin_test::sampleQuote(kLevels); }

// One of several overloads told apart by the source type. They run while the cases are registered,
// so conversion is not part of any timing.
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
        // Appends an empty level and returns a pointer that the message owns, so nothing is
        // deleted here. The ladder keeps its order.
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

algo::OrderUpdate makeUpdate() { return tavrin_test::sampleOrderUpdate(); }

// ---- the same values for protobuf and Thrift -----------------------------------------------

protocol_bench::KBarList toProtobuf(const algo::KBarList& from) {
    protocol_bench::KBarList to;
    // Each bar is written straight into the element that add_data creates, with no temporary to
    // copy.
    for (const algo::KBar& bar : from.data) copyBar(bar, *to.add_data());
    return to;
}

// Shared by the order and its execution, which both embed a base order. A field added here
// therefore reaches both.
void copyBase(const algo::BaseOrder& from, protocol_bench::BaseOrder& to) {
    to.set_symbol(from.symbol);
    to.set_side(from.side);
    to.set_positionside(from.positionSide);
    to.set_positioneffect(from.positionEffect);
    to.set_qty(from.qty);
    to.set_price(from.price);
    to.set_userid(from.userId);
    to.set_accountid(from.accountId);
    to.set_created(from.created);
    to.set_id(from.id);
    to.set_server(from.server);
    to.set_marketname(from.marketName);
    to.set_tradedate(from.tradeDate);
    to.set_strategyid(from.strategyId);
    to.set_route(from.route);
    to.set_portfolioid(from.portfolioId);
    to.set_commission(from.commission);
    to.set_tradeaccount(from.tradeAccount);
    to.set_externalorderid(from.externalOrderId);
    to.set_substrategyname(from.subStrategyName);
}

protocol_bench::OrderUpdate toProtobuf(const algo::OrderUpdate& from) {
    protocol_bench::OrderUpdate to;
    to.set_exectype(from.execType);
    // Asking for the mutable part creates it and marks it present. The reference stays good while
    // the parent message lives.
    protocol_bench::Order& order = *to.mutable_order();
    copyBase(from.order.baseOrder, *order.mutable_baseorder());
    order.set_ordertype(from.order.orderType);
    order.set_ordstatus(from.order.ordStatus);
    order.set_cumqty(from.order.cumQty);
    order.set_avgpx(from.order.avgPx);
    order.set_tif(from.order.tif);
    order.set_txid(from.order.txId);
    order.set_modified(from.order.modified);
    order.set_seqid(from.order.seqId);
    order.set_message(from.order.message);
    order.set_failurereason(from.order.failureReason);
    to.set_hasexecution(from.hasExecution);
    // Copied whatever hasExecution says, so the encoded size does not hinge on the flag.
    copyBase(from.execution.baseOrder, *to.mutable_execution()->mutable_baseorder());
    to.mutable_execution()->set_orderid(from.execution.orderId);
    to.set_message(from.message);
    return to;
}

namespace tb = protocol_bench_thrift;

// Fills the public members directly. Plain assignment does not set Thrift's __isset flags, and a
// field declared optional is written only when its flag is set, so such a field would need the
// generated setter.
tb::KBarList toThrift(const algo::KBarList& from) {
    tb::KBarList to;
    for (const algo::KBar& in : from.data) {
        tb::KBar bar;
        bar.symbol = in.symbol;
        bar.tradeDate = in.tradeDate;
        bar.timeStop = in.timeStop;
        bar.timeSpan = in.timeSpan;
        bar.high = in.high;
        bar.low = in.low;
        bar.open = in.open;
        bar.close = in.close;
        bar.volume = in.volume;
        bar.turnover = in.turnover;
        bar.totalVolume = in.totalVolume;
        bar.totalTurnover = in.totalTurnover;
        bar.preClose = in.preClose;
        bar.position = in.position;
        bar.settle = in.settle;
        bar.preSettle = in.preSettle;
        bar.isSuspended = in.isSuspended;
        to.data.push_back(bar);
    }
    return to;
}

tb::Quote toThrift(const algo::Quote& from) {
    tb::Quote to;
    to.symbol = from.symbol;
    to.bid = from.bid;
    to.ask = from.ask;
    to.bidVol = from.bidVol;
    to.askVol = from.askVol;
    to.last = from.last;
    to.lastVolume = from.lastVolume;
    to.lastTurnover = from.lastTurnover;
    to.totalVolume = from.totalVolume;
    to.totalTurnover = from.totalTurnover;
    to.high = from.high;
    to.low = from.low;
    to.open = from.open;
    to.close = from.close;
    to.timeStamp = from.timeStamp;
    to.timeSent = from.timeSent;
    to.tradeDate = from.tradeDate;
    to.timeExch = from.timeExch;
    to.stale = from.stale;
    to.ceil = from.ceil;
    to.floor = from.floor;
    to.position = from.position;
    to.sequenceNo = from.sequenceNo;
    to.preClose = from.preClose;
    to.preSettle = from.preSettle;
    to.settle = from.settle;
    to.timeSpan = from.timeSpan;
    // One lambda for both sides of the book. It appends in order, so the best-to-worst or other
    // order of the source ladder is kept as it stands.
    const auto copyLadder = [](const std::vector<algo::QtyPrice>& in,
                               std::vector<tb::QtyPrice>& out) {
        for (const auto& level : in) {
            tb::QtyPrice copy;
            copy.quantity = level.quantity;
            copy.price = level.price;
            out.push_back(copy);
        }
    };
    copyLadder(from.bids, to.bids);
    copyLadder(from.asks, to.asks);
    return to;
}

// Returns by value and is called twice per update, once for the order and once for the execution.
tb::BaseOrder toThrift(const algo::BaseOrder& from) {
    tb::BaseOrder to;
    to.symbol = from.symbol;
    to.side = from.side;
    to.positionSide = from.positionSide;
    to.positionEffect = from.positionEffect;
    to.qty = from.qty;
    to.price = from.price;
    to.userId = from.userId;
    to.accountId = from.accountId;
    to.created = from.created;
    to.id = from.id;
    to.server = from.server;
    to.marketName = from.marketName;
    to.tradeDate = from.tradeDate;
    to.strategyId = from.strategyId;
    to.route = from.route;
    to.portfolioId = from.portfolioId;
    to.commission = from.commission;
    to.tradeAccount = from.tradeAccount;
    to.externalOrderId = from.externalOrderId;
    to.subStrategyName = from.subStrategyName;
    return to;
}

tb::OrderUpdate toThrift(const algo::OrderUpdate& from) {
    tb::OrderUpdate to;
    to.execType = from.execType;
    to.order.baseOrder = toThrift(from.order.baseOrder);
    to.order.orderType = from.order.orderType;
    to.order.ordStatus = from.order.ordStatus;
    to.order.cumQty = from.order.cumQty;
    to.order.avgPx = from.order.avgPx;
    to.order.tif = from.order.tif;
    to.order.txId = from.order.txId;
    to.order.modified = from.order.modified;
    to.order.seqId = from.order.seqId;
    to.order.message = from.order.message;
    to.order.failureReason = from.order.failureReason;
    to.hasExecution = from.hasExecution;
    to.execution.baseOrder = toThrift(from.execution.baseOrder);
    to.execution.orderId = from.execution.orderId;
    to.message = from.message;
    return to;
}

// ---- the messages, as a decoder leaves them: with the precision of their compressed doubles --

algo::KBarList barList(uint8_t precision) {
    // The list and each bar carry a precision of their own, so both have to be set. The bar's is
    // set on back(), after the push, on the element that stays in the list.
    algo::KBarList list;
    list.precision = precision;
    for (int i = 0; i < kBars; ++i) {
        list.data.push_back(makeBar(i));
        list.data.back().precision = precision;
    }
    return list;
}

algo::Quote quoteAt(uint8_t precision) {
    algo::Quote quote = makeQuote();
    quote.precision = precision;
    // Each level is a struct with its own precision, so setting the quote's alone would leave the
    // ladders at their default.
    for (auto& level : quote.bids) level.precision = precision;
    for (auto& level : quote.asks) level.precision = precision;
    return quote;
}

algo::OrderUpdate updateAt(uint8_t precision) {
    algo::OrderUpdate update = makeUpdate();
    // Walks the update and its four nested structs through their common base. A nested struct
    // added to the message must be listed here too, or it keeps its default precision. The
    // pointers refer to the local copy and are used before it is returned.
    for (kiv::ZelStructBase* part :
         std::initializer_list<kiv::ZelStructBase*>{&update, &update.order, &update.order.baseOrder,
                                                    &update.execution, &update.execution.baseOrder})
        part->precision = precision;
    return update;
}

// ---- the cases -----------------------------------------------------------------------------

enum class Op { Encode, Decode, RoundTrip };

// Turns a run into time per item: 200 iterations over 1,000 bars in 0.01 s make 20 million bars a
// second, inverted to 50 ns. The byte count is for the whole encoded message, so for a list it
// covers all its bars.
void report(benchmark::State& state, int items, size_t encodedBytes) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * items);
    state.counters["s/msg"] = benchmark::Counter(
        static_cast<double>(items),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["bytes"] = static_cast<double>(encodedBytes);
}

// The codec: a fresh vector per message, or one stream cleared for each.
template <typename T>
void zelCase(benchmark::State& state, const T& value, int items, Op op, bool reuse) {
    // Both buffers live outside the encode lambda, because it returns a pointer into one of them.
    // That pointer holds only until the next call.
    kiv::ZelOutputStream<kiv::BufferWriter> reused;
    std::vector<char> fresh;
    const auto encode = [&]() -> std::pair<const char*, size_t> {
        if (reuse) {
            // The clear has to come before the write, so that the stream holds this message alone.
            reused.clear();
            value.writeTo(reused);
            return {reused.buffer, reused.length};
        }
        kiv::ZelOutputStream<kiv::BufferWriterVector> os;
        value.writeTo(os);
        // Takes the buffer out of the local stream, so the returned pointer outlives it. Assigning
        // to fresh also lets go of the previous message's memory, and that cost belongs to the
        // Fresh case.
        fresh = os.takeBuffer();
        return {fresh.data(), fresh.size()};
    };
    T decoded;
    const auto decode = [&](const char* data, size_t size) {
        kiv::ZelInputStream is(data, size);
        decoded.readFrom(is);
        // Lets the address escape, so the compiler must carry out the decoder's writes although
        // nothing reads them.
        benchmark::DoNotOptimize(&decoded);
    };
    // One encode before the timing supplies the input for Decode and the size for report. The
    // bytes are copied because the next encode overwrites or replaces the buffer.
    const auto [data, size] = encode();
    const std::vector<char> bytes(data, data + size);
    for (auto _ : state) {
        // Leaves the iteration early, so a Decode run pays nothing for encoding.
        if (op == Op::Decode) {
            decode(bytes.data(), bytes.size());
            continue;
        }
        const auto [out, length] = encode();
        benchmark::DoNotOptimize(out);
        // Reads directly from the encoder's buffer, with no copy between the two halves.
        if (op == Op::RoundTrip) decode(out, length);
        benchmark::ClobberMemory();
    }
    report(state, items, bytes.size());
}

template <typename M>
void protobufCase(benchmark::State& state, const M& message, int items, Op op) {
    // Sized once from the message, which does not change during the run: 200 encoded bytes get a
    // buffer of 464. SerializeToArray fails if the space given is too small.
    std::string buffer(2 * message.ByteSizeLong() + 64, '\0');  // reused, never resized
    const std::string bytes = message.SerializeAsString();
    M decoded;
    for (auto _ : state) {
        // Starts from the prepared bytes, which is what Decode uses. The encoding branch points
        // data and size at its own output instead.
        const char* data = bytes.data();
        size_t size = bytes.size();
        if (op != Op::Decode) {
            if (!message.SerializeToArray(buffer.data(), static_cast<int>(buffer.size())))
                state.SkipWithError("serialize failed");
            data = buffer.data();
            // The serialising call above has just worked out and cached this size, so reading it
            // costs no second pass over the fields. It must stay after that call. The buffer's own
            // size is larger than the message.
            size = message.GetCachedSize();
            benchmark::DoNotOptimize(data);
        }
        if (op != Op::Encode) {
            // Parsing clears the message first, so a reused one ends up with 1,000 bars each time
            // and does not pile them up.
            if (!decoded.ParseFromArray(data, static_cast<int>(size)))
                state.SkipWithError("parse failed");
            benchmark::DoNotOptimize(&decoded);
        }
        benchmark::ClobberMemory();
    }
    report(state, items, bytes.size());
}

using apache::thrift::protocol::TCompactProtocolT;
using apache::thrift::transport::TMemoryBuffer;

template <typename T>
void thriftCase(benchmark::State& state, const T& value, int items, Op op) {
    auto out = std::make_shared<TMemoryBuffer>();
    // Naming the transport type as a template argument lets the protocol call it directly instead
    // of through the virtual transport interface.
    TCompactProtocolT<TMemoryBuffer> writer(out);
    value.write(&writer);
    // A copy, so the bytes for Decode survive when the loop resets the transport. It is not const
    // because the transport takes a pointer to mutable bytes.
    std::string bytes = out->getBufferAsString();
    auto in = std::make_shared<TMemoryBuffer>();
    TCompactProtocolT<TMemoryBuffer> reader(in);
    T decoded;
    for (auto _ : state) {
        uint8_t* data = reinterpret_cast<uint8_t*>(bytes.data());
        uint32_t size = static_cast<uint32_t>(bytes.size());
        if (op != Op::Decode) {
            // Empties the transport but keeps its memory. Without it, messages would pile up and
            // getBuffer would return them all.
            out->resetBuffer();
            value.write(&writer);
            // Hands back a pointer into the transport and the length written, without copying.
            out->getBuffer(&data, &size);
            benchmark::DoNotOptimize(data);
        }
        if (op != Op::Encode) {
            // OBSERVE makes the transport read the given memory in place without owning it, so
            // data must stay valid until the read ends. It is repeated each time because reading
            // uses the input up.
            in->resetBuffer(data, size, TMemoryBuffer::OBSERVE);
            decoded.read(&reader);
            benchmark::DoNotOptimize(&decoded);
        }
        benchmark::ClobberMemory();
    }
    report(state, items, bytes.size());
}

// Pairs each operation with the word used for it in the benchmark names.
constexpr std::pair<Op, const char*> kOps[] = {
    {Op::Encode, "Encode"}, {Op::Decode, "Decode"}, {Op::RoundTrip, "RoundTrip"}};

// Registers 16 cases per message: ten for the codec (four Encode, two Decode, four RoundTrip) and
// three each for protobuf and Thrift. The make argument builds the value at a given precision, and
// the two converters turn it into the other libraries' types.
template <typename Make, typename Pb, typename Thrift>
void registerMessage(const std::string& name, Make make, int items, Pb toPb, Thrift toThr) {
    for (const auto& [op, opName] : kOps) {
        for (const uint8_t precision : {uint8_t{255}, uint8_t{2}}) {
            // Gives names such as Quote/Zel/p2/EncodeReused once the suffix below is added.
            const std::string prefix = name + "/Zel/p" + std::to_string(precision) + "/" + opName;
            const auto value = make(precision);
            // Fresh and Reused differ only in how output is written, so Decode gets a single case.
            // The true passed on affects just the one encode that prepares its input.
            if (op == Op::Decode) {
                // Captures by value because the library runs the case later, when these locals are
                // gone. Each case so owns its copy of the message.
                benchmark::RegisterBenchmark(prefix.c_str(), [=](benchmark::State& s) {
                    zelCase(s, value, items, op, true);
                });
                continue;
            }
            for (const bool reuse : {false, true}) {
                const std::string full = prefix + (reuse ? "Reused" : "Fresh");
                benchmark::RegisterBenchmark(full.c_str(), [=](benchmark::State& s) {
                    zelCase(s, value, items, op, reuse);
                });
            }
        }
        // The converters copy fields and do not look at precision, so any value would give the
        // same message here.
        const auto pb = toPb(make(255));
        benchmark::RegisterBenchmark((name + "/Protobuf/" + opName).c_str(),
                                     [=](benchmark::State& s) { protobufCase(s, pb, items, op); });
        const auto thr = toThr(make(255));
        benchmark::RegisterBenchmark((name + "/Thrift/" + opName).c_str(),
                                     [=](benchmark::State& s) { thriftCase(s, thr, items, op); });
    }
}

// Runs during static initialisation, as the BENCHMARK macros do, so the cases are known before
// main starts. The small lambdas are needed because toProtobuf and toThrift are overloaded, and a
// bare name could not be deduced as a template argument.
const bool kBinaryCasesRegistered = [] {
    registerMessage(
        "Bars", barList, kBars, [](const algo::KBarList& v) { return toProtobuf(v); },
        [](const algo::KBarList& v) { return toThrift(v); });
    registerMessage(
        "Quote", quoteAt, 1, [](const algo::Quote& v) { return toProtobuf(v); },
        [](const algo::Quote& v) { return toThrift(v); });
    registerMessage(
        "OrderUpdate", updateAt, 1, [](const algo::OrderUpdate& v) { return toProtobuf(v); },
        [](const algo::OrderUpdate& v) { return toThrift(v); });
    return true;
}();

// ---- JSON text of an order update ------------------------------------------------------------

Json::Value jsoncppBase(const algo::BaseOrder& b) {
    // A jsoncpp object keeps its members sorted by key, so the text comes out in key order and not
    // in the order of these assignments.
    Json::Value v(Json::objectValue);
    v["symbol"] = b.symbol;
    v["side"] = b.side;
    v["positionSide"] = b.positionSide;
    v["positionEffect"] = b.positionEffect;
    v["qty"] = b.qty;
    v["price"] = b.price;
    v["userId"] = b.userId;
    v["accountId"] = b.accountId;
    // Naming jsoncpp's own 64-bit type keeps the choice of constructor unambiguous, whatever type
    // int64_t stands for on the platform.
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

// Builds the nested objects first and then attaches them to the outer one.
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
    // Moved to avoid a deep copy of the subtree, which would add to the time measured for jsoncpp.
    // The local is not used again.
    v["order"] = std::move(order);
    v["hasExecution"] = u.hasExecution;
    v["execution"] = std::move(execution);
    v["message"] = u.message;
    return v;
}

std::unique_ptr<Json::StreamWriter> compactWriter() {
    Json::StreamWriterBuilder builder;
    // Empty indentation makes jsoncpp write everything on one line, without line breaks or
    // padding.
    builder["indentation"] = "";
    // The builder hands over a raw pointer that the caller must delete, hence the unique_ptr. The
    // writer does not need the builder afterwards.
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

// The update is built before the loop, so only the production of the text is timed.
void BM_OrderUpdate_Json_WriteToJsonString(benchmark::State& state) {
    const algo::OrderUpdate update = makeUpdate();
    for (auto _ : state) benchmark::DoNotOptimize(update.writeToJsonString());
}
BENCHMARK(BM_OrderUpdate_Json_WriteToJsonString);

void BM_OrderUpdate_Json_TreeToText(benchmark::State& state) {
    const algo::OrderUpdate update = makeUpdate();
    // Builds the tree and turns it into text on each pass, so its time covers both steps and the
    // release of the tree.
    for (auto _ : state) benchmark::DoNotOptimize(kiv::RZ_Json::toText(update.writeToJson()));
}
BENCHMARK(BM_OrderUpdate_Json_TreeToText);

// jsoncpp: the value built from the struct and written, as writeToJsonString does both.
void BM_OrderUpdate_Json_Jsoncpp(benchmark::State& state) {
    const algo::OrderUpdate update = makeUpdate();
    // Made once, so configuring the writer stays out of the timing. The output stream below is new
    // for each message, and its allocation is counted.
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
    // Subtracting this case's time from BM_OrderUpdate_Json_Jsoncpp gives roughly what building
    // the value costs.
    const Json::Value value = jsoncppUpdate(makeUpdate());
    const auto writer = compactWriter();
    for (auto _ : state) {
        std::ostringstream out;
        writer->write(value, &out);
        benchmark::DoNotOptimize(out.str());
    }
}
BENCHMARK(BM_OrderUpdate_Json_JsoncppWriteOnly);

}  // namespace
