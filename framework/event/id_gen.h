#pragma once
// Identifiers unique within the process that carry their creation time:
//
//   YYYYMMDD-HHMMSS-mmm-NNN
//
// market date and time (UTC+8, RZ_Util) of the second, the millisecond, and the call's number
// within that millisecond from 1 (three digits below 1000, four below 10000, five below 100000, ten
// beyond). Identifiers never go backwards: when the wall clock steps back, the generator
// stays on the last millisecond it used and keeps counting, so no identifier is given twice.

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/base/rz_singleton.h"
#include "framework/base/rz_thread_mutex.h"
#include "framework/util/rz_platform.h"

namespace kiv {

class IdGen : public RZ_Singleton<IdGen, CreateUsingNew, DefaultLifetime> {
  public:
    using Clock = void (*)(RZ_TimeVal& now);

    // A generator on its own clock (tests); the process uses getInstance, on the wall clock.
    explicit IdGen(Clock clock);
    ~IdGen() override;

    std::string nextId();
    // The same id with the suffix appended, made in one piece.
    std::string nextId(std::string_view suffix);

  private:
    friend class CreateUsingNew<IdGen>;
    IdGen();

    struct Stamp {
        int64_t second;
        int32_t millisecond;
        int64_t counter;
    };
    Stamp nextStamp();  // under mutex_
    // The "YYYYMMDD-HHMMSS-" of the stamp's second, formatted once per second. Under mutex_.
    const std::string& secondPrefix(int64_t second);
    static std::string format(const std::string& prefix, const Stamp& stamp, std::string_view suffix);

    RZ_ThreadMutex mutex_;
    const Clock clock_;
    int64_t counter_ = 0;          // under mutex_; 64 bits: a long clock step-back keeps counting
    int64_t lastSecond_ = 0;       // under mutex_
    int32_t lastMillisecond_ = 0;  // under mutex_
    int64_t prefixSecond_ = 0;     // under mutex_
    std::string prefix_;           // under mutex_; the text of prefixSecond_
};

}  // namespace kiv
