// Frames from client sessions taken through the session server's intake, as a serving side
// takes them: subscription requests through subscribeFromSession, attachments through
// recordAttachment, everything else through publishFromSession. Checks that every published
// event carries its session's stamp (uid, authenticated user, platform mark only for the
// platform session), that a session which is not a platform service publishes only the ids the
// sender table (protocol/event_senders.def) gives to any session, each refusal changing nothing
// and counted, and that nothing is published for a sender without a session; that no session
// holds more subscriptions or attached users than its caps, nor one user's sessions together
// more than the user's cap, a refused request changing nothing; and that a session holds no user
// but its own.
//
// Input: records of one op byte, a two-byte little-endian length and that many bytes of an
// event frame's body (the frame without its length). The op's low three bits choose the
// sender: 0-3 the sessions of uid 1 (user "alice"), 2 (the platform session "svc-risk"), 3 (no
// user) and 4 (alice again); 4 uid 0; 5 uid 9, which never had a session; 6-7 end the session
// (op >> 3) % 4 and add it again (the body is not read). Every input starts from the same four
// sessions.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/event/event_log.h"
#include "framework/event/framework_events.h"
#include "framework/event/remote_async_event_builder.h"
#include "framework/event/remote_session_server.h"
#include "framework/event/session_senders.h"
#include "protocol/event_types.h"

