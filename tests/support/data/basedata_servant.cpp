/*
 * Serves the reference-data call on an epoll server from a record in memory, with faults counted
 * out per call. The servant's methods and the handlers share one State, guarded by its mutex. A
 * request goes from handle to serve, where State::admit records it and picks a fault, and
 * State::answer builds the data reply unless the fault replaces it. Changes made through the
 * servant apply to calls handled afterwards, so a test can alter them while the server runs.
 */
#include "support/data/basedata_servant.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "data/refdata/basic_rpc_source.h"
#include "support/data/basedata_fixture.h"
#include "support/rpc/rpc_test_servant.h"

namespace basedata_fixture {

// Each fault counter is the number of coming calls that still get that fault. `changed` signals
// both a new request and a release, so waiters test their own condition and wakes go to all of
// them.
struct BaseDataServant::State {
    enum class Fault { kNone, kServerError, kNotReady, kDrop, kSlow, kCorrupt };

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    algo::DataBase data;
    std::string version;
    int serverErrors = 0;
    int32_t serverRet = -99;
    int notReady = 0;
    int drops = 0;
    int slow = 0;
    int64_t slowMs = 0;
    int corrupt = 0;
    bool released = false;
    std::vector<algo::DataBaseReq> requests;
    std::map<std::string, std::string> lastContext;

    // The caller must hold the mutex. A zero or negative counter never fires.
    static bool take(int& counter) {
        if (counter <= 0) return false;
        --counter;
        return true;
    }

    // Records the call and picks its fault, in the documented order.
    Fault admit(const algo::DataBaseReq& request, const std::map<std::string, std::string>& context) {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(request);
        lastContext = context;
        // Signalled before a fault is chosen, so waitCalls also sees calls that are then dropped
        // or held back.
        changed.notify_all();
        // The first counter with calls left wins and the others stay untouched: with serverErrors
        // = 1 and drops = 2, four calls get an error, two drops and a normal answer.
        if (take(serverErrors)) return Fault::kServerError;
        if (take(notReady)) return Fault::kNotReady;
        if (take(drops)) return Fault::kDrop;
        if (take(slow)) return Fault::kSlow;
        if (take(corrupt)) return Fault::kCorrupt;
        return Fault::kNone;
    }

    void holdReply() {
        std::unique_lock<std::mutex> lock(mutex);
        // The wait gives up the mutex, so other requests and setters proceed meanwhile. The
        // predicate ignores wakes caused by new requests and ends the wait at once if the release
        // came earlier.
        changed.wait_for(lock, std::chrono::milliseconds(slowMs), [this] { return released; });
    }

    int32_t answer(const algo::DataBaseReq& request, bool corruptIt, algo::DataBaseRspBin& reply) {
        std::lock_guard<std::mutex> lock(mutex);
        // Checked before corruptIt, so a caller that already has the current version gets 16 even
        // on a call picked for corruption. An empty version never matches.
        if (!request.version.empty() && request.version == version) return 16;
        reply.version = version;
        // The explicit length 9 keeps the zero byte, where a plain C string would end.
        reply.binData = corruptIt ? std::string("\xff\x00garbage", 9) : compressRecord(selectFields(data, request.fields));
        return 0;
    }
};

namespace {

using kiv::BasePacket;
using kiv::RZ_EpollServer;
using State = BaseDataServant::State;

class BaseDataHandle : public RZ_EpollServer::Handle {
  public:
    void setState(std::shared_ptr<State> state) { state_ = std::move(state); }

    void handle(const RZ_EpollServer::RecvContextPtr& context) override {
        // Kept before decoding, because the reply to an undecodable request must also be in the
        // caller's form.
        form_ = kiv::test::takeRequestForm(context->buffer);
        BasePacket request;
        if (!kiv::test::readRequestInForm(form_, context->buffer, request)) {
            send(context, kiv::test::undecodableReply(form_));
            return;
        }
        // Leaves before admit, so such a request is neither recorded nor uses up a fault.
        if (request.packetType == 1) return;  // one-way: nothing goes back
        BasePacket response;
        response.version = 1;
        response.requestId = request.requestId;
        response.servantName = request.servantName;
        response.funcName = request.funcName;
        // The servant name is checked before the function name. kiv_ping meets neither error
        // branch and is answered with an empty body, unrecorded.
        if (request.servantName != BaseDataServant::kBinaryServant &&
            request.servantName != BaseDataServant::kHttpServant) {
            response.ret = kiv::KIVSERVERNOSERVANTERR;
            response.resultDesc = "no servant " + request.servantName;
        } else if (request.funcName == Tavrin::RpcBaseDataSource::kMethod) {
            if (!serve(context, request, response)) return;
        } else if (request.funcName != "kiv_ping") {
            response.ret = kiv::KIVSERVERNOFUNCERR;
            response.resultDesc = "no operation " + request.funcName;
        }
        reply(context, response);
    }

