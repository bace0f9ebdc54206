#pragma once
// The framework's event type ids (below 100) and their names. Application ids (100 to 9999)
// belong to the event catalogue, which names them through the factory's hook.

#include <cstdint>
#include <string_view>

// X(name, id): every framework id that has a name. Ids of the range missing here have none.
#define KIV_FRAMEWORK_EVENT_IDS(X) \
    X(EN_BASE_EVENT_START, 0)      \
    X(EN_BASE, 1)                  \
    X(EN_SUBSCRIBE, 2)             \
    X(EN_RECONNECT, 3)             \
    X(EN_REQ, 4)                   \
    X(EN_RSP, 5)                   \
    X(EN_HEART_BEAT, 6)            \
    X(EN_ATTACH, 7)                \
    X(EN_SUBSCRIBE_REQ, 8)         \
    X(EN_SUBSCRIBE_RSP, 9)         \
    X(EN_ATTACH_REQ, 10)           \
    X(EN_ATTACH_RSP, 11)           \
    X(EN_HEART_BEAT_REQ, 12)       \
    X(EN_HEART_BEAT_RSP, 13)       \
    X(EN_SYS_COMMAND_REQ, 14)      \
    X(EN_SYS_COMMAND_RSP, 15)      \
    X(EN_SYSTEM_READY, 20)         \
    X(EN_SYSTEM_STAT, 21)          \
    X(EN_CLIENT_CLOSE, 22)         \
    X(EN_SUBSCRIBE_BAT_REQ, 23)    \
    X(EN_SUBSCRIBE_BAT_RSP, 24)    \
    X(EN_ATTACH_BAT_REQ, 25)       \
    X(EN_ATTACH_BAT_RSP, 26)       \
    X(EN_STAT_REQ, 30)             \
    X(EN_STAT_RSP, 31)             \
    X(EN_ABSTRACT_REQ, 32)         \
    X(EN_ABSTRACT_RSP, 33)         \
    X(EN_STAT_UPDATE, 34)          \
    X(EN_ELAPSE_UPDATE, 35)        \
    X(EN_EVENT_LOAD_REQ, 36)       \
    X(EN_EVENT_LOAD_RSP, 37)       \
    X(EN_BASE_EVENT_END, 99)

namespace kiv {

enum FrameworkEventId : int32_t {
#define KIV_EVENT_ID_ENUMERATOR(name, id) name = id,
    KIV_FRAMEWORK_EVENT_IDS(KIV_EVENT_ID_ENUMERATOR)
#undef KIV_EVENT_ID_ENUMERATOR
};

// The name of a framework id (0 to 99); empty for an id without one and for any other id.
std::string_view frameworkEventName(int32_t id) noexcept;

}  // namespace kiv
