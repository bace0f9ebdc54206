/*
 * Gives the server tests a log they can search or wait on, a clock they move, and handlers whose
 * input they can inspect. LiveServer ties these together: it builds a server and an adapter, binds
 * to a free port and runs the server on its own thread until stop. Packets and notices then pass
 * from the server's threads through RecordingHandle into Observed, where the test thread waits for
 * them. Both recorders guard their data with a mutex and signal a condition variable on each
 * addition. The server holds pointers into the log, clock and Observed objects, so these must
 * outlive it.
 */
#pragma once
// Shared pieces of the epoll server tests: a log sink that can be waited on, a clock the test
// moves, and a handler that records what reaches it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "framework/rpc/rz_epoll_server.h"
#include "framework/util/rz_util.h"

namespace kiv::test {

using Server = RZ_EpollServer;

// Collects the server's lines; waitFor blocks until a line holds the text (or 10 s pass).
class LogCapture {
  public:
    // The returned function keeps a pointer to this object, and its first argument is ignored.
    Server::LogSink sink() {
        return [this](int, const std::string& line) {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.push_back(line);
            cond_.notify_all();
        };
    }
    // The condition is tested before the first wait, so a line logged earlier counts as well.
    // False means that the time ran out.
    bool waitFor(const std::string& text, int ms = 10000) {
        std::unique_lock<std::mutex> guard(mutex_);
        return cond_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return holdsLocked(text); });
    }
    bool holds(const std::string& text) const {
        std::lock_guard<std::mutex> guard(mutex_);
        return holdsLocked(text);
    }
    std::string all() const {
        std::lock_guard<std::mutex> guard(mutex_);
        std::string out;
        for (const auto& line : lines_) out += line + "\n";
        return out;
    }
    // Returns the earliest matching line, or an empty string if there is none.
    std::string find(const std::string& text) const {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) return line;
        return "";
    }

  private:
    // The caller must hold mutex_. Locking it here again would not work, as std::mutex is not
    // recursive.
    bool holdsLocked(const std::string& text) const {
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> lines_;
};

// Starts at the real time; tests move it forward.
class ManualClock {
  public:
    ManualClock() : ms_(RZ_Util::nowMs()) {}
    Server::Clock clock() {
        return [this] { return ms_.load(); };
    }
    void advanceSec(int64_t seconds) { ms_ += seconds * 1000; }

  private:
    // Atomic because the server's threads read the time while the test thread moves it.
    std::atomic<int64_t> ms_;
};

// What reached the handlers of one adapter.
struct Observed {
    // Guards the lists and onPacket.
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<Server::RecvContextPtr> packets;
    std::vector<Server::RecvContextPtr> closes;
    std::vector<Server::RecvContextPtr> timeouts;
    std::vector<Server::RecvContextPtr> overloads;
    // Answers each packet when set (on the handler thread).
    std::function<void(Server::Handle&, const Server::RecvContextPtr&)> onPacket;

    // May be called while the server runs: a packet already being handled goes on with the answer
    // it copied, later ones get the new one.
    void setOnPacket(std::function<void(Server::Handle&, const Server::RecvContextPtr&)> answer) {
        std::lock_guard<std::mutex> guard(mutex);
        onPacket = std::move(answer);
    }

    template <typename Pred>
    bool waitUntil(Pred pred, int ms = 10000) {
        std::unique_lock<std::mutex> guard(mutex);
        // The predicate runs with the mutex held, so it reads the lists directly; calling
        // closeCount or another locking method from it would lock the mutex twice.
        return cond.wait_for(guard, std::chrono::milliseconds(ms), pred);
    }
    size_t closeCount() {
        std::lock_guard<std::mutex> guard(mutex);
        return closes.size();
    }
    Server::RecvContextPtr closeAt(size_t i) {
        std::lock_guard<std::mutex> guard(mutex);
        return closes.at(i);
    }
    // Needs at least one recorded close; back() on an empty list is undefined, while closeAt
    // throws for an index out of range.
    Server::RecvContextPtr lastClose() {
        std::lock_guard<std::mutex> guard(mutex);
        return closes.back();
    }
    size_t timeoutCount() {
        std::lock_guard<std::mutex> guard(mutex);
        return timeouts.size();
    }
};

