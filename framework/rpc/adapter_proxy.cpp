/*
 * Carries the calls of one object to one endpoint and judges whether that endpoint is fit for use.
 * invoke encodes a request and sends or queues it, doInvoke drains the queue when the connection
 * can take more, and finishInvoke matches a response to its call. Waiting calls live in calls_,
 * with their deadlines in expiry_ and the ids still to be sent in unsent_; pushCall and popCall
 * keep the first two in step, while unsent_ may hold stale ids. Results and time-outs pass through
 * finishInvokeMsg, which feeds the statistics and accountCall before the object proxy completes
 * the call.
 */
#include "framework/rpc/adapter_proxy.h"

#include "framework/log/rz_log.h"
#include "framework/rpc/communicator.h"
#include "framework/rpc/communicator_epoll.h"
#include "framework/rpc/object_proxy.h"

namespace kiv {

AdapterProxy::AdapterProxy(ObjectProxy* objectProxy, const EndpointRecord& endpoint)
    : objectProxy_(objectProxy), endpoint_(endpoint),
      sendLimit_(objectProxy->epoll()->sendQueueLimit()) {
    // The endpoint's kind is fixed for the adapter's life, so the transceiver is chosen once; the
    // rest of the class uses it through the common interface.
    if (endpoint.isStream()) {
        trans_ = std::make_unique<TcpTransceiver>(this, endpoint);
    } else {
        trans_ = std::make_unique<UdpTransceiver>(this, endpoint);
    }
    Communicator* communicator = objectProxy->epoll()->communicator();
    logTimeouts_ = communicator->logTimeouts();
    std::string master = communicator->moduleName();
    std::vector<std::string> set;
    if (communicator->setEnabled() &&
        StatReport::divison2SetInfo(communicator->setDivision(), set)) {
        // The three set parts are joined without separators: parts "a", "b" and "c" append ".abc"
        // to the module name.
        master += "." + set[0] + set[1] + set[2];
    }
    statHead_.callerName = StatReport::trimAndLimit(master + "@" + Communicator::kClientVersion, 127);
    const std::string& object = objectProxy->name();
    // The callee name is the object name up to its second dot: "App.Server.Obj" gives
    // "App.Server". A name with fewer than two dots is used whole.
    auto first = object.find('.');
    auto second = first == std::string::npos ? first : object.find('.', first + 1);
    std::string slave = second == std::string::npos ? object : object.substr(0, second);
    std::vector<std::string> slaveSet;
    if (StatReport::divison2SetInfo(endpoint.setId(), slaveSet)) {
        slave += "." + slaveSet[0] + slaveSet[1] + slaveSet[2];
        statHead_.calleeSetName = slaveSet[0];
        statHead_.calleeSetArea = slaveSet[1];
        statHead_.calleeSetId = slaveSet[2];
    }
    statHead_.calleeName = StatReport::trimAndLimit(slave, 127);
    statHead_.calleeIp = StatReport::trimAndLimit(endpoint.endpoint().getHost(), 50);
    statHead_.calleePort = endpoint.endpoint().getPort();
}

namespace {
// Counts and times of `body` added to `entry`; the smallest non-zero minimum is kept.
void addCounts(StatMicMsgBody& entry, const StatMicMsgBody& body) {
    entry.successCount += body.successCount;
    entry.timeoutCount += body.timeoutCount;
    entry.exceptionCount += body.exceptionCount;
    entry.totalTime += body.totalTime;
    entry.maxTime = std::max(entry.maxTime, body.maxTime);
    // Zero stands for "no time recorded", so it must not win as the minimum: an entry at 0 merged
    // with 12 becomes 12, and a later 5 makes it 5.
    if (body.minTime != 0 && (entry.minTime == 0 || body.minTime < entry.minTime)) {
        entry.minTime = body.minTime;
    }
}
}  // namespace

// Files a finished call under its function name in exactly one of three counts. A response with a
// non-zero ret counts as an exception, and only successes add to the times. Pushes answer no call
// of ours and are left out.
void AdapterProxy::addStat(const ReqMessage& message) {
    if (message.push) return;
    StatMicMsgBody body;
    int32_t elapsed = 0;
    if (message.status == ReqMessage::REQ_RESP && message.response->ret == 0) {
        int64_t spent = nowMs() - message.beginTime;
        // The span turns negative if the clock steps back; it is then recorded as 10000 ms so that
        // no negative time enters the totals.
        elapsed = spent < 0 ? 10000 : static_cast<int32_t>(spent);
        body.successCount = 1;
        body.totalTime = body.maxTime = body.minTime = elapsed;
    } else if (message.status == ReqMessage::REQ_TIME) {
        body.timeoutCount = 1;
    } else {
        body.exceptionCount = 1;
    }
    StatReport* report = objectProxy_->epoll()->communicator()->statReportRaw();
    auto found = stats_.find(message.request.funcName);
    if (found == stats_.end()) {
        if (report != nullptr) report->addTimePoint(elapsed, body);
        stats_.emplace(message.request.funcName, body);
        return;
    }
    addCounts(found->second, body);
    if (report != nullptr) report->addTimePoint(elapsed, found->second);
}

// Moves the counts gathered since the last merge into the report. The local table is cleared at
// the end, so that no call is reported twice.
void AdapterProxy::mergeStat(StatMicMsg& report) {
    StatReport* reporter = objectProxy_->epoll()->communicator()->statReportRaw();
    for (const auto& [func, body] : stats_) {
        if (body.successCount == 0 && body.timeoutCount == 0 && body.exceptionCount == 0) continue;
        StatMicMsgHead head = statHead_;
        // The shared head differs between entries only in the function name, so several adapters
        // with equal heads add up in one report entry.
        head.interfaceName = func;
        auto found = report.find(head);
        if (found == report.end()) {
            report.emplace(head, body);
            continue;
        }
        StatMicMsgBody& entry = found->second;
        addCounts(entry, body);
        if (reporter != nullptr) reporter->addTimePoint(body.maxTime, entry);
    }
    stats_.clear();
}

AdapterProxy::~AdapterProxy() {
    // Calls still waiting are released without being completed: their callbacks do not run from
    // here.
    for (auto& entry : calls_) entry.second.message->decRef();
    calls_.clear();
    trans_.reset();
}

int64_t AdapterProxy::nowMs() const { return rpcNowMs(); }
int64_t AdapterProxy::nowSec() const { return rpcNowMs() / 1000; }

// The mode follows the servant proxy's connection count: above zero, a connection carries one call
// at a time; otherwise many calls share it and are matched by id. Without a servant proxy the mode
// is parallel.
bool AdapterProxy::isSerial() const {
    ServantProxy* sp = objectProxy_->servantProxy();
    return sp != nullptr && sp->getConnectionCount() > 0;
}

// Counted from the map, because unsent_ can still hold ids of calls that have expired or been
// answered.
size_t AdapterProxy::unsentCalls() const {
    size_t n = 0;
    for (const auto& entry : calls_) n += entry.second.sent ? 0 : 1;
    return n;
}

// Takes over the message's tracking, or returns false with nothing changed when the id is already
// waiting or the unsent list is at its limit. On false the message remains the caller's to finish.
bool AdapterProxy::pushCall(ReqMessage* message, bool sent) {
    int32_t id = message->request.requestId;
    if (calls_.count(id) != 0 || unsent_.size() >= sendLimit_) return false;
    // The deadline counts from the call's start, so time spent queued is included: a call begun at
    // 1000 with a time-out of 3000 expires at 4000.
    int64_t expire = message->beginTime + message->request.timeout;
    calls_.emplace(id, Entry{message, expire, sent});
    expiry_.emplace(expire, id);
    if (!sent) unsent_.push_back(id);
    return true;
}

// Ends the tracking of a call and hands its message, with the reference held for it, to the
// caller, who must finish or release it. Returns null for an unknown id.
ReqMessage* AdapterProxy::popCall(int32_t id) {
    auto found = calls_.find(id);
    if (found == calls_.end()) return nullptr;
    ReqMessage* message = found->second.message;
    // Several calls can share one deadline, so the entry is looked up by time and then by id;
    // erasing by time alone would drop the deadlines of other calls.
    auto range = expiry_.equal_range(found->second.expire);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == id) {
            expiry_.erase(it);
            break;
        }
    }
    calls_.erase(found);
    // The unsent list is cleaned lazily: ids no longer in the map are skipped.
    return message;
}

