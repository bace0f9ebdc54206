#pragma once
// Who may act on an owner's object through a request event.
//
//   if (!algo::isTrustedCaller(request, strategy.getUserId())) reply(111);
//
// A request published in process carries no client id and is trusted. A request taken in from
// a remote session carries the session's client id and its authenticated user as userId, and a
// platform-service session is marked by the serving side with extendParam "PLATFORM" = "1": it
// is trusted when userId is the owner or the session is a platform service. An empty owner or
// an empty stamped user never counts as the owner. Pure; any thread.

#include <string>

#include "framework/event/event.h"

namespace algo {

inline bool isTrustedCaller(const kiv::EventPtr& request, const std::string& ownerUserId) {
    if (!request->hasClientId()) return true;
    if (!ownerUserId.empty() && request->getUserId() == ownerUserId) return true;
    const auto& params = request->getExtendParam();
    const auto platform = params.find("PLATFORM");
    return platform != params.end() && platform->second == "1";
}

}  // namespace algo