  private:
    // False when nothing is to be sent.
    bool serve(const RZ_EpollServer::RecvContextPtr& context, const BasePacket& request, BasePacket& response) {
        algo::DataBaseReq call;
        try {
            // A request that does not decode is answered before admit, so it does not count in
            // calls().
            Tavrin::decodeDataBaseRequest(request.buffer, call);
        } catch (const std::exception& e) {
            response.ret = kiv::KIVSERVERDECODEERR;
            response.resultDesc = e.what();
            return true;
        }
        const State::Fault fault = state_->admit(call, request.context);
        if (fault == State::Fault::kDrop) {
            requestClose(context);
            return false;
        }
        if (fault == State::Fault::kServerError) {
            // admit has released the mutex by now, so it is taken again to read serverRet. This
            // code goes in the packet itself, while the 8 for not ready below goes inside a normal
            // reply's body.
            std::lock_guard<std::mutex> lock(state_->mutex);
            response.ret = state_->serverRet;
            response.resultDesc = "scripted failure";
            return true;
        }
        // The answer is built after the hold, so a setData made meanwhile shows in the slow reply.
        if (fault == State::Fault::kSlow) state_->holdReply();
        algo::DataBaseRspBin reply;
        const int32_t rc = fault == State::Fault::kNotReady ? 8 : state_->answer(call, fault == State::Fault::kCorrupt, reply);
        response.buffer = Tavrin::encodeDataBaseReply(rc, reply);
        return true;
    }

    // Answers in the form the request being handled came in.
    void reply(const RZ_EpollServer::RecvContextPtr& context, const BasePacket& response) {
        send(context, kiv::test::replyInForm(form_, response));
    }

    void send(const RZ_EpollServer::RecvContextPtr& context, std::vector<char> bytes) {
        auto out = context->makeReply();
        out->buffer->bytes = std::move(bytes);
        respond(out);
    }

    std::shared_ptr<State> state_;
    kiv::test::RequestForm form_ = kiv::test::RequestForm::kBinary;  // one handler thread each
};

// Reads back the port actually in use, which matters when port 0 leaves the choice to the system.
// Gives 0 if the socket cannot be queried.
uint16_t boundPort(int fd) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

}  // namespace

BaseDataServant::BaseDataServant(algo::DataBase record, std::string version) : state_(std::make_shared<State>()) {
    setData(std::move(record), std::move(version));
}

// Wakes handlers still in holdReply so that they need not sit out the delay. They hold the State
// by shared pointer, so it outlives this object if they do.
BaseDataServant::~BaseDataServant() { releaseSlowReplies(); }

uint16_t BaseDataServant::bind(kiv::RZ_EpollServer& server, uint16_t port, const std::string& host, size_t handlers) {
    // Shared by all servants in the process, so each adapter gets its own name, even when several
    // are bound to one server.
    static std::atomic<int> serial{0};
    kiv::RZ_EpollServer::BindAdapterPtr adapter = new kiv::RZ_EpollServer::BindAdapter(&server);
    adapter->setName("basedata." + std::to_string(serial.fetch_add(1)));
    adapter->setEndpoint("tcp -h " + host + " -p " + std::to_string(port) + " -t 60000");
    adapter->setProtocol(kiv::test::anyFormRequestParser);
    adapter->setHandle<BaseDataHandle>(handlers);
    // setHandle must come first, as it creates the handlers. They get their State before
    // bindAdapter opens the port, since serve uses it unchecked.
    for (auto& handle : adapter->getHandles()) dynamic_cast<BaseDataHandle&>(*handle).setState(state_);
    return boundPort(server.bindAdapter(adapter));
}

void BaseDataServant::setData(algo::DataBase record, std::string version) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->data = std::move(record);
    state_->version = std::move(version);
}

void BaseDataServant::failWithServerError(int calls, int32_t packetRet) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->serverErrors = calls;
    // One code serves all pending errors, so a later call changes it for those not yet sent.
    state_->serverRet = packetRet;
}

void BaseDataServant::failNotReady(int calls) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->notReady = calls;
}

void BaseDataServant::dropConnection(int calls) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->drops = calls;
}

void BaseDataServant::replySlowly(int calls, int64_t delayMs) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->slow = calls;
    state_->slowMs = delayMs;
    // Without this reset, an earlier releaseSlowReplies would let the new slow calls through at
    // once.
    state_->released = false;
}

void BaseDataServant::corruptPayload(int calls) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->corrupt = calls;
}

void BaseDataServant::releaseSlowReplies() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Stays set until the next replySlowly, so slow calls still counted are not held either.
    state_->released = true;
    state_->changed.notify_all();
}

int BaseDataServant::calls() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<int>(state_->requests.size());
}

std::vector<algo::DataBaseReq> BaseDataServant::requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests;
}

std::map<std::string, std::string> BaseDataServant::lastContext() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lastContext;
}

// Counts from construction, not from this call: with two requests already recorded, waiting for 2
// returns true at once. False means that ms ran out first.
bool BaseDataServant::waitCalls(int n, int ms) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(ms),
                                    [&] { return static_cast<int>(state_->requests.size()) >= n; });
}

}  // namespace basedata_fixture
