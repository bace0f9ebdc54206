#pragma once
// Helpers of the configuration tests: documents from text, the text of a failure, and a
// scoped environment variable.

#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <json/value.h>

#include "common/json_read.h"

namespace common_test {

inline Json::Value document(const std::string& text) {
    return Tavrin::config::parseDocument(text);
}

// The text of the std::logic_error that `action` raises; "no error" when none. Any other
// exception fails the calling test through gtest's own reporting.
inline std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::logic_error& error) {
        return error.what();
    }
    return "no error";
}

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value == nullptr) {
            ::unsetenv(name);
        } else {
            ::setenv(name, value, 1);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace common_test
