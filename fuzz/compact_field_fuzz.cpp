// Arbitrary bytes as the factor service's compact result: decoding answers bad bytes with the
// codec's exceptions; what decodes encodes to bytes that decode to the same encoding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data/cache/factor_messages.h"
#include "framework/codec/zel_exception.h"
#include "framework/codec/zel_stream.h"

namespace {

std::vector<char> encode(const algo::CompactFactorField& value) {
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    value.writeTo(os);
    return os.copyBuffer();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<char> bytes(data, data + size);
    algo::CompactFactorField result;
    try {
        Tavrin::binToObj(bytes, result);
    } catch (const kiv::ZelException&) {
        return 0;
    }
    (void)Tavrin::is_compact_field_empty(result);
    const std::vector<char> once = encode(result);
    algo::CompactFactorField again;
    Tavrin::binToObj(once, again);
    if (encode(again) != once) std::abort();
    return 0;
}
