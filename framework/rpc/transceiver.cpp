/*
 * Drives one client connection on its network thread's epoll loop, from dialling to the exchange
 * of requests and replies. A stream connection climbs in a fixed order: socket connected, connect
 * proxy passed, TLS handshake done, authentication accepted; only then does the adapter get to
 * send its calls. Outgoing bytes the socket does not take wait in sendBuffer_, incoming ones
 * collect in recvBuffer_ or go straight into a large pending body, and parsed replies go to the
 * adapter. Nearly any step can end in close(), which resets this shared state for a later connect,
 * so code that has sent or dispatched something checks fd_ again before going on. Datagram
 * endpoints skip the climb and treat each datagram as one reply.
 */
#include "framework/rpc/transceiver.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/base/rz_time_provider.h"
#include "framework/log/rz_log.h"
#include "framework/net/network_util.h"
#include "framework/net/rz_socket.h"
#include "framework/rpc/adapter_proxy.h"
#include "framework/rpc/communicator.h"
#include "framework/rpc/communicator_epoll.h"
#include "framework/rpc/object_proxy.h"
#include "framework/util/rz_platform.h"

namespace kiv {

namespace {
// The peer's end is reported as such, so a short read may end an event (see doResponse).
constexpr uint32_t kEvents = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;

// Builds the text from the returned pointer, not from the buffer: this form of strerror_r may
// return a fixed string and leave the buffer unused.
std::string errorText(int err) {
    char buffer[256];
    return std::string(strerror_r(err, buffer, sizeof buffer));
}

// Fills the socket address and returns the length that connect and sendto need. A colon in the
// host selects IPv6, so "::1" gives a sockaddr_in6 and a dotted address a sockaddr_in.
socklen_t resolve(const RZ_Endpoint& endpoint, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (endpoint.getHost().find(':') != std::string::npos) {
        RZ_Socket::makeSockAddr(endpoint.getHost(), static_cast<uint16_t>(endpoint.getPort()),
                                reinterpret_cast<sockaddr_in6&>(out));
        return sizeof(sockaddr_in6);
    }
    RZ_Socket::makeSockAddr(endpoint.getHost(), static_cast<uint16_t>(endpoint.getPort()),
                            reinterpret_cast<sockaddr_in&>(out));
    return sizeof(sockaddr_in);
}
}  // namespace

// The key joins type, host and port: type 1, host "h" and port 80 give "1:h:80". The set id is not
// part of it, so records that differ just in their set share a key.
EndpointRecord::EndpointRecord(const RZ_Endpoint& endpoint, const std::string& setId)
    : endpoint_(endpoint), setId_(setId) {
    key_ = std::to_string(endpoint.getType()) + ":" + endpoint.getHost() + ":" +
           std::to_string(endpoint.getPort());
    desc_ = endpoint.toString();
}

// The epoll tag points back at this object and is registered by address, so the object must stay
// where it is while its descriptor is registered. Datagram endpoints have no authentication step
// and start out as accepted.
Transceiver::Transceiver(AdapterProxy* adapter, const EndpointRecord& endpoint)
    : adapter_(adapter), endpoint_(endpoint) {
    tag_.kind = EpollTag::CONNECTION;
    tag_.object = this;
    if (!endpoint_.isStream()) authState_ = AUTH_SUCC;
}

// Cancels a planned reconnect first, since the loop holds a bare pointer to this object. The
// descriptor is released here without close(), so destruction neither notifies the push callback
// nor plans another reconnect.
Transceiver::~Transceiver() {
    if (epoll() != nullptr) epoll()->cancelReconnect(this);
    if (fd_ != -1) {
        epoll()->delFd(fd_, &tag_, 0);
        ::close(fd_);
        fd_ = -1;
    }
}

CommunicatorEpoll* Transceiver::epoll() const { return adapter_->objectProxy()->epoll(); }
const std::string& Transceiver::objectName() const { return adapter_->objectProxy()->name(); }

bool Transceiver::isSSL() const { return endpoint_.endpoint().getType() == RZ_Endpoint::SSL; }

// Names the address the socket really goes to, which is the proxy's when one is in use; the log
// lines rely on it.
std::string Transceiver::dialledDesc() const {
    return endpoint_.proxyEndpoint ? endpoint_.proxyEndpoint->toString() : endpoint_.desc();
}

// True once every layer is ready for calls: the socket, the proxy if there is one, authentication,
// and TLS on SSL endpoints. doRequest uses it to decide whether the adapter may send, so a
// handshake that is merely being flushed does not release any calls.
bool Transceiver::hasConnected() const {
    if (!isConnected()) return false;
    if (proxy_ && proxy_->getProxyState() != ProxyBase::PROXY_CONNECTED) return false;
    if (authState_ != AUTH_SUCC) return false;
    return !isSSL() || (ssl_ && ssl_->isHandshaked());
}

// Returns the reason why the endpoint must not be dialled, or an empty string when it may be.
// Endpoints without authentication and datagram endpoints pass at once; for the others
// decideEndpointAuth judges the configured keys, mask and proxy host.
std::string Transceiver::authRefusal() {
    const RZ_Endpoint& target = endpoint_.endpoint();
    if (target.getAuthType() == AUTH_TYPENONE || !endpoint_.isStream()) return "";
    Communicator* communicator = epoll()->communicator();
    ServantProxy* sp = adapter_->objectProxy()->servantProxy();
    const ProxyBase* configured = sp != nullptr ? sp->getConnectProxy() : nullptr;
    AuthSettings settings;
    settings.maskText = communicator->getProperty("auth-mask");
    settings.plainAllowed = communicator->getProperty("auth-plain") == "1";
    settings.accessKey = communicator->getServantProperty(objectName(), "accesskey");
    settings.secretKey = communicator->getServantProperty(objectName(), "secretkey");
    if (configured != nullptr) settings.proxyHost = configured->getProxyEndpoint().getHost();
    const AuthDecision decision = decideEndpointAuth(target, settings);
    if (decision.refused) return decision.reason;
    // Warned once per transceiver, so repeated reconnects do not fill the log.
    if (decision.plainWarning && !plainAuthWarned_) {
        plainAuthWarned_ = true;
        KIV_FLOG(kLogWarn) << "[Transceiver::connect obj:" << objectName() << ", ep:"
                           << endpoint_.desc()
                           << ", access key sent over plain tcp (auth-plain is 1)]" << std::endl;
    }
    return "";
}

// Starts a connection and does nothing if one is open or under way. It throws when the endpoint is
// refused, the socket cannot be created or the dial fails at once; otherwise a stream connect may
// still be in progress on return, and checkTimeout limits how long it may take.
void Transceiver::connect() {
    if (fd_ != -1 || status_ != CONN_UNCONNECTED) return;
    // Decided before any socket exists: a refused endpoint sends nothing at all.
    const std::string refusal = authRefusal();
    if (!refusal.empty()) {
        throw KivException("[Transceiver::connect obj:" + objectName() + ", ep:" + endpoint_.desc() +
                           ", auth type:" + std::to_string(endpoint_.endpoint().getAuthType()) +
                           " refused: " + refusal + "]");
    }
    authState_ = endpoint_.isStream() ? AUTH_INIT : AUTH_SUCC;
    ObjectProxy* op = adapter_->objectProxy();
    ServantProxy* sp = op->servantProxy();
    const ProxyBase* configured = sp != nullptr ? sp->getConnectProxy() : nullptr;
    if (configured != nullptr && endpoint_.isStream()) {
        // Each connection works on its own clone, because the handshake state is kept in the proxy
        // object and the configured one is shared through the servant proxy.
        proxy_ = configured->clone();
        endpoint_.proxyEndpoint = std::make_shared<RZ_Endpoint>(configured->getProxyEndpoint());
    } else {
        proxy_.reset();
        endpoint_.proxyEndpoint.reset();
    }
    const RZ_Endpoint& dial = endpoint_.proxyEndpoint ? *endpoint_.proxyEndpoint : endpoint_.endpoint();
    endpoint_.addressLength = resolve(dial, endpoint_.address);
    int family = endpoint_.address.ss_family;

    if (endpoint_.isStream()) {
        int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) throw KivException("socket create error", RZ_Platform::lastError());
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        // With l_onoff 0 lingering is off: closing the descriptor returns at once, so it cannot
        // hold up the network thread.
        linger noWait{0, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &noWait, sizeof noWait);
        fd_ = fd;
        bool connected = false;
        try {
            connected = NetworkUtil::doConnect(
                fd_, reinterpret_cast<const sockaddr*>(&endpoint_.address), endpoint_.addressLength);
        } catch (...) {
            fd_ = -1;  // doConnect closed it
            status_ = CONN_UNCONNECTED;
            throw;
        }
        // Registered once the connect is under way: a socket not yet connecting polls as
        // OUT|HUP, which the loop, waiting meanwhile while a caller routes, would take for a
        // failure. Registering reports a connect that has already finished.
        epoll()->addFd(fd_, &tag_, kEvents);
        // The connect may finish at once. setConnected goes on to send handshake or request bytes,
        // which may need to re-arm the descriptor, so it has to come after addFd.
        if (connected) {
            setConnected();
        } else {
            status_ = CONN_CONNECTING;
            // Started at 10000 with a time-out of 1500, the deadline is 11500, and the first check
            // at 11501 or later gives up.
            connectDeadline_ = rpcNowMs() + op->connTimeout();
        }
    } else {
        // A datagram socket is not connected to the peer: send passes the resolved address each
        // time. It counts as connected at once, without the proxy, TLS and authentication steps
        // and without setConnected.
        int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) throw KivException("socket create error", RZ_Platform::lastError());
        int size = 524288;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        fd_ = fd;
        status_ = CONN_CONNECTED;
        epoll()->addFd(fd_, &tag_, kEvents);
    }
    KIV_FLOG(kLogKiv) << "[Transceiver::connect obj:" << objectName() << ",connect:" << dialledDesc()
                      << ", fd:" << fd_ << ", connect status:" << status_ << "]" << std::endl;
    // An option that cannot be set is logged and does not end the connection.
    for (const auto& option : op->socketOptions()) {
        if (::setsockopt(fd_, option.level, option.name, option.value.data(),
                         static_cast<socklen_t>(option.value.size())) != 0) {
            KIV_FLOG(kLogError) << "[setsockopt error:" << errorText(errno)
                                << ",objname:" << objectName() << ",desc:" << dialledDesc()
                                << ",fd:" << fd_ << ",level:" << option.level
                                << ",optname:" << option.name << ",optval:"
                                << std::string(option.value.begin(), option.value.end()) << "    ]"
                                << std::endl;
        }
    }
}

