/*
 * Serves length-prefixed event frames on a loopback port and joins each connection to a
 * RemoteSessionServer. A connection's first frame makes its session; each frame is then decoded,
 * admitted under the session's identity, answered or published, and recorded for the tests. A
 * disconnect takes the session out of the map, ends it at the session server and announces it with
 * an event. The servant's mutex_ guards the session map, the record and the closed count, and
 * changed_ wakes the waiting calls; each Session has a mutex of its own for its connection.
 */
#include "support/event/event_test_servant.h"

#include <sys/socket.h>

#include <chrono>
#include <netinet/in.h>

#include "common/eno_codes.h"
#include "framework/event/event_log.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/framework_events.h"
#include "framework/event/remote_async_event_builder.h"

namespace kiv::test {

// The session server's way back to one connection. It shares the connection's receive context,
// from which replies are made, until close() drops it.
class EventTestServant::Session : public RemoteSession {
  public:
    Session(int32_t uid, RZ_EpollServer::Handle* handle, RZ_EpollServer::RecvContextPtr context)
        : RemoteSession(uid), handle_(handle), context_(std::move(context)) {}

    void send(const std::string& frame) override {
        std::lock_guard<std::mutex> guard(mutex_);
        // A publisher may still hold the session after its connection ended; its frame is dropped
        // here, before the reset context_ would be used.
        if (closed_) return;
        auto reply = context_->makeReply();
        reply->buffer->bytes.assign(frame.begin(), frame.end());
        handle_->respond(reply);
    }
    // Only asks for the close: closed_ stays false and the session stays in the map until the
    // network side reports the close through handleClose.
    void requestClose() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!closed_) handle_->requestClose(context_);
    }
    // Ends the session: no more sends, and the connection's context goes.
    void close() {
        // Waits for a send in progress, so once close() returns no send uses handle_ or context_
        // any more.
        std::lock_guard<std::mutex> guard(mutex_);
        closed_ = true;
        context_.reset();
    }

    // Session and listener hold each other, so each path that ends a session must set this to
    // null, or neither would be freed.
    IEventListenerPtr listener;

  private:
    std::mutex mutex_;
    bool closed_ = false;
    RZ_EpollServer::Handle* handle_;
    RZ_EpollServer::RecvContextPtr context_;
};

namespace {

RZ_EpollServer::PacketType eventFrameParser(RZ_NetWorkBuffer& in, std::vector<char>& out) {
    return in.parseLengthPrefixed(out, RemoteAsyncEventBuilder::kMinFrameLength,
                                  RemoteAsyncEventBuilder::kMaxFrameLength);
}

class ServantHandle : public RZ_EpollServer::Handle {
  public:
    // To be called before the network thread starts: the handlers use servant_ without a null
    // check.
    void setServant(EventTestServant* servant) { servant_ = servant; }
    void handle(const RZ_EpollServer::RecvContextPtr& context) override {
        // The handler passes itself along because the session later replies through it.
        servant_->take(context, this);
    }
    void handleClose(const RZ_EpollServer::RecvContextPtr& context) override {
        servant_->closeSession(context);
    }

  private:
    EventTestServant* servant_ = nullptr;
};

EventPtr answerOf(int32_t id) { return createEvent(id, "", ""); }

// A refusal's code and text; a taken request's answer keeps the envelope's defaults.
void answerWith(Event& answer, int code) {
    if (code != 0) answer.setRsp(code, "");
}

}  // namespace

EventTestServant::EventTestServant() : EventTestServant(Options()) {}

// A server given in the options is used but not owned, and must outlive this object, since stop()
// still ends sessions on it. Without one, the servant makes and owns its own.
EventTestServant::EventTestServant(Options options) : options_(std::move(options)) {
    if (options_.server == nullptr) ownServer_ = std::make_unique<RemoteSessionServer>("res-event-servant");
    server_ = options_.server != nullptr ? options_.server : ownServer_.get();
    port_ = options_.port;
}

EventTestServant::~EventTestServant() { stop(); }

