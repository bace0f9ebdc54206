#pragma once
// Shared pieces of the event tests: byte helpers, a capture of the event core's error lines,
// and the test event types, which the test environment registers as start-up would.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "framework/codec/codec_test_util.h"
#include "framework/event/event_factory.h"
#include "framework/event/event_inherit.h"
#include "framework/event/event_log.h"
#include "framework/event/event_req_rsp.h"

namespace event_test {

using codec_test::hexBytes;
using codec_test::toHex;

struct LoggedLine {
    kiv::EventLogTarget target;
    std::string function;
    std::string message;
};

// Collects the error lines written while it lives.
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

    // Expects exactly the two lines of one error with this message, and nothing else.
    void expectOneError(const std::string& function, const std::string& message) {
        std::vector<LoggedLine> got = taken();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].target, kiv::EventLogTarget::FrameworkError);
        EXPECT_EQ(got[1].target, kiv::EventLogTarget::ErrorCategory);
        for (const LoggedLine& line : got) {
            EXPECT_EQ(line.function, function);
            EXPECT_EQ(line.message, message);
        }
    }

  private:
    static void collect(kiv::EventLogTarget target, const kiv::EventLogSite& site,
                        const std::string& message) {
        std::lock_guard<std::mutex> guard(mutex());
        lines().push_back({target, site.function, message});
    }
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    static std::vector<LoggedLine>& lines() {
        static std::vector<LoggedLine> instance;
        return instance;
    }

    kiv::EventLogWriter previous_ = nullptr;
};

// Installs a result-text hook for its lifetime: "text of <code>".
class ResultTexts {
  public:
    ResultTexts() { kiv::setResultTextHook(&text); }
    ~ResultTexts() { kiv::setResultTextHook(nullptr); }
    static std::string text(int code) { return "text of " + std::to_string(code); }
};

// A payload that counts its live instances, so tests see every event part freed exactly once.
struct CountedPayload : public kiv::EVHeartBeat {
    static inline std::atomic<int> live{0};

    CountedPayload() { ++live; }
    CountedPayload(const CountedPayload& other) : kiv::EVHeartBeat(other) { ++live; }
    CountedPayload& operator=(const CountedPayload&) = default;
    ~CountedPayload() override { --live; }
};

// Registered by the test environment.
using PlainEvent = kiv::EventInheritImp<kiv::EVHeartBeat, kiv::Event, 9101>;
using HeartBeatReq = kiv::EventInheritImp<kiv::EVHeartBeat, kiv::EventReqBase, 9102>;
using HeartBeatRsp = kiv::EventInheritImp<kiv::EVHeartBeat, kiv::EventRspBase, 9103>;
using DerivedEvent = kiv::EventInheritImp<kiv::EVEmpty, PlainEvent, 9104>;
using CountedReq = kiv::EventInheritImp<CountedPayload, kiv::EventReqBase, 9105>;

// Made by their creators only, never registered.
using TimerEvent = kiv::EventInheritImp<kiv::EVEmpty, kiv::Event, 600>;

// The event as one of its parts, by the same cast the typed access uses.
template <typename T>
T& as(kiv::Event& event) {
    return dynamic_cast<T&>(event);
}
template <typename T>
T& as(const kiv::EventPtr& event) {
    return as<T>(*event);
}

}  // namespace event_test
