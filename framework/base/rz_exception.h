#pragma once
// Base of every exception the framework and the kit raise (the codec's and the standard
// library's excepted): a message and a signed 32-bit error code.

#include <cstdint>
#include <exception>
#include <string>

// Exception types keep default visibility so that a throw in one shared object is caught by
// its type in another, although the layers are built with hidden visibility.
#define KIV_EXCEPTION_VISIBLE __attribute__((visibility("default")))

namespace kiv {

// A code of the kit's own result-code space, not an errno value: an exception made with one
// carries its message alone, since the system's text for the same number would be unrelated.
struct KitCode {
    int32_t value;
};

class KIV_EXCEPTION_VISIBLE RZ_Exception : public std::exception {
public:
    // The message unchanged, error code 0.
    explicit RZ_Exception(const std::string& message) : message_(message) {}
    // message + " :" + systemErrorText(code), no space after the colon; the code is kept.
    RZ_Exception(const std::string& message, int32_t code);
    // The message unchanged, the kit's code kept.
    RZ_Exception(const std::string& message, KitCode code) : message_(message), code_(code.value) {}
    ~RZ_Exception() override = default;

    const char* what() const noexcept override { return message_.c_str(); }
    int32_t getErrCode() const noexcept { return code_; }

    // The operating system's message text for an error code (strerror_r, untranslated while
    // the process keeps the "C" message locale); empty when the system knows no such code.
    static std::string systemErrorText(int32_t code);

private:
    std::string message_;
    int32_t code_ = 0;
};

// Declares an exception type that adds nothing to its base but its name. Other areas declare
// theirs with it, e.g. KIV_DECLARE_EXCEPTION(RZ_Json_Exception, RZ_Exception);
#define KIV_DECLARE_EXCEPTION(Name, Base)                                              \
    class KIV_EXCEPTION_VISIBLE Name : public Base {                                   \
      public:                                                                          \
        explicit Name(const std::string& message) : Base(message) {}                   \
        Name(const std::string& message, int32_t code) : Base(message, code) {}        \
        Name(const std::string& message, ::kiv::KitCode code) : Base(message, code) {} \
    }

// Raised by the handle classes (a null RZ_AutoPtr dereferenced) and by RZ_Thread's controls.
KIV_DECLARE_EXCEPTION(RZ_AutoPtrNull_Exception, RZ_Exception);
KIV_DECLARE_EXCEPTION(RZ_ThreadThreadControl_Exception, RZ_Exception);

}  // namespace kiv