int AdapterProxy::invoke(ReqMessage* message) {
    ServantProxy* sp = objectProxy_->servantProxy();
    // Raw messages keep the request id they came with; the others need theirs before encoding,
    // since the packet is built from the request.
    if (!message->raw) message->request.requestId = sp->rootOrSelf()->nextRequestId();
    message->adapter = this;
    message->adapterDesc = endpoint_.desc();
    try {
        message->sendBuffer = objectProxy_->protocol().requestFunc(message->request, trans_.get());
    } catch (const std::exception& e) {
        // A request the protocol cannot carry fails before anything reaches the wire.
        KIV_FLOG(kLogError) << "[AdapterProxy::invoke encode failed, obj:" << objectProxy_->name()
                            << ", desc:" << endpoint_.desc() << ", error:" << e.what() << "]"
                            << std::endl;
        message->fail(e.what());
        // This failure goes straight to the object proxy, without finishInvokeMsg, so it affects
        // neither the statistics nor the endpoint's state.
        objectProxy_->doInvokeException(message);
        return -1;
    }
    // Progress belongs to the buffer just encoded, so it restarts at zero with it.
    message->sentBytes = 0;
    return isSerial() ? invokeSerial(message) : invokeParallel(message);
}

// Sends at once when nothing is ahead and the connection is up, otherwise queues. A return of -1
// means that the message has already been finished as failed, so the caller must not finish it
// again.
int AdapterProxy::invokeParallel(ReqMessage* message) {
    int32_t id = message->request.requestId;
    while (!unsent_.empty()) {
        auto found = calls_.find(unsent_.front());
        if (found != calls_.end() && !found->second.sent) break;
        unsent_.pop_front();
    }
    // Earlier calls still waiting go first, in order.
    if (unsent_.empty() && trans_->hasConnected()) {
        int ret = trans_->sendRequest(message->sendBuffer.data(), message->sendBuffer.size(),
                                      message->sentBytes);
        // eRetFull is handled like eRetOk: the transceiver has taken this request, and queueing it
        // again would send it twice.
        if (ret == eRetOk || ret == eRetFull) {
            // No answer is awaited for a one-way call, so its reference is dropped once it is
            // sent.
            if (message->type == ReqMessage::ONE_WAY) {
                message->decRef();
                return 0;
            }
            // The unsent list is empty here, so this fails only on an id already waiting or a
            // limit of zero. Untracked, the call could never be matched to its answer.
            if (!pushCall(message, true)) {
                KIV_FLOG(kLogError) << "[AdapterProxy::invoke_connection_parallel insert timeout "
                                       "queue fail,queue size:"
                                    << calls_.size() << ",id:" << id << "]" << std::endl;
                message->fail("insert timeout queue fail");
                finishInvokeMsg(message);
            }
            return 0;
        }
        if (ret == eRetError) {
            message->fail("send request failed");
            finishInvokeMsg(message);
            return -1;
        }
    }
    // Reached when there is no connection, when earlier calls wait, or when the transceiver did
    // not take the request; doInvoke sends it later.
    if (!pushCall(message, false)) {
        KIV_FLOG(kLogError) << "[AdapterProxy::invoke_connection_parallel push (no send) fail, "
                               "queue size:"
                            << calls_.size() << ",id:" << id << "]" << std::endl;
        message->fail("client queue full");
        finishInvokeMsg(message);
        return -1;
    }
    return 0;
}

