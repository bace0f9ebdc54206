/*
 * Compresses and decompresses byte buffers as gzip or raw LZ4 blocks, chosen by a kind number.
 * Both directions go through one dispatcher, which settles empty input before a coder sees it.
 * Decompressed data is capped at kMaxLength, and the compressors refuse longer input so that their
 * results can be read back. The coders write into a buffer of their own and hand it over at the
 * end, so a failed call leaves `out` as it was.
 */
#include "framework/event/compress_util.h"

#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "framework/log/rz_log.h"

namespace kiv {

namespace {

// The longest block lz4Compress makes (an incompressible kMaxLength input); nothing longer can
// decompress into kMaxLength bytes, and everything up to it fits LZ4's int sizes.
constexpr uint64_t kMaxLz4Block = LZ4_COMPRESSBOUND(CompressUtil::kMaxLength);

// Uninitialised scratch: LZ4 writes what it produces and the rest is never read.
std::unique_ptr<char[]> scratch(uint64_t size) { return std::unique_ptr<char[]>(new char[size]); }

using Coder = bool (*)(const char* data, uint64_t length, std::string& out);

// Empty input succeeds with empty output for every kind, even an unknown one. The coders
// themselves would reject it when decompressing.
bool byKind(int32_t kind, const char* data, uint64_t length, std::string& out, Coder gzip, Coder lz4) {
    if (length == 0) {
        out.clear();
        return true;
    }
    switch (kind) {
        case CompressUtil::kGzip: return gzip(data, length, out);
        case CompressUtil::kLz4: return lz4(data, length, out);
        default: return false;
    }
}

}  // namespace

bool CompressUtil::compress(int32_t kind, const char* data, uint64_t length, std::string& out) {
    return byKind(kind, data, length, out, Gzip::compress, lz4Compress);
}

bool CompressUtil::uncompress(int32_t kind, const char* data, uint64_t length, std::string& out) {
    return byKind(kind, data, length, out, Gzip::uncompress, lz4Uncompress);
}

bool CompressUtil::lz4Compress(const char* data, uint64_t length, std::string& out) {
    // Checked before the casts below, which narrow the length to LZ4's int.
    if (length > kMaxLength) {
        KIV_FLOG(kLogError) << " buffer too big " << std::endl;
        return false;
    }
    // With a buffer of the bound's size, LZ4 cannot run out of room, whatever the input.
    const int bound = LZ4_compressBound(static_cast<int>(length));
    const auto buffer = scratch(static_cast<uint64_t>(bound));
    const int size = LZ4_compress_default(data, buffer.get(), static_cast<int>(length), bound);
    if (size < 1) return false;
    out.assign(buffer.get(), static_cast<size_t>(size));
    return true;
}

// An LZ4 block does not record its decompressed size, so this lists the buffer sizes to try. A
// block of 1000 bytes starts at 16000, one of 3000 at 24000; each later try doubles, and the last
// is exactly kMaxLength. Comparing by division keeps the product within the cap.
std::vector<uint32_t> CompressUtil::lz4Capacities(uint64_t length) {
    std::vector<uint32_t> capacities;
    if (length == 0) return capacities;
    const uint64_t factor = length < 2048 ? 16 : 8;
    uint64_t capacity = length > kMaxLength / factor ? kMaxLength : length * factor;
    for (;;) {
        capacities.push_back(static_cast<uint32_t>(capacity));
        if (capacity == kMaxLength) return capacities;
        capacity = std::min(capacity * 2, kMaxLength);
    }
}

// Walks up the capacities until one fits. A corrupt block looks the same as a buffer that is too
// small, so it goes through all the sizes and logs each failure.
bool CompressUtil::lz4Uncompress(const char* data, uint64_t length, std::string& out) {
    if (length == 0 || length > kMaxLz4Block) return false;
    for (uint32_t capacity : lz4Capacities(length)) {
        if (lz4UncompressCall(data, length, out, static_cast<int32_t>(capacity))) return true;
        KIV_FLOG(kLogError) << "uncompress failed! try big compress rate." << std::endl;
        KIV_CLOG("error", any) << "uncompress failed! try big compress rate." << std::endl;
    }
    return false;
}

bool CompressUtil::lz4UncompressCall(const char* data, uint64_t length, std::string& out, int32_t capacity) {
    if (length == 0 || length > kMaxLz4Block) return false;
    // Without a usable capacity the sizes are tried in turn. Those are positive, so the two
    // functions do not call each other endlessly.
    if (capacity < 1) return lz4Uncompress(data, length, out);
    const int limit = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(capacity), kMaxLength));
    const auto buffer = scratch(static_cast<uint64_t>(limit));
    // Bounds-checked: a malformed block or one that does not fit gives a negative result.
    const int size = LZ4_decompress_safe(data, buffer.get(), static_cast<int>(length), limit);
    if (size < 1) return false;
    out.assign(buffer.get(), static_cast<size_t>(size));
    return true;
}