// Ends a connect that has outlived its deadline. It concerns the socket's connect alone: once the
// status is CONN_CONNECTED, a slow proxy, TLS or authentication step is not covered here.
void Transceiver::checkTimeout(int64_t nowMs) {
    if (fd_ == -1 || status_ != CONN_CONNECTING || nowMs <= connectDeadline_) return;
    // Past the deadline a connect still in progress is a time-out too: a peer that drops our
    // SYNs would otherwise keep the endpoint connecting forever.
    int err = 0;
    socklen_t length = sizeof err;
    // Fetches the socket's own pending error for the log. A connect that is still just waiting
    // reports 0, which is logged as ETIMEDOUT.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    KIV_FLOG(kLogError) << "[Transceiver::checkTimeout ep:" << endpoint_.desc()
                        << " , connect timeout, error:" << errorText(err == 0 ? ETIMEDOUT : err)
                        << "]" << std::endl;
    adapter_->setConTimeout(true);
    close();
}

// Records the finished socket connect with the adapter, clearing its time-out mark, and starts the
// next layer. With a proxy, TLS and authentication wait until takeChunk has seen the proxy's final
// reply and calls finishConnect.
void Transceiver::setConnected() {
    status_ = CONN_CONNECTED;
    adapter_->setConTimeout(false);
    adapter_->addConnExc(false);
    KIV_FLOG(kLogKiv) << "[tcp setConnected, " << objectName() << ",fd:" << fd_ << "]" << std::endl;
    if (proxy_) {
        connectProxy();
    } else {
        finishConnect();
    }
}

