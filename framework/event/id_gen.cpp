#include "framework/event/id_gen.h"

#include <cinttypes>
#include <cstdio>

#include "framework/util/rz_util.h"

namespace kiv {

IdGen::IdGen() : IdGen(&RZ_Util::gettimeofday) {}

IdGen::IdGen(Clock clock) : clock_(clock) {}

IdGen::~IdGen() = default;

std::string IdGen::nextId() { return nextId({}); }

std::string IdGen::nextId(std::string_view suffix) {
    // Formatted under the mutex straight into the id: no copy of the second's prefix.
    RZ_ThreadMutex::Lock guard(mutex_);
    const Stamp stamp = nextStamp();
    return format(secondPrefix(stamp.second), stamp, suffix);
}

const std::string& IdGen::secondPrefix(int64_t second) {
    if (prefix_.empty() || second != prefixSecond_) {
        prefix_ = RZ_Util::formatTime(second, "%Y%m%d-%H%M%S-");
        prefixSecond_ = second;
    }
    return prefix_;
}

IdGen::Stamp IdGen::nextStamp() {
    RZ_TimeVal now;
    clock_(now);
    int64_t second = now.tv_sec;
    auto millisecond = static_cast<int32_t>(now.tv_usec / 1000);
    const bool steppedBack =
        second < lastSecond_ || (second == lastSecond_ && millisecond < lastMillisecond_);
    if (steppedBack) {
        second = lastSecond_;
        millisecond = lastMillisecond_;
    } else if (second != lastSecond_ || millisecond != lastMillisecond_) {
        counter_ = 0;
    }
    ++counter_;
    lastSecond_ = second;
    lastMillisecond_ = millisecond;
    return Stamp{second, millisecond, counter_};
}

namespace {

// The decimal digits of value, zero-padded to at least width, appended in one piece.
void appendPadded(std::string& out, uint64_t value, int width) {
    char digits[24];
    char* const end = digits + sizeof digits;
    char* at = end;
    do {
        *--at = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (end - at < width) *--at = '0';
    out.append(at, static_cast<size_t>(end - at));
}

}  // namespace

std::string IdGen::format(const std::string& prefix, const Stamp& stamp, std::string_view suffix) {
    const int counterWidth = stamp.counter < 1000     ? 3
                             : stamp.counter < 10000  ? 4
                             : stamp.counter < 100000 ? 5
                                                      : 10;
    if (stamp.millisecond < 0 || stamp.counter < 0) {  // only an odd test clock; printf's signs
        char tail[48];
        std::snprintf(tail, sizeof tail, "%03d-%0*" PRId64, stamp.millisecond, counterWidth,
                      stamp.counter);
        return prefix + tail + std::string(suffix);
    }
    // Formatted by hand into one allocation: an id is made for every order, fill and lot, and
    // printf costs as much as the rest of the id.
    std::string id;
    id.reserve(prefix.size() + 5 + static_cast<size_t>(counterWidth) + 10 + suffix.size());
    id.append(prefix);
    appendPadded(id, static_cast<uint64_t>(stamp.millisecond), 3);
    id.push_back('-');
    appendPadded(id, static_cast<uint64_t>(stamp.counter), counterWidth);
    id.append(suffix);
    return id;
}

}  // namespace kiv
