#include "framework/util/compress_util.h"

#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>

namespace kiv {

namespace {

std::atomic<CompressUtil::ErrorWriter> errorWriter{nullptr};

void reportError(std::string_view message, bool errorCategoryToo) {
    if (const CompressUtil::ErrorWriter writer = errorWriter.load(std::memory_order_acquire)) {
        writer(message, errorCategoryToo);
    }
}

// Adds a count's extension bytes (each added, the last one below 255); false when they run past
// the block.
inline bool addExtension(const unsigned char*& in, const unsigned char* end, uint64_t& count) {
    unsigned byte;
    do {
        if (in == end) return false;
        byte = *in++;
        count += byte;
    } while (byte == 255);
    return true;
}

constexpr std::string_view kUncompressFailed = "uncompress failed! try big compress rate.";

// The longest block lz4Compress makes (an incompressible kMaxLength input); nothing longer can
// decompress into kMaxLength bytes, and everything up to it fits LZ4's int sizes.
constexpr uint64_t kMaxLz4Block = LZ4_COMPRESSBOUND(CompressUtil::kMaxLength);

// Uninitialised scratch: LZ4 writes what it produces and the rest is never read.
std::unique_ptr<char[]> scratch(uint64_t size) { return std::unique_ptr<char[]>(new char[size]); }

using Coder = bool (*)(const char* data, uint64_t length, std::string& out);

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
    if (length > kMaxLength) {
        reportError(" buffer too big ", false);
        return false;
    }
    const int bound = LZ4_compressBound(static_cast<int>(length));
    const auto buffer = scratch(static_cast<uint64_t>(bound));
    const int size = LZ4_compress_default(data, buffer.get(), static_cast<int>(length), bound);
    if (size < 1) return false;
    out.assign(buffer.get(), static_cast<size_t>(size));
    return true;
}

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

// The sequences of a block: a token (literal count in the high nibble, match length - 4 in the
// low one), count extension bytes while they read 255, the literals, then - unless the block
// ends there - a 2-byte little-endian offset into the output so far and the match length's own
// extension bytes. The last sequence is literals only. The end rules of the format are kept,
// so that what passes here decodes into a buffer of exactly the size found: the last 5 bytes
// are literals and the last match starts at least 12 bytes before the end.
int64_t CompressUtil::lz4ContentSize(const char* data, uint64_t length, uint64_t limit) {
    constexpr uint64_t kMinMatch = 4;
    constexpr uint64_t kLastLiterals = 5;
    constexpr uint64_t kMatchStartLimit = 12;
    if (length == 0 || length > kMaxLz4Block) return -1;
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    const auto* const end = in + length;
    // Each extension byte adds at most 255 and the block is at most kMaxLz4Block bytes long, so
    // the counts cannot overflow and `limit` is checked once, at the end; the loop stays tight
    // because it runs once per sequence of blocks that may hold millions.
    uint64_t produced = 0;
    uint64_t lastMatchStart = 0;
    uint64_t lastMatchEnd = 0;
    for (;;) {
        if (in == end) return -1;  // a token was due
        const unsigned token = *in++;
        uint64_t literals = token >> 4;
        if (literals == 15 && !addExtension(in, end, literals)) return -1;
        if (literals > static_cast<uint64_t>(end - in)) return -1;
        in += literals;
        produced += literals;
        if (in == end) break;
        if (end - in < 2) return -1;
        const uint64_t offset = in[0] | (static_cast<uint64_t>(in[1]) << 8);
        in += 2;
        if (offset == 0 || offset > produced) return -1;
        uint64_t match = token & 15;
        if (match == 15 && !addExtension(in, end, match)) return -1;
        lastMatchStart = produced;
        produced += match + kMinMatch;
        lastMatchEnd = produced;
    }
    if (produced > limit) return -1;
    if (lastMatchEnd > 0 && (produced - lastMatchEnd < kLastLiterals || produced - lastMatchStart < kMatchStartLimit)) {
        return -1;
    }
    return static_cast<int64_t>(produced);
}

namespace {

// Decodes a block the walk found to hold `size` bytes straight into `out`. A block the walk
// accepts decodes into exactly that much room (the compress fuzz target holds liblz4 to it);
// should the two ever disagree, `out` is emptied rather than left with a partial result.
bool decodeExact(const char* data, uint64_t length, int64_t size, std::string& out) {
    out.resize(static_cast<size_t>(size));
    if (LZ4_decompress_safe(data, out.data(), static_cast<int>(length), static_cast<int>(size)) == size) return true;
    out.clear();
    return false;
}

}  // namespace

bool CompressUtil::lz4Uncompress(const char* data, uint64_t length, std::string& out) {
    if (length == 0) return false;
    const int64_t size = lz4ContentSize(data, length, kMaxLength);
    if (size < 1 || !decodeExact(data, length, size, out)) {
        reportError(kUncompressFailed, true);
        return false;
    }
    return true;
}

bool CompressUtil::lz4UncompressCall(const char* data, uint64_t length, std::string& out, int32_t capacity) {
    if (length == 0 || length > kMaxLz4Block) return false;
    if (capacity < 1) return lz4Uncompress(data, length, out);
    const int64_t size = lz4ContentSize(data, length, std::min<uint64_t>(static_cast<uint64_t>(capacity), kMaxLength));
    return size >= 1 && decodeExact(data, length, size, out);
}

void CompressUtil::setErrorWriter(ErrorWriter writer) { errorWriter.store(writer, std::memory_order_release); }

bool Gzip::compress(const char* data, uint64_t length, std::string& out) {
    // Nothing larger could be decompressed again.
    if (length > CompressUtil::kMaxLength) return false;
    z_stream stream{};
    constexpr int kGzipWindow = MAX_WBITS + 16;  // gzip header and trailer around the deflate data
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    const uLong bound = deflateBound(&stream, static_cast<uLong>(length));
    const auto buffer = scratch(bound);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = static_cast<uInt>(length);
    stream.next_out = reinterpret_cast<Bytef*>(buffer.get());
    stream.avail_out = static_cast<uInt>(bound);
    const int result = deflate(&stream, Z_FINISH);
    const uLong size = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) return false;
    out.assign(buffer.get(), size);
    return true;
}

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
        if (stream.avail_in == 0 && unread > 0) {
            stream.avail_in = static_cast<uInt>(std::min<uint64_t>(unread, UINT_MAX));
            unread -= stream.avail_in;
        }
        if (produced == result.size()) {
            if (result.size() == CompressUtil::kMaxLength) break;
            result.resize(std::min<uint64_t>(result.size() * 2, CompressUtil::kMaxLength));
        }
        stream.next_out = reinterpret_cast<Bytef*>(result.data() + produced);
        stream.avail_out = static_cast<uInt>(result.size() - produced);
        const uInt room = stream.avail_out;
        const int status = inflate(&stream, Z_NO_FLUSH);
        produced += room - stream.avail_out;
        if (status == Z_STREAM_END) {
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
    result.resize(produced);
    out.swap(result);
    return true;
}

}  // namespace kiv
