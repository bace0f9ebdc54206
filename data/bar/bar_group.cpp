/*
 * Converts bar groups to and from their compressed binary form. Packing encodes each bar by
 * itself, wraps it with its time stamp, encodes the group of these entries and compresses the
 * result as one LZ4 block; unpacking undoes the layers in reverse. The decompressed size is not
 * passed in, so both decompressing entry points share a helper that tries several buffer sizes.
 */
#include "data/bar/bar_group.h"

#include <lz4.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "framework/codec/zel_stream.h"
#include "framework/log/rz_log.h"
#include "framework/util/compress_util.h"

namespace Tavrin {

namespace {

// Writes the fields without an enclosing struct tag, which is why the decoders here call readFrom
// directly on the stream.
template <typename T>
std::string encodeTopLevel(const T& value) {
    kiv::ZelOutputStream<kiv::BufferWriterString> os;
    value.writeTo(os);
    return os.takeBuffer();
}

constexpr size_t kUncompressAttempts = 5;

// A block decompressed into a buffer of the guessed size, left uninitialised: bar groups are
// decoded on every batch, and LZ4's bounds-checked decoder never writes past the capacity nor
// reads past the block, so neither a walk of the block first nor zeroing the room is needed.
struct Decompressed {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
};

bool decompressGuessing(const char* data, uint64_t length, Decompressed& out) {
    // LZ4 takes its sizes as int, so a longer block would be cut by the casts below; the capacity
    // is capped for the same reason.
    if (length == 0 || length > static_cast<uint64_t>(INT_MAX)) return false;
    const std::vector<uint32_t> capacities = kiv::CompressUtil::lz4Capacities(length);
    const size_t attempts = std::min(capacities.size(), kUncompressAttempts);
    for (size_t i = 0; i < attempts; ++i) {
        const uint32_t capacity = std::min<uint64_t>(capacities[i], INT_MAX);
        auto room = std::make_unique_for_overwrite<char[]>(capacity);
        const int size = LZ4_decompress_safe(data, room.get(), static_cast<int>(length), static_cast<int>(capacity));
        // A negative result means too little room or a damaged block, which LZ4 does not tell
        // apart, so the next capacity is tried. A block of 3000 bytes fails with room for 2000 and
        // succeeds at the first capacity of 3000 or more. A result of zero bytes counts as failure
        // too.
        if (size > 0) {
            out.bytes = std::move(room);
            out.size = static_cast<size_t>(size);
            return true;
        }
    }
    return false;
}

void decodeGroupBin(const char* bytes, size_t size, algo::KBarGroupBin& group) {
    // Empty input leaves the group as it was; other input resets it first, so no values of an
    // earlier use remain.
    if (size == 0) return;
    group.resetDefault();
    kiv::ZelInputStream is(bytes, size);
    group.readFrom(is);
}

}  // namespace

void decodeKBarGroupBin(const std::string& bytes, algo::KBarGroupBin& group) {
    decodeGroupBin(bytes.data(), bytes.size(), group);
}

std::string encodeKBarGroupBin(const algo::KBarGroupBin& group) { return encodeTopLevel(group); }

std::string encodeKBar(const algo::KBar& bar) { return encodeTopLevel(bar); }

algo::TimeStampKBar packKBar(const algo::KBar& bar) {
    algo::TimeStampKBar entry;
    // Repeats the bar's stop time outside its encoded bytes, so an entry can be placed in time
    // without decoding it. unpackKBar takes everything from the bytes and ignores this copy.
    entry.timeStamp = bar.timeStop;
    entry.barBin = encodeKBar(bar);
    return entry;
}

algo::KBarGroupBin packKBarGroup(const algo::KBarGroup& group) {
    algo::KBarGroupBin bin;
    bin.groupKey = group.key;
    bin.timeSpan = group.timeSpan;
    bin.bars.reserve(group.bars.size());
    for (const algo::KBar& bar : group.bars) bin.bars.push_back(packKBar(bar));
    return bin;
}

algo::KBar unpackKBar(const algo::TimeStampKBar& entry) {
    algo::KBar bar;
    // An entry without bytes yields a default bar instead of being dropped, so an unpacked group
    // has as many bars as entries.
    if (!entry.barBin.empty()) {
        kiv::ZelInputStream is(entry.barBin.data(), entry.barBin.size());
        bar.readFrom(is);
    }
    return bar;
}

algo::KBarGroup unpackKBarGroup(const algo::KBarGroupBin& group) {
    algo::KBarGroup out;
    out.key = group.groupKey;
    out.timeSpan = group.timeSpan;
    out.bars.reserve(group.bars.size());
    for (const algo::TimeStampKBar& entry : group.bars) out.bars.push_back(unpackKBar(entry));
    return out;
}

bool compressKBarGroup(const algo::KBarGroup& group, std::string& out) {
    const std::string bytes = encodeKBarGroupBin(packKBarGroup(group));
    return kiv::CompressUtil::lz4Compress(bytes.data(), bytes.size(), out);
}

bool binToBarGroupBin(const std::string& bin, algo::KBarGroupBin& out) {
    Decompressed bytes;
    if (!decompressGuessing(bin.data(), bin.size(), bytes)) {
        KIV_CLOG("logic", error) << "kbar proxy uncompree failed!|bin=" << bin.size() << std::endl;
        return false;
    }
    // Decoded into a local and moved at the end, so `out` keeps its old content if decompression
    // fails or the decoder throws.
    algo::KBarGroupBin decoded;
    decodeGroupBin(bytes.bytes.get(), bytes.size, decoded);
    out = std::move(decoded);
    return true;
}

bool binToBarGroup(const std::string& bin, algo::KBarGroup& out) {
    algo::KBarGroupBin decoded;
    if (!binToBarGroupBin(bin, decoded)) return false;
    out = unpackKBarGroup(decoded);
    return true;
}

// Gives the raw decompressed bytes, copied into `out`, which is left alone on failure.
bool lz4UncompressRetry(const char* data, uint64_t length, std::string& out) {
    Decompressed bytes;
    if (!decompressGuessing(data, length, bytes)) return false;
    out.assign(bytes.bytes.get(), bytes.size);
    return true;
}

}  // namespace Tavrin
