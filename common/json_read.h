#pragma once
// Typed reads of the configuration document. jsoncpp raises its own exceptions on a wrong type
// (and asserts on member access to a non-object); these readers test first and raise the
// configuration error "[ENO_SDK_CONFIG_JSON_PARSE_ERROR]Config [<key>] type error" instead, so
// no jsoncpp exception leaves a reader. `key` names the value as the messages do
// ("initialize.commission", "initialize.bars[0].count").

#include <cstdint>
#include <string>
#include <string_view>

#include <json/value.h>

#include "common/config_key.h"

namespace Tavrin::config {

// The nesting limit of configuration documents: deeper texts are refused while parsing.
constexpr int kMaxDepth = 256;

// kConfiguration: a configuration file or text a user writes, where a duplicate key (the later
// one would win unseen) and text after the document are refused. kLenient takes both, for texts
// a peer sends.
enum class Strictness { kConfiguration, kLenient };

// Parses a configuration text (comments allowed). A malformed text raises code 60011 with
// "Config json parser error \n" and the parser's positions and reasons, never a value of the text;
// a duplicate key or text after the document with one line, "Config json parser error: " and
// "duplicate key \"<key>\" at line L, column C" or "text after the end of the document at line L,
// column C".
Json::Value parseDocument(const std::string& text, Strictness strictness = Strictness::kConfiguration);

// The name of a value in messages, put together only when a message is written: reading a
// valid document builds no key texts.
class KeyName {
  public:
    KeyName(const char* name) : name_(name) {}
    KeyName(const std::string& name) : name_(name) {}
    KeyName(std::string_view prefix, std::string_view name) : prefix_(prefix), name_(name) {}
    std::string text() const { return std::string(prefix_).append(name_); }

  private:
    std::string_view prefix_;
    std::string_view name_;
};

[[noreturn]] void throwTypeError(const KeyName& key);

// The member `key` names in `object`, or nullptr when it is absent. `object` must be an object
// (checked by requireObject where it comes from the document). Only a key of the table builds a
// Key (config_key.h).
const Json::Value* findMember(const Json::Value& object, Key key);
void requireObject(const Json::Value& value, const KeyName& key);
void requireArray(const Json::Value& value, const KeyName& key);

std::string toString(const Json::Value& value, const KeyName& key);
bool toBool(const Json::Value& value, const KeyName& key);
int32_t toInt(const Json::Value& value, const KeyName& key);
uint32_t toUInt(const Json::Value& value, const KeyName& key);
uint64_t toUInt64(const Json::Value& value, const KeyName& key);
double toDouble(const Json::Value& value, const KeyName& key);

// Reads the member `key` names into `out` when present; returns whether it was. The error key
// is prefix + the key's name.
bool readMember(const Json::Value& object, Key key, std::string& out, std::string_view prefix = {});
bool readMember(const Json::Value& object, Key key, bool& out, std::string_view prefix = {});
bool readMember(const Json::Value& object, Key key, int32_t& out, std::string_view prefix = {});
bool readMember(const Json::Value& object, Key key, uint32_t& out, std::string_view prefix = {});
bool readMember(const Json::Value& object, Key key, uint64_t& out, std::string_view prefix = {});
bool readMember(const Json::Value& object, Key key, double& out, std::string_view prefix = {});

}  // namespace Tavrin::config
