/*
 * Turns endpoint text such as "tcp -h db1 -p 80" into the fields of an RZ_Endpoint and back. parse
 * takes the first word as the transport and hands each option with its argument to applyOption;
 * the weight clamp and the host checks wait until the last option is read, since options may come
 * in any order. Fields given one by one go through init, which clamps the weight too but checks
 * neither host nor port. toString writes the text form, and readsBack feeds that to parse to learn
 * whether such fields would be accepted as text.
 */
#include "framework/net/rz_endpoint.h"

#include <algorithm>
#include <charconv>
#include <locale>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

namespace {

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The words of `text` between runs of white space.
std::vector<std::string_view> words(const std::string& text) {
    // The views point into `text`, which must outlive them. None is ever empty, so parse may look
    // at a word's first character unchecked.
    std::vector<std::string_view> found;
    const char* const end = text.data() + text.size();
    const char* at = text.data();
    for (;;) {
        at = std::find_if_not(at, end, isWhiteSpace);
        if (at == end) return found;
        const char* const wordEnd = std::find_if(at, end, isWhiteSpace);
        found.emplace_back(at, static_cast<size_t>(wordEnd - at));
        at = wordEnd;
    }
}

// Stream extraction in the classic locale; the whole argument must be the number. Plain digits,
// as endpoints are written, are read without a stream: from_chars gives the same value, and
// whatever else the text holds (a sign, leading space, a value out of range) takes the stream.
// No value is negative (nor wraps round to unsigned): written out, it would read back as an
// option ("\v-5" is no port).
template <typename T>
bool readNumber(std::string_view argument, T& value) {
    const char* const end = argument.data() + argument.size();
    if (!argument.empty() && std::all_of(argument.begin(), argument.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        T parsed{};
        const auto [stop, error] = std::from_chars(argument.data(), end, parsed);
        // Digits too large for T, such as 99999999999 for a 32-bit int, fall through to the
        // stream, whose extraction fails as well.
        if (error == std::errc() && stop == end) {
            value = parsed;
            return true;
        }
    }
    if (argument.find('-') != std::string_view::npos) return false;
    std::istringstream in{std::string(argument)};
    in.imbue(std::locale::classic());
    T parsed{};
    in >> parsed;
    // "80x" is refused because 'x' is left over. An empty argument already fails the extraction,
    // so a numeric option without its number is an error.
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) return false;
    value = parsed;
    return true;
}

std::string transportWord(int type) {
    if (type == RZ_Endpoint::TCP) return "tcp";
    if (type == RZ_Endpoint::UDP) return "udp";
    return "ssl";
}

bool readTransport(std::string_view word, int& type) {
    static const std::pair<const char*, int> kWords[] = {
        {"tcp", RZ_Endpoint::TCP}, {"ssl", RZ_Endpoint::SSL}, {"udp", RZ_Endpoint::UDP}};
    for (const auto& [name, value] : kWords) {
        if (word == name) {
            type = value;
            return true;
        }
    }
    return false;
}

bool isOptionToken(std::string_view token) {
    return token.size() == 2 && token[0] == '-';
}

}  // namespace

