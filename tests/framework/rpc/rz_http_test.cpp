#include "framework/rpc/rz_http.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using kiv::RZ_HttpRequest;
using kiv::RZ_HttpResponse;
using kiv::RZ_NetWorkBuffer;
using kiv::RZ_URL;

// ---- URLs ------------------------------------------------------------------------------------

TEST(RZUrl, ParseTable) {
    struct Row {
        const char* text;
        bool result;
        int type;
        const char* user;
        const char* password;
        const char* host;
        const char* port;
        const char* path;
        const char* query;
        const char* fragment;
        const char* rebuilt;
    };
    const Row rows[] = {
        {"https://joe:secret@api.example.com/a/b?x=1&y=2#top", true, RZ_URL::HTTPS, "joe", "secret",
         "api.example.com", "443", "/a/b", "x=1&y=2", "top",
         "https://joe:secret@api.example.com/a/b?x=1&y=2#top"},
        {"example.com/index", true, RZ_URL::HTTP, "", "", "example.com", "80", "/index", "", "",
         "http://example.com/index"},
        {"HTTP://example.com:8080", true, RZ_URL::HTTP, "", "", "example.com", "8080", "/", "", "",
         "http://example.com:8080/"},
        {"ftp://files.example.org/pub", true, RZ_URL::FTP, "", "", "files.example.org", "21", "/pub",
         "", "", "ftp://files.example.org/pub"},
        {"http://localhost/x", false, RZ_URL::HTTP, "", "", "localhost", "80", "/x", "", "",
         "http://localhost/x"},
        {"http://a.b?q=1/2", true, RZ_URL::HTTP, "", "", "a.b", "80", "/", "q=1/2", "",
         "http://a.b/?q=1/2"},
        {"http://a.b#frag/x", true, RZ_URL::HTTP, "", "", "a.b", "80", "/", "", "frag/x",
         "http://a.b/#frag/x"},
        {"http://u@a.b/p#f1#f2", true, RZ_URL::HTTP, "u", "", "a.b", "80", "/p#f1", "", "f2",
         "http://u@a.b/p#f1#f2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        RZ_URL url;
        EXPECT_EQ(url.parse(row.text), row.result);
        EXPECT_EQ(url.getType(), row.type);
        EXPECT_EQ(url.getUser(), row.user);
        EXPECT_EQ(url.getPassword(), row.password);
        EXPECT_EQ(url.getHost(), row.host);
        EXPECT_EQ(url.getPort(), row.port);
        EXPECT_EQ(url.getPath(), row.path);
        EXPECT_EQ(url.getQuery(), row.query);
        EXPECT_EQ(url.getFragment(), row.fragment);
        EXPECT_EQ(url.getURL(), row.rebuilt);
    }
    RZ_URL empty;
    EXPECT_FALSE(empty.parse(""));
}

// ---- requests --------------------------------------------------------------------------------

TEST(RZHttpRequest, PostKeepsAnExistingHostUnlessDroppedAndWritesExactlyTheBody) {
    RZ_HttpRequest request;
    request.setHeader("Host", "proxy.example.com");
    request.setHeader("x-b", "2");
    request.setHeader("X-A", "1");
    const std::string body("a\0b", 3);
    request.setPostRequest("http://svc.example.com:8080/rpc?x=1", body.data(), body.size());
    EXPECT_EQ(request.getHeader("host"), "proxy.example.com");
    EXPECT_EQ(request.encode(),
              "POST /rpc?x=1 HTTP/1.1\r\nContent-Length: 3\r\nHost: proxy.example.com\r\n"
              "X-A: 1\r\nx-b: 2\r\n\r\n" + body);

    request.setPostRequest("http://svc.example.com:8080/rpc", "xy", 2, true);
    EXPECT_EQ(request.getHeader("Host"), "svc.example.com:8080");
    std::vector<char> bytes;
    request.encode(bytes);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), request.encode());
    EXPECT_EQ(request.getContentLength(), 2u);
}

TEST(RZHttpRequest, GetWritesNoBodyAndSkipsEmptyHeaders) {
    RZ_HttpRequest request;
    request.setRequestURL("https://api.example.com/v1");
    request.setHeader("Content-Length", "99");
    request.setHeader("X-Empty", "");
    request.setContent("ignored");
    EXPECT_EQ(request.encode(), "GET /v1 HTTP/1.1\r\nContent-Length: 99\r\nHost: api.example.com\r\n\r\n");

    request.setRequestType(RZ_HttpRequest::REQUEST_PRI);
    EXPECT_EQ(request.encode(), "");
    request.setRequestType(42);
    EXPECT_EQ(request.encode(), "");
    try {
        RZ_HttpRequest::methodName(42);
        ADD_FAILURE() << "no exception";
    } catch (const kiv::RZ_HttpRequest_Exception& e) {
        EXPECT_STREQ(e.what(), "[RZ_HttpRequest::setMethod] http request command error: 42");
    }
}

