#include "common/json_read.h"

#include <memory>
#include <optional>
#include <sstream>

#include <json/reader.h>

#include "common/eno_codes.h"

namespace Tavrin::config {

namespace {

// jsoncpp's own reasons that carry quotes; no text of the document is in them.
constexpr std::string_view kQuotedReasons[] = {
    "Missing '}' or object member name",
    "Missing ':' after object member name",
    "Missing ',' or '}' in object declaration",
    "Missing ',' or ']' in array declaration",
};

// A reason line without document text: jsoncpp quotes a bad number token (and a duplicate key)
// in its reason, and such a token may be part of a secret.
std::string reasonWithoutSourceText(const std::string& line) {
    if (line.find('\'') == std::string::npos) return line;
    for (std::string_view reason : kQuotedReasons) {
        if (line.find(reason) != std::string::npos) return line;
    }
    const std::string_view notANumber = "' is not a number.";
    if (line.size() >= notANumber.size() &&
        line.compare(line.size() - notANumber.size(), notANumber.size(), notANumber) == 0) {
        return "  Invalid number.";
    }
    return "  Invalid value.";
}

// A key as a message shows it: printable bytes only, at most 64 of them.
std::string shownKey(std::string_view key) {
    constexpr size_t kShown = 64;
    std::string shown;
    for (const char c : key.substr(0, kShown)) shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    if (key.size() > kShown) shown += "...";
    return shown;
}

// The key of a "Duplicate key: '<key>'" reason at the start of `rest`; the key may hold any byte,
// line ends too, so it ends at the quote before the next reason or the end.
std::optional<std::string_view> duplicateKey(std::string_view rest) {
    constexpr std::string_view kDuplicate = "  Duplicate key: '";
    if (rest.substr(0, kDuplicate.size()) != kDuplicate) return std::nullopt;
    for (size_t end = rest.find("'\n", kDuplicate.size()); end != std::string_view::npos;
         end = rest.find("'\n", end + 1)) {
        const std::string_view after = rest.substr(end + 2);
        if (after.empty() || after.substr(0, 7) == "* Line ") {
            return rest.substr(kDuplicate.size(), end - kDuplicate.size());
        }
    }
    return std::nullopt;
}

// A duplicate key or text after the document, when the first reason is one of them, as one
// line: "duplicate key \"user\" at line 1, column 30". Empty for any other reason.
std::string documentShapeError(std::string_view reasons) {
    constexpr std::string_view kPosition = "* Line ";
    constexpr std::string_view kColumn = ", Column ";
    constexpr std::string_view kExtra = "  Extra non-whitespace after JSON value.\n";
    const size_t lineEnd = reasons.find('\n');
    if (reasons.substr(0, kPosition.size()) != kPosition || lineEnd == std::string_view::npos) return {};
    std::string where(reasons.substr(kPosition.size(), lineEnd - kPosition.size()));  // "1, Column 30"
    if (const size_t column = where.find(kColumn); column != std::string::npos) {
        where.replace(column, kColumn.size(), ", column ");
    }
    where = " at line " + where;
    const std::string_view rest = reasons.substr(lineEnd + 1);
    if (const std::optional<std::string_view> key = duplicateKey(rest)) {
        return "duplicate key \"" + shownKey(*key) + "\"" + where;
    }
    if (rest.substr(0, kExtra.size()) == kExtra) return "text after the end of the document" + where;
    return {};
}

std::string withoutSourceText(const std::string& reasons) {
    std::istringstream in(reasons);
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
        out += reasonWithoutSourceText(line);
        out += '\n';
    }
    return out;
}

template <typename T>
T convertChecked(const Json::Value& value, const KeyName& key, Json::ValueType type,
                 T (Json::Value::*as)() const) {
    if (!value.isConvertibleTo(type)) throwTypeError(key);
    try {
        return (value.*as)();
    } catch (const Json::Exception&) {
        throwTypeError(key);
    }
}

template <typename T>
bool readWith(const Json::Value& object, Key key, T& out, std::string_view prefix,
              T (*convert)(const Json::Value&, const KeyName&)) {
    const Json::Value* value = detail::findMember(object, key);
    if (value == nullptr) return false;
    out = convert(*value, KeyName(prefix, key.name()));
    return true;
}

}  // namespace

