// Typed access to an event's parts: the failure lines and the password-free JSON text.

#include "framework/event/event.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "framework/event/event_log.h"

namespace kiv {

namespace typed_access_detail {

namespace {

struct AccessLine {
    const char* function;
    int line;  // of the framework-log line; the "error" log line carries the next number
    const char* eventLabel;
    const char* classLabel;
    const char* errorLabel;
};

// Operators match these lines by their fixed heads: the unit, function and line numbers they
// have always shown, not this file's. The unit name is kept whole in the head.
const AccessLine& accessLine(Operation operation) {
    static const AccessLine get{"kiv::Event::getObject", 108,
                                "Event::getObject, event:", ",class:", ", error:"};
    static const AccessLine set{"kiv::Event::setObject", 124,
                                "Event::setObject, event:", ",class:", ", error:"};
    static const AccessLine simple{"kiv::Event::toSimpleString", 150,
                                   "Event::toSimpleString, event: ", ",class: ", ", error: "};
    switch (operation) {
        case Operation::Get:
            return get;
        case Operation::Set:
            return set;
        case Operation::SimpleString:
            break;
    }
    return simple;
}

}  // namespace

std::string demangledName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void fail(Operation operation, const Event& event, const std::string& className, const char* what) {
    const AccessLine& place = accessLine(operation);
    writeEventError(EventLogSite{"event/EventInterface", place.function, place.line},
                    place.eventLabel + event.getName() + place.classLabel + className +
                        place.errorLabel + what);
    throw std::runtime_error(what);
}

}  // namespace typed_access_detail

namespace {

// Marks the members named "password" in one JSON text (as the struct writers produce it) so
// that they and one separator next to them can be left out.
class PasswordScrubber {
  public:
    explicit PasswordScrubber(std::string_view json) : in_(json), drop_(json.size(), false) {}

    std::string run() {
        size_t pos = 0;
        scanValue(pos);
        std::string out;
        out.reserve(in_.size());
        for (size_t i = 0; i < in_.size(); ++i) {
            if (!drop_[i]) out += in_[i];
        }
        return out;
    }

  private:
    static constexpr std::string_view kKey = "\"password\"";

    bool at(size_t pos, char c) const { return pos < in_.size() && in_[pos] == c; }
    void skipSpace(size_t& pos) const {
        while (pos < in_.size() &&
               (in_[pos] == ' ' || in_[pos] == '\n' || in_[pos] == '\t' || in_[pos] == '\r')) {
            ++pos;
        }
    }
    void dropRange(size_t from, size_t to) {
        for (size_t i = from; i < to && i < drop_.size(); ++i) drop_[i] = true;
    }

    void scanString(size_t& pos) const {
        ++pos;  // the opening quote
        while (pos < in_.size() && in_[pos] != '"') pos += in_[pos] == '\\' ? 2 : 1;
        pos = pos < in_.size() ? pos + 1 : in_.size();
    }

    void scanValue(size_t& pos) {
        skipSpace(pos);
        if (pos >= in_.size()) return;
        if (in_[pos] == '"') return scanString(pos);
        if (in_[pos] == '{') return scanObject(pos);
        if (in_[pos] == '[') return scanArray(pos);
        while (pos < in_.size() &&
               std::string_view(",]} \n\t\r").find(in_[pos]) == std::string_view::npos) {
            ++pos;
        }
    }

    void scanArray(size_t& pos) {
        ++pos;
        for (;;) {
            skipSpace(pos);
            if (pos >= in_.size() || at(pos, ']')) break;
            const size_t before = pos;
            scanValue(pos);
            skipSpace(pos);
            if (at(pos, ','))
                ++pos;
            else if (pos == before)
                return;  // not JSON: stop rather than spin
        }
        if (pos < in_.size()) ++pos;
    }

    void scanObject(size_t& pos) {
        ++pos;
        size_t keptEnd = std::string_view::npos;  // end of the last member that stays
        for (;;) {
            skipSpace(pos);
            if (pos >= in_.size() || !at(pos, '"')) break;
            const size_t keyStart = pos;
            scanString(pos);
            const bool secret = in_.substr(keyStart, pos - keyStart) == kKey;
            skipSpace(pos);
            if (!at(pos, ':')) break;
            ++pos;
            scanValue(pos);
            const size_t valueEnd = pos;
            skipSpace(pos);
            const bool more = at(pos, ',');
            if (more) ++pos;
            if (!secret) {
                keptEnd = valueEnd;
            } else if (keptEnd != std::string_view::npos) {
                dropRange(keptEnd, valueEnd);  // the separator in front and the member
            } else {
                size_t next = pos;
                if (more) skipSpace(next);
                dropRange(keyStart, more ? next : valueEnd);  // the member and the one behind
            }
        }
        skipSpace(pos);
        if (at(pos, '}')) ++pos;
    }

    std::string_view in_;
    std::vector<bool> drop_;
};

}  // namespace

std::string jsonWithoutPasswords(const std::string& json) {
    return PasswordScrubber(json).run();
}

}  // namespace kiv