TEST(RZHttpRequest, CookiesAddUpOtherHeadersReplace) {
    RZ_HttpRequest request;
    request.setHeader("SET-COOKIE", "a=1");
    request.setHeader("set-cookie", "b=2");
    request.setHeader("X-One", "1");
    request.setHeader("x-one", "2");
    std::vector<std::string> cookies;
    for (const auto& [name, value] : request.getHeaders()) {
        if (name == "SET-COOKIE" || name == "set-cookie") cookies.push_back(value);
    }
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(request.getHeader("X-ONE"), "2");
    EXPECT_EQ(request.eraseHeaders("x-one"), 1u);
    EXPECT_TRUE(request.checkHeader("Set-Cookie", "A=1"));
}

TEST(RZHttpRequest, InjectionsAreRefused) {
    struct Row {
        const char* name;
        std::string header;
        std::string value;
        std::string url;
    };
    const Row rows[] = {
        {"space in name", "Bad Name", "v", "http://a.example/x"},
        {"colon in name", "Bad:Name", "v", "http://a.example/x"},
        {"CRLF in value", "X-V", "1\r\nX-Evil: 1", "http://a.example/x"},
        {"NUL in value", "X-V", std::string("1\0", 2), "http://a.example/x"},
        {"CRLF in path", "X-V", "1", "http://a.example/x\r\nX-Evil: 1"},
        {"LF in Host", "X-V", "1", "http://a.example\n.evil/x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RZ_HttpRequest request;
        request.setHeader(row.header, row.value);
        request.setPostRequest(row.url, "b", 1);
        EXPECT_THROW(request.encode(), kiv::RZ_HttpRequest_Exception);
    }
}

TEST(Base64, StandardVectors) {
    const std::pair<const char*, const char*> rows[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"user:pass", "dXNlcjpwYXNz"}};
    for (const auto& [plain, encoded] : rows) {
        EXPECT_EQ(kiv::base64Encode(plain), encoded);
        std::string back;
        EXPECT_TRUE(kiv::base64Decode(encoded, back));
        EXPECT_EQ(back, plain);
    }
    std::string out;
    EXPECT_FALSE(kiv::base64Decode("Zm9", out));
    EXPECT_FALSE(kiv::base64Decode("Zm=v", out));
    EXPECT_FALSE(kiv::base64Decode("Zm9*", out));
}

// ---- responses -------------------------------------------------------------------------------

struct Decoded {
    bool complete = false;
    int status = 0;
    std::string about;
    std::string content;
    std::string contentLength;
    bool transferEncoding = false;
    std::string error;
    bool operator==(const Decoded&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Decoded& d) {
    return os << "{complete " << d.complete << ", status " << d.status << ", about '" << d.about
              << "', content '" << d.content << "', CL '" << d.contentLength << "', TE "
              << d.transferEncoding << ", error '" << d.error << "'}";
}

Decoded outcome(const RZ_HttpResponse& r, bool complete) {
    return {complete, r.getStatus(), r.getAbout(), r.getContent(), r.getHeader("Content-Length"),
            r.hasHeader("Transfer-Encoding"), ""};
}

Decoded decodeWhole(const std::string& bytes) {
    RZ_HttpResponse r;
    try {
        return outcome(r, r.decode(bytes));
    } catch (const kiv::RZ_HttpResponse_Exception& e) {
        Decoded d;
        d.error = e.what();
        return d;
    }
}

// Feeds the pieces in turn, then reports the end of the stream when still incomplete.
Decoded decodePieces(const std::vector<std::string>& pieces, size_t* left = nullptr) {
    RZ_HttpResponse r;
    RZ_NetWorkBuffer buffer;
    bool complete = false;
    try {
        for (const std::string& piece : pieces) {
            buffer.addBuffer(piece.data(), piece.size());
            complete = r.decodeIncremental(buffer);
            if (complete) break;
        }
        if (!complete) complete = r.finishAtEndOfStream();
    } catch (const kiv::RZ_HttpResponse_Exception& e) {
        Decoded d;
        d.error = e.what();
        return d;
    }
    if (left != nullptr) *left = buffer.length();
    return outcome(r, complete);
}

struct ResponseCase {
    const char* name;
    std::string bytes;
    Decoded expected;
};

std::vector<ResponseCase> responseCases() {
    const std::string bigHeader = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70000, 'p') + "\r\n\r\n";
    return {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         {true, 200, "OK", "hello", "5", false, ""}},
        {"chunked with extension",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\n\r\n",
         {true, 200, "OK", "Wikipedia", "9", false, ""}},
        {"chunked wins over a length",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n",
         {true, 200, "OK", "abc", "3", false, ""}},
        {"announced 10, 4 received", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd",
         {false, 200, "OK", "abcd", "10", false, ""}},
        {"space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\nxyz",
         {true, 200, "OK", "xyz", "3", false, ""}},
        {"204", "HTTP/1.1 204 No Content\r\nX: y\r\n\r\n", {true, 204, "No Content", "", "", false, ""}},
        {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", {true, 304, "Not Modified", "", "", false, ""}},
        {"302 with Location", "HTTP/1.1 302 Found\r\nLocation: http://a.example/\r\n\r\nbody",
         {true, 302, "Found", "", "", false, ""}},
        {"one space, empty reason", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n",
         {true, 404, "", "", "0", false, ""}},
        {"body to the end of the stream", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nabc",
         {true, 200, "OK", "abc", "3", false, ""}},
        {"407 with reason", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
         {true, 407, "Proxy Authentication Required", "", "0", false, ""}},
        {"no space in status line", "HTTP/1.1\r\n\r\n",
         {false, 0, "", "", "", false,
          "[RZ_HttpResponse_Exception::parseResponeHeader] http response parse version format error : "
          "HTTP/1.1\r\n"}},
        {"not HTTP/", "HTTX/1.1 200 OK\r\n\r\n",
         {false, 0, "", "", "", false,
          "[RZ_HttpResponse_Exception::parseResponeHeader] http response version is not start with "
          "'HTTP/' : HTTX/1.1 200 OK"}},
        {"length not digits", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nab",
         {false, 0, "", "", "", false,
          "[RZ_HttpResponse_Exception::parseResponeHeader] http response Content-Length error : 1x"}},
        {"lengths disagree", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         {false, 0, "", "", "", false,
          "[RZ_HttpResponse_Exception::parseResponeHeader] http response Content-Length error : 2"}},
        {"body over 10 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 10485761\r\n\r\n",
         {false, 0, "", "", "", false,
          "[RZ_HttpResponse::decode] http response body too long : 10485761"}},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         {false, 0, "", "", "", false, "[RZ_HttpResponse::decode] http response chunk size error : zz"}},
        {"chunk size overflows",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n",
         {false, 0, "", "", "", false,
          "[RZ_HttpResponse::decode] http response chunk size error : FFFFFFFFFFFFFFFFFFFF"}},
        {"chunk over 10 MiB", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA00001\r\n",
         {false, 0, "", "", "", false,
          "[RZ_HttpResponse::decode] http response body too long : 10485761"}},
        {"chunk without its CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n",
         {false, 0, "", "", "", false,
          "[RZ_HttpResponse::decode] http response chunk not ended by CRLF"}},
        {"header over 64 KiB", bigHeader,
         {false, 0, "", "", "", false,
          "[RZ_HttpResponse::decode] http response header too long : " + std::to_string(bigHeader.size())}},
    };
}

