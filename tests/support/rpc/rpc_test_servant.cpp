/*
 * Provides request parsers, codec helpers and an in-process server that answers test calls by
 * operation name. The server cuts bytes with the parser chosen in start() and hands each cut
 * request to a ServantHandle, which works out the form, decodes the packet, records it and answers
 * through the script or the built-in table. Replies go back in the form the request arrived in.
 * Handlers share the RpcTestServant's records and close counter under one mutex, while decode
 * failures are counted atomically. The handles need their servant pointer before the adapter is
 * bound.
 */
#include "support/rpc/rpc_test_servant.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "framework/codec/zel_stream.h"

namespace kiv::test {

RZ_EpollServer::PacketType binaryRequestParser(RZ_NetWorkBuffer& in, std::vector<char>& out) {
    return in.parseLengthPrefixed(out, ProxyProtocol::kMinFrameLength,
                                  ProxyProtocol::kMaxFrameLength);
}

void decodeRequest(const std::vector<char>& bytes, BasePacket& packet) {
    ZelInputStream is(bytes.data(), bytes.size());
    packet.readFrom(is);
}

std::vector<char> encodeFrame(const BasePacket& packet) {
    // The binary form only reads the packet (its signature is the one every protocol shares):
    // no copy of what may be a body of megabytes.
    return ProxyProtocol::binaryRequest(const_cast<BasePacket&>(packet), nullptr);
}

namespace {

constexpr size_t kMaxHttpHead = 64 * 1024;
constexpr size_t kMaxHttpBody = 10485760;

// The size test comes first because this form of std::equal reads as many characters from b as a
// holds. The casts matter too: std::tolower is undefined for negative char values.
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips spaces and tabs at both ends and keeps inner ones: "  a b\t" has first 2 and last 4, so 3
// characters remain, "a b". Text that is all blanks gives an empty string.
std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

}  // namespace

std::string HttpTestRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) return value;
    }
    return {};
}

// Tells apart what header() cannot: an absent name counts 0, one present with an empty value
// counts 1, and a repeated one counts 2 or more.
size_t HttpTestRequest::headerCount(const std::string& name) const {
    size_t n = 0;
    for (const auto& entry : headers) n += sameName(entry.first, name) ? 1 : 0;
    return n;
}

// Nothing is consumed until a whole request is present, so an incomplete one is examined again
// from its first byte when more data arrives.
RZ_EpollServer::PacketType httpRequestParser(RZ_NetWorkBuffer& in, std::vector<char>& out) {
    if (in.empty()) return RZ_NetWorkBuffer::PACKET_INCOMPLETE;
    const char* data = in.flatten();
    const std::string_view all(data, in.length());
    const size_t end = all.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // Without the blank line the head may still be growing, so it is refused once the bytes
        // held exceed the limit rather than buffered without end.
        return all.size() > kMaxHttpHead ? RZ_NetWorkBuffer::PACKET_INVALID
                                         : RZ_NetWorkBuffer::PACKET_INCOMPLETE;
    }
    const size_t head = end + 4;
    if (head > kMaxHttpHead) return RZ_NetWorkBuffer::PACKET_INVALID;
    HttpTestRequest request;
    // Just the head is parsed here, to reach its headers; the body in this temporary request is
    // therefore empty.
    if (!parseHttpTestRequest(std::vector<char>(data, data + head), request) ||
        !request.header("Transfer-Encoding").empty()) {
        return RZ_NetWorkBuffer::PACKET_INVALID;
    }
    const std::string length = request.header("Content-Length");
    // Eight digits are enough for the largest body allowed, 10485760, and they keep std::stoul
    // below from overflowing or throwing. Signs and blanks inside the number are refused as well.
    if (length.size() > 8 || length.find_first_not_of("0123456789") != std::string::npos) {
        return RZ_NetWorkBuffer::PACKET_INVALID;
    }
    const size_t body = length.empty() ? 0 : std::stoul(length);
    if (body > kMaxHttpBody) return RZ_NetWorkBuffer::PACKET_INVALID;
    // A head of 100 bytes with "Content-Length: 20" needs 120 bytes; with 119 the parser waits.
    // Bytes after the 120th stay in the buffer for the next request.
    if (in.length() < head + body) return RZ_NetWorkBuffer::PACKET_INCOMPLETE;
    // The copy is taken before consume() drops these bytes from the buffer.
    out.assign(data, data + head + body);
    in.consume(head + body);
    return RZ_NetWorkBuffer::PACKET_COMPLETE;
}

