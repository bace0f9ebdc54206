#pragma once
// What the remote event tests share: payload bytes as hex, a capture of the event library's log
// lines, and registration of the framework and test event types.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/codec/zel_stream.h"
#include "framework/event/event_inherit.h"
#include "framework/event/event_log.h"
#include "tests/framework/event/event_test_util.h"

namespace remote_event_test {

using codec_test::toHex;
// "00 05 2C" -> bytes
inline std::vector<char> unhex(const std::string& text) { return codec_test::hexBytes(text); }

template <typename Payload>
std::string payloadHex(const Payload& payload) {
    std::vector<char> bytes;
    kiv::encodePayload(payload, bytes);
    return toHex(bytes);
}

template <typename Payload>
Payload payloadFrom(const std::string& hexText) {
    Payload payload;
    kiv::decodePayload(unhex(hexText), payload);
    return payload;
}

// The event library's lines while alive (the event tests' capture), searchable more than once.
class LogCapture {
  public:
    // Whether some line of the target contains the text.
    bool contains(kiv::EventLogTarget target, const std::string& text) {
        for (const event_test::LoggedLine& line : lines()) {
            if (line.target == target && line.message.find(text) != std::string::npos) return true;
        }
        return false;
    }
    size_t count(const std::string& text) {
        size_t n = 0;
        for (const event_test::LoggedLine& line : lines()) n += line.message.find(text) != std::string::npos;
        return n;
    }

  private:
    const std::vector<event_test::LoggedLine>& lines() {
        for (event_test::LoggedLine& line : capture_.taken()) seen_.push_back(std::move(line));
        return seen_;
    }

    event_test::LogCapture capture_;
    std::vector<event_test::LoggedLine> seen_;
};

}  // namespace remote_event_test
