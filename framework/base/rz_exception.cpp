#include "framework/base/rz_exception.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "framework/base/rz_handle.h"

namespace kiv {

RZ_Exception::RZ_Exception(const std::string& message, int32_t code)
    : message_(message + " :" + systemErrorText(code)), code_(code) {}

std::string RZ_Exception::systemErrorText(int32_t code) {
    char buffer[256];
    buffer[0] = '\0';
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return text ? std::string(text) : std::string();
}

void throwAutoPtrNull(const std::type_info& pointee) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(pointee.name(), nullptr, nullptr, &status), std::free);
    const char* name = status == 0 && demangled ? demangled.get() : pointee.name();
    throw RZ_AutoPtrNull_Exception(std::string("autoptr null handle error![") + name + "]");
}

}  // namespace kiv
