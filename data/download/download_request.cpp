/*
 * Builds and reads the text of a synchronisation request and cuts a connection's byte stream into
 * requests. The accumulator only finds where an object ends by counting braces; whether the text
 * is valid JSON is decided later by parseSyncRequest. Its scan position, depth and string flags
 * survive between calls to feed, so one accumulator must serve one connection, with bytes fed in
 * arrival order.
 */
#include "data/download/download_request.h"

#include <algorithm>
#include <limits>

#include "framework/util/rz_json.h"

namespace Tavrin {

namespace {

// Blanks are tolerated between the leading "1" and the "{", even when they arrive in separate
// receives.
bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A date member as an int, its fraction cut off; false when absent, not a number or outside
// the int range (a cast of such a double would be undefined).
bool readDate(const kiv::JsonValueObj& object, const char* name, double& out) {
    const auto it = object.value.find(name);
    if (it == object.value.end() || !it->second || it->second->getType() != kiv::JsonValue::eNum) return false;
    const double value = static_cast<const kiv::JsonValueNum&>(*it->second).value;
    constexpr double kLow = static_cast<double>(std::numeric_limits<int>::min());
    constexpr double kHigh = static_cast<double>(std::numeric_limits<int>::max()) + 1.0;
    // The bounds are open and one wider than int, since cutting a fraction moves towards zero:
    // 2147483647.5 still fits, 2147483648 does not. Written as a negated "inside" test, it also
    // rejects NaN, for which both comparisons are false.
    if (!(value > kLow - 1.0 && value < kHigh)) return false;
    out = value;
    return true;
}

}  // namespace

std::string buildSyncRequest(const std::string& table, int startDate, int endDate,
                             const std::vector<std::string>& symbols) {
    std::string out = "1{\"table\": ";
    kiv::RZ_Json::appendString(table, out);
    out += ", \"startDate\": ";
    out += std::to_string(startDate);
    out += ", \"endDate\": ";
    out += std::to_string(endDate);
    // Without symbols the member is left out entirely, which parseSyncRequest reads back as an
    // empty list.
    if (symbols.empty()) {
        out += '}';
        return out;
    }
    out += ", \"symbols\": [";
    for (size_t i = 0; i < symbols.size(); ++i) {
        if (i > 0) out += ", ";
        kiv::RZ_Json::appendString(symbols[i], out);
    }
    out += "]}";
    return out;
}

int parseSyncRequest(std::string_view json, SyncRequest& out) {
    kiv::JsonValuePtr root;
    try {
        root = kiv::RZ_Json::parseValue(json);
    } catch (const std::exception&) {
        return kDownloadBadRequest;
    }
    if (!root || root->getType() != kiv::JsonValue::eObj) return kDownloadBadRequest;
    const auto& object = static_cast<const kiv::JsonValueObj&>(*root);
    const auto table = object.value.find("table");
    if (table == object.value.end() || !table->second || table->second->getType() != kiv::JsonValue::eString) {
        return kDownloadBadRequest;
    }
    // Filled locally and moved to `out` only at the end, so a rejected request leaves the caller's
    // object unchanged.
    SyncRequest request;
    request.table = static_cast<const kiv::JsonValueString&>(*table->second).value;
    if (!readDate(object, "startDate", request.startDate) || !readDate(object, "endDate", request.endDate)) {
        return kDownloadBadRequest;
    }
    const auto symbols = object.value.find("symbols");
    if (symbols != object.value.end() && symbols->second && symbols->second->getType() == kiv::JsonValue::eArray) {
        for (const auto& element : static_cast<const kiv::JsonValueArray&>(*symbols->second).value) {
            if (!element || element->getType() != kiv::JsonValue::eString) return kDownloadBadRequest;
            request.symbols.push_back(static_cast<const kiv::JsonValueString&>(*element).value);
        }
    }
    out = std::move(request);
    return 0;
}

RequestAccumulator::Frame RequestAccumulator::finish(Kind kind, size_t end) {
    Frame frame;
    frame.kind = kind;
    // `end` counts the leading "1", so the object is end - 1 bytes long: for "1{}" end is 3 and
    // the two bytes "{}" are copied. This must happen before buffer_ is cleared.
    if (kind == Kind::Sync) frame.json.assign(buffer_, 1, end - 1);
    buffer_.clear();
    scanned_ = 0;
    depth_ = 0;
    inString_ = escaped_ = opened_ = false;
    return frame;
}

// Scans the new bytes of buffer_; the end of the object (one past its "}") or 0.
size_t RequestAccumulator::scan() {
    // Resumes at scanned_, so a request arriving in many pieces is still read only once. A result
    // of 0 cannot be mistaken for an end, and npos means the first non-blank byte was not "{".
    for (; scanned_ < buffer_.size(); ++scanned_) {
        const char c = buffer_[scanned_];
        if (!opened_) {
            if (isJsonSpace(c)) continue;
            if (c != '{') return std::string::npos;
            opened_ = true;
            depth_ = 1;
            continue;
        }
        if (inString_) {
            // The byte after a backslash is skipped whatever it is, so in {"a":"\"}"} the escaped
            // quote does not close the string and the brace behind it is not counted.
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
            }
            continue;
        }
        if (c == '"') {
            inString_ = true;
        } else if (c == '{') {
            ++depth_;
        } else if (c == '}' && --depth_ == 0) {
            return scanned_ + 1;
        }
    }
    return 0;
}

std::vector<RequestAccumulator::Frame> RequestAccumulator::feed(std::string_view bytes) {
    std::vector<Frame> frames;
    std::string rest;  // bytes behind a completed object: the start of the next request
    while (!bytes.empty()) {
        // The first byte selects the kind only when no request is pending; a "0" arriving in the
        // middle of an object is part of that object.
        if (buffer_.empty()) {
            // A heartbeat, a bad first byte or a non-object takes the rest of its receive along.
            if (bytes[0] == '0') {
                frames.push_back(finish(Kind::Heartbeat));
                break;
            }
            if (bytes[0] != '1') {
                frames.push_back(finish(Kind::Ignored));
                break;
            }
            scanned_ = 1;
        }
        // Only bytes that can still belong to the request are kept, so memory stays bounded.
        const size_t take = std::min(bytes.size(), kMaxRequestBytes + 1 - buffer_.size());
        buffer_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        const size_t end = scan();
        if (end == std::string::npos) {
            frames.push_back(finish(Kind::NotObject));
            break;
        }
        if (end > kMaxRequestBytes || (end == 0 && buffer_.size() > kMaxRequestBytes)) {
            frames.push_back(finish(Kind::TooLarge));
            break;
        }
        // The object is still open: buffer_ and the scan state stay as they are for the next
        // receive.
        if (end == 0) break;
        // The order matters: the tail is copied before finish clears buffer_, and `bytes` may
        // still view the old `rest`, so it is appended before `rest` is replaced. "1{}0" thus
        // gives a Sync, then a Heartbeat.
        std::string next = buffer_.substr(end);
        next.append(bytes);
        frames.push_back(finish(Kind::Sync, end));
        rest = std::move(next);
        bytes = rest;
    }
    return frames;
}

}  // namespace Tavrin
