#pragma once
// Triple DES (EDE, three keys) in ECB mode with PKCS #5 padding, encrypt only: what the
// access-key signature needs.

#include <cstddef>
#include <string>

namespace kiv {

class RZ_TripleDes {
  public:
    // `key` is a NUL-terminated text whose first 24 bytes (zero-filled when shorter) are K1, K2
    // and K3. Returns the raw cipher bytes: the length rounded up to a multiple of 8, plus a
    // whole padding block when it already was one. A null key raises RZ_Exception.
    static std::string encrypt(const char* key, const void* data, size_t length);
};

}  // namespace kiv
