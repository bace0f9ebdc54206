#pragma once
// An event servant on 127.0.0.1 over the network server: the serving side of a
// kiv::RemoteSessionServer. Each connection is one session (uid = the connection's uid):
//
//   EN_SUBSCRIBE / EN_SUBSCRIBE_BAT_REQ  subscribe the session's listener (client id = uid),
//                                        the request whole or not at all within the session's
//                                        bounds, answered with EN_SUBSCRIBE_RSP / EN_SUBSCRIBE_BAT_RSP
//                                        (ret 0; past a bound ENO_STRATEGY_FOCUS_EXCEED_LIMIT and,
//                                        in a batch, no entries)
//   EN_ATTACH / EN_ATTACH_BAT_REQ        attach the connection's own user only; another user is
//                                        refused (attach false in the answer, one "error" line)
//   EN_HEART_BEAT                        recorded
//   anything else                        published on the server to its local listeners, by tag
//                                        only (listeners of client 0 receive it too), when the
//                                        session may send its id (kiv::senderOf)
//
// Answers carry the request's seqId, so a waiting client call takes them. Everything a session
// sends goes through the session server's intake (kiv::RemoteSessionServer::admitFromSession,
// publishFromSession, subscribeFromSession, recordAttachment), which stamps it with the
// session's client id, authenticated user and platform mark, whatever the peer wrote, drops the
// ids the session may not send and keeps the session's bounds; a connection the server refuses
// as a session (past the user's sessions) is closed; the stand-ins serve through this servant, so none of them publishes otherwise.
// When a connection ends its session goes and EN_CLIENT_CLOSE (client id = uid) is published
// locally. Pushes: publish on server() with sendRemoteEvent.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/event/remote_session_server.h"
#include "framework/rpc/rz_epoll_server.h"

namespace kiv::test {

class EventTestServant {
  public:
    struct Options {
        uint16_t port = 0;  // 0: chosen by the system
        unsigned int netThreads = 1;
        // The user a connection authenticated as (its access key's user); empty: none. The
        // default gives every connection `defaultUser`.
        std::function<std::string(const RZ_EpollServer::RecvContext&)> authenticate;
        std::string defaultUser;
        // Sessions whose user is a platform service (their events carry extendParam
        // "PLATFORM" = "1").
        std::function<bool(const std::string& user)> isPlatformService;
        // Answers request events before they are published: return a response to send back,
        // or an empty handle to publish the event instead.
        std::function<EventPtr(const EventPtr& request)> answer;
        // The hub whose sessions the servant serves (one of kiv::EventManager's, say); none:
        // a hub of the servant's own.
        RemoteSessionServer* server = nullptr;
    };

    // One received event as taken in (stamped), recorded once it was served (or dropped by the
    // intake).
    struct Received {
        int32_t uid;
        EventPtr event;
    };

    EventTestServant();
    explicit EventTestServant(Options options);
    ~EventTestServant();
    EventTestServant(const EventTestServant&) = delete;
    EventTestServant& operator=(const EventTestServant&) = delete;

    // Binds and serves; returns once the listener is open. Again after stop: the same port.
    void start();
    // Stops the server and ends every session; harmless twice.
    void stop();

    uint16_t port() const { return port_; }
    std::string endpoint() const;  // "tcp -h 127.0.0.1 -p <port> -t 60000"
    RemoteSessionServer& server() { return *server_; }

    // Closes every connection from the servant's side.
    void closeConnections();
    // Closes the connection of one session (by uid) from the servant's side; none: nothing.
    void closeConnection(int32_t uid);
    std::vector<Received> received();
    // Waits until `done` holds over the received events; false after ms.
    bool waitReceived(const std::function<bool(const std::vector<Received>&)>& done,
                      int ms = 10000);
    std::vector<int32_t> sessionUids();
    bool waitSessions(size_t n, int ms = 10000);
    size_t closedSessions();

    // Called by the handler threads.
    void take(const RZ_EpollServer::RecvContextPtr& context, void* handle);
    void closeSession(const RZ_EpollServer::RecvContextPtr& context);

    class Session;

  private:
    RZ_AutoPtr<Session> sessionFor(const RZ_EpollServer::RecvContextPtr& context, void* handle);
    void reply(Session& session, const EventPtr& request, const EventPtr& answer);
    void serve(Session& session, const EventPtr& event);

    Options options_;
    std::unique_ptr<RemoteSessionServer> ownServer_;
    RemoteSessionServer* server_ = nullptr;
    RZ_AutoPtr<RZ_EpollServer> epoll_;
    RZ_EpollServer::BindAdapterPtr adapter_;
    std::thread thread_;
    uint16_t port_ = 0;
    bool running_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint32_t, RZ_AutoPtr<Session>> sessions_;  // by connection uid
    std::vector<Received> received_;
    size_t closedSessions_ = 0;
};

}  // namespace kiv::test
