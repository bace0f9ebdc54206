/*
 * Builds HTTP/1.1 requests and reads HTTP responses, with URL splitting and Base64 as helpers. A
 * request combines a parsed URL, headers and content, and encode() turns them into the text to
 * send. A response is read either by decode(), which starts over on all bytes received so far at
 * each call, or by decodeIncremental(), which consumes a buffer and keeps its progress in the
 * object. Both share the header parser and startBody(), which picks how the body is delimited.
 * headLength_ stays 0 until a header has been read, so a response needs a reset() before
 * decodeIncremental() can read the next one. Incomplete input returns false; a broken status line,
 * length or chunk throws.
 */
#include "framework/rpc/rz_http.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "framework/util/rz_util.h"

namespace kiv {

namespace {

// The sizes are compared first because the views need not end in NUL; equal sizes bound what
// strncasecmp may read in both.
bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

// Strips spaces and tabs only, so a CR or LF stays in place. Text of blanks only gives an empty
// view. The result points into the caller's memory and must not outlive it.
std::string_view trimBlanks(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The decimal number at the start of the text (0 when there is none), saturated at 999999999.
int leadingStatusNumber(std::string_view text) {
    int value = 0;
    // Nine digits at most keep the int from overflowing. "404 x" stops at the blank and gives 404.
    for (size_t i = 0; i < text.size() && i < 9 && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// A value of digits only that fits 18 digits; false otherwise.
bool parseDigits(std::string_view text, uint64_t& value) {
    // 18 digits stay below 2^63, so a caller may also store the result in an int64_t and keep
    // negative values free as a marker.
    if (text.empty() || text.size() > 18) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 9110 token characters, which a header name must consist of.
bool isTokenChar(unsigned char c) {
    if (std::isalnum(c) != 0) return true;
    // strchr also finds the terminating NUL of the list, hence the separate test for '\0'.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

bool hasLineBreakOrNul(std::string_view text) {
    // The length 3 is given explicitly because a view built from the bare literal would end before
    // its NUL and never search for it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
// A chunk-size line (size and extensions) longer than this is refused rather than waited for.
constexpr size_t kMaxChunkLineBytes = 4096;

[[noreturn]] void raiseHeaderTooLong(size_t bytes) {
    throw RZ_HttpResponse_Exception("[RZ_HttpResponse::decode] http response header too long : " +
                                    std::to_string(bytes));
}

[[noreturn]] void raiseBodyTooLong(uint64_t bytes) {
    throw RZ_HttpResponse_Exception("[RZ_HttpResponse::decode] http response body too long : " +
                                    std::to_string(bytes));
}

[[noreturn]] void raiseChunkLineTooLong() {
    throw RZ_HttpResponse_Exception(
        "[RZ_HttpResponse::decode] http response chunk size error : line too long");
}

}  // namespace

// ---- Base64 --------------------------------------------------------------------------------

namespace {
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Every 3 bytes become 4 characters of 6 bits each, and a shorter tail is filled up with '='. One
// byte "M" (0x4D) gives v = 0x4D0000, indexes 19 and 16, and so "TQ==".
std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to uint8_t keep bytes of 0x80 and above from being sign-extended into the
        // upper bits of v.
        const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) |
                           (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
        out += kBase64Alphabet[v >> 18];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    const size_t left = bytes.size() - i;
    if (left > 0) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (left == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += kBase64Alphabet[v >> 18];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += left == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict decoding: the length must be a multiple of 4, and blanks or line breaks are refused.
// Empty text succeeds with an empty result. After a failure out may hold the bytes of the groups
// decoded before the bad one, so use it only when true is returned.
bool base64Decode(std::string_view text, std::string& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    auto value = [](char c) -> int {
        // strchr matches the alphabet's terminating NUL as well, so '\0' is ruled out below. '='
        // is not in the alphabet and gives -1, which makes padding anywhere but at the end an
        // error.
        const char* at = std::strchr(kBase64Alphabet, c);
        return (c == '\0' || at == nullptr) ? -1 : static_cast<int>(at - kBase64Alphabet);
    };
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Only the last group may be padded. Each '=' stands for one byte less: "TQ==" has pad 2
        // and yields one byte.
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        // Refuses a group such as "ab=c", where '=' is followed by a data character.
        if (pad == 1 && text[i + 2] == '=') return false;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            // Padding positions count as zero bits, so v always holds 24 bits and the byte shifts
            // below need no special case.
            int d = k >= 4 - pad ? 0 : value(text[i + k]);
            if (d < 0) return false;
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return true;
}

// ---- URL -----------------------------------------------------------------------------------

void RZ_URL::clear() {
    type_ = HTTP;
    scheme_.clear();
    user_.clear();
    password_.clear();
    host_.clear();
    port_.clear();
    path_.clear();
    query_.clear();
    fragment_.clear();
    url_.clear();
}

// Depends on type_, so parse() has to settle the scheme before it asks for the port.
std::string RZ_URL::defaultPort() const {
    switch (type_) {
        case HTTPS:
            return "443";
        case FTP:
            return "21";
        default:
            return "80";
    }
}

std::string RZ_URL::requestTarget() const {
    std::string target = path_;
    if (!query_.empty()) target += "?" + query_;
    if (!fragment_.empty()) target += "#" + fragment_;
    return target;
}

// Composes the text from the separate fields and stores it in url_. A password is written only
// along with a user, and the port only when it is not the default one.
std::string RZ_URL::rebuild() {
    std::string text = scheme_ + "://";
    if (!user_.empty()) {
        text += user_;
        if (!password_.empty()) text += ":" + password_;
        text += "@";
    }
    text += host_;
    if (!isDefaultPort()) text += ":" + port_;
    text += requestTarget();
    url_ = text;
    return url_;
}

// Splits the text into scheme, authority, path, query and fragment, then rebuilds url_ in normal
// form. The result only tells whether the host contains a dot: for "localhost/x" all fields are
// filled in, yet false is returned. Empty text returns false and leaves the old fields untouched.
bool RZ_URL::parse(const std::string& text) {
    if (text.empty()) return false;
    clear();
    struct Scheme {
        std::string_view prefix;
        Type type;
        const char* name;
    };
    static constexpr Scheme kSchemes[] = {
        {"http://", HTTP, "http"}, {"https://", HTTPS, "https"}, {"ftp://", FTP, "ftp"}};
    std::string_view remaining = text;
    // Text without one of the known prefixes is taken as http, and its first characters belong to
    // the authority.
    type_ = HTTP;
    scheme_ = "http";
    for (const Scheme& scheme : kSchemes) {
        if (startsWithNoCase(remaining, scheme.prefix)) {
            type_ = scheme.type;
            scheme_ = scheme.name;
            remaining.remove_prefix(scheme.prefix.size());
            break;
        }
    }

    const size_t slash = remaining.find('/');
    const size_t question = remaining.find('?');
    const size_t hash = remaining.find('#');
    std::string_view authority;
    std::string rest;
    // Tells whether the mark comes ahead of the first slash, meaning the authority ends there and
    // no path was written.
    auto before = [&](size_t mark) {
        return mark != std::string_view::npos && (slash == std::string_view::npos || mark < slash);
    };
    if (before(question) || (!before(question) && before(hash))) {
        const size_t mark = before(question) ? question : hash;
        authority = remaining.substr(0, mark);
        // A slash is put in front so that the path is never missing. "h.x?next=/y" has its '?' at
        // 3 and its '/' at 9, so the authority is "h.x" and rest becomes "/?next=/y".
        rest = "/" + std::string(remaining.substr(mark));
    } else if (slash != std::string_view::npos) {
        authority = remaining.substr(0, slash);
        rest = std::string(remaining.substr(slash));
    } else {
        authority = remaining;
    }

    std::string_view hostPart = authority;
    // User info has to be cut off before the port is looked for, since "user:password" contains a
    // colon too.
    const size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        std::string_view userInfo = authority.substr(0, at);
        hostPart = authority.substr(at + 1);
        const size_t colon = userInfo.find(':');
        // Without a colon the position is npos and substr takes the whole user info as the user.
        user_ = std::string(userInfo.substr(0, colon));
        if (colon != std::string_view::npos) password_ = std::string(userInfo.substr(colon + 1));
    }
    const size_t colon = hostPart.find(':');
    host_ = std::string(hostPart.substr(0, colon));
    port_ = colon == std::string_view::npos ? defaultPort() : std::string(hostPart.substr(colon + 1));

    const size_t restQuestion = rest.find('?');
    path_ = rest.substr(0, restQuestion);
    if (restQuestion != std::string::npos) query_ = rest.substr(restQuestion + 1);
    // The fragment hangs on whichever part comes last: the query if there is one, otherwise the
    // path. "/a?b=1#top" gives path "/a", query "b=1" and fragment "top".
    std::string& last = restQuestion != std::string::npos ? query_ : path_;
    const size_t fragmentMark = last.rfind('#');
    if (fragmentMark != std::string::npos) {
        fragment_ = last.substr(fragmentMark + 1);
        last.erase(fragmentMark);
    }
    if (path_.empty()) path_ = "/";
    // url_ therefore holds the normalised text, with a lower-case scheme and at least "/" as path,
    // not the text passed in.
    rebuild();
    return host_.find('.') != std::string::npos;
}

// ---- headers -------------------------------------------------------------------------------

bool HttpHeaderLess::operator()(const std::string& a, const std::string& b) const {
    // Gives the header container its order and its notion of equality: "Host" and "HOST" are the
    // same key in find, count and erase.
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

void RZ_Http::reset() {
    headers_.clear();
    headLength_ = 0;
    version_.clear();
    content_.clear();
    chunked_ = false;
}

void RZ_Http::setHeader(const std::string& name, const std::string& value) {
    // Setting a header replaces the earlier entries of that name. Cookie headers are the
    // exception, as several of them may stand side by side, so setting one twice keeps both.
    if (!equalsNoCase(name, "SET-COOKIE") && !equalsNoCase(name, "COOKIE")) headers_.erase(name);
    headers_.emplace(name, value);  // after the entries of equal name
}

std::string RZ_Http::getHeader(const std::string& name) const {
    auto found = headers_.find(name);
    return found == headers_.end() ? std::string() : found->second;
}

bool RZ_Http::hasHeader(const std::string& name) const { return headers_.count(name) != 0; }

bool RZ_Http::checkHeader(const std::string& name, const std::string& value) const {
    auto found = headers_.find(name);
    return found != headers_.end() && equalsNoCase(found->second, value);
}

size_t RZ_Http::eraseHeaders(const std::string& name) { return headers_.erase(name); }

// Returns 0 both for a missing header and for a length of 0; use hasHeader() to tell them apart.
uint64_t RZ_Http::getContentLength() const {
    const std::string value = getHeader("Content-Length");
    return value.empty() ? 0 : RZ_Util::fromString<unsigned long long>(value);
}

void RZ_Http::setContentLength(uint64_t length) {
    setHeader("Content-Length", std::to_string(length));
}

void RZ_Http::setHost(const std::string& host) { setHeader("Host", host); }

// ---- requests ------------------------------------------------------------------------------

const std::string& RZ_HttpRequest::methodName(int type) {
    static const std::array<std::string, 8> kMethods = {"GET",  "POST",   "OPTIONS", "HEAD",
                                                        "PUT",  "DELETE", "PATCH",   "PRI"};
    if (type < 0 || type >= static_cast<int>(kMethods.size())) {
        throw RZ_HttpRequest_Exception("[RZ_HttpRequest::setMethod] http request command error: " +
                                       std::to_string(type));
    }
    return kMethods[static_cast<size_t>(type)];
}

// requestType_ is not touched and carries over to the next use until it is set again.
void RZ_HttpRequest::reset() {
    RZ_Http::reset();
    url_.clear();
}

// A Host header already present wins over the host in the URL. When reusing a request for another
// host, erase the header first, as setPostRequest() does with dropHost. The port is added only
// when it is not the scheme's default.
void RZ_HttpRequest::setRequestURL(const std::string& url) {
    url_.parse(url);
    if (hasHeader("Host")) return;
    std::string host = url_.getHost();
    if (!url_.isDefaultPort()) host += ":" + url_.getPort();
    setHeader("Host", host);
}

void RZ_HttpRequest::setPostRequest(const std::string& url, const char* body, size_t length,
                                    bool dropHost) {
    // This has to come before setRequestURL(), which keeps any Host header it finds.
    if (dropHost) eraseHeaders("Host");
    setRequestURL(url);
    requestType_ = REQUEST_POST;
    content_.assign(body != nullptr ? body : "", body != nullptr ? length : 0);
    setContentLength(length);
}

// Produces the complete request text: request line, headers, blank line, and the content for
// methods that carry one. Request types not listed in the switch give an empty string rather than
// an exception, so callers should check for that.
std::string RZ_HttpRequest::encode() {
    bool withBody = false;
    switch (requestType_) {
        case REQUEST_GET:
        case REQUEST_OPTIONS:
        case REQUEST_HEAD:
            break;
        case REQUEST_POST:
        case REQUEST_PUT:
        case REQUEST_DELETE:
        case REQUEST_PATCH:
            withBody = true;
            // Must run before the headers are written out. It replaces any length set earlier, so
            // the header matches the content actually sent.
            setContentLength(content_.size());
            break;
        default:
            return std::string();
    }
    const std::string target = url_.requestTarget();
    // A line break in the target would end the request line early and turn the remainder into
    // header lines, so it is refused rather than sent.
    if (hasLineBreakOrNul(target)) {
        throw RZ_HttpRequest_Exception("[RZ_HttpRequest::encode] http request target error: " +
                                       RZ_Util::trim(target));
    }
    std::string text = methodName(requestType_) + " " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers_) {
        // Headers with an empty value are left out altogether, and their names are not checked
        // either.
        if (value.empty()) continue;
        if (!isToken(name)) {
            throw RZ_HttpRequest_Exception("[RZ_HttpRequest::encode] http header name error: " +
                                           RZ_Util::trim(name));
        }
        // As with the target, a CR or LF here would start a new header line or end the header
        // section. The message names the header but does not repeat its value.
        if (hasLineBreakOrNul(value)) {
            throw RZ_HttpRequest_Exception("[RZ_HttpRequest::encode] http header value error: " +
                                           name);
        }
        text += name + ": " + value + "\r\n";
    }
    text += "\r\n";
    if (withBody) text += content_;
    return text;
}

void RZ_HttpRequest::encode(std::vector<char>& out) {
    const std::string text = encode();
    out.assign(text.begin(), text.end());
}

// ---- responses -----------------------------------------------------------------------------

void RZ_HttpResponse::reset() {
    RZ_Http::reset();
    status_ = 200;
    about_ = "OK";
    statusLine_.clear();
    version_ = "HTTP/1.1";
    announcedLength_ = 0;
    receivedLength_ = 0;
    body_ = Body::None;
}

// Parses the status line and the header lines between begin and end, and returns the announced
// Content-Length, or -1 when there is none. The range must include the CRLF of the last header
// line but not the blank line. Earlier headers are discarded.
int64_t RZ_HttpResponse::parseResponeHeader(const char* begin, const char* end) {
    const std::string_view section(begin, static_cast<size_t>(end - begin));
    const size_t firstLineEnd = std::min(section.find(kLineEnd), section.size());
    const std::string_view first = section.substr(0, firstLineEnd);
    const size_t space = first.find(' ');
    if (space == std::string_view::npos) {
        throw RZ_HttpResponse_Exception(
            "[RZ_HttpResponse_Exception::parseResponeHeader] http response parse version format "
            "error : " +
            std::string(section));
    }
    statusLine_ = std::string(first);
    if (!startsWithNoCase(first, "HTTP/")) {
        throw RZ_HttpResponse_Exception(
            "[RZ_HttpResponse_Exception::parseResponeHeader] http response version is not start "
            "with 'HTTP/' : " +
            statusLine_);
    }
    version_ = std::string(first.substr(0, space));
    // A status line with one space has no reason text.
    const size_t secondSpace = first.find(' ', space + 1);
    // For "HTTP/1.1 404 Not Found" the blanks are at 8 and 12, so characters 9 to 11 give status
    // 404 and the rest "Not Found" becomes the reason. A status that does not start with a digit
    // becomes 0.
    status_ = leadingStatusNumber(first.substr(space + 1, secondSpace == std::string_view::npos
                                                              ? std::string_view::npos
                                                              : secondSpace - space - 1));
    about_ = secondSpace == std::string_view::npos ? std::string()
                                                   : std::string(first.substr(secondSpace + 1));

    headers_.clear();
    int64_t announced = -1;
    size_t lineStart = firstLineEnd;
    while (lineStart < section.size()) {
        // lineStart stands on the CRLF that ended the previous line. Skipping it here makes each
        // round advance; after the last line one empty line is left, which has no colon and ends
        // the loop.
        if (section.compare(lineStart, 2, kLineEnd) == 0) lineStart += 2;
        const size_t lineEnd = std::min(section.find(kLineEnd, lineStart), section.size());
        const std::string_view line = section.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name(trimBlanks(line.substr(0, colon)));
        const std::string value(trimBlanks(line.substr(colon + 1)));
        if (equalsNoCase(name, "Content-Length")) {
            uint64_t length = 0;
            // A repeated Content-Length is accepted only if it names the same number. With two
            // different values the end of the body would be ambiguous.
            if (!parseDigits(value, length) || (announced >= 0 && uint64_t(announced) != length)) {
                throw RZ_HttpResponse_Exception(
                    "[RZ_HttpResponse_Exception::parseResponeHeader] http response "
                    "Content-Length error : " +
                    value);
            }
            announced = static_cast<int64_t>(length);
        }
        // Uses emplace rather than setHeader(), so repeated headers such as Set-Cookie are all
        // kept.
        headers_.emplace(name, value);
    }
    return announced;
}

// Decides from status and headers how the end of the body is found, and returns true when the
// response is already complete. The order matters: statuses without a body come first, then
// chunked coding, then the announced length, and reading until the connection closes is the last
// resort.
bool RZ_HttpResponse::startBody() {
    body_ = Body::None;
    if (status_ == 204 || status_ == 304) return true;
    if ((status_ == 301 || status_ == 302) && hasHeader("Location")) return true;
    chunked_ = checkHeader("Transfer-Encoding", "chunked");
    if (chunked_) {
        // A chunked body ignores any announced length.
        eraseHeaders("Transfer-Encoding");
        body_ = Body::Chunked;
        return false;
    }
    if (announcedLength_ >= 0) {
        // Checked on the announcement, so an oversized body is refused before any of it is stored.
        if (uint64_t(announcedLength_) > kMaxBodyBytes) raiseBodyTooLong(uint64_t(announcedLength_));
        body_ = Body::Length;
        return announcedLength_ == 0;
    }
    // A 302 with neither Location nor length ends at its header instead of waiting for the
    // connection to close.
    if (status_ == 302) return true;
    body_ = Body::ToClose;
    return false;
}

void RZ_HttpResponse::appendBody(const char* data, size_t count) {
    // Tested before appending, so content_ never grows past the limit.
    if (receivedLength_ + count > kMaxBodyBytes) raiseBodyTooLong(receivedLength_ + count);
    content_.append(data, count);
    receivedLength_ += count;
}

// Makes Content-Length state the bytes really received, for bodies that did not rely on an
// announced length.
void RZ_HttpResponse::finishBody() { setContentLength(receivedLength_); }

// Reads the hexadecimal size in front of any ';' extension: "1A;x=y" gives 26. An empty or
// non-hexadecimal size throws. The result is also checked against the bytes already received, so
// callers may store that many more without testing the limit again.
uint64_t RZ_HttpResponse::parseChunkSize(const std::string& line) const {
    const std::string_view size = trimBlanks(std::string_view(line).substr(0, line.find(';')));
    uint64_t value = 0;
    bool valid = !size.empty();
    for (char c : size) {
        const int digit = hexValue(c);
        // Stopping as soon as the value exceeds the limit keeps a long run of digits from
        // overflowing it.
        if (digit < 0 || value > kMaxBodyBytes) {
            valid = false;
            break;
        }
        value = value * 16 + static_cast<uint64_t>(digit);
    }
    if (!valid) {
        throw RZ_HttpResponse_Exception("[RZ_HttpResponse::decode] http response chunk size error : " +
                                        line.substr(0, 64));
    }
    if (receivedLength_ + value > kMaxBodyBytes) raiseBodyTooLong(receivedLength_ + value);
    return value;
}

// Expects the response from its first byte at each call. On false, call again with the same bytes
// plus the newly received ones; all progress is cleared at the start, so nothing is counted twice.
bool RZ_HttpResponse::decode(const char* bytes, size_t length) {
    content_.clear();
    receivedLength_ = 0;
    headLength_ = 0;
    chunked_ = false;
    const std::string_view all(bytes, length);
    const size_t headerEnd = all.find(kHeaderEnd);
    if (headerEnd == std::string_view::npos) {
        if (length > kMaxHeaderBytes) raiseHeaderTooLong(length);
        return false;
    }
    if (headerEnd + kHeaderEnd.size() > kMaxHeaderBytes) raiseHeaderTooLong(headerEnd + 4);
    // The 2 extra bytes hand over the CRLF of the last header line and leave out the blank line.
    announcedLength_ = parseResponeHeader(bytes, bytes + headerEnd + 2);
    headLength_ = headerEnd + kHeaderEnd.size();
    if (startBody()) return true;

    std::string_view rest = all.substr(headLength_);
    switch (body_) {
        case Body::Length: {
            const uint64_t wanted = uint64_t(announcedLength_);
            // Bytes beyond the announced length are ignored, not treated as an error.
            appendBody(rest.data(), std::min<uint64_t>(rest.size(), wanted));
            return receivedLength_ == wanted;
        }
        case Body::ToClose:
            // One piece is all there is: it ends the body.
            appendBody(rest.data(), rest.size());
            finishBody();
            return true;
        case Body::Chunked:
            for (;;) {
                const size_t lineEnd = rest.find(kLineEnd);
                if (lineEnd == std::string_view::npos) {
                    if (rest.size() > kMaxChunkLineBytes) raiseChunkLineTooLong();
                    return false;
                }
                const uint64_t size = parseChunkSize(std::string(rest.substr(0, lineEnd)));
                if (size == 0) {
                    finishBody();
                    return true;
                }
                const size_t dataStart = lineEnd + 2;
                // The data and its closing CRLF must both be present. In "5\r\nhello\r\n"
                // dataStart is 3 and 7 more bytes are needed, after which 10 bytes are removed.
                // The subtraction cannot wrap, as the line end was found inside rest.
                if (rest.size() - dataStart < size + 2) return false;
                if (rest.compare(dataStart + size, 2, kLineEnd) != 0) {
                    throw RZ_HttpResponse_Exception(
                        "[RZ_HttpResponse::decode] http response chunk not ended by CRLF");
                }
                appendBody(rest.data() + dataStart, size);
                rest.remove_prefix(dataStart + size + 2);
            }
        case Body::None:
            break;
    }
    return true;
}

// Takes what it can from the buffer and returns true once the response is complete. Unlike
// decode() it must not be given the same bytes again: consumed data lives on in content_, and
// body_, receivedLength_ and headLength_ say where to go on. An unfinished header or chunk stays
// in the buffer for the next call.
bool RZ_HttpResponse::decodeIncremental(RZ_NetWorkBuffer& buffer) {
    if (headLength_ == 0) {
        if (buffer.empty()) return false;
        const char* data = buffer.flatten();
        const std::string_view all(data, buffer.length());
        const size_t headerEnd = all.find(kHeaderEnd);
        if (headerEnd == std::string_view::npos) {
            if (all.size() > kMaxHeaderBytes) raiseHeaderTooLong(all.size());
            return false;
        }
        if (headerEnd + kHeaderEnd.size() > kMaxHeaderBytes) raiseHeaderTooLong(headerEnd + 4);
        content_.clear();
        receivedLength_ = 0;
        // Has to run before consume(), because data points into the buffer. If it throws,
        // headLength_ is still 0 and the header bytes are still in the buffer.
        announcedLength_ = parseResponeHeader(data, data + headerEnd + 2);
        headLength_ = headerEnd + kHeaderEnd.size();
        // The header bytes go whatever the status, so none is read again as the next answer.
        buffer.consume(headLength_);
        if (startBody()) return true;
    }

    switch (body_) {
        case Body::None:
            return true;
        case Body::Length: {
            // Only the missing part is taken, so bytes following the body remain in the buffer.
            const uint64_t wanted = uint64_t(announcedLength_) - receivedLength_;
            const size_t take = static_cast<size_t>(std::min<uint64_t>(buffer.length(), wanted));
            const size_t before = content_.size();
            if (receivedLength_ + take > kMaxBodyBytes) raiseBodyTooLong(receivedLength_ + take);
            content_.resize(before + take);
            buffer.copyFront(content_.data() + before, take);
            buffer.consume(take);
            receivedLength_ += take;
            return receivedLength_ == uint64_t(announcedLength_);
        }
        case Body::ToClose: {
            const size_t take = buffer.length();
            if (receivedLength_ + take > kMaxBodyBytes) raiseBodyTooLong(receivedLength_ + take);
            const size_t before = content_.size();
            content_.resize(before + take);
            buffer.copyFront(content_.data() + before, take);
            buffer.consume(take);
            receivedLength_ += take;
            // Refreshed with each piece, so Content-Length matches the content at any moment even
            // though the end is not known yet.
            finishBody();
            return false;  // the body ends with the connection (finishAtEndOfStream)
        }
        case Body::Chunked:
            for (;;) {
                const auto lineEnd =
                    buffer.search(buffer.begin(), buffer.end(), kLineEnd.data(), kLineEnd.data() + 2);
                if (lineEnd == buffer.end()) {
                    if (buffer.length() > kMaxChunkLineBytes) raiseChunkLineTooLong();
                    return false;
                }
                const size_t lineLength = lineEnd.position();
                const uint64_t size = parseChunkSize(buffer.iteratorToIterator(buffer.begin(), lineEnd));
                if (size == 0) {
                    // Trailers and anything behind them are dropped (the slot is left alone).
                    buffer.consume(buffer.length());
                    finishBody();
                    return true;
                }
                // The 4 stands for the two CRLFs, after the size line and after the data:
                // "5\r\nhello\r\n" needs 1 + 5 + 4 = 10 bytes. Nothing is consumed until the chunk
                // is complete, so the size line is simply parsed again next time.
                if (buffer.length() < lineLength + size + 4) return false;
                buffer.consume(lineLength + 2);
                const size_t before = content_.size();
                // No limit test is needed here, as parseChunkSize() has already checked this size
                // together with receivedLength_.
                content_.resize(before + size);
                buffer.copyFront(content_.data() + before, size);
                buffer.consume(size);
                receivedLength_ += size;
                if (buffer.getHeader(2) != kLineEnd) {
                    throw RZ_HttpResponse_Exception(
                        "[RZ_HttpResponse::decode] http response chunk not ended by CRLF");
                }
                buffer.consume(2);
            }
    }
    return false;
}

// To be called when the connection has closed; tells whether what was read is a complete response.
// Without a full header it is not.
bool RZ_HttpResponse::finishAtEndOfStream() {
    if (headLength_ == 0) return false;
    switch (body_) {
        case Body::None:
            return true;
        case Body::ToClose:
            finishBody();
            return true;
        case Body::Length:
            // False here means the connection closed before all announced bytes arrived.
            return receivedLength_ == uint64_t(announcedLength_);
        case Body::Chunked:
            // The closing zero-size chunk would already have made decodeIncremental() return true,
            // so a close in this state counts as a truncated body.
            return false;
    }
    return false;
}

}  // namespace kiv