// Sends the proxy's next handshake packet, naming the real endpoint as the target. takeChunk calls
// it again after each complete reply that does not yet finish the handshake, so a proxy with
// several steps passes through here several times.
void Transceiver::connectProxy() {
    std::vector<char> bytes;
    RZ_Endpoint target = endpoint_.endpoint();
    if (!proxy_->sendProxyPacket(bytes, target)) {
        KIV_FLOG(kLogError) << "[Transceiver::connectProxy failed sendRequest to proxy, ret:" << -1
                            << std::endl;
        close();
        return;
    }
    KIV_FLOG(kLogKiv) << "[Transceiver::connectProxy, size:" << bytes.size()
                      << ", proxy:" << dialledDesc() << std::endl;
    sendBuffer_.addBuffer(bytes);
    int ret = doRequest();
    // The descriptor is tested rather than ret, because doRequest returns -2 both when the socket
    // is merely full and when it was closed.
    if (fd_ == -1) {
        KIV_FLOG(kLogError) << "[Transceiver::connectProxy failed sendRequest to proxy, ret:" << ret
                            << std::endl;
    }
}

// Runs once the byte path to the endpoint stands, directly or through the proxy. onConnect may
// only have started TLS or authentication by the time it returns, so the push callback's onConnect
// does not mean that calls can already go out.
void Transceiver::finishConnect() {
    onConnect();
    if (fd_ == -1) return;
    ServantProxyCallbackPtr push = adapter_->objectProxy()->pushCallback();
    if (push) push->onConnect(endpoint_.desc());
    adapter_->connectReady();
}

// Starts the layer above the socket. A plain endpoint goes directly to authentication; an SSL one
// creates its session and begins the handshake, and takeChunk starts authentication when that
// handshake completes.
void Transceiver::onConnect() {
    if (!isSSL()) {
        doAuthReq();
        return;
    }
    auto context = epoll()->communicator()->getSslCtx(objectName());
    if (context) ssl_ = RZ_OpenSSL::createSession(context);
    // Reached without a session both when no context is configured and when createSession gives
    // none; an SSL endpoint is then closed rather than used in plain text.
    if (!ssl_) {
        KIV_FLOG(kLogError) << "[onConnect:" << objectName() << " can't find client SSL_CTX "
                            << std::endl;
        close();
        return;
    }
    ssl_->init(false);
    // Verify the endpoint's own name, also when a connect proxy carries the connection.
    if (!ssl_->setPeerName(endpoint_.endpoint().getHost())) {
        KIV_FLOG(kLogError) << " SSL_connect failed " << std::endl;
        close();
        return;
    }
    // The session does not write to the socket itself: it leaves its handshake bytes in
    // sendBuffer_, and doRequest below sends them.
    if (ssl_->handshake(sendBuffer_) != 0) {
        KIV_FLOG(kLogError) << " SSL_connect failed " << std::endl;
        close();
        return;
    }
    if (!sendBuffer_.empty()) {
        KIV_FLOG(kLogKiv) << "[Transceiver::onConnect send handshake:" << ssl_->isHandshaked()
                          << ", send handshake len:" << sendBuffer_.length() << std::endl;
        int ret = doRequest();
        if (fd_ == -1) {
            KIV_FLOG(kLogError) << "[Transceiver::onConnect send handshake failed, ret:" << ret
                                << std::endl;
        }
    }
}

