/*
 * Builds the null-handle exception's message from the readable form of the pointee's type name.
 */
#include "framework/base/rz_handle.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace kiv {

void throwAutoPtrNull(const std::type_info& pointee) {
    int status = 0;
    // The demangled text is malloc memory, hence std::free.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(pointee.name(), nullptr, nullptr, &status), std::free);
    const char* name = status == 0 && demangled ? demangled.get() : pointee.name();
    throw RZ_AutoPtrNull_Exception(std::string("autoptr null handle error![") + name + "]");
}

}  // namespace kiv
