#include "framework/util/rz_tokenizer.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace kiv {

std::string RZ_Tokenizer::next() {
    const char* start = pos_;
    const char* p = start;
    while (*p != '\0' && *p != delim_) ++p;
    std::string token(start, static_cast<size_t>(p - start));
    pos_ = *p == '\0' ? p : p + 1;
    return token;
}

int RZ_Tokenizer::nextInt() {
    std::string token = next();
    // Decimal only (a token "0x10" reads as 0, unlike fromString<int>); errno is left as it was.
    int saved = errno;
    long long value = std::strtoll(token.c_str(), nullptr, 10);
    errno = saved;
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

}  // namespace kiv