// Takes the connection down and returns every layer to its starting state, so that connect can be
// used again. A second call returns at once, which keeps onClose from being reported twice. Calls
// already sent are not failed here; closeUnreadable does that where it is needed.
void Transceiver::close() {
    if (fd_ == -1) return;
    if (proxy_) proxy_->reset();
    if (ssl_) {
        ssl_->release();
        ssl_.reset();
    }
    // Must come before the descriptor is closed: afterwards its number may already belong to
    // another socket.
    epoll()->delFd(fd_, &tag_, 0);
    KIV_FLOG(kLogKiv) << "[Transceiver::close fd:" << fd_ << "]" << std::endl;
    ::close(fd_);
    fd_ = -1;
    status_ = CONN_UNCONNECTED;
    // Left-over bytes belong to the old stream. Half a request or half a reply carried into the
    // next connection would put its framing out of step.
    sendBuffer_.clearBuffers();
    recvBuffer_.clearBuffers();
    pendingBody_.reset();
    authState_ = endpoint_.isStream() ? AUTH_INIT : AUTH_SUCC;
    // The callback runs after the state is reset, so it finds the connection already closed.
    ServantProxyCallbackPtr push = adapter_->objectProxy()->pushCallback();
    if (push) push->onClose(endpoint_.desc());
    int32_t interval = adapter_->objectProxy()->reconnect();
    if (interval > 0 && !epoll()->communicator()->isTerminating()) {
        // The interval is in seconds and the schedule in milliseconds, so 5 means 5000 ms from
        // now. Widening to 64 bits first keeps a large interval from overflowing in the
        // multiplication.
        epoll()->scheduleReconnect(rpcNowMs() + int64_t{interval} * 1000, this);
        KIV_FLOG(kLogKiv) << "[trans close:" << objectName() << "," << dialledDesc()
                          << ", reconnect:" << interval << "]" << std::endl;
    }
}

// Empties the send buffer and then, if all layers are ready, lets the adapter send its waiting
// calls. Returns 0 when the buffer was emptied, -1 when there was no connection, and -2 when a
// send failed, be it a full TCP socket or a closed one; fd_ tells these two apart.
int Transceiver::doRequest() {
    if (fd_ == -1) return -1;
    while (!sendBuffer_.empty()) {
        auto chunk = sendBuffer_.front();
        ssize_t written = send(chunk.first, chunk.second, 0);
        if (written < 0) return -2;
        sendBuffer_.consume(static_cast<size_t>(written));
    }
    // Reached with an empty buffer only, which matters because sendRequest turns away new requests
    // while older bytes are waiting.
    if (hasConnected()) adapter_->doInvoke();
    return 0;
}

// Sends one encoded request, with sent as its progress. eRetNotSend means nothing was taken and
// the request can be tried later; eRetFull means the rest waits in sendBuffer_ and the caller must
// not send it again; eRetError means the connection is gone.
int Transceiver::sendRequest(const char* data, size_t length, size_t& sent) {
    if (sent >= length) return eRetOk;
    // Bytes of an earlier request are still waiting; writing this one now would put it into the
    // middle of that one.
    if (!sendBuffer_.empty()) {
        KIV_FLOG(kLogKiv) << "[Transceiver::sendRequest should not happened, not empty obj: "
                          << objectName() << std::endl;
        return eRetNotSend;
    }
    if (!isConnected()) {
        KIV_FLOG(kLogKiv) << "[Transceiver::sendRequest not connected: " << objectName() << std::endl;
        return eRetNotSend;
    }
    if (proxy_ && proxy_->getProxyState() != ProxyBase::PROXY_CONNECTED) {
        KIV_FLOG(kLogKiv) << "[Transceiver::sendRequest proxy not ok: " << objectName() << std::endl;
        return eRetNotSend;
    }
    if (authState_ != AUTH_SUCC) {
        KIV_FLOG(kLogKiv) << (isSSL() && !ssl_ ? "[Transceiver::sendRequest ssl not created: "
                                               : "[Transceiver::sendRequest need auth: ")
                          << objectName() << std::endl;
        return eRetNotSend;
    }
    if (isSSL()) {
        if (!ssl_ || !ssl_->isHandshaked()) {
            KIV_FLOG(kLogKiv) << "[Transceiver::sendRequest ssl need handshake, obj:" << objectName()
                              << std::endl;
            return eRetNotSend;
        }
        // Encrypts all remaining bytes into sendBuffer_ in one go; the loop below then sends the
        // records. A failed write leaves the session unusable, so the connection is closed.
        if (ssl_->write(data + sent, length - sent, sendBuffer_) != 0) {
            KIV_FLOG(kLogError) << "[Transceiver::sendRequest ssl write failed, obj:" << objectName()
                                << ", error:" << RZ_OpenSSL::errorText() << std::endl;
            close();
            return eRetError;
        }
    } else {
        // Straight from the request; only what the socket does not take waits in the send buffer.
        const size_t rest = length - sent;
        const ssize_t written = send(data + sent, rest, 0);
        if (written >= 0 && static_cast<size_t>(written) == rest) {
            sent = length;
            return eRetOk;
        }
        // If the socket takes 600 of 1000 bytes, the other 400 go into the buffer and sent becomes
        // 1000. Should the loop below find the socket full, the result is eRetFull and doRequest
        // sends the 400 later.
        const size_t taken = written > 0 ? static_cast<size_t>(written) : 0;
        sendBuffer_.addBuffer(data + sent + taken, rest - taken);
    }
    // The request's bytes now sit in the send buffer: they count as taken.
    sent = length;
    while (!sendBuffer_.empty()) {
        auto chunk = sendBuffer_.front();
        ssize_t written = send(chunk.first, chunk.second, 0);
        if (written < 0) {
            if (fd_ != -1) {
                KIV_FLOG(kLogKiv) << "[Transceiver::sendRequest failed eRetFull]" << std::endl;
                return eRetFull;
            }
            KIV_FLOG(kLogKiv) << "[Transceiver::sendRequest failed eRetError: data size:"
                              << chunk.second << "]" << std::endl;
            // The direct send above may have closed the connection before its bytes were added to
            // the buffer, after close() had emptied it. They are dropped here so that they cannot
            // lead the next connection's stream.
            sendBuffer_.clearBuffers();
            return eRetError;
        }
        sendBuffer_.consume(static_cast<size_t>(written));
    }
    return eRetOk;
}