int AdapterProxy::invokeSerial(ReqMessage* message) {
    // The call joins the queue even when the connection is idle; doInvokeSerial then picks the
    // front one, which keeps the order of the calls.
    if (!pushCall(message, false)) {
        message->fail("insert timeout queue fail");
        finishInvokeMsg(message);
        return -1;
    }
    if (trans_->hasConnected()) doInvokeSerial();
    return 0;
}

void AdapterProxy::doInvoke() {
    if (isSerial()) {
        doInvokeSerial();
    } else {
        doInvokeParallel();
    }
}

// The entry returned lives in calls_, so it must not be used after popCall has removed that call.
AdapterProxy::Entry* AdapterProxy::frontUnsent() {
    // Calls that expired or were answered while queued leave their ids behind: skip them.
    while (!unsent_.empty()) {
        auto found = calls_.find(unsent_.front());
        if (found != calls_.end() && !found->second.sent) return &found->second;
        unsent_.pop_front();
    }
    return nullptr;
}

void AdapterProxy::doInvokeParallel() {
    while (Entry* entry = frontUnsent()) {
        ReqMessage* message = entry->message;
        int ret = trans_->sendRequest(message->sendBuffer.data(), message->sendBuffer.size(),
                                      message->sentBytes);
        // Neither result touches the queue: the call stays at the front, for a later doInvoke to
        // send or for doTimeout to expire.
        if (ret == eRetError || ret == eRetNotSend) {
            KIV_FLOG(kLogKiv) << "[AdapterProxy::doInvoke_parallel sendRequest "
                              << (ret == eRetError ? "failed" : "not send")
                              << ", obj:" << objectProxy_->name() << ",desc:" << endpoint_.desc()
                              << ",id:" << message->request.requestId << ", ret:" << ret
                              << std::endl;
            return;
        }
        entry->sent = true;
        unsent_.pop_front();
        // The entry is already marked and off the unsent list here; popCall destroys it, so only
        // the message is used from this point.
        if (message->type == ReqMessage::ONE_WAY) {
            popCall(message->request.requestId);
            message->decRef();
        }
        // This request was taken, but the next one would find no room. The remaining calls wait
        // for the next doInvoke.
        if (ret == eRetFull) return;
    }
}

