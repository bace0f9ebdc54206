// Bytes from the bar service: the first byte picks a whole getBarsBySet reply body (its LZ4
// blocks decompressed and decoded into bars), one bare LZ4 block of a bar group, or a stored
// compressed group read through binToBarGroupBin / binToBarGroup. Bad input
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

bool sameEntries(const algo::KBarGroupBin& a, const algo::KBarGroupBin& b) {
    if (a.groupKey != b.groupKey || a.timeSpan != b.timeSpan || a.bars.size() != b.bars.size()) return false;
    for (size_t i = 0; i < a.bars.size(); ++i) {
        if (a.bars[i].timeStamp != b.bars[i].timeStamp || a.bars[i].barBin != b.bars[i].barBin) return false;
    }
    return true;
}

// decode(encode(g)) == g for every group that decodes; a bar that decodes encodes to bytes
// that decode to the same bar (its first encoding may carry doubles within 1e-6 of 0, which
// are dropped).
void storedGroup(const char* data, size_t size) {
    const std::string bin(data, size);
    algo::KBarGroupBin group;
    if (!Tavrin::binToBarGroupBin(bin, group)) {
        algo::KBarGroup untouched;
        if (Tavrin::binToBarGroup(bin, untouched) || !untouched.bars.empty()) std::abort();
        return;
    }
    algo::KBarGroupBin again;
    Tavrin::decodeKBarGroupBin(Tavrin::encodeKBarGroupBin(group), again);
    if (!sameEntries(group, again)) std::abort();
    algo::KBarGroup bars;
    if (!Tavrin::binToBarGroup(bin, bars) || bars.bars.size() != group.bars.size()) std::abort();
    for (const algo::KBar& bar : bars.bars) {
        const std::string once = Tavrin::encodeKBar(bar);
        if (Tavrin::encodeKBar(Tavrin::unpackKBar(Tavrin::packKBar(bar))) != once) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* body = reinterpret_cast<const char*>(data + 1);
    try {
        switch (data[0] % 3) {
            case 0: replyBody(body, size - 1); break;
            case 1: bareBlock(body, size - 1); break;
            default: storedGroup(body, size - 1); break;
        }
    } catch (const kiv::ZelException&) {
    }
    return 0;
}
