/*
 * Turns result codes into message text through a two-level map held by one registry object. The
 * free functions forward to that object. The one-argument lookup first reads the current language
 * from an atomic, then calls the two-argument one.
 */
#include "api/eno_registry.h"

#include <atomic>

namespace Tavrin {
namespace {

std::atomic<int> current_language{ENO_LANG_ENGLISH};

}  // namespace

ErrorTextRegistry& ErrorTextRegistry::instance() {
    // Never destroyed: code running during process exit may still ask for a message.
    static ErrorTextRegistry* registry = new ErrorTextRegistry;
    return *registry;
}

void ErrorTextRegistry::add(int code, int language, const std::string& text) {
    Entry& entry = texts_[code][language];
    entry.code = code;
    entry.text = text;
}

// Uses find rather than operator[], so asking for an unknown code never adds an empty entry to the
// map.
std::string ErrorTextRegistry::message(int code, int language) const {
    const auto by_code = texts_.find(code);
    if (by_code == texts_.end()) return "undef eno!eno=" + std::to_string(code);
    const auto by_language = by_code->second.find(language);
    if (by_language == by_code->second.end()) return "undef eno with lang!eno=" + std::to_string(code);
    return by_language->second.text;
}

bool register_eno_message(int code, int language, const std::string& text) {
    ErrorTextRegistry::instance().add(code, language, text);
    return true;
}

// Relaxed order is enough because the number stands alone: no other data is published through it.
void set_eno_language(int language) { current_language.store(language, std::memory_order_relaxed); }

std::string eno_message(int code) {
    return eno_message(code, current_language.load(std::memory_order_relaxed));
}

std::string eno_message(int code, int language) {
    return ErrorTextRegistry::instance().message(code, language);
}

}  // namespace Tavrin
