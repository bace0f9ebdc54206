/*
 * Expands the framework's event list into the type arguments of one registration call, with two
 * statistics types appended.
 */
#include "framework/event/framework_events.h"

#include "framework/event/event_factory.h"

namespace kiv {

void registerFrameworkEvents() {
#define KIV_FRAMEWORK_EVENT_TYPE(type, id, payload, base) type,
    registerEventTypes<KIV_FRAMEWORK_EVENT_TYPES(KIV_FRAMEWORK_EVENT_TYPE) EventStatUpdate,
                       EventElapseUpdate>();
#undef KIV_FRAMEWORK_EVENT_TYPE
}

}  // namespace kiv
