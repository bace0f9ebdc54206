#pragma once
// JSON forms of the generated structs (framework and protocol alike), shared by every generated
// writeToJson and writeToJsonString: one overload or template per field type, so that vectors and maps of any
// depth render the same way.
//
// Two paths give the same text: toJson builds the framework's JSON tree (writeToJson), and
// appendJson writes the text straight away (writeToJsonString), member by member in
// declaration order, with the tree writer's spacing, escapes and number forms.

#include <charconv>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/util/rz_json.h"

namespace kiv::idl {

// Stands in for a secret field in every JSON form, whatever the secret holds.
inline constexpr const char* kMaskText = "******";

// A generated struct with a JSON form.
template <typename T>
concept JsonStruct = requires(const T& value, std::string& out) {
    value.writeToJson();
    value.appendJsonText(out);
};

// Containers nest in any order, so every template is declared before any is defined.
template <JsonStruct T> kiv::JsonValuePtr toJson(const T& value);
template <typename T> kiv::JsonValuePtr toJson(const std::vector<T>& values);
template <typename K, typename V> kiv::JsonValuePtr toJson(const std::map<K, V>& values);
template <JsonStruct T> void appendJson(std::string& out, const T& value);
template <typename T> void appendJson(std::string& out, const std::vector<T>& values);
template <typename K, typename V> void appendJson(std::string& out, const std::map<K, V>& values);

// ---- tree values ----------------------------------------------------------------------------

inline kiv::JsonValuePtr toJson(bool value) { return new kiv::JsonValueBoolean(value); }
inline kiv::JsonValuePtr toJson(int32_t value) { return new kiv::JsonValueNum(value); }
inline kiv::JsonValuePtr toJson(uint32_t value) {
    return new kiv::JsonValueNum(static_cast<int64_t>(value));
}
inline kiv::JsonValuePtr toJson(int64_t value) { return new kiv::JsonValueNum(value); }
inline kiv::JsonValuePtr toJson(double value) { return new kiv::JsonValueNum(value); }
inline kiv::JsonValuePtr toJson(float value) {
    return new kiv::JsonValueNum(static_cast<double>(value));
}
inline kiv::JsonValuePtr toJson(const std::string& value) {
    return new kiv::JsonValueString(value);
}
inline kiv::JsonValuePtr toJson(const std::vector<char>& value) {
    return new kiv::JsonValueString(std::string(value.begin(), value.end()));
}
inline kiv::JsonValuePtr maskedValue() { return new kiv::JsonValueString(kMaskText); }

template <JsonStruct T>
kiv::JsonValuePtr toJson(const T& value) {
    return value.writeToJson();
}

template <typename T>
kiv::JsonValuePtr toJson(const std::vector<T>& values) {
    kiv::JsonValueArrayPtr array = new kiv::JsonValueArray();
    array->value.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) array->value[i] = toJson(values[i]);
    return array;
}

inline std::string jsonKey(const std::string& key) { return key; }
inline std::string jsonKey(int32_t key) { return std::to_string(key); }

template <typename K, typename V>
kiv::JsonValuePtr toJson(const std::map<K, V>& values) {
    kiv::JsonValueObjPtr object = new kiv::JsonValueObj();
    object->value.reserve(values.size());
    for (const auto& [key, value] : values) object->value.emplace(jsonKey(key), toJson(value));
    return object;
}

// ---- text ------------------------------------------------------------------------------------

// An integer-flagged number: the value held as a double, truncated back to 64 bits (so a long
// beyond 2^53 renders rounded, as the tree does); outside the 64-bit range it keeps its value.
inline void appendInteger(std::string& out, double value) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (!(value >= -kLimit && value < kLimit)) {
        kiv::RZ_Json::appendDouble(value, out);
        return;
    }
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(value));
    out.append(buffer, static_cast<size_t>(result.ptr - buffer));
}

inline void appendJson(std::string& out, bool value) { out += value ? "true" : "false"; }
inline void appendJson(std::string& out, int32_t value) {
    appendInteger(out, static_cast<double>(value));
}
inline void appendJson(std::string& out, uint32_t value) {
    appendInteger(out, static_cast<double>(value));
}
inline void appendJson(std::string& out, int64_t value) {
    appendInteger(out, static_cast<double>(value));
}
inline void appendJson(std::string& out, double value) { kiv::RZ_Json::appendDouble(value, out); }
inline void appendJson(std::string& out, float value) {
    kiv::RZ_Json::appendDouble(static_cast<double>(value), out);
}
inline void appendJson(std::string& out, const std::string& value) {
    kiv::RZ_Json::appendString(value, out);
}
inline void appendJson(std::string& out, const std::vector<char>& value) {
    kiv::RZ_Json::appendString(std::string_view(value.data(), value.size()), out);
}
inline void appendMasked(std::string& out) { kiv::RZ_Json::appendString(kMaskText, out); }

template <JsonStruct T>
void appendJson(std::string& out, const T& value) {
    value.appendJsonText(out);
}

template <typename T>
void appendJson(std::string& out, const std::vector<T>& values) {
    out += "[ ";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        appendJson(out, values[i]);
    }
    out += " ]";
}

inline void appendJsonKey(std::string& out, const std::string& key) {
    kiv::RZ_Json::appendString(key, out);
}
inline void appendJsonKey(std::string& out, int32_t key) {
    out += '"';
    appendInteger(out, static_cast<double>(key));
    out += '"';
}

template <typename K, typename V>
void appendJson(std::string& out, const std::map<K, V>& values) {
    out += "{ ";
    bool first = true;
    for (const auto& [key, value] : values) {
        if (!first) out += ", ";
        first = false;
        appendJsonKey(out, key);
        out += ": ";
        appendJson(out, value);
    }
    out += " }";
}

// The texts of the elements, each through a string stream, joined by the separator.
template <typename T>
std::string joinJsonTexts(const std::vector<T>& values, const std::string& separator) {
    std::ostringstream stream;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) stream << separator;
        stream << values[i].writeToJsonString();
    }
    return stream.str();
}

}  // namespace kiv::idl
