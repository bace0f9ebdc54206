/*
 * Turns an error kind and a printf-style message into a thrown codec exception, measuring the text
 * first so that no message is cut short.
 */
#include "framework/codec/zel_exception.h"

#include <cstdarg>
#include <cstdio>

namespace kiv {

namespace {

std::string formatMessage(const char* format, va_list args) {
    // The measuring pass uses up the list it is given, so it runs on a copy and leaves `args` for
    // the pass that writes.
    va_list measure;
    va_copy(measure, args);
    const int size = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (size <= 0) return std::string();
    std::string text(static_cast<size_t>(size), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

}  // namespace

void zelRaise(ZelError kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = formatMessage(format, args);
    va_end(args);
    switch (kind) {
        case ZelError::Mismatch:
            throw ZelDecodeMismatch(message);
        case ZelError::RequireNotExist:
            throw ZelDecodeRequireNotExist(message);
        case ZelError::InvalidValue:
            throw ZelDecodeInvalidValue(message);
        case ZelError::Decode:
            break;
    }
    throw ZelDecodeException(message);
}

}  // namespace kiv
