// Encode and decode of the codec against protobuf and Thrift's compact protocol, on the same
// fields and values: a list of 10,000 bars and a quote with two ten-level ladders. The codec
// runs at precision 255 (plain doubles) and 2 (compressed decimals).
//
// Encodes write into a fresh output each time (one buffer per message, as a sender does);
// decodes read into a reused destination. "s/msg" is per bar or per quote.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "codec_bench.pb.h"
#include "codec_bench_types.h"
#include "framework/codec/zel_stream.h"

namespace {

// ---- the codec's structs, written the way generated structs are ---------------------------

bool differs(double value) {
    // Tests a double against its default of zero, so writeTo can leave the field out: 0.0000005
    // counts as zero, 0.01 does not. The negated comparison makes NaN count as different, so a NaN
    // is written rather than lost.
    return !(std::fabs(value) < 1e-6);
}

// Constructors are user-provided, as generated ones are.
struct Bar : kiv::ZelStructBase {
    Bar() {}
    std::string symbol;
    // These initial values must agree with resetDefault and with the tests in writeTo, because a
    // field left out of the message comes back as whatever the reset put here.
    double open = 0, high = 0, low = 0, close = 0, volume = 0, amount = 0;
    int64_t time = 0, openInterest = 0, tradeCount = 0;
    int32_t date = 0, flags = 0;

    // Leaves the inherited precision alone; readFrom overwrites that from the stream.
    void resetDefault() {
        symbol.clear();
        open = high = low = close = volume = amount = 0;
        time = openInterest = tradeCount = 0;
        date = flags = 0;
    }
    void readFrom(kiv::ZelInputStream& is) {
        // The destination is reused between messages, and writeTo omits fields that hold their
        // default. Without this reset an omitted field would keep the value of the previous
        // message.
        resetDefault();
        is.savePrecision();
        is.read(symbol, 0, false);
        is.read(open, 1, false);
        is.read(high, 2, false);
        is.read(low, 3, false);
        is.read(close, 4, false);
        is.read(volume, 5, false);
        is.read(amount, 6, false);
        is.read(time, 7, false);
        is.read(openInterest, 8, false);
        is.read(tradeCount, 9, false);
        is.read(date, 10, false);
        is.read(flags, 11, false);
        // Taken before the restore, while the stream still holds the precision that applied to
        // this struct, so a decoded bar would be encoded again the same way.
        precision = is.precision;
        is.restorePrecision();
    }
    // Writes only the fields that differ from their default, under ascending tags 0 to 11 that
    // must match the tags in readFrom. Doubles go through the tolerance in differs, integers are
    // compared with zero exactly. A bar whose tradeCount is 0 therefore has no tag 9 at all.
    template <typename W>
    void writeTo(kiv::ZelOutputStream<W>& os) const {
        // Each struct brings its own precision and puts the stream's back at the end, so a nested
        // struct does not change how the rest of its parent is written.
        os.savePrecision(precision);
        if (!symbol.empty()) os.write(symbol, 0);
        if (differs(open)) os.write(open, 1);
        if (differs(high)) os.write(high, 2);
        if (differs(low)) os.write(low, 3);
        if (differs(close)) os.write(close, 4);
        if (differs(volume)) os.write(volume, 5);
        if (differs(amount)) os.write(amount, 6);
        if (time != 0) os.write(time, 7);
        if (openInterest != 0) os.write(openInterest, 8);
        if (tradeCount != 0) os.write(tradeCount, 9);
        if (date != 0) os.write(date, 10);
        if (flags != 0) os.write(flags, 11);
        os.restorePrecision();
    }
};

// Holds the whole list as one message with a single field. The list and each bar carry separate
// precisions, which is why makeBars sets both.
struct BarList : kiv::ZelStructBase {
    BarList() {}
    std::vector<Bar> bars;
    void readFrom(kiv::ZelInputStream& is) {
        // Needed because an empty list is not written: decoding one must still leave the vector
        // empty. Clearing keeps the vector's capacity for the next decode.
        bars.clear();
        is.savePrecision();
        is.read(bars, 0, false);
        precision = is.precision;
        is.restorePrecision();
    }
    template <typename W>
    void writeTo(kiv::ZelOutputStream<W>& os) const {
        os.savePrecision(precision);
        if (!bars.empty()) os.write(bars, 0);
        os.restorePrecision();
    }
};

// One price step of a quote's ladder, written as a nested struct with its own precision and its
// own tags starting at 0.
struct Level : kiv::ZelStructBase {
    Level() {}
    double price = 0;
    int64_t volume = 0;
    void readFrom(kiv::ZelInputStream& is) {
        price = 0;
        volume = 0;
        is.savePrecision();
        is.read(price, 0, false);
        is.read(volume, 1, false);
        precision = is.precision;
        is.restorePrecision();
    }
    template <typename W>
    void writeTo(kiv::ZelOutputStream<W>& os) const {
        os.savePrecision(precision);
        if (differs(price)) os.write(price, 0);
        if (volume != 0) os.write(volume, 1);
        os.restorePrecision();
    }
};

// Follows the same pattern as Bar, with two vectors of nested levels. Tags 0 to 6 have to stay the
// same in readFrom and writeTo.
struct Quote : kiv::ZelStructBase {
    Quote() {}
    std::string symbol;
    int64_t time = 0;
    double last = 0;
    int64_t volume = 0;
    double turnover = 0;
    std::vector<Level> bids, asks;