class RecordingHandle : public Server::Handle {
  public:
    // Static because setHandle is given a count and no Observed to pass on, so the constructor has
    // to find it here.
    static inline Observed* target = nullptr;  // set before setHandle

    RecordingHandle() : observed_(target) {}
    void handle(const Server::RecvContextPtr& context) override {
        std::function<void(Server::Handle&, const Server::RecvContextPtr&)> answer;
        {
            std::lock_guard<std::mutex> guard(observed_->mutex);
            observed_->packets.push_back(context);
            // The answer is copied under the lock but called outside it, since it may block for
            // long while the test reads what was recorded. The packet is recorded first, so a test
            // can see a request whose answer is still held back.
            answer = observed_->onPacket;
        }
        observed_->cond.notify_all();
        if (answer) answer(*this, context);
    }
    void handleClose(const Server::RecvContextPtr& context) override { note(observed_->closes, context); }
    void handleTimeout(const Server::RecvContextPtr& context) override {
        // The base class still does its own work after the note, so recording does not replace the
        // reaction that the tests check.
        note(observed_->timeouts, context);
        Server::Handle::handleTimeout(context);
    }
    void handleOverload(const Server::RecvContextPtr& context) override {
        note(observed_->overloads, context);
        Server::Handle::handleOverload(context);
    }

  private:
    void note(std::vector<Server::RecvContextPtr>& list, const Server::RecvContextPtr& context) {
        {
            std::lock_guard<std::mutex> guard(observed_->mutex);
            list.push_back(context);
        }
        observed_->cond.notify_all();
    }
    Observed* observed_;
};

// Echoes a packet's bytes back.
inline void echoBack(Server::Handle& handle, const Server::RecvContextPtr& context) {
    auto reply = context->makeReply();
    reply->buffer->bytes = context->buffer;
    handle.respond(reply);
}

}  // namespace kiv::test

namespace kiv::test {

// A server with one stream adapter on 127.0.0.1, serving on a thread of its own.
class LiveServer {
  public:
    Observed observed;
    LogCapture log;
    ManualClock clock;
    RZ_AutoPtr<Server> server;
    Server::BindAdapterPtr adapter;

    // configure runs after the defaults and before the handlers are made.
    explicit LiveServer(const std::function<void(Server::BindAdapter&)>& configure = nullptr,
                        size_t handlers = 1, unsigned int threads = 1, bool useClock = false) {
        // The order matters: configure may override the default endpoint, the target must be set
        // before the handles are made, and the port is known after the bind.
        server = new Server(threads);
        server->setLogSink(log.sink());
        if (useClock) server->setClock(clock.clock());
        adapter = new Server::BindAdapter(server.get());
        adapter->setName("test.adapter");
        adapter->setEndpoint("tcp -h 127.0.0.1 -p 0 -t 3000");
        if (configure) configure(*adapter);
        RecordingHandle::target = &observed;
        adapter->setHandle<RecordingHandle>(handlers);
        int fd = server->bindAdapter(adapter);
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
        port = ntohs(local.sin_port);
        // The socket already listens after bindAdapter, so clients may connect before this thread
        // has got going.
        thread_ = std::thread([this] { server->waitForShutdown(); });
    }
    ~LiveServer() { stop(); }
    void stop() {
        // After the join the thread is no longer joinable, so a test may call stop itself and the
        // destructor's call does nothing.
        if (!thread_.joinable()) return;
        server->requestStop();
        thread_.join();
    }

    uint16_t port = 0;

  private:
    std::thread thread_;
};

}  // namespace kiv::test