Json::Value parseDocument(const std::string& text, Strictness strictness) {
    // Making a reader costs as much as parsing a small document; each thread keeps one of each.
    const auto make = [](bool strict) {
        Json::CharReaderBuilder builder;
        builder["allowComments"] = true;
        builder["collectComments"] = false;
        builder["stackLimit"] = kMaxDepth;
        builder["rejectDupKeys"] = strict;
        builder["failIfExtra"] = strict;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    };
    thread_local const std::unique_ptr<Json::CharReader> strictReader = make(true);
    thread_local const std::unique_ptr<Json::CharReader> lenientReader = make(false);
    const std::unique_ptr<Json::CharReader>& reader =
        strictness == Strictness::kConfiguration ? strictReader : lenientReader;
    Json::Value root;
    std::string reasons;
    bool ok = false;
    try {
        ok = reader->parse(text.data(), text.data() + text.size(), &root, &reasons);
    } catch (const Json::Exception&) {
        // The nesting limit is reported by an exception.
        reasons = "* Nesting deeper than " + std::to_string(kMaxDepth) + ".\n";
    }
    if (!ok) {
        const std::string shape = documentShapeError(reasons);
        if (!shape.empty()) throwEno(ENO_SDK_CONFIG_JSON_PARSE_ERROR, "Config json parser error: " + shape);
        throwEno(ENO_SDK_CONFIG_JSON_PARSE_ERROR,
                 "Config json parser error \n" + withoutSourceText(reasons));
    }
    return root;
}

void throwTypeError(const KeyName& key) {
    throwEno(ENO_SDK_CONFIG_JSON_PARSE_ERROR, "Config [" + key.text() + "] type error");
}

void requireObject(const Json::Value& value, const KeyName& key) {
    if (!value.isObject()) throwTypeError(key);
}

void requireArray(const Json::Value& value, const KeyName& key) {
    if (!value.isArray()) throwTypeError(key);
}

std::string toString(const Json::Value& value, const KeyName& key) {
    return convertChecked<std::string>(value, key, Json::stringValue, &Json::Value::asString);
}

bool toBool(const Json::Value& value, const KeyName& key) {
    return convertChecked<bool>(value, key, Json::booleanValue, &Json::Value::asBool);
}

int32_t toInt(const Json::Value& value, const KeyName& key) {
    return convertChecked<Json::Int>(value, key, Json::intValue, &Json::Value::asInt);
}

uint32_t toUInt(const Json::Value& value, const KeyName& key) {
    return convertChecked<Json::UInt>(value, key, Json::uintValue, &Json::Value::asUInt);
}

uint64_t toUInt64(const Json::Value& value, const KeyName& key) {
    // jsoncpp has no 64-bit type to test against: accept what asUInt64 converts exactly.
    const bool convertible =
        value.isUInt64() || value.isBool() || value.isNull() ||
        (value.isDouble() && value.asDouble() >= 0.0 &&
         value.asDouble() < 18446744073709551616.0);
    if (!convertible) throwTypeError(key);
    try {
        return value.asUInt64();
    } catch (const Json::Exception&) {
        throwTypeError(key);
    }
}

double toDouble(const Json::Value& value, const KeyName& key) {
    return convertChecked<double>(value, key, Json::realValue, &Json::Value::asDouble);
}

namespace detail {

const Json::Value* findMember(const Json::Value& object, Key key) {
    if (!object.isObject()) return nullptr;
    const char* name = key.name();
    return object.find(name, name + std::char_traits<char>::length(name));
}

bool readMember(const Json::Value& object, Key key, std::string& out, std::string_view prefix) {
    return readWith<std::string>(object, key, out, prefix, &toString);
}
bool readMember(const Json::Value& object, Key key, bool& out, std::string_view prefix) {
    return readWith<bool>(object, key, out, prefix, &toBool);
}
bool readMember(const Json::Value& object, Key key, int32_t& out, std::string_view prefix) {
    return readWith<int32_t>(object, key, out, prefix, &toInt);
}
bool readMember(const Json::Value& object, Key key, uint32_t& out, std::string_view prefix) {
    return readWith<uint32_t>(object, key, out, prefix, &toUInt);
}
bool readMember(const Json::Value& object, Key key, uint64_t& out, std::string_view prefix) {
    return readWith<uint64_t>(object, key, out, prefix, &toUInt64);
}
bool readMember(const Json::Value& object, Key key, double& out, std::string_view prefix) {
    return readWith<double>(object, key, out, prefix, &toDouble);
}

}  // namespace detail

}  // namespace Tavrin::config
