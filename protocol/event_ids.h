#pragma once
// The application's event ids (100 to 9999) and their names, made from protocol/events.def.
// The framework's own ids (below 100) are in framework/event/event_ids.h.

#include <cstdint>
#include <string>

namespace algo {

enum EventId : int32_t {
#define ALGO_EVENT(id, NAME, Payload, base) NAME = id,
#define ALGO_EVENT_NAME_ONLY(id, NAME) NAME = id,
#include "protocol/events.def"
#undef ALGO_EVENT
#undef ALGO_EVENT_NAME_ONLY
};

// The EN_ name of an application id; empty for any id without one (ids below 100 included).
std::string eventIdName(const int& id);

// The factory's id-to-name converter: eventIdName of the id.
std::string eventIdToName(int id);

// Compares the whole name, case included, with each application name in turn. At the first
// match it stores that name's id and returns 0; otherwise it returns -1 and leaves the id as
// it was.
int parseEventName(const std::string& name, int& id);

// The factory's name-to-id converter: parseEventName, the id stored only on a match.
int eventNameToId(const std::string& name, int& id);

// Hands both converters to the event factory (setNameHooks); the log set-up calls it once at
// start-up.
void installEventNameConverters();

}  // namespace algo
