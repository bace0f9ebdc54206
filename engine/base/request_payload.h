#pragma once
// What the engine's request handlers share: a request's payload read as the handler's type, and
// whether "logic" writes lines of a level, so that event texts are built only when written.
//
//   const algo::OrderNewReq& req = algo::payloadOf<algo::OrderNewReq>(event);   // or WrongPayload
//   if (algo::logicWrites(kiv::kLogInfo)) KIV_CLOG("logic", info) << event->toString() << std::endl;
//
// A handler answers a WrongPayload with 13: the request carried another type.

#include <cstdint>
#include <exception>
#include <stdexcept>

#include "framework/event/event.h"
#include "framework/log/rz_log.h"

namespace algo {

class WrongPayload : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

template <typename Payload>
Payload& payloadOf(const kiv::EventPtr& event) {
    try {
        return event->getObject<Payload>();
    } catch (const std::exception& error) {
        throw WrongPayload(error.what());
    }
}

inline bool logicWrites(int32_t level) { return KIV_CATEGORY_SITE("logic").logger().getLevel() >= level; }

}  // namespace algo
