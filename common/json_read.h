#pragma once
// Typed reads of the configuration document. jsoncpp raises its own exceptions on a wrong type
// (and asserts on member access to a non-object); these readers test first and raise the
// configuration error "[ENO_SDK_CONFIG_JSON_PARSE_ERROR]Config [<key>] type error" instead, so
// no jsoncpp exception leaves a reader. `key` names the value as the messages do
// ("initialize-commission").

#include <cstdint>
#include <string>

#include <json/value.h>

namespace Tavrin::config {

// The nesting limit of configuration documents: deeper texts are refused while parsing.
constexpr int kMaxDepth = 256;

// Parses a configuration text (comments allowed). A malformed text raises code 60011 with
// "Config json parser error \n" and the parser's positions and reasons, never a value of the text.
Json::Value parseDocument(const std::string& text);

[[noreturn]] void throwTypeError(const std::string& key);

// The member `name` of `object`, or nullptr when it is absent. `object` must be an object
// (checked by requireObject where it comes from the document).
const Json::Value* findMember(const Json::Value& object, const char* name);
void requireObject(const Json::Value& value, const std::string& key);
void requireArray(const Json::Value& value, const std::string& key);

std::string toString(const Json::Value& value, const std::string& key);
bool toBool(const Json::Value& value, const std::string& key);
int32_t toInt(const Json::Value& value, const std::string& key);
uint32_t toUInt(const Json::Value& value, const std::string& key);
uint64_t toUInt64(const Json::Value& value, const std::string& key);
double toDouble(const Json::Value& value, const std::string& key);

// Reads member `name` into `out` when present; returns whether it was. The error key is
// prefix + name.
bool readMember(const Json::Value& object, const char* name, std::string& out, const std::string& prefix = "");
bool readMember(const Json::Value& object, const char* name, bool& out, const std::string& prefix = "");
bool readMember(const Json::Value& object, const char* name, int32_t& out, const std::string& prefix = "");
bool readMember(const Json::Value& object, const char* name, uint32_t& out, const std::string& prefix = "");
bool readMember(const Json::Value& object, const char* name, uint64_t& out, const std::string& prefix = "");
bool readMember(const Json::Value& object, const char* name, double& out, const std::string& prefix = "");

}  // namespace Tavrin::config