bool Gzip::compress(const char* data, uint64_t length, std::string& out) {
    // Nothing larger could be decompressed again.
    if (length > CompressUtil::kMaxLength) return false;
    // Zeroed allocator fields make zlib use its default allocation functions.
    z_stream stream{};
    constexpr int kGzipWindow = MAX_WBITS + 16;  // gzip header and trailer around the deflate data
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    // Room for the worst case lets a single deflate call with Z_FINISH complete the stream.
    const uLong bound = deflateBound(&stream, static_cast<uLong>(length));
    const auto buffer = scratch(bound);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = static_cast<uInt>(length);
    stream.next_out = reinterpret_cast<Bytef*>(buffer.get());
    stream.avail_out = static_cast<uInt>(bound);
    const int result = deflate(&stream, Z_FINISH);
    const uLong size = stream.total_out;
    // Comes before the result check, so zlib's state is freed on failure too.
    deflateEnd(&stream);
    if (result != Z_STREAM_END) return false;
    out.assign(buffer.get(), size);
    return true;
}

// Accepts several gzip members in a row and joins their output. The first buffer is four times the
// input, but at least 4096 bytes: 100 bytes of input start with 4096, 10000 with 40000.
bool Gzip::uncompress(const char* data, uint64_t length, std::string& out) {
    if (length == 0) return false;
    z_stream stream{};
    if (inflateInit2(&stream, MAX_WBITS + 16) != Z_OK) return false;
    // The output grows by doubling up to the cap; zlib takes its input in pieces of at most
    // UINT_MAX bytes.
    std::string result(std::clamp<uint64_t>(std::min(length, CompressUtil::kMaxLength) * 4, 4096, CompressUtil::kMaxLength), '\0');
    uint64_t produced = 0;
    uint64_t unread = length;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    bool done = false;
    for (;;) {
        // next_in is not set again: zlib has advanced it to the start of the next piece.
        if (stream.avail_in == 0 && unread > 0) {
            stream.avail_in = static_cast<uInt>(std::min<uint64_t>(unread, UINT_MAX));
            unread -= stream.avail_in;
        }
        // A full buffer at the cap with the stream unfinished ends the loop as a failure.
        if (produced == result.size()) {
            if (result.size() == CompressUtil::kMaxLength) break;
            result.resize(std::min<uint64_t>(result.size() * 2, CompressUtil::kMaxLength));
        }
        // Worked out anew on each pass, because resize may have moved the storage.
        stream.next_out = reinterpret_cast<Bytef*>(result.data() + produced);
        stream.avail_out = static_cast<uInt>(result.size() - produced);
        const uInt room = stream.avail_out;
        const int status = inflate(&stream, Z_NO_FLUSH);
        // Counted from the room used up rather than total_out, which inflateReset sets back to 0
        // between members.
        produced += room - stream.avail_out;
        if (status == Z_STREAM_END) {
            // Success needs all input consumed. Bytes left after a member are read as the next
            // one, so trailing data that is not gzip fails the whole call.
            if (stream.avail_in == 0 && unread == 0) {
                done = true;
                break;
            }
            if (inflateReset(&stream) != Z_OK) break;  // the next member follows
            continue;
        }
        if (status == Z_OK) continue;
        // No progress: go on only when more room or more input is what it lacks.
        if (status == Z_BUF_ERROR && (stream.avail_out == 0 || (stream.avail_in == 0 && unread > 0))) continue;
        break;  // corrupt data, a bad check value or a truncated stream
    }
    inflateEnd(&stream);
    if (!done) return false;
    // Cuts off the unused tail of the last doubling.
    result.resize(produced);
    out.swap(result);
    return true;
}

}  // namespace kiv
