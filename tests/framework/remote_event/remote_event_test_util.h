#pragma once
// What the remote event tests share: payload bytes as hex, a capture of the event library's log
// lines, and registration of the framework and test event types.

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "framework/codec/zel_stream.h"
#include "framework/event/event_inherit.h"
#include "framework/event/event_log.h"

namespace remote_event_test {

inline std::string hex(const std::vector<char>& bytes) {
    std::string out;
    char digits[4];
    for (char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02X ", static_cast<unsigned char>(byte));
        out += digits;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

inline std::vector<char> unhex(const std::string& text) {
    std::vector<char> out;
    for (size_t i = 0; i + 1 < text.size() + 1; i += 3) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

template <typename Payload>
std::string payloadHex(const Payload& payload) {
    std::vector<char> bytes;
    kiv::encodePayload(payload, bytes);
    return hex(bytes);
}

template <typename Payload>
Payload payloadFrom(const std::string& hexText) {
    Payload payload;
    kiv::decodePayload(unhex(hexText), payload);
    return payload;
}

struct LoggedLine {
    kiv::EventLogTarget target;
    std::string message;
};

// Collects the event library's lines while alive.
class LogCapture {
  public:
    LogCapture() {
        std::lock_guard<std::mutex> guard(mutex());
        lines().clear();
        previous_ = kiv::setEventLogWriter(&collect);
    }
    ~LogCapture() { kiv::setEventLogWriter(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LoggedLine> taken() {
        std::lock_guard<std::mutex> guard(mutex());
        std::vector<LoggedLine> out;
        out.swap(lines());
        return out;
    }
    // Whether some line of the target contains the text.
    bool contains(kiv::EventLogTarget target, const std::string& text) {
        std::lock_guard<std::mutex> guard(mutex());
        for (const LoggedLine& line : lines()) {
            if (line.target == target && line.message.find(text) != std::string::npos) return true;
        }
        return false;
    }
    size_t count(const std::string& text) {
        std::lock_guard<std::mutex> guard(mutex());
        size_t n = 0;
        for (const LoggedLine& line : lines()) n += line.message.find(text) != std::string::npos;
        return n;
    }

  private:
    static void collect(kiv::EventLogTarget target, const kiv::EventLogSite&,
                        const std::string& message) {
        std::lock_guard<std::mutex> guard(mutex());
        lines().push_back({target, message});
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<LoggedLine>& lines() {
        static std::vector<LoggedLine> l;
        return l;
    }

    kiv::EventLogWriter previous_ = nullptr;
};

}  // namespace remote_event_test