// Does not compare Content-Length with the body: what follows the blank line becomes the body, as
// httpRequestParser has already cut it to length. On false the request may be partly filled.
bool parseHttpTestRequest(const std::vector<char>& bytes, HttpTestRequest& request) {
    const std::string text(bytes.begin(), bytes.end());
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    request = HttpTestRequest();
    size_t lineEnd = text.find("\r\n");
    const std::string line = text.substr(0, lineEnd);
    const size_t first = line.find(' ');
    // If no first space was found, first + 1 wraps to 0 and this search finds none either; the
    // check below rejects both cases.
    const size_t second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return false;
    request.method = line.substr(0, first);
    // For "POST /rpc HTTP/1.1" the spaces are at 4 and 9, so the target is the 4 characters from
    // 5, "/rpc".
    request.target = line.substr(first + 1, second - first - 1);
    request.version = line.substr(second + 1);
    if (request.version.rfind("HTTP/", 0) != 0) return false;
    size_t at = lineEnd + 2;
    // The last header's line break starts at end, so at becomes end + 2 after it and the loop
    // stops. In "GET / HTTP/1.1" with the one header "A: b", end is 20 and at goes from 16 to 22.
    // Without headers at already equals end + 2.
    while (at < end + 2) {
        lineEnd = text.find("\r\n", at);
        const std::string header = text.substr(at, lineEnd - at);
        const size_t colon = header.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        // Lines are split at CR LF pairs, so a CR or LF found here stands alone. The explicit
        // length 3 keeps the NUL in the set, which a plain literal would end at. Parsing goes on,
        // leaving the refusal to the caller.
        if (header.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            request.splitHeader = true;
        }
        request.headers.emplace_back(header.substr(0, colon), trimmed(header.substr(colon + 1)));
        at = lineEnd + 2;
    }
    request.body = text.substr(end + 4);
    return true;
}

// Content-Length is worked out from the body and added last, so callers must not pass it among the
// headers.
std::vector<char> httpTestResponse(int status, const std::string& reason, const std::string& body,
                                   const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return {text.begin(), text.end()};
}

namespace {

// Empty input counts as not HTTP. The cast keeps std::isalpha defined for bytes above 127.
bool startsLikeHttp(const char* data, size_t size) {
    return size > 0 && std::isalpha(static_cast<unsigned char>(data[0]));
}

}  // namespace

RZ_EpollServer::PacketType anyFormRequestParser(RZ_NetWorkBuffer& in, std::vector<char>& out) {
    if (in.empty()) return RZ_NetWorkBuffer::PACKET_INCOMPLETE;
    if (startsLikeHttp(in.flatten(), in.length())) return httpRequestParser(in, out);
    std::vector<char> packet;
    const RZ_EpollServer::PacketType type = binaryRequestParser(in, packet);
    if (type != RZ_NetWorkBuffer::PACKET_COMPLETE) return type;
    // binaryRequestParser hands over the packet without its prefix, and the length counts the
    // prefix itself. A packet of 300 bytes gives 304, written as 0, 0, 1, 48.
    const uint32_t length = static_cast<uint32_t>(packet.size() + 4);
    out = {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
           static_cast<char>(length)};
    out.insert(out.end(), packet.begin(), packet.end());
    return type;
}

// Must run once per cut request: a second call on a binary one would strip four bytes of the
// packet itself.
RequestForm takeRequestForm(std::vector<char>& bytes) {
    if (startsLikeHttp(bytes.data(), bytes.size())) return RequestForm::kHttp;
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(4, bytes.size())));
    return RequestForm::kBinary;
}

