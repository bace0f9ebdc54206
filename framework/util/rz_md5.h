#pragma once
// MD5 (RFC 1321). Used by the consistent hash ring to place nodes; not for security.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv {

class RZ_MD5 {
  public:
    // The 16-byte digest in its standard byte order.
    static std::vector<uint8_t> digestBytes(const char* data, size_t length);
    static std::vector<uint8_t> digestBytes(const std::string& data) {
        return digestBytes(data.data(), data.size());
    }
    // The same digest written into `out`, without allocating.
    static void digest(const void* data, size_t length, uint8_t out[16]);
};

}  // namespace kiv