void EventTestServant::start() {
    if (running_) return;
    epoll_ = new RZ_EpollServer(options_.netThreads);
    adapter_ = new RZ_EpollServer::BindAdapter(epoll_.get());
    adapter_->setName("event.servant");
    adapter_->setEndpoint("tcp -h 127.0.0.1 -p " + std::to_string(port_) + " -t 60000");
    adapter_->setProtocol(eventFrameParser);
    // One handler keeps each connection's events, and the sessions, in arrival order.
    adapter_->setHandle<ServantHandle>(1);
    // The handlers exist only after setHandle, and each needs its servant before the first frame
    // can arrive.
    for (auto& handle : adapter_->getHandles()) {
        dynamic_cast<ServantHandle&>(*handle).setServant(this);
    }
    const int fd = epoll_->bindAdapter(adapter_);
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    // The port really bound replaces the one asked for: 0 becomes the system's choice, which
    // endpoint() then shows and a later start() asks for again. sin_port is in network byte order:
    // port 8080 reads as 36895 on a little-endian machine until ntohs turns it back.
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    thread_ = std::thread([server = epoll_] { server->waitForShutdown(); });
    running_ = true;
}

void EventTestServant::stop() {
    // Makes a second stop(), such as the destructor's after a test's own, do nothing.
    if (!running_) return;
    running_ = false;
    epoll_->requestStop();
    thread_.join();
    std::map<uint32_t, RZ_AutoPtr<Session>> left;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Emptied under the lock, then ended without it. A close reported later finds no entry, so
        // sessions ended by stop() send no EN_CLIENT_CLOSE and are not counted in closedSessions_.
        left.swap(sessions_);
    }
    // Closed before the server goes: a publisher then no longer reaches its handles.
    for (auto& [uid, session] : left) session->close();
    // The listening socket goes with the server: a restart binds the same port anew.
    adapter_ = nullptr;
    epoll_ = nullptr;
    for (auto& [uid, session] : left) {
        // The listener is marked terminated before the server lets go of it, the same order as in
        // closeSession.
        session->listener->setTerminated(true);
        server_->endSession(session->getUid(), session->listener);
        session->listener = nullptr;  // the listener holds the session
    }
}

std::string EventTestServant::endpoint() const {
    return "tcp -h 127.0.0.1 -p " + std::to_string(port_) + " -t 60000";
}

// Finds the connection's session or makes it on the first frame; null means the session server
// refused it.
RZ_AutoPtr<EventTestServant::Session> EventTestServant::sessionFor(
    const RZ_EpollServer::RecvContextPtr& context, void* handle) {
    std::unique_lock<std::mutex> guard(mutex_);
    auto found = sessions_.find(context->uid);
    if (found != sessions_.end()) return found->second;
    // Both option callbacks run with mutex_ held, so they must not call the servant's own locking
    // methods, such as received() or sessionUids(), which would deadlock.
    const std::string user =
        options_.authenticate ? options_.authenticate(*context) : options_.defaultUser;
    const bool platform = options_.isPlatformService && options_.isPlatformService(user);
    // Ids above 2147483647 turn negative here: 3000000000 becomes -1294967296. closeConnection
    // casts back to uint32_t to find the map's key again.
    const int32_t uid = static_cast<int32_t>(context->uid);
    RZ_AutoPtr<Session> session(new Session(uid, static_cast<RZ_EpollServer::Handle*>(handle), context));
    session->listener =
        new RemoteSessionListener(RemoteSessionPtr(session.get()), "session-" + std::to_string(uid));
    // A session enters the map only once the server has accepted it, so the later close of a
    // refused connection finds nothing to end or count.
    if (!server_->addSession(uid, RemoteSessionPtr(session.get()), SessionIdentity{user, platform, context->address})) {
        // Refused (the user has all the sessions it may have): the connection goes.
        guard.unlock();
        session->listener = nullptr;  // the listener holds the session
        session->requestClose();
        return RZ_AutoPtr<Session>();
    }
    sessions_[context->uid] = session;
    changed_.notify_all();
    return session;
}