bool RZ_Endpoint::isValidHost(std::string_view host) {
    if (host.empty() || host.size() > kMaxHostLength || host.front() == '-') return false;
    return std::none_of(host.begin(), host.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // refused as control characters.
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

// The host starts empty, so a text without -h ends at parse's empty-host check.
RZ_Endpoint::RZ_Endpoint(const std::string& text) : host_() {
    parse(text);
}

RZ_Endpoint::RZ_Endpoint(const std::string& host, int port, int timeout, int type, int grid,
                         int qos, int weight, unsigned int weightType, int authType) {
    init(host, port, timeout, type, grid, qos, weight, weightType, authType);
}

void RZ_Endpoint::init(const std::string& host, int port, int timeout, int type, int grid, int qos,
                       int weight, unsigned int weightType, int authType) {
    setHost(host);
    port_ = port;
    timeout_ = timeout;
    type_ = type;
    grid_ = grid;
    qos_ = qos;
    // -1 stands for no weight: toString then leaves out -w. With weightType 0 a weight passed in
    // is discarded, so 50 becomes -1.
    weight_ = weightType == 0 ? -1 : weight;
    weightType_ = weightType;
    authType_ = authType;
    clampWeight();
}

void RZ_Endpoint::setHost(const std::string& host) {
    host_ = host;
    // A colon occurs in IPv6 literals but not in IPv4 addresses or host names. The flag is derived
    // only here, so code that assigns host_ directly must call setHost afterwards.
    isIPv6_ = host_.find(':') != std::string::npos;
}

void RZ_Endpoint::setFields(const std::string& host, int port, int timeout, int type, int grid,
                            int qos, int weight, unsigned int weightType, int authType) {
    init(host, port, timeout, type, grid, qos, weight, weightType, authType);
}

void RZ_Endpoint::clampWeight() {
    // With a weightType set, a missing weight counts as 100 and 250 is cut to 100; with weightType
    // 0 the weight stays as it is.
    if (weightType_ != 0 && (weight_ == -1 || weight_ > 100)) weight_ = 100;
}

void RZ_Endpoint::parse(const std::string& text) {
    const std::vector<std::string_view> tokens = words(text);
    if (tokens.empty()) throw RZ_EndpointParse_Exception("RZ_Endpoint::parse error : " + text);
    if (!readTransport(tokens[0], type_)) {
        throw RZ_EndpointParse_Exception("RZ_Endpoint::parse tcp or udp or ssl error : " + text);
    }
    // Port and timeout are not reset here: without -p or -t they keep the values they had before
    // the call.
    grid_ = 0;
    qos_ = 0;
    weight_ = -1;
    weightType_ = 0;
    authType_ = AUTH_TYPENONE;

    for (size_t i = 1; i < tokens.size(); ++i) {
        const std::string_view option = tokens[i];
        if (!isOptionToken(option)) {
            throw RZ_EndpointParse_Exception("RZ_Endpoint::parse error : " + text);
        }
        // An argument starting with '-' is the next option, so no value can be negative.
        std::string_view argument;
        if (i + 1 < tokens.size() && tokens[i + 1][0] != '-') argument = tokens[++i];
        applyOption(option[1], argument, text);
    }

    // Must follow the loop: "-w 250 -v 1" and "-v 1 -w 250" both have to end at 100.
    clampWeight();
    if (host_.empty()) {
        throw RZ_EndpointParse_Exception("RZ_Endpoint::parse error : host must not be empty: " +
                                         text);
    }
    if (!isValidHost(host_)) {
        throw RZ_EndpointParse_Exception("RZ_Endpoint::parse -h error : " + text);
    }
    // applyOption stored the host without updating the IPv6 flag, so it goes through setHost even
    // when unchanged.
    setHost(host_ == "*" ? std::string("0.0.0.0") : host_);
}

// A repeated option overrides the earlier one. readNumber leaves its target alone on failure, so
// numbers without a further check are read straight into their fields.
void RZ_Endpoint::applyOption(char option, std::string_view argument, const std::string& text) {
    bool ok = true;
    switch (option) {
        case 'h':
            ok = !argument.empty();
            if (ok) host_ = argument;
            break;
        case 'p': {
            // Read into a local first, so a number above 65535 never reaches port_.
            int port = 0;
            ok = readNumber(argument, port) && port <= 65535;
            if (ok) port_ = port;
            break;
        }
        case 't':
            ok = readNumber(argument, timeout_);
            break;
        case 'g':
            ok = readNumber(argument, grid_);
            break;
        case 'q':
            ok = readNumber(argument, qos_);
            break;
        case 'w':
            ok = readNumber(argument, weight_);
            break;
        case 'v':
            ok = readNumber(argument, weightType_);
            break;
        case 'e': {
            int authType = 0;
            ok = readNumber(argument, authType) &&
                 (authType == AUTH_TYPENONE || authType == AUTH_TYPELOCAL);
            if (ok) authType_ = authType;
            break;
        }
        default:
            return;  // options read elsewhere (such as -s) are skipped with their argument
    }
    if (!ok) {
        throw RZ_EndpointParse_Exception(std::string("RZ_Endpoint::parse -") + option +
                                         " error : " + text);
    }
}

std::string RZ_Endpoint::toString() const {
    std::ostringstream out;
    // A global locale with digit grouping could write port 10000 as "10,000", which readNumber
    // refuses.
    out.imbue(std::locale::classic());
    out << transportWord(type_) << " -h " << host_ << " -p " << port_;
    if (timeout_ != 0) out << " -t " << timeout_;
    if (grid_ != 0) out << " -g " << grid_;
    if (qos_ != 0) out << " -q " << qos_;
    // Left out at -1, the value parse resets it to; written, "-w -1" would be refused.
    if (weight_ != -1) out << " -w " << weight_;
    if (weightType_ != 0) out << " -v " << weightType_;
    if (authType_ != 0) out << " -e " << authType_;
    return out.str();
}

// Parses into a scratch endpoint, so this one stays untouched. True means only that the text is
// accepted; the fields are not compared. Port 70000, a negative timeout or a host containing a
// space gives false.
bool RZ_Endpoint::readsBack() const {
    RZ_Endpoint again;
    try {
        again.parse(toString());
    } catch (const RZ_EndpointParse_Exception&) {
        return false;
    }
    return true;
}

}  // namespace kiv
