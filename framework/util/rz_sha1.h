#pragma once
// SHA-1 (FIPS 180-4), as the access-key signature needs it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv {

class RZ_Sha1 {
  public:
    // The 20-byte digest, big-endian words. A negative length is refused with RZ_Exception.
    static std::vector<uint8_t> digestBytes(const void* data, int length);
    // The same digest as 40 lower-case hexadecimal digits.
    static std::string digestHex(const void* data, int length);
    // Any length, written into `out` without allocating.
    static void digest(const void* data, size_t length, uint8_t out[20]);
    // The plain rounds, whatever the processor offers; lets the fast path be cross-checked.
    static void digestPortable(const void* data, size_t length, uint8_t out[20]);
};

}  // namespace kiv
