#pragma once

// The process-wide error-text registry: result code -> language -> message. Start-up fills it
// once, single-threaded, before other threads read it; it takes no lock.

#include <map>
#include <string>

namespace Tavrin {

constexpr int ENO_LANG_ENGLISH = 0;
constexpr int ENO_LANG_CHINESE = 1;

class ErrorTextRegistry {
public:
    struct Entry {
        int code = 0;
        std::string text;
    };

    static ErrorTextRegistry& instance();

    void add(int code, int language, const std::string& text);
    std::string message(int code, int language) const;

private:
    std::map<int, std::map<int, Entry>> texts_;
};

// Adds or replaces the text of one (code, language) pair; always true.
bool register_eno_message(int code, int language, const std::string& text);
void set_eno_language(int language);
// The message in the current language (English until start-up switches it).
std::string eno_message(int code);
// Never falls back to another language: "undef eno!eno=<code>" for an unknown code,
// "undef eno with lang!eno=<code>" for a code without a text in that language.
std::string eno_message(int code, int language);

}  // namespace Tavrin
