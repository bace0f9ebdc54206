#pragma once
// The configuration keys as values the compiler checks. kKnownKeys is the table of
// common/config_keys.def; a config::Key names one of its entries and is built only at compile
// time, from the key's path, so a reader (findMember, readMember) cannot read a key the table
// does not list: the warnings for unknown keys and docs/configuration.md stay true to the readers.
// The readers look keys up in a config::Section, an object of the document typed by its path,
// and take a config::KeyOf that section: a key of another section does not compile either.
//
//   const config::Section<"initialize"> initialize(*initializeValue);
//   const Json::Value* bars = config::findMember(initialize, "initialize.bars");   // listed
//   config::readMember(bar, "initialize.bars[].cout", count);   // does not compile:
//   //   call to non-'constexpr' function 'void Tavrin::config::keyNotListedInConfigKeysDef()'
//   config::findMember(initialize, "loglevel");                // does not compile:
//   //   call to non-'constexpr' function 'void Tavrin::config::keyOfAnotherSection()'
//
// A path is the key's name at the top level and "<section>.<name>" below it
// ("initialize.bars[].interval"). Values only; any thread.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace Json {
class Value;
}

namespace Tavrin::config {

struct KnownKey {
    const char* section;  // "" for the top level; "initialize.bars[]" for each bar
    const char* name;
};

// Every key of the table, in table order.
inline constexpr KnownKey kKnownKeys[] = {
#define CONFIG_KEY(section, name) {section, name},
#include "common/config_keys.def"
#undef CONFIG_KEY
};

// Not constexpr: reaching it in a Key's constructor makes the key's path fail to compile.
void keyNotListedInConfigKeysDef();

class Key {
  public:
    // Implicit, so a reader takes the path literal itself.
    consteval Key(const char* path) : key_(find(path)) {}
    constexpr const char* section() const { return key_->section; }
    constexpr const char* name() const { return key_->name; }

  private:
    static consteval bool startsWith(const char*& text, const char* prefix) {
        for (; *prefix != '\0'; ++prefix, ++text) {
            if (*text != *prefix) return false;
        }
        return true;
    }
    static consteval bool hasPath(const KnownKey& key, const char* path) {
        if (*key.section != '\0' && !(startsWith(path, key.section) && startsWith(path, "."))) return false;
        return startsWith(path, key.name) && *path == '\0';
    }
    static consteval const KnownKey* find(const char* path) {
        for (const KnownKey& key : kKnownKeys) {
            if (hasPath(key, path)) return &key;
        }
        keyNotListedInConfigKeysDef();
        return nullptr;
    }

    const KnownKey* key_;
};

// A section's path as a template argument ("" for the top level, "initialize.bars[]").
template <size_t N>
struct SectionPath {
    consteval SectionPath(const char (&path)[N]) { std::copy_n(path, N, text); }
    char text[N];
};

// Not constexpr: reaching it in a KeyOf's constructor makes the look-up fail to compile.
void keyOfAnotherSection();

// A key of the section at `Path`.
template <SectionPath Path>
class KeyOf : public Key {
  public:
    consteval KeyOf(const char* path) : Key(path) {
        if (std::string_view(section()) != std::string_view(Path.text)) keyOfAnotherSection();
    }
};

// An object of the configuration document, the section at `Path`. Borrows the value.
template <SectionPath Path>
class Section {
  public:
    explicit Section(const Json::Value& value) : value_(&value) {}
    const Json::Value& json() const { return *value_; }

  private:
    const Json::Value* value_;
};

using Top = Section<"">;
using TopKey = KeyOf<"">;

}  // namespace Tavrin::config
