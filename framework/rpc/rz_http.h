#pragma once
// HTTP/1.1 messages of the RPC client: requests built from a URL, headers and a body; responses
// parsed in one piece or step by step from a connection's receive buffer (chunked bodies too);
// URLs with their default ports; standard Base64 for proxy credentials.
//
// Responses come from remote peers, so every size they announce is bounded before anything is
// allocated: the header section (kMaxHeaderBytes), the body (kMaxBodyBytes), each chunk-size line.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/base/rz_exception.h"
#include "framework/net/rz_network_buffer.h"

namespace kiv {

KIV_DECLARE_EXCEPTION(RZ_Http_Exception, RZ_Exception);
KIV_DECLARE_EXCEPTION(RZ_HttpRequest_Exception, RZ_Http_Exception);
KIV_DECLARE_EXCEPTION(RZ_HttpResponse_Exception, RZ_Http_Exception);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(std::string_view bytes);
// False, with `out` unspecified, for text that is not padded standard Base64.
bool base64Decode(std::string_view text, std::string& out);

class RZ_URL {
  public:
    enum Type { HTTP = 0, HTTPS = 1, FTP = 2 };

    // Splits the text into its parts (filled even when the result is false) and rebuilds the
    // whole text. True when the host contains a ".".
    bool parse(const std::string& text);
    void clear();
    // The whole text from the parts: scheme://[user[:password]@]host[:port]target.
    std::string rebuild();

    std::string defaultPort() const;
    bool isDefaultPort() const { return port_ == defaultPort(); }
    // path, then "?" query and "#" fragment when they are not empty.
    std::string requestTarget() const;

    int getType() const { return type_; }
    const std::string& getScheme() const { return scheme_; }
    const std::string& getUser() const { return user_; }
    const std::string& getPassword() const { return password_; }
    const std::string& getHost() const { return host_; }
    const std::string& getPort() const { return port_; }
    const std::string& getPath() const { return path_; }
    const std::string& getQuery() const { return query_; }
    const std::string& getFragment() const { return fragment_; }
    const std::string& getURL() const { return url_; }

  private:
    int type_ = HTTP;
    std::string scheme_;
    std::string user_;
    std::string password_;
    std::string host_;
    std::string port_;
    std::string path_;
    std::string query_;
    std::string fragment_;
    std::string url_;
};

// Header names compare without regard to letter case.
struct HttpHeaderLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// What requests and responses share: headers (equal names keep their order), body, version.
class RZ_Http {
  public:
    using HeaderMap = std::multimap<std::string, std::string, HttpHeaderLess>;

    void reset();
    // Replaces every header of the name, except "Set-Cookie" and "Cookie", which add up.
    void setHeader(const std::string& name, const std::string& value);
    std::string getHeader(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    // The first header of the name equals the value, compared without regard to case.
    bool checkHeader(const std::string& name, const std::string& value) const;
    size_t eraseHeaders(const std::string& name);
    const HeaderMap& getHeaders() const { return headers_; }

    // "Content-Length" as a decimal number; 0 when absent or empty.
    uint64_t getContentLength() const;
    void setContentLength(uint64_t length);
    void setHost(const std::string& host);

    const std::string& getVersion() const { return version_; }
    const std::string& getContent() const { return content_; }
    void setContent(std::string content) { content_ = std::move(content); }
    uint64_t getHeadLength() const { return headLength_; }
    bool isChunked() const { return chunked_; }

  protected:
    HeaderMap headers_;
    uint64_t headLength_ = 0;
    std::string version_;
    std::string content_;
    bool chunked_ = false;
};

class RZ_HttpRequest : public RZ_Http {
  public:
    enum RequestType {
        REQUEST_GET = 0,
        REQUEST_POST = 1,
        REQUEST_OPTIONS = 2,
        REQUEST_HEAD = 3,
        REQUEST_PUT = 4,
        REQUEST_DELETE = 5,
        REQUEST_PATCH = 6,
        REQUEST_PRI = 7,
    };

    void reset();
    // Parses the URL; sets "Host" (with ":port" unless it is the default) unless one is set.
    void setRequestURL(const std::string& url);
    // A POST of the body's first `length` bytes, dropping an existing "Host" when asked.
    void setPostRequest(const std::string& url, const char* body, size_t length,
                        bool dropHost = false);
    void setRequestType(int type) { requestType_ = type; }
    int getRequestType() const { return requestType_; }
    const RZ_URL& getURL() const { return url_; }

    // Request line, headers with a value, blank line, and the body for the methods that carry
    // one. Throws RZ_HttpRequest_Exception for a header name that is not a token or a value or
    // target with CR, LF or NUL, which would split the request.
    std::string encode();
    void encode(std::vector<char>& out);

    // The method of a request type; throws RZ_HttpRequest_Exception for a type without one.
    static const std::string& methodName(int type);

  private:
    RZ_URL url_;
    int requestType_ = REQUEST_GET;
};

class RZ_HttpResponse : public RZ_Http {
  public:
    static constexpr size_t kMaxHeaderBytes = 64 * 1024;
    static constexpr uint64_t kMaxBodyBytes = 10485760;

    RZ_HttpResponse() { reset(); }
    void reset();

    // One received piece holding the whole response; true when it is complete. Each call
    // decodes the bytes afresh.
    bool decode(const char* bytes, size_t length);
    bool decode(const std::string& bytes) { return decode(bytes.data(), bytes.size()); }
    // Bytes taken from the buffer as they arrive, state kept between calls; true when the
    // response is complete. The header bytes are always consumed; a body of announced length
    // takes only its own bytes, so what follows stays in the buffer.
    bool decodeIncremental(RZ_NetWorkBuffer& buffer);
    // The connection ended: completes a body that runs to the end of the stream (no length,
    // not chunked). False when the response is not complete without more bytes.
    bool finishAtEndOfStream();

    // The header section (status line included, up to its final CRLF): status, reason,
    // headers. Returns the announced "Content-Length", -1 when there is none.
    int64_t parseResponeHeader(const char* begin, const char* end);

    int getStatus() const { return status_; }
    const std::string& getAbout() const { return about_; }
    const std::string& getStatusLine() const { return statusLine_; }
    int64_t getAnnouncedLength() const { return announcedLength_; }
    uint64_t getReceivedLength() const { return receivedLength_; }

  private:
    enum class Body { None, Length, ToClose, Chunked };

    // After the header section: what the status and headers say about the body. True when
    // the response is complete without one.
    bool startBody();
    void appendBody(const char* data, size_t count);
    void finishBody();
    // The size of a chunk-size line ("1a", "1a;ext"); throws when it is not one.
    uint64_t parseChunkSize(const std::string& line) const;

    int status_ = 200;
    std::string about_;
    std::string statusLine_;
    int64_t announcedLength_ = 0;
    uint64_t receivedLength_ = 0;
    Body body_ = Body::None;
};

}  // namespace kiv
