#pragma once
// Errors of the tagged binary codec. They stand apart from RZ_Exception: every decode failure is
// a ZelDecodeException, which the field lookup relies on to treat a broken field as absent.

#include <stdexcept>
#include <string>

namespace kiv {

struct ZelException : public std::runtime_error {
    explicit ZelException(const std::string& message) : std::runtime_error(message) {}
};

// A head, length or body running past the end of the buffer; base of the specific failures.
struct ZelDecodeException : public ZelException {
    explicit ZelDecodeException(const std::string& message) : ZelException(message) {}
};

// A head type the read does not accept, an unknown type code, a bad compressed length.
struct ZelDecodeMismatch : public ZelDecodeException {
    explicit ZelDecodeMismatch(const std::string& message) : ZelDecodeException(message) {}
};

// A required field that is absent.
struct ZelDecodeRequireNotExist : public ZelDecodeException {
    explicit ZelDecodeRequireNotExist(const std::string& message) : ZelDecodeException(message) {}
};

// A string length or container count out of range (also raised by writes).
struct ZelDecodeInvalidValue : public ZelDecodeException {
    explicit ZelDecodeInvalidValue(const std::string& message) : ZelDecodeException(message) {}
};

enum class ZelError { Decode, Mismatch, RequireNotExist, InvalidValue };

// Formats the message printf-style, in full, and throws the exception of `kind`. Kept out of
// line and cold so the read and write paths stay small.
[[noreturn]] [[gnu::cold]] [[gnu::format(printf, 2, 3)]] void zelRaise(ZelError kind,
                                                                       const char* format, ...);

}  // namespace kiv
