// Bytes from the bar service: the first byte picks a whole getBarsBySet reply body (its LZ4
// blocks decompressed and decoded into bars) or one bare LZ4 block of a bar group. Bad input
// must end in a result code or a codec exception, never a crash or an unbounded allocation.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data/bar/bar_fetch.h"
#include "data/bar/bar_group.h"
#include "framework/codec/zel_exception.h"

namespace {

void replyBody(const char* data, size_t size) {
    algo::KBarList reply;
    Tavrin::decodeBarsBySetReply(data, size, reply);
    algo::KBarGroup group;
    uint64_t compressed = 0;
    const int rc = Tavrin::decodeKBarList(reply, group, compressed);
    if (rc != 0 && rc != 9 && rc != 11) std::abort();
}

void bareBlock(const char* data, size_t size) {
    std::string bytes;
    if (!Tavrin::lz4UncompressRetry(data, size, bytes)) return;
    if (bytes.empty()) std::abort();  // success means at least one byte
    algo::KBarGroupBin bin;
    Tavrin::decodeKBarGroupBin(bytes, bin);
    const algo::KBarGroup group = Tavrin::unpackKBarGroup(bin);
    if (group.bars.size() != bin.bars.size()) std::abort();
    // What decoded encodes and decodes to the same group.
    algo::KBarGroupBin again;
    Tavrin::decodeKBarGroupBin(Tavrin::encodeKBarGroupBin(bin), again);
    if (again.bars.size() != bin.bars.size() || again.timeSpan != bin.timeSpan || again.groupKey != bin.groupKey)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* body = reinterpret_cast<const char*>(data + 1);
    try {
        if (data[0] % 2 == 0) {
            replyBody(body, size - 1);
        } else {
            bareBlock(body, size - 1);
        }
    } catch (const kiv::ZelException&) {
    }
    return 0;
}
