#pragma once
// Typed reads of the configuration document. jsoncpp raises its own exceptions on a wrong type
// (and asserts on member access to a non-object); these readers test first and raise the
// configuration error "[ENO_SDK_CONFIG_JSON_PARSE_ERROR]Config [<key>] type error" instead, so
// no jsoncpp exception leaves a reader. `key` names the value as the messages do
// ("initialize.commission", "initialize.bars[0].count").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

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

// Unchecked by section: the readers reach these through the templates below.
namespace detail {
const Json::Value* findMember(const Json::Value& object, Key key);
bool readMember(const Json::Value& object, Key key, std::string& out, std::string_view prefix);
bool readMember(const Json::Value& object, Key key, bool& out, std::string_view prefix);
bool readMember(const Json::Value& object, Key key, int32_t& out, std::string_view prefix);
bool readMember(const Json::Value& object, Key key, uint32_t& out, std::string_view prefix);
bool readMember(const Json::Value& object, Key key, uint64_t& out, std::string_view prefix);
bool readMember(const Json::Value& object, Key key, double& out, std::string_view prefix);
}  // namespace detail

// The member `key` names in `object`, or nullptr when it is absent (or `object` is no object).
// Only a key of the table, and of the object's section, builds the key (config_key.h).
template <SectionPath Path>
const Json::Value* findMember(Section<Path> object, std::type_identity_t<KeyOf<Path>> key) {
    return detail::findMember(object.json(), key);
}
// The member of `parent` that is the section at `Path`, or nothing when absent.
template <SectionPath Path, SectionPath Parent>
std::optional<Section<Path>> findSection(Section<Parent> parent) {
    static constexpr KeyOf<Parent> kKey(Path.text);  // the section's own key, one of the parent's
    const Json::Value* value = detail::findMember(parent.json(), kKey);
    if (value == nullptr) return std::nullopt;
    return Section<Path>(*value);
}

void requireObject(const Json::Value& value, const KeyName& key);
template <SectionPath Path>
void requireObject(Section<Path> section, const KeyName& key) {
    requireObject(section.json(), key);
}
void requireArray(const Json::Value& value, const KeyName& key);

std::string toString(const Json::Value& value, const KeyName& key);
bool toBool(const Json::Value& value, const KeyName& key);
int32_t toInt(const Json::Value& value, const KeyName& key);
uint32_t toUInt(const Json::Value& value, const KeyName& key);
uint64_t toUInt64(const Json::Value& value, const KeyName& key);
double toDouble(const Json::Value& value, const KeyName& key);

// Reads the member `key` names into `out` when present; returns whether it was. The error key
// is prefix + the key's name. `out` is a std::string, bool, int32_t, uint32_t, uint64_t or double.
template <SectionPath Path, typename T>
bool readMember(Section<Path> object, std::type_identity_t<KeyOf<Path>> key, T& out, std::string_view prefix = {}) {
    return detail::readMember(object.json(), key, out, prefix);
}

}  // namespace Tavrin::config
