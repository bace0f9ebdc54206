#pragma once
// The framework's JSON: a tree of reference-counted nodes, a lenient parser and a writer with
// fixed spacing. JSON null is the null handle; there is no node class for it.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/base/rz_exception.h"
#include "framework/base/rz_handle.h"

namespace kiv {

KIV_DECLARE_EXCEPTION(RZ_Json_Exception, RZ_Exception);

class JsonValue : public RZ_HandleBase {
  public:
    enum Type : int { eString = 0, eNum = 1, eObj = 2, eArray = 3, eBoolean = 4 };

    ~JsonValue() override = default;
    virtual int getType() const = 0;
};

using JsonValuePtr = RZ_AutoPtr<JsonValue>;

class JsonValueString : public JsonValue {
  public:
    JsonValueString() = default;
    explicit JsonValueString(std::string v) : value(std::move(v)) {}
    int getType() const override { return eString; }

    std::string value;
};

class JsonValueNum : public JsonValue {
  public:
    JsonValueNum() = default;
    explicit JsonValueNum(double v) : value(v) {}
    explicit JsonValueNum(int32_t v) : value(static_cast<double>(v)), isInt(true) {}
    explicit JsonValueNum(long v) : value(static_cast<double>(v)), isInt(true) {}
    explicit JsonValueNum(long long v) : value(static_cast<double>(v)), isInt(true) {}
    JsonValueNum(double v, bool integral) : value(v), isInt(integral) {}
    int getType() const override { return eNum; }

    double value = 0.0;
    bool isInt = false;
};

// Subscript assignment replaces an existing member; insert/emplace keep the first one.
class JsonValueObj : public JsonValue {
  public:
    int getType() const override { return eObj; }

    std::unordered_map<std::string, JsonValuePtr> value;
};

class JsonValueArray : public JsonValue {
  public:
    int getType() const override { return eArray; }

    std::vector<JsonValuePtr> value;
};

class JsonValueBoolean : public JsonValue {
  public:
    JsonValueBoolean() = default;
    explicit JsonValueBoolean(bool v) : value(v) {}
    int getType() const override { return eBoolean; }

    bool value = false;
};

using JsonValueStringPtr = RZ_AutoPtr<JsonValueString>;
using JsonValueNumPtr = RZ_AutoPtr<JsonValueNum>;
using JsonValueObjPtr = RZ_AutoPtr<JsonValueObj>;
using JsonValueArrayPtr = RZ_AutoPtr<JsonValueArray>;
using JsonValueBooleanPtr = RZ_AutoPtr<JsonValueBoolean>;

class RZ_Json {
  public:
    // Arrays and objects nested deeper than this are refused rather than exhausting the stack.
    static constexpr unsigned kMaxDepth = 512;

    // Parses one value at the start of the text; whatever follows it is not examined.
    static JsonValuePtr parseValue(std::string_view text);

    static std::string toText(const JsonValuePtr& value);
    static void appendValue(const JsonValuePtr& value, std::string& out);

    // The writer's escaping of one string, quotes included.
    static void appendString(std::string_view text, std::string& out);
    // "%f" without trailing zeros (and without the point when nothing follows it), independent
    // of the process locale; NaN and infinities, which JSON cannot hold, as null.
    static void appendDouble(double value, std::string& out);
};

}  // namespace kiv