namespace {

using kiv::RemoteSessionServer;

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr size_t kMaxSubscriptions = 8;
constexpr size_t kMaxUserSubscriptions = 12;  // alice's two sessions together
constexpr size_t kMaxAttachedUsers = 1;
constexpr size_t kSessionCount = 4;

struct Sender {
    int32_t uid;
    kiv::SessionIdentity identity;
};

const Sender kSessions[kSessionCount] = {
    {1, {"alice", false, ""}}, {2, {"svc-risk", true, ""}}, {3, {"", false, ""}}, {4, {"alice", false, ""}}};

// Whether the sender may have the id published: a platform session any, others what the table
// gives to any session.
bool mayPublish(const Sender& sender, int32_t eventId) {
    return sender.identity.platformService || kiv::senderOf(eventId) == kiv::EventSender::anySession;
}

// The engine's side: a listener of every tag of the ids the seeds publish, which sees each
// event as the intake hands it on.
class StampChecker : public kiv::IEventListener {
  public:
    StampChecker() : kiv::IEventListener("stamp-checker", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        check(event->hasClientId());
        const Sender* sender = nullptr;
        for (const Sender& session : kSessions) {
            if (static_cast<uint32_t>(session.uid) == event->getClientId()) sender = &session;
        }
        check(sender != nullptr);
        check(event->getUserId() == sender->identity.userId);
        const auto& params = event->getExtendParam();
        const auto mark = params.find(kiv::kPlatformParam);
        check(sender->identity.platformService ? mark != params.end() && mark->second == "1"
                                               : mark == params.end());
        check(mayPublish(*sender, event->getEName()));
        ++delivered;
    }
    size_t delivered = 0;
};

struct Fixture {
    Fixture() {
        kiv::setEventLogWriter(nullptr);  // every refusal would only fill the logs
        kiv::registerFrameworkEvents();
        algo::registerCatalogueEvents();
        server = std::make_unique<RemoteSessionServer>("res-session-intake");
        server->setMaxSubscriptions(kMaxSubscriptions);
        server->setMaxUserSubscriptions(kMaxUserSubscriptions);
        server->setMaxAttachedUsers(kMaxAttachedUsers);
        checker = new StampChecker;
        // Notices, an answer, requests and in-events, and the framework's own.
        for (int32_t id : {int32_t{kiv::EN_SYSTEM_READY}, int32_t{kiv::EN_HEART_BEAT}, int32_t{algo::EN_QUOTE},
                           int32_t{algo::EN_ORDER_UPDATE}, int32_t{algo::EN_MARKET_CLOCK},
                           int32_t{algo::EN_SETTLE_MODULE_REQ}, int32_t{algo::EN_QUOTE_RSP},
                           int32_t{algo::EN_ORDER_NEW_REQ}, int32_t{algo::EN_EXTERNAL_IN_READY}}) {
            server->subscribe(checker, id, "", 0, "");
        }
    }
    std::unique_ptr<RemoteSessionServer> server;
    kiv::RZ_AutoPtr<StampChecker> checker;
    kiv::IEventListenerPtr listeners[kSessionCount];
};

Fixture& fixture() {
    static Fixture* instance = new Fixture();
    return *instance;
}

void addSession(Fixture& f, size_t index) {
    const Sender& sender = kSessions[index];
    kiv::RemoteSessionPtr session(new kiv::RemoteSession(sender.uid));
    f.listeners[index] = new kiv::RemoteSessionListener(session, "session-" + std::to_string(sender.uid));
    check(f.server->addSession(sender.uid, session, sender.identity));
}

void endSession(Fixture& f, size_t index) {
    f.listeners[index]->setTerminated(true);
    check(f.server->endSession(kSessions[index].uid, f.listeners[index]));
    f.listeners[index] = nullptr;
}

const Sender* sessionOf(int32_t uid) {
    for (const Sender& sender : kSessions) {
        if (sender.uid == uid) return &sender;
    }
    return nullptr;
}

void subscribe(Fixture& f, int32_t uid, const kiv::IEventListenerPtr& listener,
               const std::vector<kiv::EVSubscribe>& entries, const std::string& resName) {
    const std::set<std::string> before = f.server->getSubscribeKeys(uid);
    const auto outcome = f.server->subscribeFromSession(uid, listener, entries, resName);
    const std::set<std::string> after = f.server->getSubscribeKeys(uid);
    check(after.size() <= kMaxSubscriptions);
    check(f.server->getSubscribeKeys(1).size() + f.server->getSubscribeKeys(4).size() <= kMaxUserSubscriptions);
    if (outcome != RemoteSessionServer::SubscribeOutcome::taken) check(after == before);
    if (outcome == RemoteSessionServer::SubscribeOutcome::taken) {
        for (const kiv::EVSubscribe& item : entries) {
            check(!item.subscribe || item.subscribeTag.size() <= RemoteSessionServer::kMaxTagBytes);
        }
    }
    check((outcome == RemoteSessionServer::SubscribeOutcome::noSession) == !listener);
}

void attach(Fixture& f, int32_t uid, const kiv::EVAttach& entry) {
    const bool taken = f.server->recordAttachment(uid, entry.attachUserId, entry.attach);
    const Sender* sender = sessionOf(uid);
    const std::set<std::string> users = f.server->getAttachedUsers(uid);
    check(users.size() <= kMaxAttachedUsers);
    if (sender == nullptr) {
        check(!taken && users.empty());
        return;
    }
    for (const std::string& user : users) check(user == sender->identity.userId);
    if (!entry.attach) check(taken && users.count(entry.attachUserId) == 0);
    if (entry.attach && taken) check(users.count(entry.attachUserId) == 1);
}

void take(Fixture& f, int32_t uid, const kiv::IEventListenerPtr& listener, const kiv::EventPtr& event) {
    switch (event->getEName()) {
        case kiv::EN_SUBSCRIBE:
            subscribe(f, uid, listener, {event->getObject<kiv::EVSubscribe>()}, event->getResName());
            return;
        case kiv::EN_SUBSCRIBE_BAT_REQ:
            subscribe(f, uid, listener, event->getObject<kiv::EVSubscribeBatReq>().subs, event->getResName());
            return;
        case kiv::EN_ATTACH:
            attach(f, uid, event->getObject<kiv::EVAttach>());
            return;
        case kiv::EN_ATTACH_BAT_REQ:
            for (const kiv::EVAttach& entry : event->getObject<kiv::EVAttachBatReq>().attaches) attach(f, uid, entry);
            return;
        default:
            break;
    }
    const Sender* sender = sessionOf(uid);
    const size_t delivered = f.checker->delivered;
    const int64_t dropped = f.server->getDroppedEvents();
    const int32_t id = event->getEName();
    const auto outcome = f.server->publishFromSession(uid, event);
    using Intake = RemoteSessionServer::IntakeOutcome;
    check((outcome == Intake::noSession) == (sender == nullptr));
    if (sender != nullptr) check((outcome == Intake::taken) == mayPublish(*sender, id));
    check(f.server->getDroppedEvents() - dropped == (outcome == Intake::refusedSender ? 1 : 0));
    const bool published = outcome == Intake::taken;
    if (!published) check(f.checker->delivered == delivered);
    if (published) {
        check(event->hasClientId() && event->getClientId() == static_cast<uint32_t>(uid));
        check(event->getUserId() == sender->identity.userId);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    Fixture& f = fixture();
    for (size_t i = 0; i < kSessionCount; ++i) addSession(f, i);
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t op = bytes[at];
        const size_t length = bytes[at + 1] | (size_t{bytes[at + 2]} << 8);
        at += 3;
        if (length > size - at) break;
        const char* body = reinterpret_cast<const char*>(bytes + at);
        at += length;
        const unsigned sender = op & 7u;
        if (sender >= 6) {
            const size_t index = (op >> 3) % kSessionCount;
            endSession(f, index);
            check(f.server->getSubscribeKeys(kSessions[index].uid).empty());
            addSession(f, index);
            continue;
        }
        kiv::EventPtr event = kiv::RemoteAsyncEventBuilder::makeRemoteEventFromBuffer(body, length);
        if (!event) continue;
        const int32_t uid = sender < kSessionCount ? kSessions[sender].uid : sender == 4 ? 0 : 9;
        try {
            take(f, uid, sender < kSessionCount ? f.listeners[sender] : kiv::IEventListenerPtr(), event);
        } catch (const std::runtime_error&) {
            // A header that renames the event to a type it is not: its payload cannot be read,
            // and the serving side ends such a connection.
        }
    }
    for (size_t i = 0; i < kSessionCount; ++i) endSession(f, i);
    return 0;
}