bool decodeHttpBody(const std::string& body, BasePacket& packet) {
    // A shorter body has no full length prefix, and begin() + 4 below would pass its end.
    if (body.size() < 4) return false;
    try {
        decodeRequest(std::vector<char>(body.begin() + 4, body.end()), packet);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool readRequestInForm(RequestForm form, const std::vector<char>& bytes, BasePacket& packet) {
    if (form == RequestForm::kHttp) {
        HttpTestRequest http;
        return parseHttpTestRequest(bytes, http) && decodeHttpBody(http.body, packet);
    }
    try {
        decodeRequest(bytes, packet);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::vector<char> replyInForm(RequestForm form, const BasePacket& response) {
    std::vector<char> frame = encodeFrame(response);
    if (form == RequestForm::kBinary) return frame;
    return httpTestResponse(200, "OK", std::string(frame.begin(), frame.end()), {{"Connection", "keep-alive"}});
}

// The binary failure keeps BasePacket's default request id, since none could be read from the
// request.
std::vector<char> undecodableReply(RequestForm form) {
    if (form == RequestForm::kHttp) {
        return httpTestResponse(400, "Bad Request", "undecodable frame", {{"Connection", "keep-alive"}});
    }
    BasePacket failure;
    failure.version = 1;
    failure.ret = KIVSERVERDECODEERR;
    failure.resultDesc = "decode failed";
    return encodeFrame(failure);
}

namespace {

// Turns one cut request into at most one answer, apart from "push", which sends several. The
// servant sets the pointer on each handle before binding, and handle() relies on it without a
// check.
class ServantHandle : public RZ_EpollServer::Handle {
  public:
    static constexpr size_t kBodyApartBytes = 64 * 1024;

    void setServant(RpcTestServant* servant) { servant_ = servant; }

    void handle(const RZ_EpollServer::RecvContextPtr& context) override {
        const RpcTestServant::Options& options = servant_->options();
        // The buffer's layout depends on the parser start() chose: a whole HTTP request, either
        // form with the frame's prefix kept, or a bare packet whose prefix is already gone. The
        // http option is tested first, as in start(), so that both agree.
        form_ = options.http        ? RequestForm::kHttp
                : options.bothForms ? takeRequestForm(context->buffer)
                                    : RequestForm::kBinary;
        if (form_ == RequestForm::kHttp) {
            handleHttp(context);
            return;
        }
        BasePacket request;
        if (!readRequestInForm(form_, context->buffer, request)) {
            servant_->countDecodeFailure();
            reply(context, undecodableReply(form_));
            return;
        }
        servant_->record(request);
        answer(context, request);
    }

    void handleClose(const RZ_EpollServer::RecvContextPtr& /*context*/) override {
        servant_->countClose();
    }

  private:
    void handleHttp(const RZ_EpollServer::RecvContextPtr& context) {
        HttpTestRequest http;
        if (!parseHttpTestRequest(context->buffer, http)) {
            servant_->countDecodeFailure();
            // No reply is sent here; the client just sees the connection close.
            requestClose(context);
            return;
        }
        // Comes before recordHttp(), so a refused request does not show up in httpRequests().
        if (http.splitHeader) {
            // What a line break or NUL inside a header would smuggle in is never acted on.
            reply(context, httpTestResponse(400, "Bad Request", "header holds CR, LF or NUL",
                                            {{"Connection", "close"}}));
            requestClose(context);
            return;
        }
        // Recorded before the script and the packet decoding, so httpRequests() also holds
        // requests the script answers and those whose body carries no packet.
        servant_->recordHttp(http);
        if (servant_->options().httpScript) {
            RpcTestServant::Options::HttpReply scripted = servant_->options().httpScript(http);
            if (scripted.handled) {
                // A handled reply without bytes sends nothing: with closeAfter the connection
                // closes unanswered, otherwise it stays open and silent.
                if (!scripted.bytes.empty()) reply(context, std::move(scripted.bytes));
                if (scripted.closeAfter) requestClose(context);
                return;
            }
        }
        BasePacket request;
        if (!decodeHttpBody(http.body, request)) {
            servant_->countDecodeFailure();
            reply(context, undecodableReply(RequestForm::kHttp));
            return;
        }
        servant_->record(request);
        answer(context, request);
    }

    // Goes through a std::string because strtoll needs a terminating NUL. "250" gives 250, an
    // empty or non-numeric body gives 0, and values out of range are clamped to the limits of long
    // long.
    static int64_t bodyNumber(const BasePacket& request) {
        return std::strtoll(std::string(request.buffer.begin(), request.buffer.end()).c_str(),
                            nullptr, 10);
    }

    // Answers in the form the request being handled came in. A large binary body goes out
    // apart from its frame's head and tail, as one gathered write, never copied into a frame.
    void reply(const RZ_EpollServer::RecvContextPtr& context, BasePacket& response) {
        // A body of 65535 bytes is copied into a frame, one of 65536 is sent apart. That second
        // path moves the buffer out, so callers must not use the response's body afterwards.
        if (form_ != RequestForm::kBinary || response.buffer.size() < kBodyApartBytes) {
            reply(context, replyInForm(form_, response));
            return;
        }
        std::vector<char> head;
        std::vector<char> tail;
        ProxyProtocol::binaryFrameAroundBody(response, head, tail);
        auto send = context->makeReply();
        send->buffer->bytes = std::move(head);
        send->more.push_back(std::make_shared<RZ_NetWorkBuffer::Buffer>(std::move(response.buffer)));
        send->more.push_back(std::make_shared<RZ_NetWorkBuffer::Buffer>(std::move(tail)));
        respond(send);
    }

    void reply(const RZ_EpollServer::RecvContextPtr& context, std::vector<char> bytes) {
        auto send = context->makeReply();
        send->buffer->bytes = std::move(bytes);
        respond(send);
    }

    void answer(const RZ_EpollServer::RecvContextPtr& context, const BasePacket& request) {
        BasePacket response;
        response.version = 1;
        response.requestId = request.requestId;
        response.servantName = request.servantName;
        response.funcName = request.funcName;
        const std::string& op = request.funcName;
        // The script sees the response with its id and names filled. On kFallThrough the table
        // goes on with the same object, so fields the script changed remain changed.
        if (servant_->script()) {
            auto result = servant_->script()(request, response);
            if (result == RpcTestServant::Options::kSilent) return;
            if (result == RpcTestServant::Options::kClose) {
                requestClose(context);
                return;
            }
            if (result == RpcTestServant::Options::kRawBytes) {
                reply(context, std::move(response.buffer));
                return;
            }
            if (result == RpcTestServant::Options::kReply) {
                reply(context, response);
                return;
            }
        }
        if (op == "kiv_ping") {
        } else if (op == "echo") {
            response.buffer = request.buffer;
        } else if (op == "sleep") {
            // Blocks the thread running this handle, so with a single handler later requests wait
            // too.
            std::this_thread::sleep_for(std::chrono::milliseconds(bodyNumber(request)));
        } else if (op == "ret") {
            std::string body(request.buffer.begin(), request.buffer.end());
            size_t bar = body.find('|');
            // "-5|no stock" gives ret -5 and the text "no stock". Without a bar the whole body is
            // read as the number and resultDesc is left alone.
            response.ret = std::atoi(body.substr(0, bar).c_str());
            if (bar != std::string::npos) response.resultDesc = body.substr(bar + 1);
        } else if (op == "push") {
            for (int64_t i = 0; i < bodyNumber(request); ++i) {
                // A fresh copy for each push, because reply() may move the body out of what it is
                // given. Id 0 sets pushes apart from the final answer, which carries the request's
                // id.
                BasePacket pushed = response;
                pushed.requestId = 0;
                std::string text = "push " + std::to_string(i);
                pushed.buffer.assign(text.begin(), text.end());
                reply(context, pushed);
            }
        } else if (op == "big") {
            // A negative number is raised to 0 first; cast to size_t it would become a huge size.
            response.buffer.assign(static_cast<size_t>(std::max<int64_t>(0, bodyNumber(request))), 'x');
        } else if (op == "close") {
            requestClose(context);
            return;
        } else if (op == "garbage") {
            // The prefix says 2, less than the 4 bytes it takes up itself, so no valid frame can
            // start here.
            reply(context, std::vector<char>{0, 0, 0, 2, 'g', 'a', 'r', 'b', 'a', 'g', 'e'});
            return;
        } else if (op == "version") {
            response.version = 2;
        } else {
            response.ret = KIVSERVERNOFUNCERR;
            response.resultDesc = "no operation " + op;
        }
        reply(context, response);
    }

    RpcTestServant* servant_ = nullptr;
    RequestForm form_ = RequestForm::kBinary;  // of the request being handled (one per handler thread)
};

}  // namespace

RpcTestServant::RpcTestServant() : RpcTestServant(Options()) {}

RpcTestServant::RpcTestServant(Options options) : options_(std::move(options)) {}

// Joins the serving thread before the members go; destroying a std::thread that is still joinable
// ends the process.
RpcTestServant::~RpcTestServant() {
    stop();
}

// The adapter is fully set up, protocol and handles included, before bindAdapter() opens it to
// clients.
void RpcTestServant::start() {
    server_ = new RZ_EpollServer(options_.netThreads);
    adapter_ = new RZ_EpollServer::BindAdapter(server_.get());
    adapter_->setName("servant." + options_.transport);
    adapter_->setEndpoint(options_.transport + " -h 127.0.0.1 -p 0 -t 60000");
    adapter_->setMaxConnections(options_.maxConnections);
    if (options_.http) {
        adapter_->setProtocol(httpRequestParser);
    } else if (options_.bothForms) {
        adapter_->setProtocol(anyFormRequestParser);
    } else if (options_.maxFrameLength == ProxyProtocol::kMaxFrameLength) {
        adapter_->setProtocol(binaryRequestParser);
    } else {
        // Copied into a local so that the lambda holds the value and not a pointer to this object.
        const uint32_t maxFrame = options_.maxFrameLength;
        adapter_->setProtocol([maxFrame](RZ_NetWorkBuffer& in, std::vector<char>& out) {
            return in.parseLengthPrefixed(out, ProxyProtocol::kMinFrameLength, maxFrame);
        });
        // A connection must be able to hold a whole frame while it arrives, so the limit rises
        // with maxFrame but does not drop below the default.
        adapter_->setMaxUnparsedBytes(std::max<size_t>(maxFrame, RZ_EpollServer::BindAdapter::kDefaultMaxUnparsedBytes));
    }
    adapter_->setSslContext(options_.sslContext);
    adapter_->setHandleOnNetThread(options_.handleOnNetThread);
    adapter_->setHandle<ServantHandle>(options_.handlers);
    for (auto& handle : adapter_->getHandles())
        dynamic_cast<ServantHandle&>(*handle).setServant(this);
    int fd = server_->bindAdapter(adapter_);
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    // Port 0 was asked for above, so the real one is read back from the socket. The address is
    // IPv4, which makes the sockaddr_in view right, and the port is in network byte order.
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    thread_ = std::thread([server = server_] { server->waitForShutdown(); });
    running_ = true;
}

// The request to stop must precede the join, which waits for waitForShutdown() to return. Records
// and port stay readable afterwards.
void RpcTestServant::stop() {
    if (!running_) return;
    running_ = false;
    server_->requestStop();
    thread_.join();
}

std::string RpcTestServant::endpoint() const {
    return options_.transport + " -h 127.0.0.1 -p " + std::to_string(port_) + " -t 60000";
}

std::vector<HttpTestRequest> RpcTestServant::httpRequests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return httpReceived_;
}

void RpcTestServant::recordHttp(const HttpTestRequest& request) {
    std::lock_guard<std::mutex> guard(mutex_);
    httpReceived_.push_back(request);
}

// Returns a copy taken under the lock, so a test can walk it while handlers go on appending.
std::vector<BasePacket> RpcTestServant::received() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
}

size_t RpcTestServant::closeNotices() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return closeNotices_;
}

void RpcTestServant::countClose() {
    std::lock_guard<std::mutex> guard(mutex_);
    ++closeNotices_;
    closed_.notify_all();
}

// Counts from the servant's construction, not from this call: if n notices have already arrived it
// returns true at once. The predicate also covers spurious wake-ups.
bool RpcTestServant::waitCloseNotices(size_t n, int ms) {
    std::unique_lock<std::mutex> guard(mutex_);
    return closed_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return closeNotices_ >= n; });
}

void RpcTestServant::record(const BasePacket& packet) {
    if (!options_.recordRequests) return;
    std::lock_guard<std::mutex> guard(mutex_);
    received_.push_back(packet);
}

}  // namespace kiv::test