// Every parsed reply passes here. While authentication is pending takeAuthReply keeps it;
// otherwise it completes a call in the adapter.
void Transceiver::finishInvoke(const std::shared_ptr<BasePacket>& response) {
    if (takeAuthReply(*response)) return;
    adapter_->finishInvoke(response);
}

// Runs when the transport is ready: from onConnect on plain endpoints, from takeChunk after the
// TLS handshake on SSL ones.
void Transceiver::doAuthReq() {
    const int authType = endpoint_.endpoint().getAuthType();
    KIV_FLOG(kLogKiv) << "[Transceiver::doAuthReq obj:" << objectName()
                      << ", auth type:" << authTypeText(authType) << std::endl;
    KIV_FLOG(kLogKiv) << "[Transceiver::doAuthReq doInvoke obj:" << objectName()
                      << ", auth type:" << authTypeText(authType) << std::endl;
    if (authType == AUTH_TYPENONE) {
        // The state must change before doInvoke, as sendRequest refuses requests until it is
        // AUTH_SUCC.
        authState_ = AUTH_SUCC;
        adapter_->doInvoke();
        return;
    }
    // Calls are held back from here until takeAuthReply sees the server accept.
    authState_ = AUTH_INIT;
    BasicAuthInfo info;
    info.objName = objectName();
    Communicator* communicator = epoll()->communicator();
    // The keys are read anew for each connection, so a changed property takes effect with the next
    // connect.
    info.accessKey = communicator->getServantProperty(info.objName, "accesskey");
    info.secretKey = communicator->getServantProperty(info.objName, "secretkey");
    sendAuthData(info);
}

// Encodes the authentication data with the configured mask and the current time in seconds. It
// throws on an unreadable mask; sendAuthData catches that and closes the connection.
std::vector<char> Transceiver::buildAuthPackage(const BasicAuthInfo& info) const {
    AuthMask mask{};
    // Checked before the connect; a mask changed since then is refused here as well.
    if (!parseAuthMask(epoll()->communicator()->getProperty("auth-mask"), mask)) {
        throw KivException("[Transceiver::buildAuthPackage auth-mask is not 16 hex digits]");
    }
    return encodeAuthPackage(info, mask, RZ_TimeProvider::getInstance()->nowSec());
}

// Builds and sends the authentication request. False means the connection has been closed; true
// means the request was sent or is waiting in sendBuffer_, not that the server has accepted it.
bool Transceiver::sendAuthData(const BasicAuthInfo& info) {
    std::vector<char> bytes;
    try {
        BasePacket request = makeAuthRequest(buildAuthPackage(info));
        // The request is framed by the endpoint's own protocol, so its reply comes back through
        // the normal parser and reaches takeAuthReply by way of finishInvoke.
        bytes = adapter_->objectProxy()->protocol().requestFunc(request, this);
    } catch (const std::exception& e) {
        KIV_FLOG(kLogError) << "[Transceiver::sendAuthData build failed, obj:" << objectName()
                            << ", error:" << e.what() << std::endl;
        close();
        return false;
    }
    if (isSSL()) {
        if (!ssl_ || ssl_->write(bytes.data(), bytes.size(), sendBuffer_) != 0) {
            KIV_FLOG(kLogError) << "[Transceiver::sendAuthData ssl write failed, obj:" << objectName()
                                << ", error:" << RZ_OpenSSL::errorText() << std::endl;
            close();
            return false;
        }
    } else {
        sendBuffer_.addBuffer(bytes);
    }
    KIV_FLOG(kLogKiv) << "[sendAuthData:" << objectName() << " len: " << sendBuffer_.length()
                      << std::endl;
    // While authState_ is not AUTH_SUCC, hasConnected is false, so this flush cannot let a call
    // out ahead of the answer.
    const int ret = doRequest();
    if (fd_ == -1) {
        KIV_FLOG(kLogError) << "[Transceiver::sendAuthData failed sendRequest for Auth, ret:" << ret
                            << std::endl;
        return false;
    }
    return true;
}

// Returns true when the reply was used up by authentication and must not reach the adapter.
// Success releases the waiting calls; any other answer closes the connection.
bool Transceiver::takeAuthReply(const BasePacket& response) {
    // A closed connection awaits no reply: what it parsed last belongs to a call.
    if (fd_ == -1 || authState_ == AUTH_SUCC ||
        endpoint_.endpoint().getAuthType() != AUTH_TYPELOCAL) {
        return false;
    }
    // Request id 0 marks a server push, which cannot be the answer awaited here, so the state
    // stays as it is.
    if (response.requestId == 0) {
        KIV_FLOG(kLogError) << "[Transceiver::finishInvoke obj:" << objectName()
                            << ", push dropped while authenticating]" << std::endl;
        return true;
    }
    const std::string text(response.buffer.begin(), response.buffer.end());
    int32_t named = AUTH_ERROR;
    // Only the exact success text opens the connection: anything else, known or not, fails.
    const int32_t newState = text == authStateName(AUTH_SUCC)
                                 ? AUTH_SUCC
                                 : (authStateFromName(text, named) && named != AUTH_INIT ? named : AUTH_ERROR);
    KIV_FLOG(kLogKiv) << "[Transceiver::finishInvoke state: " << authStateName(authState_) << " -> "
                      << authStateName(newState) << std::endl;
    authState_ = newState;
    if (newState == AUTH_SUCC) {
        adapter_->doInvoke();
    } else {
        KIV_FLOG(kLogError) << "[Transceiver::finishInvoke newstate: " << authStateName(newState)
                            << ", error close!" << std::endl;
        close();
    }
    return true;
}