// Sends the front call if none is in flight. Every path through the loop body returns, so one run
// sends at most one call, and the next goes out only after inFlight_ is cleared.
void AdapterProxy::doInvokeSerial() {
    if (inFlight_ != nullptr || !trans_->hasConnected()) return;
    while (Entry* entry = frontUnsent()) {
        ReqMessage* message = entry->message;
        int ret = trans_->sendRequest(message->sendBuffer.data(), message->sendBuffer.size(),
                                      message->sentBytes);
        if (ret == eRetNotSend) return;
        // The id leaves the queue before anything is finished, because finishInvokeMsg calls into
        // the object proxy and this call must no longer be at the front by then.
        unsent_.pop_front();
        if (ret == eRetError) {
            popCall(message->request.requestId);
            message->response->ret = -12;
            message->fail("send request failed");
            KIV_FLOG(kLogKiv) << "[AdapterProxy::doInvoke_serial sendRequest failed, obj:"
                              << objectProxy_->name() << ",desc:" << endpoint_.desc()
                              << ",id:" << message->request.requestId << ", ret:" << -1
                              << std::endl;
            finishInvokeMsg(message);
            return;
        }
        entry->sent = true;
        inFlight_ = message;
        return;
    }
}

// Pairs a response with its call. In serial mode the answer belongs to the call in flight, and an
// id of 0 is accepted for it; in parallel mode the id selects the call, and 0 marks a message
// pushed by the server. A response without a matching call is dropped.
void AdapterProxy::finishInvoke(const std::shared_ptr<BasePacket>& response) {
    int32_t id = response->requestId;
    ReqMessage* message = nullptr;
    if (isSerial()) {
        KIV_FLOG(kLogKiv) << "[AdapterProxy::finishInvoke_serial, " << objectProxy_->name() << ", "
                          << endpoint_.desc() << ", id:" << id << "]" << std::endl;
        // A response that names another call is not this call's answer.
        if (inFlight_ == nullptr || (id != 0 && id != inFlight_->request.requestId)) {
            if (logTimeouts_) {
                KIV_FLOG(kLogError) << "[AdapterProxy::finishInvoke_serial," << objectProxy_->name()
                                    << ":" << response->funcName
                                    << ", get req-ptr NULL,may be timeout,id:" << id
                                    << ",desc:" << endpoint_.desc() << "]" << std::endl;
            }
            return;
        }
        // The id is read through inFlight_, so the pointer is cleared only after the call has been
        // popped.
        message = popCall(inFlight_->request.requestId);
        inFlight_ = nullptr;
    } else {
        KIV_FLOG(kLogKiv) << "[AdapterProxy::finishInvoke_parallel, " << objectProxy_->name()
                          << ", " << endpoint_.desc() << ", id:" << id << "]" << std::endl;
        if (id != 0) {
            message = popCall(id);
            // popCall finds nothing when doTimeout has already expired the call, and a second
            // answer to the same id ends here too.
            if (message == nullptr) {
                if (logTimeouts_) {
                    KIV_FLOG(kLogError) << "[AdapterProxy::finishInvoke_parallel,"
                                        << objectProxy_->name() << ":" << response->funcName
                                        << ",get req-ptr NULL,may be timeout,id:" << id
                                        << ",desc:" << endpoint_.desc() << "]" << std::endl;
                }
                return;
            }
        } else {
            ServantProxyCallbackPtr push = objectProxy_->pushCallback();
            if (!push) {
                KIV_FLOG(kLogError) << "[AdapterProxy::finishInvoke_parallel\xEF\xBC\x8C request id "
                                       "is 0, pushcallback is null, "
                                    << objectProxy_->name() << ", " << endpoint_.desc() << "]"
                                    << std::endl;
                return;
            }
            // A push has no request of ours behind it, so a message is made up for it to travel
            // the same path as an answer. The push flag keeps it out of addStat and accountCall.
            message = new ReqMessage();
            message->incRef();
            message->type = ReqMessage::ASYNC_CALL;
            message->raw = true;
            message->push = true;
            message->proxy = objectProxy_->servantProxy();
            message->objectProxy = objectProxy_;
            message->adapter = this;
            message->adapterDesc = endpoint_.desc();
            message->callback = push;
        }
    }
    message->status = ReqMessage::REQ_RESP;
    message->response = response;
    finishInvokeMsg(message);
}

