#pragma once
// Compression of whole byte runs for local data and result files, by kind: 1 is gzip (zlib), 2
// is one raw LZ4 block. An LZ4 block carries no header and no length, so decompression guesses
// the output size and retries with larger guesses.
//
// Every operation takes its input as a pointer and a length and returns true on success; the
// output then holds exactly the result, and on failure it is left as it was. Inputs and outputs
// are limited to kMaxLength bytes, so a hostile block never makes us allocate more than that.

#include <cstdint>
#include <string>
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
    // Tries the capacities of lz4Capacities in turn; an empty input fails.
    static bool lz4Uncompress(const char* data, uint64_t length, std::string& out);
    // One attempt into at most `capacity` bytes (no more than kMaxLength); a capacity below 1
    // leaves the guessing to lz4Uncompress.
    static bool lz4UncompressCall(const char* data, uint64_t length, std::string& out, int32_t capacity);
    // The output capacities lz4Uncompress tries for a block of `length` bytes: 16 times a length
    // below 2048 bytes, else 8 times, doubled after each failed attempt, kMaxLength at most and
    // always tried last. So any block whose output fits in kMaxLength is read, however well it
    // compressed.
    static std::vector<uint32_t> lz4Capacities(uint64_t length);
};

// The gzip format (one or more members) through zlib.
class Gzip {
  public:
    static bool compress(const char* data, uint64_t length, std::string& out);
    static bool uncompress(const char* data, uint64_t length, std::string& out);
};

}  // namespace kiv