// Passes received bytes through the proxy and TLS layers into recvBuffer_. True means the parser
// should look at the buffer; false means there is nothing to parse, because the bytes were part of
// the proxy handshake, no TLS session exists or the connection was closed.
bool Transceiver::takeChunk(const char* data, size_t length) {
    if (proxy_ && proxy_->getProxyState() != ProxyBase::PROXY_CONNECTED) {
        if (!proxy_->recvProxyPacket(data, length)) {
            KIV_FLOG(kLogError) << "[Transceiver::connectProxy failed:" << proxy_->getFailure()
                                << "]" << std::endl;
            close();
            return false;
        }
        if (proxy_->getProxyState() != ProxyBase::PROXY_CONNECTED) {
            // A complete reply that does not finish the handshake calls for the next packet; an
            // incomplete one just waits for more bytes.
            if (proxy_->replyComplete()) connectProxy();
            return false;
        }
        KIV_FLOG(kLogKiv) << "[Transceiver::connectProxy, succ]" << std::endl;
        // Bytes behind the proxy's reply belong to TLS or the parser.
        std::string surplus = proxy_->takeSurplus();
        finishConnect();
        if (fd_ == -1) return false;
        if (surplus.empty()) return false;
        // The proxy now counts as connected, so this second pass goes straight to the TLS or plain
        // branch.
        return takeChunk(surplus.data(), surplus.size());
    }
    if (isSSL()) {
        if (!ssl_) return false;
        // Remembered so that authentication starts exactly on the read that completes the
        // handshake, not on later ones.
        bool before = ssl_->isHandshaked();
        if (ssl_->read(data, length, sendBuffer_) != 0) {
            KIV_FLOG(kLogError) << "[Transceiver::doResponse SSL_read handshake failed: "
                                << objectName() << ", info:" << RZ_OpenSSL::errorText() << std::endl;
            close();
            return false;
        }
        // Reading may produce handshake bytes of our own. They are sent before the authentication
        // request is written behind them.
        if (!sendBuffer_.empty()) {
            KIV_FLOG(kLogKiv) << "[Transceiver::doResponse SSL_read prehandshake:" << before
                              << ", handshake:" << ssl_->isHandshaked()
                              << ", send handshake len:" << sendBuffer_.length() << std::endl;
            if (doRequest() < 0 && fd_ == -1) return false;
        }
        if (!before && ssl_->isHandshaked()) {
            doAuthReq();
            if (fd_ == -1) return false;
        }
        // The read that completes the handshake can already carry application data, so the
        // decrypted bytes are moved over in either case.
        RZ_NetWorkBuffer& plain = ssl_->plainBuffer();
        if (!plain.empty()) {
            recvBuffer_.addBuffer(plain.allAsBytes());
            plain.clearBuffers();
        }
        return true;
    }
    recvBuffer_.addBuffer(data, length);
    return true;
}

// Hands on every complete reply found in recvBuffer_. True means more bytes are needed and reading
// may go on; false means the connection is closed. Dispatching a reply can close it too, for
// instance after a refused authentication, hence the test of fd_ on each round.
bool Transceiver::parseReceived(size_t chunkSize) {
    const ProxyProtocol& protocol = adapter_->objectProxy()->protocol();
    try {
        while (fd_ != -1) {
            if (pendingBody_.active()) {
                // Moves buffered bytes into the pending body first; if some are still missing, the
                // next read supplies them.
                if (!ProxyProtocol::fillBinaryBody(recvBuffer_, pendingBody_)) return true;
                std::shared_ptr<BasePacket> response = std::move(pendingBody_.response);
                // Cleared before the reply is handed on, so that whatever runs in finishInvoke
                // finds no half-finished body.
                pendingBody_.reset();
                finishInvoke(response);
                continue;
            }
            if (recvBuffer_.empty()) return true;
            auto response = std::make_shared<BasePacket>();
            int result = protocol.responseFunc(recvBuffer_, *response);
            // After an unreadable frame the start of the next one is unknown, so nothing further
            // on this stream can be used.
            if (result == RZ_NetWorkBuffer::PACKET_INVALID) {
                KIV_FLOG(kLogError) << "[tcp doResponse," << objectName() << ", size:" << chunkSize
                                    << ", fd:" << fd_ << "," << dialledDesc()
                                    << ",tcp recv decode error" << std::endl;
                closeUnreadable("tcp recv decode error");
                return false;
            }
            if (result == RZ_NetWorkBuffer::PACKET_INCOMPLETE) {
                // A large binary body goes straight into its response from here on.
                const uint32_t bound = ProxyProtocol::binaryFrameBound(protocol.responseFunc);
                if (bound != 0 && ProxyProtocol::beginBinaryBody(recvBuffer_, bound, pendingBody_)) {
                    // The next round moves the part of the body that has already arrived out of
                    // recvBuffer_, which is what allows later reads to bypass it.
                    continue;
                }
                return true;
            }
            if (result == PACKET_COMPLETE_CLOSE) {
                // Closed before the reply is delivered, so a call made while it is handled cannot
                // go out on this connection. The response is an object of its own and survives the
                // clearing of the buffers.
                close();
                finishInvoke(response);
                return false;
            }
            finishInvoke(response);
        }
    } catch (const std::exception& e) {
        KIV_FLOG(kLogError) << "[tcp doResponse," << objectName() << ",fd:" << fd_ << ","
                            << dialledDesc() << ",tcp recv decode error:" << e.what() << std::endl;
        closeUnreadable(std::string("tcp recv decode error:") + e.what());
        return false;
    }
    return false;
}