// Common end of answered, expired and refused calls. The message must already be out of calls_,
// since it may be released here.
void AdapterProxy::finishInvokeMsg(ReqMessage* message) {
    KIV_FLOG(kLogKiv) << "[AdapterProxy::finishInvokeMsg " << objectProxy_->name() << ", "
                      << endpoint_.desc() << " ,id:" << message->response->requestId << "]"
                      << std::endl;
    if (message->type == ReqMessage::ONE_WAY) {
        message->decRef();
        return;
    }
    message->adapterFd = trans_->getfd();
    addStat(*message);
    // Time-outs and answers with a non-zero ret count against the endpoint, other answers count
    // for it. Calls with status REQ_EXC and pushes say nothing about how it serves, so they are
    // skipped.
    if (message->status != ReqMessage::REQ_EXC && !message->push) {
        accountCall(message->status != ReqMessage::REQ_RESP || message->response->ret != 0);
    }
    // The serial connection is continued while the message is still held, before completeCall
    // gives it away.
    if (isSerial()) objectProxy_->continueSerial(message, this);
    objectProxy_->completeCall(message);
}

// Expires the calls whose deadline has come. expiry_ is ordered by time, so the loop stops at the
// first call that is not yet due.
void AdapterProxy::doTimeout() {
    int64_t now = nowMs();
    trans_->checkTimeout(now);
    while (!expiry_.empty() && expiry_.begin()->first <= now) {
        int32_t id = expiry_.begin()->second;
        // Whether the call was sent must be read now, because popCall destroys the entry.
        const auto entry = calls_.find(id);
        const bool wasSent = entry != calls_.end() && entry->second.sent;
        ReqMessage* message = popCall(id);
        if (message == nullptr) {
            // A deadline without a call is removed by hand; left in place it would stay first and
            // the loop would never end.
            expiry_.erase(expiry_.begin());
            continue;
        }
        KIV_FLOG(kLogKiv) << "[AdapterProxy::doTimeout, " << objectProxy_->name() << ", "
                          << endpoint_.desc() << ", id:" << id << ", status:" << message->status
                          << "]" << std::endl;
        if (message == inFlight_) {
            inFlight_ = nullptr;
            // The next serial call would accept an answer with id 0 as its own, so a late answer
            // must not arrive on the same connection.
            trans_->close();
        } else if (wasSent && message->type != ReqMessage::ONE_WAY) {
            // A reply that never completes may be a frame whose length was damaged: every
            // later reply would be read as part of it. The next call starts on a new connection.
            trans_->close();
        }
        message->status = ReqMessage::REQ_TIME;
        if (message->type == ReqMessage::ONE_WAY) {
            message->decRef();
            continue;
        }
        if (message->type == ReqMessage::ASYNC_CALL) {
            // Connection failures since the last good connect make this a connect error; with none
            // counted it is a plain time-out.
            message->response->ret = connExcCnt_ > 0 ? KIVPROXYCONNECTERR : KIVASYNCCALLTIMEOUT;
        }
        finishInvokeMsg(message);
    }
}

// Fails every waiting call, sent or not. The containers are emptied before the first completion,
// so code run by completeCall meets a consistent adapter and cannot disturb the loop. Neither
// addStat nor accountCall is involved.
void AdapterProxy::failAll(const std::string& text) {
    inFlight_ = nullptr;
    std::vector<ReqMessage*> messages;
    for (auto& entry : calls_) messages.push_back(entry.second.message);
    calls_.clear();
    expiry_.clear();
    unsent_.clear();
    for (ReqMessage* message : messages) {
        message->fail(text);
        objectProxy_->completeCall(message);
    }
}

