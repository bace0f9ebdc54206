#include "framework/base/rz_exception.h"

#include <cstring>

namespace kiv {

RZ_Exception::RZ_Exception(const std::string& message, int32_t code)
    : message_(message + " :" + systemErrorText(code)), code_(code) {}

std::string RZ_Exception::systemErrorText(int32_t code) {
    char buffer[256];
    buffer[0] = '\0';
    // GNU strerror_r returns either a static text or the buffer. glibc writes into the buffer
    // only the "Unknown error N" text of a code it has no message for: that is "none".
    const char* text = strerror_r(code, buffer, sizeof buffer);
    if (text == nullptr || text == buffer) return std::string();
    return std::string(text);
}

}  // namespace kiv