    void resetDefault() {
        symbol.clear();
        time = volume = 0;
        last = turnover = 0;
        bids.clear();
        asks.clear();
    }
    void readFrom(kiv::ZelInputStream& is) {
        resetDefault();
        is.savePrecision();
        is.read(symbol, 0, false);
        is.read(time, 1, false);
        is.read(last, 2, false);
        is.read(volume, 3, false);
        is.read(turnover, 4, false);
        is.read(bids, 5, false);
        is.read(asks, 6, false);
        precision = is.precision;
        is.restorePrecision();
    }
    template <typename W>
    void writeTo(kiv::ZelOutputStream<W>& os) const {
        os.savePrecision(precision);
        if (!symbol.empty()) os.write(symbol, 0);
        if (time != 0) os.write(time, 1);
        if (differs(last)) os.write(last, 2);
        if (volume != 0) os.write(volume, 3);
        if (differs(turnover)) os.write(turnover, 4);
        if (!bids.empty()) os.write(bids, 5);
        if (!asks.empty()) os.write(asks, 6);
        os.restorePrecision();
    }
};

// ---- one data set, copied into each library's types ---------------------------------------

constexpr int kBarCount = 10000;
// Levels on each side, so a quote carries 20 Level structs.
constexpr int kLadderDepth = 10;

// Rounds to two decimals, halves away from zero: 3501.237 becomes 350123.7, then 350124, then
// 3501.24. This gives the prices and amounts no more decimals than precision 2 names, so both
// precisions encode the same data.
double cents(double value) {
    return std::round(value * 100.0) / 100.0;
}

// Builds a random walk in which each bar opens at the previous close. The seed is fixed and
// precision takes no part in the draws, so each call in a run yields the same values, which is
// what makes the three libraries comparable. Adding or reordering a draw changes all the data
// after it.
BarList makeBars(uint8_t precision) {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> move(-5.0, 5.0);
    std::uniform_int_distribution<int> lots(1, 50000);
    BarList list;
    list.precision = precision;
    double price = 3500.0;
    for (int i = 0; i < kBarCount; ++i) {
        Bar bar;
        bar.precision = precision;
        bar.symbol = "IF2406.CFE";
        // The first bar opens at 3500; after that price is the previous close.
        bar.open = cents(price);
        bar.close = cents(price + move(random));
        // Adding to the larger and subtracting from the smaller of open and close keeps low <=
        // open, close <= high. With open 3500, close 3498.75 and moves of 2.4 and -1.1, high is
        // 3502.40 and low is 3497.65.
        bar.high = cents(std::max(bar.open, bar.close) + std::fabs(move(random)));
        bar.low = cents(std::min(bar.open, bar.close) - std::fabs(move(random)));
        bar.volume = lots(random);
        // Volume times the midpoint of high and low: 100 at 3502.40 and 3497.65 gives 350002.50.
        bar.amount = cents(bar.volume * (bar.high + bar.low) / 2);
        // Steps by 60,000 per bar, so bar 2 holds 1717378320000. The LL suffix keeps the product
        // in 64 bits; bar 9,999 adds 599,940,000.
        bar.time = 1717378200000LL + 60000LL * i;
        bar.openInterest = 150000 + lots(random);
        // Integer division gives 0 to 5,000. A draw below 10 yields 0, a field the codec then
        // omits.
        bar.tradeCount = lots(random) / 10;
        bar.date = 20240603;
        // Cycles through 1, 2, 3 and is never 0, so the field is present in every bar.
        bar.flags = 1 + i % 3;
        list.bars.push_back(bar);
        price = bar.close;
    }
    return list;
}

// Builds one quote with a fixed seed, so only the precision differs between calls. The best bid of
// 3512.2 and best ask of 3512.6 sit on either side of the last price, 3512.4.
Quote makeQuote(uint8_t precision) {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int64_t> lots(1, 500);
    Quote quote;
    quote.precision = precision;
    quote.symbol = "IF2406.CFE";
    quote.time = 1717378200500LL;
    quote.last = 3512.4;
    quote.volume = 182734;
    quote.turnover = cents(182734 * 3511.7);
    for (int i = 0; i < kLadderDepth; ++i) {
        Level bid, ask;
        bid.precision = ask.precision = precision;
        // Bids fall and asks rise by 0.2 a level, reaching 3510.4 and 3514.4 at level 9. Rounding
        // removes the binary residue of 0.2 * i, such as 0.6000000000000001 for i = 3.
        bid.price = cents(3512.2 - 0.2 * i);
        ask.price = cents(3512.6 + 0.2 * i);
        bid.volume = lots(random);
        ask.volume = lots(random);
        quote.bids.push_back(bid);
        quote.asks.push_back(ask);
    }
    return quote;
}

// Copies the values but not the precision, which belongs to the codec's structs alone.
void toProto(const Bar& in, tavrin_bench::PbBar& out) {
    out.set_symbol(in.symbol);
    out.set_open(in.open);
    out.set_high(in.high);
    out.set_low(in.low);
    out.set_close(in.close);
    out.set_volume(in.volume);
    out.set_amount(in.amount);
    out.set_time(in.time);
    out.set_open_interest(in.openInterest);
    out.set_trade_count(in.tradeCount);
    out.set_date(in.date);
    out.set_flags(in.flags);
}

tavrin_bench::PbBarList protoBars() {
    tavrin_bench::PbBarList out;
    // The loop's range is a member of the temporary list, which keeps the whole list alive until
    // the loop ends. add_bars appends an element owned by out, and toProto fills it in place.
    for (const Bar& bar : makeBars(255).bars) toProto(bar, *out.add_bars());
    return out;
}

tavrin_bench::PbQuote protoQuote() {
    const Quote in = makeQuote(255);
    tavrin_bench::PbQuote out;
    out.set_symbol(in.symbol);
    out.set_time(in.time);
    out.set_last(in.last);
    out.set_volume(in.volume);
    out.set_turnover(in.turnover);
    for (const Level& level : in.bids) {
        // The pointer refers to an element the message owns, so nothing is to be freed here.
        auto* bid = out.add_bids();
        bid->set_price(level.price);
        bid->set_volume(level.volume);
    }
    for (const Level& level : in.asks) {
        auto* ask = out.add_asks();
        ask->set_price(level.price);
        ask->set_volume(level.volume);
    }
    return out;
}

tavrin_bench::TBarList thriftBars() {
    tavrin_bench::TBarList out;
    // Same source bars as the other two libraries; the temporary list lives as long as the loop.
    for (const Bar& in : makeBars(255).bars) {
        tavrin_bench::TBar bar;
        bar.symbol = in.symbol;
        bar.open = in.open;
        bar.high = in.high;
        bar.low = in.low;
        bar.close = in.close;
        bar.volume = in.volume;
        bar.amount = in.amount;
        bar.time = in.time;
        bar.openInterest = in.openInterest;
        bar.tradeCount = in.tradeCount;
        bar.date = in.date;
        bar.flags = in.flags;
        out.bars.push_back(bar);
    }
    return out;
}

tavrin_bench::TQuote thriftQuote() {
    const Quote in = makeQuote(255);
    tavrin_bench::TQuote out;
    out.symbol = in.symbol;
    out.time = in.time;
    out.last = in.last;
    out.volume = in.volume;
    out.turnover = in.turnover;
    for (const Level& level : in.bids) {
        tavrin_bench::TLevel bid;
        bid.price = level.price;
        bid.volume = level.volume;
        out.bids.push_back(bid);
    }
    for (const Level& level : in.asks) {
        tavrin_bench::TLevel ask;
        ask.price = level.price;
        ask.volume = level.volume;
        out.asks.push_back(ask);
    }
    return out;
}

// Turns a run's totals into per-message figures. messages is the number of bars or quotes handled
// in one iteration, so a bar list passes 10,000 and a quote passes 1.
void report(benchmark::State& state, int messages, size_t encodedBytes) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * messages);
    // Seconds per message, printed with an SI prefix (n for nanoseconds).
    state.counters["s/msg"] = benchmark::Counter(
        static_cast<double>(messages),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // Anything the list itself adds to the encoding is spread over its bars: 800,000 bytes for
    // 10,000 bars would show as 80.
    state.counters["bytes/msg"] = static_cast<double>(encodedBytes) / messages;
}