// Fails only the calls already sent; those still unsent stay queued with their deadlines.
void AdapterProxy::failSent(const std::string& text) {
    // Ids are gathered first, because popCall erases from calls_ and would break an iteration over
    // it. Completion waits for a third pass, when all the sent calls are out of the map.
    std::vector<int32_t> ids;
    for (const auto& [id, entry] : calls_) {
        if (entry.sent) ids.push_back(id);
    }
    std::vector<ReqMessage*> messages;
    for (int32_t id : ids) {
        ReqMessage* message = popCall(id);
        if (message == nullptr) continue;
        if (message == inFlight_) inFlight_ = nullptr;
        messages.push_back(message);
    }
    for (ReqMessage* message : messages) {
        message->fail(text);
        objectProxy_->completeCall(message);
    }
}

// Updates the endpoint's health after a call. An active endpoint is switched off by an unbroken
// run of failures that lasts long enough, or by a high share of failures within a check window. An
// inactive one returns on its first success.
void AdapterProxy::accountCall(bool failed) {
    int64_t now = nowSec();
    if (active_) {
        ++totalCalls_;
        if (failed) {
            ++failedCalls_;
            // The first failure of a run starts the window; a success sets the run back to zero,
            // and the next failure starts a new one.
            if (frequencyFailures_ == 0) frequencyDeadline_ = now + kFrequencyWindowSec;
            ++frequencyFailures_;
            // Both conditions are needed: a burst of failures inside the window does not disable
            // the endpoint, and neither do a few spread over a long time.
            if (frequencyFailures_ >= kFrequencyFailures && now >= frequencyDeadline_) {
                // Unlike the ratio check below, this sets the state directly and leaves the
                // connection open.
                active_ = false;
                nextRetryTime_ = now + kRetryIntervalSec;
                KIV_FLOG(kLogError) << "[AdapterProxy::finishInvoke(bool) objname:"
                                    << objectProxy_->name() << ",desc:" << endpoint_.desc()
                                    << ",disable frequenceFail,freqtimeout:" << frequencyFailures_
                                    << ",timeout:" << failedCalls_ << ",total:" << totalCalls_
                                    << std::endl;
                return;
            }
        } else {
            frequencyFailures_ = 0;
        }
        if (now > nextCheckTime_) {
            nextCheckTime_ = now + kCheckWindowSec;
            // The minimum count keeps a small sample from deciding: one failure in one call is a
            // ratio of 1 but proves little. If kFailRatio were 0.5, 10 failures in 20 calls would
            // reach it. The check runs only when the current call failed.
            if (failed && failedCalls_ >= kMinFailedForRatio &&
                static_cast<double>(failedCalls_) >= totalCalls_ * kFailRatio) {
                KIV_FLOG(kLogError) << "[AdapterProxy::finishInvoke(bool), " << objectProxy_->name()
                                    << "," << endpoint_.desc()
                                    << ",disable radioFail,freqtimeout:" << frequencyFailures_
                                    << ",timeout:" << failedCalls_ << ",total:" << totalCalls_
                                    << "] " << std::endl;
                setInactive();
                return;
            }
            // Each window is judged by itself, so old successes cannot hide new failures.
            totalCalls_ = failedCalls_ = 0;
        }
        return;
    }
    if (failed) {
        KIV_FLOG(kLogKiv) << "[AdapterProxy::finishInvoke(bool), " << objectProxy_->name() << ", "
                          << endpoint_.desc() << ", retry fail]" << std::endl;
        // The endpoint stays inactive; checkActive set the time of the next attempt when it let
        // this one through.
        return;
    }
    active_ = true;
    frequencyFailures_ = 0;
    nextCheckTime_ = now + kCheckWindowSec;
    // The successful call that revived the endpoint is the first of the new window.
    totalCalls_ = 1;
    failedCalls_ = 0;
    connTimeout_ = connExc_ = false;
    KIV_FLOG(kLogKiv) << "[AdapterProxy::finishInvoke(bool), " << objectProxy_->name() << ", "
                      << endpoint_.desc() << ", retry ok]" << std::endl;
}