void EventTestServant::take(const RZ_EpollServer::RecvContextPtr& context, void* handle) {
    RZ_AutoPtr<Session> session = sessionFor(context, handle);
    // A refused connection's frame is neither served nor recorded.
    if (!session) return;
    EventPtr event =
        RemoteAsyncEventBuilder::makeRemoteEventFromBuffer(context->buffer.data(), context->buffer.size());
    if (!event) return;  // logged by the frame reader
    // The peer's own words about who it is count for nothing: the session server stamps them,
    // here for the answers and again when the intake publishes. An id the session may not send
    // is dropped there; it is still recorded, as what the peer sent.
    switch (server_->admitFromSession(session->getUid(), *event)) {
        case RemoteSessionServer::IntakeOutcome::noSession:
            return;  // the session has ended
        case RemoteSessionServer::IntakeOutcome::taken:
            serve(*session, event);
            break;
        case RemoteSessionServer::IntakeOutcome::refusedSender:
            break;
    }
    // Recorded once served: a test that saw a subscription arrive may rely on it.
    std::lock_guard<std::mutex> guard(mutex_);
    received_.push_back({session->getUid(), event});
    changed_.notify_all();
}

void EventTestServant::reply(Session& session, const EventPtr& request, const EventPtr& answer) {
    // The answer carries the request's sequence id, by which the peer can match the two; it goes
    // straight to the asking session and is not published.
    answer->setSeqId(request->getSeqId());
    session.send(RemoteAsyncEventBuilder::makeRemoteEventBuffer(answer));
}

// Answers subscriptions and attachments itself; other events go to the test's answer hook if they
// are a request or response, and are published when the hook gives no answer.
void EventTestServant::serve(Session& session, const EventPtr& event) {
    const int32_t uid = session.getUid();
    // Whole or not at all: the answer's ret is 0, 1 for a session the server does not know, or
    // ENO_STRATEGY_FOCUS_EXCEED_LIMIT past a bound (a tag too long, the session's or the user's
    // cap).
    auto subscribeAll = [&](const std::vector<EVSubscribe>& entries) {
        switch (server_->subscribeFromSession(uid, session.listener, entries, event->getResName())) {
            case RemoteSessionServer::SubscribeOutcome::taken:
                return 0;
            case RemoteSessionServer::SubscribeOutcome::noSession:
            case RemoteSessionServer::SubscribeOutcome::foreignListener:
                return 1;
            case RemoteSessionServer::SubscribeOutcome::tagTooLong:
            case RemoteSessionServer::SubscribeOutcome::overCap:
            case RemoteSessionServer::SubscribeOutcome::userOverCap:
                break;
        }
        return static_cast<int>(Tavrin::ENO_STRATEGY_FOCUS_EXCEED_LIMIT);
    };
    auto attachOne = [&](const EVAttach& entry) {
        // The answer repeats the entry, with attach set to false on refusal. An entry that came
        // with attach false therefore looks the same whether taken or refused.
        EVAttach answer = entry;
        // The session server attaches only the user the session authenticated as.
        if (!server_->recordAttachment(uid, entry.attachUserId, entry.attach)) answer.attach = false;
        return answer;
    };

    switch (event->getEName()) {
        case EN_SUBSCRIBE: {
            const EVSubscribe entry = event->getObject<EVSubscribe>();
            EventPtr answer = answerOf(EN_SUBSCRIBE_RSP);
            answerWith(*answer, subscribeAll({entry}));
            // The entry is sent back even when refused, so only the answer's code tells the
            // outcome.
            answer->setObject(entry);
            reply(session, event, answer);
            return;
        }
        case EN_SUBSCRIBE_BAT_REQ: {
            const std::vector<EVSubscribe>& entries = event->getObject<EVSubscribeBatReq>().subs;
            EventPtr answer = answerOf(EN_SUBSCRIBE_BAT_RSP);
            const int code = subscribeAll(entries);
            answerWith(*answer, code);
            EVSubscribeBatRsp answered;
            if (code == 0) answered.subs = entries;  // a refused batch lists nothing as taken
            answer->setObject(answered);
            reply(session, event, answer);
            return;
        }
        case EN_ATTACH: {
            EventPtr answer = answerOf(EN_ATTACH_RSP);
            answer->setObject(attachOne(event->getObject<EVAttach>()));
            reply(session, event, answer);
            return;
        }
        case EN_ATTACH_BAT_REQ: {
            EVAttachBatRsp answered;
            // Unlike a batch of subscriptions, each entry is decided alone: of three with the
            // second refused, the answer lists all three in order, the second with attach false.
            for (const EVAttach& entry : event->getObject<EVAttachBatReq>().attaches) {
                answered.attaches.push_back(attachOne(entry));
            }
            EventPtr answer = answerOf(EN_ATTACH_BAT_RSP);
            answer->setObject(answered);
            reply(session, event, answer);
            return;
        }
        case EN_HEART_BEAT:
            // No answer and no publishing, but take() still records it.
            return;
        default:
            break;
    }
    if (options_.answer && event->isReqOrRsp()) {
        EventPtr answer = options_.answer(event);
        if (answer) {
            answer->setClientId(static_cast<uint32_t>(uid));
            reply(session, event, answer);
            return;
        }
    }
    server_->publishFromSession(uid, event);
}

