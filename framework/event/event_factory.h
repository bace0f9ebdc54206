#pragma once
// The one registry from event type id to creator, and the names of event type ids.
//
// Registration survives static linking because nothing relies on static initialisers: the
// factory registers the request and response bases (ids 4 and 5) itself when it is created,
// and every other layer that defines event types registers them from an explicit function
// that start-up calls before events are created (see registerEventTypes). Registering again is
// harmless: the first registration of an id wins, and a repeated one only reads the map.
//
// After start-up the factory is only read: createObject and getName may run on any thread.
// Registering or replacing the name hooks while other threads use it is not supported.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "framework/base/rz_singleton.h"
#include "framework/event/event.h"
#include "framework/event/repeated_line_limiter.h"

namespace kiv {

class EventFactory : public RZ_Singleton<EventFactory, CreateUsingNew, DefaultLifetime> {
  public:
    // A new event of one type, reference count 1 (held by the returned handle).
    using Creator = EventPtr (*)();
    // Names the application ids; empty for an id it does not know.
    using IdToName = std::function<std::string(int)>;
    // Writes the id of a known name and returns 0; returns -1 otherwise. Only kept.
    using NameToId = std::function<int(const std::string&, int&)>;

    // Keeps the first creator of an id and ignores later ones silently. Always a null handle.
    EventPtr registerObject(int32_t id, Creator creator);

    // A new event of the id's type, or a null handle and two error lines when no type is
    // registered under the id. Repeats of one unknown id are written at most once a minute,
    // with the number of requests they stand for.
    EventPtr createObject(int32_t id) const;

    // The framework name of ids 0 to 99, else the hook's name, else the id in decimal.
    std::string getName(int32_t id) const;

    // Stores both name hooks, replacing those held; start-up's log set-up calls it once.
    void setNameHooks(IdToName idToName, NameToId nameToId);
    // The same under the name the framework's logging set-up uses.
    void setNameConverters(IdToName idToName, NameToId nameToId);

    ~EventFactory() override;

    static constexpr int64_t kUnknownIdLineIntervalMs = 60000;
    static constexpr size_t kUnknownIdsTracked = 4096;

  private:
    friend class CreateUsingNew<EventFactory>;
    EventFactory();

    void reportUnknownId(int32_t id) const;

    std::map<int32_t, Creator> creators_;
    IdToName idToName_;
    NameToId nameToId_;
    mutable RepeatedLineLimiter unknownIdLines_;
};

// Registers event types (instances of kiv::EventInheritImp) under their ids.
template <typename... Types>
void registerEventTypes() {
    EventFactory* factory = EventFactory::getInstance();
    (factory->registerObject(Types::kId, &Types::create), ...);
}

}  // namespace kiv