// Tells whether the endpoint can take a call now, starting a connect when there is no valid
// connection. An inactive endpoint is refused until its retry time.
bool AdapterProxy::checkActive(bool forceConnect) {
    int64_t now = nowSec();
    KIV_FLOG(kLogKiv) << "[AdapterProxy::checkActive," << objectProxy_->name() << ","
                      << endpoint_.desc() << "," << (active_ ? "active" : "inactive")
                      << (forceConnect ? ", connecting" : "") << ", freqtimeout:"
                      << frequencyFailures_ << ", timeout:" << failedCalls_
                      << ", connExcCnt:" << connExcCnt_ << ", total:" << totalCalls_ << "]"
                      << std::endl;
    trans_->checkTimeout(nowMs());
    if (!active_) {
        if (now < nextRetryTime_) {
            KIV_FLOG(kLogKiv) << "[AdapterProxy::checkActive,not reach retry time ,"
                              << objectProxy_->name() << "," << endpoint_.desc() << std::endl;
            return false;
        }
        // The retry time moves on before the attempt, so further callers are turned away for
        // another interval whatever becomes of this one.
        nextRetryTime_ = now + kRetryIntervalSec;
    }
    if (!trans_->isValid()) {
        try {
            trans_->connect();
        } catch (const std::exception& e) {
            // A connect that throws makes the endpoint inactive, so the forced case below does not
            // apply and the result rests on hasConnected.
            active_ = false;
            trans_->close();
            KIV_FLOG(kLogError) << "[AdapterProxy::checkActive connect obj:" << objectProxy_->name()
                                << ",desc:" << endpoint_.desc() << ", ex:" << e.what() << std::endl;
        }
    }
    // With forceConnect a connect still under way is enough, since the call can wait in the unsent
    // list; otherwise the connection must be ready.
    if (forceConnect && active_) return trans_->isConnected() || trans_->isConnecting();
    return trans_->hasConnected();
}

// The object proxy hears of the connection first; then the calls that queued up while it was being
// made are sent.
void AdapterProxy::connectReady() {
    objectProxy_->connectReady(this);
    doInvoke();
}

// Tracks connects that fail in a row. A success clears the count and makes the endpoint active at
// once, without waiting for the retry time.
void AdapterProxy::addConnExc(bool failed) {
    if (!failed) {
        if (connExc_) {
            KIV_FLOG(kLogError) << "[AdapterProxy::addConnExc ep: " << endpoint_.desc()
                                << " connect exception status is false!(connect ok)]" << std::endl;
        }
        connExc_ = false;
        connExcCnt_ = 0;
        active_ = true;
        return;
    }
    // Once the limit has been reached, further failures change nothing until a connect succeeds,
    // so the endpoint is not disabled and logged again for each of them.
    if (connExc_) return;
    if (++connExcCnt_ >= kConnExcLimit) {
        KIV_FLOG(kLogError) << "[AdapterProxy::addConnExc ep: " << endpoint_.desc()
                            << " connect exception status is true! (connect error)]" << std::endl;
        setInactive();
        connExc_ = true;
    }
}

// Only a change of the flag has an effect, so repeated time-outs disable the endpoint once.
// Clearing the flag does not make the endpoint active; a successful call or connect does that.
void AdapterProxy::setConTimeout(bool value) {
    if (value == connTimeout_) return;
    KIV_FLOG(kLogError) << "[AdapterProxy::setConTimeout ep: " << endpoint_.desc()
                        << " connect timeout status is:" << (value ? 1 : 0) << " ]" << std::endl;
    connTimeout_ = value;
    if (value) setInactive();
}

// Takes the endpoint out of use: the retry time is set, the connection closed, and the servant
// proxy told which endpoint key is disabled for this epoll's sequence. The servant proxy may be
// null, in which case only the local state changes.
void AdapterProxy::setInactive() {
    active_ = false;
    nextRetryTime_ = nowSec() + kRetryIntervalSec;
    trans_->close();
    KIV_FLOG(kLogKiv) << "[AdapterProxy::setInactive, " << objectProxy_->name() << ", "
                      << endpoint_.desc() << ", inactive]" << std::endl;
    ServantProxy* sp = objectProxy_->servantProxy();
    if (sp != nullptr) sp->disableEndpoint(endpoint_.key(), objectProxy_->epoll()->sequence());
}

}  // namespace kiv