// Encodes into a fresh output each iteration; `encode` returns the bytes.
template <typename Encode>
void encodeCase(benchmark::State& state, Encode encode, int messages) {
    // Kept outside the loop because each output dies with its iteration. The same value is encoded
    // every time, so the last size stands for all of them.
    size_t size = 0;
    for (auto _ : state) {
        // Allocating this output and freeing it at the end of the iteration are both part of the
        // measured time.
        auto bytes = encode();
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    report(state, messages, size);
}

// Decodes the same bytes each iteration into the destination `decode` reuses.
template <typename Decode>
void decodeCase(benchmark::State& state, size_t encodedSize, Decode decode, int messages) {
    // The decode callable has to keep its own result alive for the optimizer, since the
    // destination is not visible here.
    for (auto _ : state) decode();
    report(state, messages, encodedSize);
}

// ---- the codec -----------------------------------------------------------------------------

template <typename T>
std::vector<char> zelEncode(const T& value) {
    // No precision is passed in: writeTo takes it from the value, so the p255 and p2 cases differ
    // only in how their data was built.
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    value.writeTo(os);
    return os.takeBuffer();
}

// Runs either direction for one value; protoCases and thriftCases have the same shape. The input
// for decoding is encoded once before the timed loop, so only the decoding is measured.
template <typename T>
void zelCases(benchmark::State& state, const T& value, int messages, bool encode) {
    if (encode) {
        encodeCase(
            state, [&] { return zelEncode(value); }, messages);
        return;
    }
    const std::vector<char> bytes = zelEncode(value);
    // Lives outside the lambda so that storage it has already grown can serve the next iteration;
    // readFrom resets the contents.
    T decoded;
    const auto decode = [&] {
        // A new stream each time starts again at the first byte. It reads from bytes, which must
        // therefore outlive the loop.
        kiv::ZelInputStream is(bytes.data(), bytes.size());
        decoded.readFrom(is);
        // Passing the address makes the object's contents observable, so the compiler can't drop
        // the stores that decoding makes.
        benchmark::DoNotOptimize(&decoded);
    };
    decodeCase(state, bytes.size(), decode, messages);
}

// Names for the last argument of the case functions, in place of a bare true or false in the
// registrations.
constexpr bool kEncode = true;
constexpr bool kDecode = false;

// The macro wraps the call in a function, so makeBars runs on each call of the benchmark, before
// its timed loop, and not at program start. The message count has to match the data: kBarCount for
// a list, 1 for a quote.
BENCHMARK_CAPTURE(zelCases, EncodeBars_p255, makeBars(255), kBarCount, kEncode);
BENCHMARK_CAPTURE(zelCases, EncodeBars_p2, makeBars(2), kBarCount, kEncode);
BENCHMARK_CAPTURE(zelCases, DecodeBars_p255, makeBars(255), kBarCount, kDecode);
BENCHMARK_CAPTURE(zelCases, DecodeBars_p2, makeBars(2), kBarCount, kDecode);
BENCHMARK_CAPTURE(zelCases, EncodeQuote_p255, makeQuote(255), 1, kEncode);
BENCHMARK_CAPTURE(zelCases, EncodeQuote_p2, makeQuote(2), 1, kEncode);
BENCHMARK_CAPTURE(zelCases, DecodeQuote_p255, makeQuote(255), 1, kDecode);
BENCHMARK_CAPTURE(zelCases, DecodeQuote_p2, makeQuote(2), 1, kDecode);

// ---- protobuf ------------------------------------------------------------------------------

template <typename M>
void protoCases(benchmark::State& state, const M& message, int messages, bool encode) {
    if (encode) {
        encodeCase(
            state, [&] { return message.SerializeAsString(); }, messages);
        return;
    }
    const std::string bytes = message.SerializeAsString();
    // Parsing clears the message first but lets it keep memory it has allocated, which matches the
    // reused destination of the codec's case.
    M decoded;
    const auto decode = [&] {
        // A parse failure marks the run as an error, so that no time is reported for it.
        if (!decoded.ParseFromString(bytes)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(&decoded);
    };
    decodeCase(state, bytes.size(), decode, messages);
}

BENCHMARK_CAPTURE(protoCases, EncodeBars, protoBars(), kBarCount, kEncode);
BENCHMARK_CAPTURE(protoCases, DecodeBars, protoBars(), kBarCount, kDecode);
BENCHMARK_CAPTURE(protoCases, EncodeQuote, protoQuote(), 1, kEncode);
BENCHMARK_CAPTURE(protoCases, DecodeQuote, protoQuote(), 1, kDecode);

// ---- Thrift compact ------------------------------------------------------------------------

using apache::thrift::protocol::TCompactProtocolT;
using apache::thrift::transport::TMemoryBuffer;

// Naming the memory buffer as the template argument lets the protocol call it directly instead of
// through the virtual transport interface. getBufferAsString copies the bytes out, and that copy
// counts towards the encode time.
template <typename T>
std::string thriftEncode(const T& value) {
    auto buffer = std::make_shared<TMemoryBuffer>();
    TCompactProtocolT<TMemoryBuffer> protocol(buffer);
    value.write(&protocol);
    return buffer->getBufferAsString();
}

template <typename T>
void thriftCases(benchmark::State& state, const T& value, int messages, bool encode) {
    if (encode) {
        encodeCase(
            state, [&] { return thriftEncode(value); }, messages);
        return;
    }
    // Not const, because TMemoryBuffer takes a pointer to mutable bytes even when it only observes
    // them.
    std::string bytes = thriftEncode(value);
    T decoded;
    const auto decode = [&] {
        // OBSERVE makes the buffer read bytes in place, neither copying nor owning them. Reading
        // uses the buffer up, so each iteration needs a new one, and its allocation is part of the
        // decode time.
        auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(bytes.data()),
                                                      static_cast<uint32_t>(bytes.size()),
                                                      TMemoryBuffer::OBSERVE);
        TCompactProtocolT<TMemoryBuffer> protocol(buffer);
        decoded.read(&protocol);
        benchmark::DoNotOptimize(&decoded);
    };
    decodeCase(state, bytes.size(), decode, messages);
}

BENCHMARK_CAPTURE(thriftCases, EncodeBars, thriftBars(), kBarCount, kEncode);
BENCHMARK_CAPTURE(thriftCases, DecodeBars, thriftBars(), kBarCount, kDecode);
BENCHMARK_CAPTURE(thriftCases, EncodeQuote, thriftQuote(), 1, kEncode);
BENCHMARK_CAPTURE(thriftCases, DecodeQuote, thriftQuote(), 1, kDecode);

}  // namespace
