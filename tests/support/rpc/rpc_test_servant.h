#pragma once
// A binary RPC servant on 127.0.0.1 (port chosen by the system) over the epoll server. It
// answers by operation name and records every request it decoded:
//
//   kiv_ping          ret 0, empty body
//   echo              the request's body back
//   sleep             waits the milliseconds written in the body (decimal text), then ret 0
//   ret               ret and resultDesc from the body "<code>|<text>"
//   push              n packets with request id 0 (n in the body), then the answer
//   big               a body of n bytes 'x' (n in the body)
//   close             no answer: the connection is closed
//   garbage           bytes that are no frame
//   version           an answer with version 2, which a client must refuse
//   anything else     ret -3 (no such operation)
//
// A request that cannot be decoded is answered with ret -1.
//
// With `http` set the servant speaks the HTTP-carried envelope instead: each HTTP request is
// parsed (HttpTestRequest), its body read as a binary frame and answered from the same table,
// the reply frame coming back as the body of "200 OK" with "Connection: keep-alive". An
// `httpScript` may answer a request with raw bytes of its own (and close afterwards).
//
// With `bothForms` set it takes either form on the same port, request by request, and answers
// each in the form it came in (what the platform stand-ins need: a client speaks the HTTP-carried
// envelope whenever its endpoint slot says so).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/rpc/base_packet.h"
#include "framework/rpc/rz_epoll_server.h"

namespace kiv::test {

// Cuts length-prefixed frames (5 to 10485760 bytes) out of a connection's bytes.
RZ_EpollServer::PacketType binaryRequestParser(RZ_NetWorkBuffer& in, std::vector<char>& out);
// Decodes the packet bytes of a frame; throws the codec's exception on bad bytes.
void decodeRequest(const std::vector<char>& bytes, BasePacket& packet);
// The frame of a packet (4-byte big-endian length, then the packet).
std::vector<char> encodeFrame(const BasePacket& packet);

// One parsed HTTP request as the HTTP test servant saw it.
struct HttpTestRequest {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    // A header name or value held a CR, LF or NUL of its own: the servant answers 400.
    bool splitHeader = false;
    // The first header of the name (compared without regard to case); empty when absent.
    std::string header(const std::string& name) const;
    size_t headerCount(const std::string& name) const;
};

// Cuts one HTTP request (header section of at most 64 KiB, "Content-Length" body of at most
// 10 MiB, no chunked bodies) out of a connection's bytes.
RZ_EpollServer::PacketType httpRequestParser(RZ_NetWorkBuffer& in, std::vector<char>& out);
// Parses what httpRequestParser cut; false for bytes that are no request.
bool parseHttpTestRequest(const std::vector<char>& bytes, HttpTestRequest& request);
// "HTTP/1.1 <status> <reason>", the headers given, "Content-Length" and the body.
std::vector<char> httpTestResponse(int status, const std::string& reason, const std::string& body,
                                   const std::vector<std::pair<std::string, std::string>>& headers);

// The form a request came in; its answer goes back in the same form.
enum class RequestForm { kBinary, kHttp };

// Cuts a request of either form: bytes starting with a letter (an HTTP method) as one HTTP
// request, others as a binary frame (whose length's first byte is always 0, frames being at most
// 10 MiB). A frame keeps its length prefix here, so that what was cut tells its form.
RZ_EpollServer::PacketType anyFormRequestParser(RZ_NetWorkBuffer& in, std::vector<char>& out);
// The form of what anyFormRequestParser cut; a frame's length prefix is dropped, leaving the
// packet bytes decodeRequest takes (an HTTP request is left whole).
RequestForm takeRequestForm(std::vector<char>& bytes);
// The packet carried by an HTTP request's body (a whole frame); false when the body holds none.
bool decodeHttpBody(const std::string& body, BasePacket& packet);
// The packet of a request in its form (after takeRequestForm); false for bytes that hold none.
bool readRequestInForm(RequestForm form, const std::vector<char>& bytes, BasePacket& packet);
// A reply in a request's form: the bare frame, or the frame as the body of "200 OK" with
// "Connection: keep-alive".
std::vector<char> replyInForm(RequestForm form, const BasePacket& response);
// The answer to a request holding no packet: a frame with ret -1 ("decode failed"), or
// "400 Bad Request".
std::vector<char> undecodableReply(RequestForm form);

class RpcTestServant {
  public:
    struct Options {
        std::string transport = "tcp";  // "tcp" or "ssl"
        size_t handlers = 1;
        unsigned int netThreads = 1;
        int maxConnections = 1024;
        RZ_EpollServer::SslContextPtr sslContext;
        // Largest request frame accepted (and bytes left unparsed on a connection).
        uint32_t maxFrameLength = ProxyProtocol::kMaxFrameLength;
        // Consulted first on the handler threads: kFallThrough leaves the request to the table
        // above, kReply sends `response` (request id and names already filled), kSilent sends
        // nothing, kClose closes the connection, kRawBytes sends response.buffer unframed.
        enum ScriptResult { kFallThrough, kReply, kSilent, kClose, kRawBytes };
        std::function<ScriptResult(const BasePacket& request, BasePacket& response)> script;
        // The HTTP-carried envelope instead of bare frames.
        bool http = false;
        struct HttpReply {
            bool handled = false;  // false: answer from the table
            std::vector<char> bytes;
            bool closeAfter = false;
        };
        std::function<HttpReply(const HttpTestRequest& request)> httpScript;
        // Either form on the same port (ignored when `http` is set).
        bool bothForms = false;
        // Answers on the network threads (handle i on thread i; give at least as many handlers
        // as network threads) instead of handler threads; the "sleep" operation then stalls
        // its network thread.
        bool handleOnNetThread = false;
        // Keeps every decoded request for received(); a long benchmark turns it off.
        bool recordRequests = true;
    };

    RpcTestServant();
    explicit RpcTestServant(Options options);
    ~RpcTestServant();
    RpcTestServant(const RpcTestServant&) = delete;
    RpcTestServant& operator=(const RpcTestServant&) = delete;

    // Binds and serves on a thread of its own; returns once the listener is open.
    void start();
    // Stops the server and waits for it; harmless twice.
    void stop();

    uint16_t port() const { return port_; }
    // "tcp -h 127.0.0.1 -p <port> -t 60000" (or ssl).
    std::string endpoint() const;
    RZ_EpollServer& server() { return *server_; }
    RZ_EpollServer::BindAdapter& adapter() { return *adapter_; }

    std::vector<BasePacket> received() const;
    std::vector<HttpTestRequest> httpRequests() const;
    size_t closeNotices() const;
    // Waits until at least n close notices reached the handlers; false after ms.
    bool waitCloseNotices(size_t n, int ms = 10000);
    size_t decodeFailures() const { return decodeFailures_.load(); }
    const auto& script() const { return options_.script; }

    // Called by the handler threads.
    void record(const BasePacket& packet);
    void recordHttp(const HttpTestRequest& request);
    const Options& options() const { return options_; }
    void countClose();
    void countDecodeFailure() { decodeFailures_.fetch_add(1); }

  private:
    Options options_;
    RZ_AutoPtr<RZ_EpollServer> server_;
    RZ_EpollServer::BindAdapterPtr adapter_;
    std::thread thread_;
    uint16_t port_ = 0;
    bool running_ = false;
    mutable std::mutex mutex_;
    std::vector<BasePacket> received_;
    std::vector<HttpTestRequest> httpReceived_;
    std::condition_variable closed_;
    size_t closeNotices_ = 0;
    std::atomic<size_t> decodeFailures_{0};
};

}  // namespace kiv::test
