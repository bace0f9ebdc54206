/*
 * Translates event ids to names and back, using one list included twice under different macro
 * definitions: as a table searched from the front, and as switch cases. Because both come from the
 * same list, a new event needs only its row there.
 */
#include "protocol/event_ids.h"

#include <array>
#include <string_view>
#include <utility>

#include "framework/event/event_factory.h"

namespace algo {

namespace {

using NamedId = std::pair<std::string_view, int>;

constexpr NamedId kNamedIds[] = {
#define ALGO_EVENT(id, NAME, Payload, base) {#NAME, id},
#define ALGO_EVENT_NAME_ONLY(id, NAME) {#NAME, id},
#include "protocol/events.def"
#undef ALGO_EVENT
#undef ALGO_EVENT_NAME_ONLY
};

}  // namespace

std::string eventIdName(const int& id) {
    // A repeated id in the list gives a duplicate case label, so it stops the build.
    switch (id) {
#define ALGO_EVENT(id, NAME, Payload, base) \
    case id:                                \
        return #NAME;
#define ALGO_EVENT_NAME_ONLY(id, NAME) \
    case id:                           \
        return #NAME;
#include "protocol/events.def"
#undef ALGO_EVENT
#undef ALGO_EVENT_NAME_ONLY
        default:
            return std::string();
    }
}

std::string eventIdToName(int id) {
    return eventIdName(id);
}

int parseEventName(const std::string& name, int& id) {
    for (const auto& [text, value] : kNamedIds) {
        if (text == name) {
            id = value;
            return 0;
        }
    }
    return -1;
}

int eventNameToId(const std::string& name, int& id) {
    // Parsing into a copy means that the caller's id changes only after the result is known to be
    // a match.
    int parsed = id;
    const int result = parseEventName(name, parsed);
    if (result != -1) id = parsed;
    return result;
}

void installEventNameConverters() {
    kiv::EventFactory::getInstance()->setNameHooks(&eventIdToName, &eventNameToId);
}

}  // namespace algo
