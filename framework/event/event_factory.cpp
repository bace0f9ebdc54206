/*
 * Maps event type ids to creator functions and to printable names. The constructor enters the two
 * base types, registerObject adds others, and createObject looks an id up and calls its creator.
 * An id without a creator passes through a limiter that decides whether the request is logged.
 * Names are resolved separately, so an id can have a name without being creatable.
 */
#include "framework/event/event_factory.h"

#include <array>
#include <chrono>
#include <string_view>

#include "framework/event/event_ids.h"
#include "framework/event/event_req_rsp.h"

namespace kiv {

namespace {

constexpr int32_t kFrameworkIdCount = 100;

// Evaluated at compile time, so a listed id outside 0 to 99 stops the build instead of writing
// past the array. Unlisted ids keep an empty view, which getName takes as no fixed name.
constexpr std::array<std::string_view, kFrameworkIdCount> makeFrameworkNames() {
    std::array<std::string_view, kFrameworkIdCount> names{};
#define KIV_EVENT_NAME_ENTRY(name, id) names[id] = #name;
    KIV_FRAMEWORK_EVENT_IDS(KIV_EVENT_NAME_ENTRY)
#undef KIV_EVENT_NAME_ENTRY
    return names;
}

constexpr std::array<std::string_view, kFrameworkIdCount> kFrameworkNames = makeFrameworkNames();

// Steady, so a wall-clock step neither silences nor floods the unknown-id lines.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string_view frameworkEventName(int32_t id) noexcept {
    if (id < 0 || id >= kFrameworkIdCount) return {};
    return kFrameworkNames[static_cast<size_t>(id)];
}

EventFactory::EventFactory() : unknownIdLines_(kUnknownIdLineIntervalMs, kUnknownIdsTracked) {
    // The request and response bases belong to the event core itself; registering them here
    // means no start-up step can forget them.
    creators_.try_emplace(EventReqBase::kId, &EventReqBase::create);
    creators_.try_emplace(EventRspBase::kId, &EventRspBase::create);
}

EventFactory::~EventFactory() = default;

EventPtr EventFactory::registerObject(int32_t id, Creator creator) {
    creators_.try_emplace(id, creator);
    return EventPtr();
}

EventPtr EventFactory::createObject(int32_t id) const {
    auto found = creators_.find(id);
    if (found != creators_.end()) return found->second();
    reportUnknownId(id);
    return EventPtr();
}

void EventFactory::reportUnknownId(int32_t id) const {
    const uint64_t occurrences = unknownIdLines_.admit(id, steadyMs());
    // Zero means the limiter holds this line back. A count of 1 gives the plain message, while 5
    // appends ", repeated:5".
    if (occurrences == 0) return;
    std::string message =
        "EventFactory::createObject:" + getName(id) + ", Event Value:" + std::to_string(id);
    if (occurrences > 1) message += ", repeated:" + std::to_string(occurrences);
    // The lines name the unit and lines that log readers have always seen, not this file's.
    writeEventError(EventLogSite{"EventInterface", "kiv::EventFactory::createObject", 111},
                    message);
}

// The fixed table is asked first, so a hook can't rename an id listed there. An empty hook answer
// falls through to the decimal form: 250 without a name gives "250".
std::string EventFactory::getName(int32_t id) const {
    const std::string_view fixed = frameworkEventName(id);
    if (!fixed.empty()) return std::string(fixed);
    if (idToName_) {
        std::string name = idToName_(id);
        if (!name.empty()) return name;
    }
    return std::to_string(id);
}

void EventFactory::setNameHooks(IdToName idToName, NameToId nameToId) {
    idToName_ = std::move(idToName);
    nameToId_ = std::move(nameToId);
}

void EventFactory::setNameConverters(IdToName idToName, NameToId nameToId) {
    setNameHooks(std::move(idToName), std::move(nameToId));
}

}  // namespace kiv