TEST(RZHttpResponse, TableWholeInTwoPiecesAndByteByByteAlike) {
    for (const ResponseCase& c : responseCases()) {
        SCOPED_TRACE(c.name);
        const std::string& bytes = c.bytes;
        EXPECT_EQ(decodeWhole(bytes), c.expected);
        EXPECT_EQ(decodePieces({bytes}), c.expected);
        if (bytes.size() > 4096) continue;  // the oversize header: whole only
        for (size_t cut = 1; cut < bytes.size(); ++cut) {
            EXPECT_EQ(decodePieces({bytes.substr(0, cut), bytes.substr(cut)}), c.expected)
                << "cut at " << cut;
        }
        std::vector<std::string> single;
        for (char ch : bytes) single.emplace_back(1, ch);
        EXPECT_EQ(decodePieces(single), c.expected);
    }
}

TEST(RZHttpResponse, HeaderWithoutEndOver64KiBFailsEarly) {
    const std::string partial = "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a');
    EXPECT_NE(decodeWhole(partial).error.find("header too long"), std::string::npos);
    EXPECT_NE(decodePieces({partial}).error.find("header too long"), std::string::npos);
    const std::string longChunkLine =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(5000, 'e');
    EXPECT_NE(decodeWhole(longChunkLine).error.find("chunk size error"), std::string::npos);
    EXPECT_NE(decodePieces({longChunkLine}).error.find("chunk size error"), std::string::npos);
}

TEST(RZHttpResponse, IncrementalLeavesWhatFollowsTheResponse) {
    const std::string next = "HTTP/1.1 200 OK\r\n";
    const struct {
        std::string bytes;
        size_t left;
    } rows[] = {
        {"HTTP/1.1 204 No Content\r\n\r\n" + next, next.size()},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab" + next, next.size()},
    };
    for (const auto& row : rows) {
        size_t left = 0;
        EXPECT_TRUE(decodePieces({row.bytes}, &left).complete);
        EXPECT_EQ(left, row.left);
    }
}

TEST(RZHttpResponse, HeaderSplitMidPieceConsumesNothingUntilComplete) {
    RZ_HttpResponse r;
    RZ_NetWorkBuffer buffer;
    buffer.addBuffer(std::string("HTTP/1.1 200 OK\r\nContent-Le").data(), 27);
    EXPECT_FALSE(r.decodeIncremental(buffer));
    EXPECT_EQ(buffer.length(), 27u);
    const std::string rest = "ngth: 1\r\n\r\nz";
    buffer.addBuffer(rest.data(), rest.size());
    EXPECT_TRUE(r.decodeIncremental(buffer));
    EXPECT_EQ(r.getContent(), "z");
    EXPECT_EQ(r.getVersion(), "HTTP/1.1");
    EXPECT_EQ(r.getStatusLine(), "HTTP/1.1 200 OK");
}

}  // namespace
