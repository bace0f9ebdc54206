// Decodes arbitrary bytes as structs with nested structs, lists, maps, byte vectors and doubles,
// as a self-nesting struct, as generated structs read through field runs (a quote with its
// ladders of fixed-size levels, a bar list), and as a run of fields to skip. Every failure must
// be a decode exception; what decodes must encode again into bytes that decode again.

#include <cstddef>
#include <cstdint>

#include "protocol/bar.h"
#include "protocol/quote.h"
#include "tests/framework/codec/codec_fixtures.h"

namespace {

struct Node : kiv::ZelStructBase {
    std::vector<Node> children;
    std::map<int32_t, Node> named;
    void readFrom(kiv::ZelInputStream& is) {
        children.clear();
        named.clear();
        is.savePrecision();
        is.read(children, 0, false);
        is.read(named, 1, false);
        precision = is.precision;
        is.restorePrecision();
    }
};

void decodeSample(const uint8_t* data, size_t size) {
    codec_fixture::Sample sample;
    try {
        kiv::ZelInputStream is(data, size);
        sample.readFrom(is);
    } catch (const kiv::ZelDecodeException&) {
        return;
    }
    // Integers and strings survive a re-encode exactly; floating-point values may be rounded.
    const std::vector<char> bytes = codec_fixture::encode(sample);
    codec_fixture::Sample again;
    codec_fixture::decode(bytes, again);
    if (again.name != sample.name || again.ids != sample.ids || again.tags != sample.tags ||
        again.blob != sample.blob || again.big != sample.big || again.seq != sample.seq ||
        again.flags != sample.flags || again.mode != sample.mode ||
        again.legs.size() != sample.legs.size()) {
        __builtin_trap();
    }
}

void decodeNode(const uint8_t* data, size_t size) {
    try {
        kiv::ZelInputStream is(data, size);
        Node node;
        node.readFrom(is);
    } catch (const kiv::ZelDecodeException&) {
    }
}

template <typename T>
void decodeGenerated(const uint8_t* data, size_t size) {
    T value;
    try {
        kiv::ZelInputStream is(data, size);
        value.readFrom(is);
    } catch (const kiv::ZelDecodeException&) {
        return;
    }
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    value.writeTo(os);
    const std::vector<char> bytes = os.takeBuffer();
    T again;
    kiv::ZelInputStream is(bytes.data(), bytes.size());
    again.readFrom(is);  // a failure here escapes and stops the run
}

void skipAll(const uint8_t* data, size_t size) {
    try {
        kiv::ZelInputStream is(data, size);
        while (!is.atEnd()) is.skipField();
    } catch (const kiv::ZelDecodeException&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    decodeSample(data, size);
    decodeNode(data, size);
    decodeGenerated<algo::Quote>(data, size);
    decodeGenerated<algo::KBarList>(data, size);
    skipAll(data, size);
    return 0;
}
