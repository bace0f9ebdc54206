/*
 * Turns a password into one text of scheme, iteration count, salt and key joined by '$', and
 * checks a password by deriving the key again with the count and salt read from that text. Since
 * each text carries its own count, changing the process-wide setting leaves earlier ones
 * verifiable. Hashing and checking share deriveKey, so digest and key length agree on both sides.
 */
#include "engine/account/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace algo {

namespace {

constexpr const char* kScheme = "pbkdf2-sha256";
constexpr const char* kNoPassword = "none";
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
// A stored text names its own count; a forged huge one must not stall a login.
constexpr long kMaxIterations = 10'000'000;

std::atomic<int> iterationsSetting{kDefaultPasswordIterations};

std::string toHex(const unsigned char* bytes, size_t size) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High half first, as fromHex reads it: the byte 0xAF becomes "af".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

// Takes lower-case digits only, as toHex writes them. On false, out may hold the bytes read so
// far; an empty text is valid and gives no bytes.
bool fromHex(const std::string& text, std::vector<unsigned char>& out) {
    if (text.size() % 2 != 0) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return true;
}

// Throws when OpenSSL reports a failure, so a key left at zeros is never returned as a result.
std::array<unsigned char, kKeyBytes> deriveKey(const std::string& password, const unsigned char* salt,
                                                size_t saltSize, int iterations) {
    std::array<unsigned char, kKeyBytes> key{};
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(saltSize),
                          iterations, EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
        throw std::runtime_error("password hashing failed");
    }
    return key;
}

}  // namespace

std::string hashPassword(const std::string& password) {
    if (password.empty()) return kNoPassword;
    std::array<unsigned char, kSaltBytes> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        throw std::runtime_error("no random bytes for a password salt");
    }
    const int iterations = passwordIterations();
    const auto key = deriveKey(password, salt.data(), salt.size(), iterations);
    return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + toHex(salt.data(), salt.size()) + "$" +
           toHex(key.data(), key.size());
}

bool verifyPassword(const std::string& stored, const std::string& password) {
    if (stored == kNoPassword) return password.empty();
    const size_t first = stored.find('$');
    // A missing '$' is carried along as npos, so testing third alone covers all three.
    const size_t second = first == std::string::npos ? first : stored.find('$', first + 1);
    const size_t third = second == std::string::npos ? second : stored.find('$', second + 1);
    if (third == std::string::npos || stored.compare(0, first, kScheme) != 0) return false;
    long iterations = 0;
    try {
        // stol throws on a text without a number and on one too large for a long; both count as a
        // mismatch, not as an error for the caller.
        iterations = std::stol(stored.substr(first + 1, second - first - 1));
    } catch (const std::exception&) {
        return false;
    }
    std::vector<unsigned char> salt;
    std::vector<unsigned char> expected;
    // The range test comes before the cast to int below, and the size test before the comparison,
    // which reads kKeyBytes from expected whatever its size.
    if (iterations < 1 || iterations > kMaxIterations || !fromHex(stored.substr(second + 1, third - second - 1), salt) ||
        !fromHex(stored.substr(third + 1), expected) || expected.size() != kKeyBytes) {
        return false;
    }
    const auto key = deriveKey(password, salt.data(), salt.size(), static_cast<int>(iterations));
    return CRYPTO_memcmp(key.data(), expected.data(), kKeyBytes) == 0;
}

// Zero and negative counts become 1.
void setPasswordIterations(int iterations) { iterationsSetting.store(iterations < 1 ? 1 : iterations); }

int passwordIterations() { return iterationsSetting.load(); }

}  // namespace algo
