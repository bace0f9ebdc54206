#pragma once
// Identifier texts "YYYYMMDD-HHMMSS-mmm-NNN" (market time, UTC+8; a counter within the
// millisecond), which the strategy proxy turns into instruction ids.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace Tavrin {

class IdGenEx {
  public:
    using Clock = std::function<int64_t()>;  // epoch microseconds

    static IdGenEx& instance();

    std::string next_id();

    // Test seam.
    void setClock(Clock clock);

  private:
    std::mutex mutex;
    Clock clock;
    int64_t lastSeconds = 0;
    int64_t lastMillis = 0;  // within the second
    int64_t counter = 0;
};

}  // namespace Tavrin
