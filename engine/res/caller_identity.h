#pragma once
// Who may act on an owner's object through a request event, and whose notices are believed.
//
//   if (!algo::isTrustedCaller(request, strategy.getUserId())) reply(ENO_ACCOUNT_USERID_NOTMATCH);
//   if (!algo::isTrustedPublisher(notice)) drop(notice);
//
// The contract these checks rest on: a request published in process carries no client id and is
// trusted. Whatever a remote session publishes is stamped by the session server of the resource
// (kiv::RemoteSessionServer::admitFromSession) before any component sees it: its client id is
// the session's uid, its userId the user the session authenticated as (empty without one), and
// extendParam "PLATFORM" = "1" is there exactly when the session authenticated as a platform
// service; what the peer itself wrote into these fields is replaced. So a remote request is
// trusted when its stamped userId is the owner or it comes from a platform-service session; a
// peer can forge neither. An empty owner or an empty stamped user never counts as the owner.
// A notice (a quote, an order update, an account or position change, a timer) tells what the
// platform saw, which no user writes: it is believed only in process or from a platform-service
// session, never on the word of a user's session, the owner's own included.
// Pure; any thread.

#include <string>

#include "framework/event/event.h"
#include "framework/event/remote_session_server.h"

namespace algo {

// The stamp of a platform-service session (in-process events are trusted without it).
inline bool isPlatformSession(const kiv::EventPtr& request) { return kiv::isPlatformStamped(*request); }

// In process (no client id) or a platform-service session.
inline bool isTrustedPublisher(const kiv::EventPtr& notice) {
    return !notice->hasClientId() || isPlatformSession(notice);
}

// A trusted publisher, or a session stamped as the owner.
inline bool isTrustedCaller(const kiv::EventPtr& request, const std::string& ownerUserId) {
    return isTrustedPublisher(request) || (!ownerUserId.empty() && request->getUserId() == ownerUserId);
}

}  // namespace algo