void Transceiver::closeUnreadable(const std::string& text) {
    close();
    // The replies of the calls sent on it can no longer be read: they fail now rather than at
    // their time-outs, and their next attempts go out on a new connection.
    adapter_->failSent(text);
}

// Handles the peer's orderly end of stream, called from TcpTransceiver::recv when the socket reads
// 0 bytes.
void Transceiver::closeAtStreamEnd() {
    const ProxyProtocol& protocol = adapter_->objectProxy()->protocol();
    std::shared_ptr<BasePacket> response;
    if (protocol.streamEndFunc) {
        // An answer whose body runs to the end of the stream is complete now.
        try {
            auto parsed = std::make_shared<BasePacket>();
            if (protocol.streamEndFunc(recvBuffer_, *parsed) != RZ_NetWorkBuffer::PACKET_INCOMPLETE) {
                response = parsed;
            }
        } catch (const std::exception& e) {
            KIV_FLOG(kLogError) << "[tcp doResponse," << objectName() << ",fd:" << fd_ << ","
                                << dialledDesc() << ",tcp recv decode error:" << e.what() << std::endl;
        }
    }
    // Parsing had to come first, because close() clears recvBuffer_; delivery comes last, when the
    // connection no longer accepts requests.
    close();
    if (response) finishInvoke(response);
}

// True when the next socket bytes may be read directly into the pending body. recvBuffer_ has to
// be empty, as bytes waiting there come earlier in the stream and would otherwise end up behind
// newer ones.
bool Transceiver::receivesBodyInPlace() const {
    // Plain bytes only: TLS records are decrypted into the session's buffer first.
    return pendingBody_.active() && pendingBody_.missing() > 0 && recvBuffer_.empty() &&
           !isSSL() && (!proxy_ || proxy_->getProxyState() == ProxyBase::PROXY_CONNECTED);
}

// Notes, for the next doResponse, whether a short read may end it. EPOLLIN alone allows that;
// EPOLLIN with EPOLLRDHUP does not, because the end of the stream still has to be read.
void Transceiver::noteReport(uint32_t events) {
    stopAtShortRead_ = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0;
}

// Reads and parses what the socket holds. Returns -1 when there is no connection or parsing closed
// it, and 0 otherwise; a recv that closes the connection also ends in 0, so 0 alone does not prove
// it is still open.
int TcpTransceiver::doResponse() {
    if (fd_ == -1) return -1;
    // Edge-triggered: read on to would-block, or an end of stream that arrived with the last
    // bytes raises no further event and a close-delimited answer never completes. A short read
    // took all the socket held, and bytes arriving later raise a new report, so when the report
    // carried no end of stream the read that would block is spared.
    const bool stopAtShortRead = stopAtShortRead_;
    // The permission holds for one pass: without a new report the next pass reads until the socket
    // would block.
    stopAtShortRead_ = false;
    char buffer[kReadChunk];
    for (int reads = 1;; ++reads) {
        bool shortRead = false;
        if (receivesBodyInPlace()) {
            // The rest of a large body, read in one piece where it belongs.
            const size_t wanted = pendingBody_.missing();
            ssize_t got = recv(pendingBody_.next(), wanted, 0);
            if (got < 1) return 0;
            shortRead = static_cast<size_t>(got) < wanted;
            pendingBody_.filled += static_cast<size_t>(got);
            // The parser is called only once the body is complete; until then it would have
            // nothing to do.
            if (pendingBody_.missing() == 0 && !parseReceived(static_cast<size_t>(got))) return -1;
        } else {
            ssize_t got = recv(buffer, sizeof buffer, 0);
            if (got < 1) return 0;
            shortRead = static_cast<size_t>(got) < sizeof buffer;
            if (!takeChunk(buffer, static_cast<size_t>(got))) return fd_ == -1 ? -1 : 0;
            if (!parseReceived(static_cast<size_t>(got))) return -1;
        }
        if (shortRead && stopAtShortRead) return 0;
        if (reads >= kMaxReadsPerEvent && fd_ != -1) {
            // Let other connections run; re-arming reports the rest on a later pass.
            epoll()->modFd(fd_, &tag_, kEvents);
            return 0;
        }
    }
}

// Returns the bytes taken, or a negative value both when the socket is full and when the
// connection is closed; callers look at fd_ to tell which.
ssize_t TcpTransceiver::send(const void* data, size_t length, int /*flags*/) {
    if (status_ != CONN_CONNECTED) return -1;
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error instead
    // of a SIGPIPE that could end the process.
    ssize_t written = ::send(fd_, data, length, MSG_NOSIGNAL);
    if (written < 0) {
        int err = errno;
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
            KIV_FLOG(kLogKiv) << "[tcp send," << objectName() << ",fd:" << fd_ << ","
                              << dialledDesc() << ",fail! errno:" << err << "," << errorText(err)
                              << ",close]" << std::endl;
            close();
            return written;
        }
        // Re-arms so that writability is reported and doRequest can go on. After EINTR the socket
        // may still have room, and without this no new edge would come.
        epoll()->modFd(fd_, &tag_, kEvents);
    }
    KIV_FLOG(kLogKiv) << "[tcp send," << objectName() << ",fd:" << fd_ << "," << dialledDesc()
                      << ",len:" << written << "]" << std::endl;
    return written;
}

