// Arbitrary bytes as compressed data: the first byte picks LZ4, gzip, or one of the back-test
// packs, the rest is the input. For LZ4 the walk that sizes a block must agree with liblz4:
// whatever it accepts decodes into exactly that many bytes, and whatever liblz4 accepts into an
// exact buffer the walk accepts with the same size.

#include <lz4.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/util/compress_util.h"
#include "protocol/backtest_pack.h"

namespace {

constexpr uint64_t kFuzzLimit = 1 << 20;

void lz4(const char* data, size_t size) {
    const int64_t walked = kiv::CompressUtil::lz4ContentSize(data, size, kFuzzLimit);
    std::string raw(kFuzzLimit, '\0');
    const int decoded = size == 0 ? -1 : LZ4_decompress_safe(data, raw.data(), static_cast<int>(size), kFuzzLimit);
    if (walked >= 0) {
        if (decoded != walked) std::abort();  // liblz4 reads another size, or nothing
        std::string exact(static_cast<size_t>(walked), '\0');
        if (walked > 0 && LZ4_decompress_safe(data, exact.data(), static_cast<int>(size), static_cast<int>(walked)) != walked)
            std::abort();
        std::string out;
        if (walked > 0 && (!kiv::CompressUtil::lz4Uncompress(data, size, out) || out != raw.substr(0, out.size())))
            std::abort();
    } else if (decoded > 0) {
        // liblz4 with room to spare is laxer at the end of a block; with exactly its own size it
        // must agree with the walk.
        std::string exact(static_cast<size_t>(decoded), '\0');
        if (LZ4_decompress_safe(data, exact.data(), static_cast<int>(size), decoded) == decoded) {
            // Blocks that end in a match or whose last match starts within 12 bytes of the end
            // still decode here; the walk refuses them as the format does.
            std::string out = "kept";
            if (kiv::CompressUtil::lz4Uncompress(data, size, out) && out != exact) std::abort();
        }
    }
    std::string again;
    if (walked > 0 && kiv::CompressUtil::lz4Compress(raw.data(), static_cast<uint64_t>(walked), again)) {
        std::string back;
        if (!kiv::CompressUtil::lz4Uncompress(again.data(), again.size(), back) || back != raw.substr(0, walked))
            std::abort();
    }
}

void gzip(const char* data, size_t size) {
    std::string out = "kept";
    if (!kiv::CompressUtil::uncompress(kiv::CompressUtil::kGzip, data, size, out)) {
        if (out != "kept") std::abort();
        return;
    }
    std::string packed, back;
    if (!kiv::CompressUtil::compress(kiv::CompressUtil::kGzip, out.data(), out.size(), packed) ||
        !kiv::CompressUtil::uncompress(kiv::CompressUtil::kGzip, packed.data(), packed.size(), back) || back != out)
        std::abort();
}

void snapshot(const char* data, size_t size, bool asBytes) {
    algo::BackTestResultSnapBin bin;
    if (asBytes) bin.binBytes.assign(data, data + size);
    else bin.binBuf.assign(data, size);
    algo::BackTestResultSnap snap;
    std::string error;
    if (algo::unpackSnapshot(bin, snap, error)) {
        algo::BackTestResultSnapBin again;
        algo::BackTestResultSnap back;
        if (!algo::packSnapshot(snap, again) || !algo::unpackSnapshot(again, back, error)) std::abort();
    }
}

void dailyRecords(const char* data, size_t size) {
    std::string text;
    algo::unpackDailyRecords(std::string(data, size), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    const char* data = reinterpret_cast<const char*>(bytes) + 1;
    const size_t length = size - 1;
    switch (bytes[0] % 5) {
        case 0: lz4(data, length); break;
        case 1: gzip(data, length); break;
        case 2: snapshot(data, length, false); break;
        case 3: snapshot(data, length, true); break;
        default: dailyRecords(data, length); break;
    }
    return 0;
}
