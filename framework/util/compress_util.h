#pragma once
// Compression of whole byte runs for local data and result files, by kind: 1 is gzip (zlib), 2
// is one raw LZ4 block. An LZ4 block carries no header and no length; decompression first walks
// the block's sequences to learn the exact output size (checking the block's structure on the
// way, without allocating), then decodes once into a buffer of that size.
//
// Every operation takes its input as a pointer and a length and returns true on success; the
// output then holds exactly the result, and on failure it is left as it was (LZ4 decoding
// writes into the output only once the walk has found the block sound). Inputs and outputs
// are limited to kMaxLength bytes, so a hostile block never makes us allocate more than that.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

class CompressUtil {
  public:
    static constexpr int32_t kGzip = 1;
    static constexpr int32_t kLz4 = 2;
    // The largest input compressed and the largest output decompressed (100 MiB).
    static constexpr uint64_t kMaxLength = 104857600;

    // An empty input succeeds for every kind and clears `out`; an unknown kind fails.
    static bool compress(int32_t kind, const char* data, uint64_t length, std::string& out);
    static bool uncompress(int32_t kind, const char* data, uint64_t length, std::string& out);

    static bool lz4Compress(const char* data, uint64_t length, std::string& out);
    // Reads any valid block whose output is 1 to kMaxLength bytes. An empty input fails; an
    // invalid block fails after one pair of error lines. On success the output has exactly the
    // block's size (its storage is reused when large enough).
    static bool lz4Uncompress(const char* data, uint64_t length, std::string& out);
    // One attempt into at most `capacity` bytes (no more than kMaxLength); a capacity below 1
    // leaves it to lz4Uncompress.
    static bool lz4UncompressCall(const char* data, uint64_t length, std::string& out, int32_t capacity);
    // The output size of a raw LZ4 block, learnt by walking its sequences, or -1 when the block
    // is not one LZ4's bounds-checked decoder accepts or its output would exceed `limit` bytes.
    // Reads the block once and allocates nothing.
    static int64_t lz4ContentSize(const char* data, uint64_t length, uint64_t limit = kMaxLength);
    // Output capacities to try in turn when a block's size is guessed, not walked: 16 times a
    // length below 2048 bytes, else 8 times, doubled after each step, kMaxLength at most and always last.
    static std::vector<uint32_t> lz4Capacities(uint64_t length);

    // Where the error lines of compression go: `message`, on the framework log and, when
    // `errorCategoryToo`, on the "error" category as well. The utilities sit below the logs, so
    // the log set-up installs the writer (Tavrin::init_logging); until then nothing is written.
    using ErrorWriter = void (*)(std::string_view message, bool errorCategoryToo);
    static void setErrorWriter(ErrorWriter writer);
};

// The gzip format (one or more members) through zlib.
class Gzip {
  public:
    static bool compress(const char* data, uint64_t length, std::string& out);
    static bool uncompress(const char* data, uint64_t length, std::string& out);
};

}  // namespace kiv
