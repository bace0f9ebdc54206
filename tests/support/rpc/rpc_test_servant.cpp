#include "support/rpc/rpc_test_servant.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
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
    BasePacket copy = packet;
    return ProxyProtocol::binaryRequest(copy, nullptr);
}

namespace {

class ServantHandle : public RZ_EpollServer::Handle {
  public:
    void setServant(RpcTestServant* servant) { servant_ = servant; }

    void handle(const RZ_EpollServer::RecvContextPtr& context) override {
        BasePacket request;
        try {
            decodeRequest(context->buffer, request);
        } catch (const std::exception&) {
            servant_->countDecodeFailure();
            BasePacket failure;
            failure.version = 1;
            failure.ret = KIVSERVERDECODEERR;
            failure.resultDesc = "decode failed";
            reply(context, failure);
            return;
        }
        servant_->record(request);
        answer(context, request);
    }

    void handleClose(const RZ_EpollServer::RecvContextPtr& /*context*/) override {
        servant_->countClose();
    }

  private:
    static int64_t bodyNumber(const BasePacket& request) {
        return std::strtoll(std::string(request.buffer.begin(), request.buffer.end()).c_str(),
                            nullptr, 10);
    }

    void reply(const RZ_EpollServer::RecvContextPtr& context, const BasePacket& response) {
        reply(context, encodeFrame(response));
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
            std::this_thread::sleep_for(std::chrono::milliseconds(bodyNumber(request)));
        } else if (op == "ret") {
            std::string body(request.buffer.begin(), request.buffer.end());
            size_t bar = body.find('|');
            response.ret = std::atoi(body.substr(0, bar).c_str());
            if (bar != std::string::npos) response.resultDesc = body.substr(bar + 1);
        } else if (op == "push") {
            for (int64_t i = 0; i < bodyNumber(request); ++i) {
                BasePacket pushed = response;
                pushed.requestId = 0;
                std::string text = "push " + std::to_string(i);
                pushed.buffer.assign(text.begin(), text.end());
                reply(context, pushed);
            }
        } else if (op == "big") {
            response.buffer.assign(static_cast<size_t>(std::max<int64_t>(0, bodyNumber(request))), 'x');
        } else if (op == "close") {
            requestClose(context);
            return;
        } else if (op == "garbage") {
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
};

}  // namespace

RpcTestServant::RpcTestServant() : RpcTestServant(Options()) {}

RpcTestServant::RpcTestServant(Options options) : options_(std::move(options)) {}

RpcTestServant::~RpcTestServant() {
    stop();
}

void RpcTestServant::start() {
    server_ = new RZ_EpollServer(options_.netThreads);
    adapter_ = new RZ_EpollServer::BindAdapter(server_.get());
    adapter_->setName("servant." + options_.transport);
    adapter_->setEndpoint(options_.transport + " -h 127.0.0.1 -p 0 -t 60000");
    adapter_->setMaxConnections(options_.maxConnections);
    if (options_.maxFrameLength == ProxyProtocol::kMaxFrameLength) {
        adapter_->setProtocol(binaryRequestParser);
    } else {
        const uint32_t maxFrame = options_.maxFrameLength;
        adapter_->setProtocol([maxFrame](RZ_NetWorkBuffer& in, std::vector<char>& out) {
            return in.parseLengthPrefixed(out, ProxyProtocol::kMinFrameLength, maxFrame);
        });
        adapter_->setMaxUnparsedBytes(std::max<size_t>(maxFrame, RZ_EpollServer::BindAdapter::kDefaultMaxUnparsedBytes));
    }
    adapter_->setSslContext(options_.sslContext);
    adapter_->setHandle<ServantHandle>(options_.handlers);
    for (auto& handle : adapter_->getHandles())
        dynamic_cast<ServantHandle&>(*handle).setServant(this);
    int fd = server_->bindAdapter(adapter_);
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    thread_ = std::thread([server = server_] { server->waitForShutdown(); });
    running_ = true;
}

void RpcTestServant::stop() {
    if (!running_) return;
    running_ = false;
    server_->requestStop();
    thread_.join();
}

std::string RpcTestServant::endpoint() const {
    return options_.transport + " -h 127.0.0.1 -p " + std::to_string(port_) + " -t 60000";
}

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

bool RpcTestServant::waitCloseNotices(size_t n, int ms) {
    std::unique_lock<std::mutex> guard(mutex_);
    return closed_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return closeNotices_ >= n; });
}

void RpcTestServant::record(const BasePacket& packet) {
    std::lock_guard<std::mutex> guard(mutex_);
    received_.push_back(packet);
}

}  // namespace kiv::test
