#pragma once
// Hashing and comparing short texts (symbols, tags) in line: whole 8-byte words, where
// std::hash is a call per look-up and equality a call of memcmp.
//
//   std::unordered_map<std::string, Quote, kiv::RZ_ShortTextHash, kiv::RZ_ShortTextEqual> bySymbol;
//   bySymbol.find(std::string_view("600000.CS"));
//
// The hash is for in-memory tables only: it may change, so nothing stored or sent depends on it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kiv {

class RZ_ShortText {
  public:
    static uint64_t mix(uint64_t h, uint64_t word) noexcept {
        h = (h ^ word) * 0x9E3779B97F4A7C15ull;
        return h ^ (h >> 29);
    }
    // The words of `text` folded into `seed` (which should hold the length).
    static size_t hash(std::string_view text, uint64_t seed) noexcept {
        const char* p = text.data();
        const size_t n = text.size();
        uint64_t h = seed;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) h = mix(h, load64(p + i));
        if (i < n) h = mix(h, n >= 8 ? load64(p + n - 8) : loadShort(p, n));
        return static_cast<size_t>(h ^ (h >> 32));
    }
    static bool same(std::string_view a, std::string_view b) noexcept {
        const size_t n = a.size();
        if (n != b.size()) return false;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            if (load64(a.data() + i) != load64(b.data() + i)) return false;
        }
        if (i == n) return true;
        if (n >= 8) return load64(a.data() + n - 8) == load64(b.data() + n - 8);
        return loadShort(a.data(), n) == loadShort(b.data(), n);
    }

    // Words of a text, read without alignment (also for other byte scans).
    static uint64_t load64(const char* p) noexcept {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        return word;
    }
    static uint32_t load32(const char* p) noexcept {
        uint32_t word;
        std::memcpy(&word, p, sizeof word);
        return word;
    }
    // 1 to 7 bytes, every one of them read (in overlapping pieces): equal texts of one length
    // give equal words and different ones different words.
    static uint64_t loadShort(const char* p, size_t n) noexcept {
        if (n >= 4) return uint64_t{load32(p)} | uint64_t{load32(p + n - 4)} << 32;
        return uint64_t{static_cast<unsigned char>(p[0])} |
               uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
               uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
    }
};

// Transparent: a table keyed by std::string is searched with a view or a text as it is.
struct RZ_ShortTextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept { return RZ_ShortText::hash(text, text.size()); }
};

struct RZ_ShortTextEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return RZ_ShortText::same(a, b); }
};

}  // namespace kiv
