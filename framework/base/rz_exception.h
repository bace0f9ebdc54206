#pragma once
// Base of every exception the framework and the kit raise (the codec's and the standard
// library's excepted): a message and a signed 32-bit error code.

#include <cstdint>
#include <exception>
#include <string>

namespace kiv {

class RZ_Exception : public std::exception {
public:
    explicit RZ_Exception(const std::string& message) : message_(message) {}
    // message + " :" + the system's text for `code`; the code is kept.
    RZ_Exception(const std::string& message, int32_t code);
    ~RZ_Exception() override = default;

    const char* what() const noexcept override { return message_.c_str(); }
    int32_t getErrCode() const noexcept { return code_; }

    // The operating system's message text for an error code; empty when it has none.
    static std::string systemErrorText(int32_t code);

private:
    std::string message_;
    int32_t code_ = 0;
};

// Declares an exception type that adds nothing to its base but its name.
#define KIV_DECLARE_EXCEPTION(Name, Base)                                              \
    class Name : public Base {                                                         \
    public:                                                                            \
        explicit Name(const std::string& message) : Base(message) {}                   \
        Name(const std::string& message, int32_t code) : Base(message, code) {}        \
    }

KIV_DECLARE_EXCEPTION(RZ_AutoPtrNull_Exception, RZ_Exception);
KIV_DECLARE_EXCEPTION(RZ_ThreadThreadControl_Exception, RZ_Exception);

}  // namespace kiv