void EventTestServant::closeSession(const RZ_EpollServer::RecvContextPtr& context) {
    RZ_AutoPtr<Session> session;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = sessions_.find(context->uid);
        // Nothing to end for a connection that never sent a whole frame, was refused, or was
        // already taken by stop().
        if (found == sessions_.end()) return;
        session = found->second;
        sessions_.erase(found);
    }
    session->close();
    const int32_t uid = session->getUid();
    session->listener->setTerminated(true);
    // Needs the listener, so the pointer is cleared only afterwards. Neither this call nor the
    // sendEvent below runs under mutex_.
    server_->endSession(uid, session->listener);
    session->listener = nullptr;  // the listener holds the session
    // Sent after the session has ended, with its uid as client id, so receivers can tell whose
    // connection went.
    EventPtr closed = createEvent(EN_CLIENT_CLOSE, "", "");
    closed->setClientId(static_cast<uint32_t>(uid));
    server_->sendEvent(closed);
    std::lock_guard<std::mutex> guard(mutex_);
    // Counted last: a test that sees the count rise knows the session was ended and its close
    // event handed to the server.
    ++closedSessions_;
    changed_.notify_all();
}

void EventTestServant::closeConnections() {
    std::vector<RZ_AutoPtr<Session>> open;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The pointers are copied so that the closes are requested without mutex_. The sessions
        // stay listed until their closes are reported, so sessionUids() may still show them after
        // this returns.
        for (auto& [uid, session] : sessions_) open.push_back(session);
    }
    for (auto& session : open) session->requestClose();
}

void EventTestServant::closeConnection(int32_t uid) {
    RZ_AutoPtr<Session> session;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = sessions_.find(static_cast<uint32_t>(uid));
        // An unknown or already closed uid is ignored.
        if (found == sessions_.end()) return;
        session = found->second;
    }
    session->requestClose();
}

std::vector<EventTestServant::Received> EventTestServant::received() {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
}

bool EventTestServant::waitReceived(const std::function<bool(const std::vector<Received>&)>& done,
                                    int ms) {
    std::unique_lock<std::mutex> guard(mutex_);
    // The condition is tested at once and after each wake-up, with mutex_ held, so done must look
    // only at the list it is given and not call the servant. On timeout the result is its last
    // answer.
    return changed_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return done(received_); });
}

std::vector<int32_t> EventTestServant::sessionUids() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<int32_t> uids;
    for (auto& [uid, session] : sessions_) uids.push_back(session->getUid());
    return uids;
}

bool EventTestServant::waitSessions(size_t n, int ms) {
    std::unique_lock<std::mutex> guard(mutex_);
    // Counts sessions open now, not those ever opened: if two connected and one has left, waiting
    // for 2 fails after ms unless another joins.
    return changed_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return sessions_.size() >= n; });
}

size_t EventTestServant::closedSessions() {
    std::lock_guard<std::mutex> guard(mutex_);
    return closedSessions_;
}

}  // namespace kiv::test