// Returns the byte count, a negative value when there is nothing to read now, or 0 after the
// connection was closed here.
ssize_t TcpTransceiver::recv(void* buffer, size_t length, int /*flags*/) {
    if (status_ != CONN_CONNECTED) return -1;
    ssize_t got = ::recv(fd_, buffer, length, 0);
    if (got > 0) {
        KIV_FLOG(kLogKiv) << "[tcp recv," << objectName() << ",fd:" << fd_ << "," << dialledDesc()
                          << ",ret:" << got << "]" << std::endl;
        return got;
    }
    // errno means something only after a failed call; for an orderly end the log shows 0.
    int err = got == 0 ? 0 : errno;
    if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) return got;
    KIV_FLOG(kLogKiv) << "[tcp recv, " << objectName() << ",fd:" << fd_ << ", " << dialledDesc()
                      << ",ret " << got << ", fail! errno:" << err << "," << errorText(err)
                      << ",close]" << std::endl;
    if (got == 0) {
        // The end of the stream may itself complete an answer, so the buffered bytes get a last
        // parse; after an error they are discarded.
        closeAtStreamEnd();
    } else {
        close();
    }
    return 0;
}

UdpTransceiver::UdpTransceiver(AdapterProxy* adapter, const EndpointRecord& endpoint)
    : Transceiver(adapter, endpoint), area_(kReceiveArea) {}

// Reads datagrams until the socket would block. Each must hold one whole reply, so the buffer is
// cleared before each and remains of a bad datagram cannot spoil the next.
int UdpTransceiver::doResponse() {
    if (fd_ == -1) return -1;
    while (fd_ != -1) {
        ssize_t got = recv(area_.data(), area_.size(), 0);
        if (got < 1) return 0;
        KIV_FLOG(kLogKiv) << "[udp doResponse, " << objectName() << ",fd:" << fd_
                          << ",recvbuf:" << got << "]" << std::endl;
        recvBuffer_.clearBuffers();
        recvBuffer_.addBuffer(area_.data(), static_cast<size_t>(got));
        auto response = std::make_shared<BasePacket>();
        int result = RZ_NetWorkBuffer::PACKET_INVALID;
        try {
            result = adapter_->objectProxy()->protocol().responseFunc(recvBuffer_, *response);
        } catch (const std::exception& e) {
            KIV_FLOG(kLogError) << "[udp doResponse, " << objectName() << ",fd:" << fd_ << ","
                                << dialledDesc() << ",tcp recv decode error:" << e.what()
                                << std::endl;
            continue;  // edge-triggered: stopping here would strand the datagrams behind it
        }
        // An incomplete parse is an error here, unlike on a stream: the missing part cannot follow
        // in another datagram. Only this datagram is dropped, and the call it was meant for gets
        // no reply from it.
        if (result == RZ_NetWorkBuffer::PACKET_INVALID ||
            result == RZ_NetWorkBuffer::PACKET_INCOMPLETE) {
            KIV_FLOG(kLogError) << "[udp doResponse," << objectName() << ",fd:" << fd_ << ","
                                << dialledDesc() << ",tcp recv decode error, ret:" << result
                                << std::endl;
            continue;
        }
        finishInvoke(response);
    }
    return 0;
}

// Sends one datagram to the address that connect resolved. An error other than a full socket
// closes the transceiver.
ssize_t UdpTransceiver::send(const void* data, size_t length, int /*flags*/) {
    if (fd_ == -1) return -1;
    ssize_t written = ::sendto(fd_, data, length, MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&endpoint_.address),
                               endpoint_.addressLength);
    if (written < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return 0;
        KIV_FLOG(kLogError) << "[udp send " << objectName() << ",fd:" << fd_ << "," << dialledDesc()
                            << ", fail! errno:" << err << "," << errorText(err) << ",close]"
                            << std::endl;
        close();
        return written;
    }
    if (static_cast<size_t>(written) < length) {
        KIV_FLOG(kLogError) << "[udp send, " << objectName() << ",fd:" << fd_ << ","
                            << dialledDesc() << ", send error." << ", len:" << length
                            << ", sendLen:" << written << std::endl;
    }
    // Reports the full length even after a short send, which is logged above: a remainder sent
    // later would go out as a datagram of its own, without the start of the request.
    return static_cast<ssize_t>(length);
}

ssize_t UdpTransceiver::recv(void* buffer, size_t length, int /*flags*/) {
    if (fd_ == -1) return -1;
    ssize_t got = ::recvfrom(fd_, buffer, length, 0, nullptr, nullptr);
    if (got >= 0) return got;
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return got;
    KIV_FLOG(kLogError) << "[udp recv " << objectName() << ",fd:" << fd_ << "," << dialledDesc()
                        << ", fail! errno:" << err << "," << errorText(err) << ",close]"
                        << std::endl;
    // A real receive error closes the socket, and the 0 returned afterwards ends the loop in
    // doResponse.
    close();
    return 0;
}

}  // namespace kiv
