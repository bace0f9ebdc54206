/*
 * Turns an argument vector into values held by registered option objects. add_option fills the
 * table; parse rebuilds the letter index from it, walks the arguments and passes them through
 * set_option, where the option object reads its own text. Options have to be registered before
 * parse, and the values and result lists are meant to be read after it. Refused values become
 * texts in errors_, while registering a name twice or asking exist about an unknown one throws.
 */
#include "framework/util/rz_argparser.h"

#include <algorithm>

namespace kiv {

void rz_argparser::add_option(std::unique_ptr<option_base> option) {
    const std::string name = option->name();
    // The check precedes both insertions, so a refused option changes neither container. options_
    // owns the object and ordered_ borrows its raw pointer, which has to be taken before the move
    // below.
    if (options_.count(name) != 0) throw cmdline_error("multiple definition: " + name);
    ordered_.push_back(option.get());
    options_.emplace(name, std::move(option));
}

bool rz_argparser::exist(const std::string& name) const {
    const auto found = options_.find(name);
    if (found == options_.end()) throw cmdline_error("there is no flag: --" + name);
    return found->second->has_set();
}

std::string rz_argparser::usage() const {
    std::string text = "usage: " + program_name_ + " ";
    for (const option_base* option : ordered_) {
        if (option->must()) text += option->short_description() + " ";
    }
    text += "[options] ... " + footer_ + "\n" + "options:\n";
    size_t width = 0;
    for (const option_base* option : ordered_) width = std::max(width, option->name().size());
    for (const option_base* option : ordered_) {
        // Six spaces match the width of "  -c, ", so options without a letter line up. With a
        // longest name of 6, a name of 4 characters is followed by 6 spaces.
        text += option->short_name() != 0 ? std::string("  -") + option->short_name() + ", " : std::string(6, ' ');
        text += "--" + option->name() + std::string(width + 4 - option->name().size(), ' ');
        text += option->description() + "\n";
    }
    return text;
}

std::string rz_argparser::error_text() const {
    std::string text;
    for (const std::string& error : errors_) text += error + "\n";
    return text;
}

void rz_argparser::set_option(const std::string& name, const std::string& value) {
    const auto found = options_.find(name);
    if (found == options_.end()) {
        errors_.push_back("undefined option: --" + name);
        return;
    }
    if (!found->second->set(value)) errors_.push_back("option value is invalid: --" + name + "=" + value);
}

void rz_argparser::set_option(const std::string& name) {
    const auto found = options_.find(name);
    if (found == options_.end()) {
        errors_.push_back("undefined option: --" + name);
        return;
    }
    if (!found->second->set()) errors_.push_back("option needs value: --" + name);
}

bool rz_argparser::long_name_of(char letter, std::string& name) const {
    const auto found = short_names_.find(letter);
    if (found == short_names_.end()) return false;
    name = found->second;
    return true;
}

// In "-abc 5" a and b are set as flags and only c may take the 5. index is the caller's loop
// counter, so advancing it keeps the value from being read again as an argument. letters must not
// be empty; parse passes at least one character.
void rz_argparser::parse_short_group(const std::string& letters, int& index, int argc, const char* const argv[]) {
    std::string name;
    for (size_t i = 0; i + 1 < letters.size(); ++i) {
        const char letter = letters[i];
        if (!long_name_of(letter, name)) {
            undefined_.push_back(std::string("undefined short option: -") + letter);
        } else if (name.empty()) {
            errors_.push_back(std::string("ambiguous short option: -") + letter);
        } else {
            set_option(name);
        }
    }
    const char last = letters.back();
    if (!long_name_of(last, name)) {
        undefined_.push_back(std::string("undefined short option: -") + last);
    } else if (name.empty()) {
        errors_.push_back(std::string("ambiguous short option: -") + last);
    } else if (index + 1 < argc && options_.at(name)->has_value()) {
        ++index;
        set_option(name, argv[index] != nullptr ? argv[index] : "");
    } else {
        set_option(name);
    }
}

bool rz_argparser::parse(int argc, const char* const argv[]) {
    errors_.clear();
    others_.clear();
    if (argc < 1) {
        errors_.push_back("argument number must be longer than 0");
        return false;
    }
    if (program_name_.empty() && argv[0] != nullptr) program_name_ = argv[0];

    short_names_.clear();
    for (const auto& [name, option] : options_) {
        const char letter = option->short_name();
        if (letter == 0) continue;
        // A letter shared by two options ends the parse here, before any argument is read.
        if (short_names_.count(letter) != 0) {
            short_names_[letter] = "";
            errors_.push_back(std::string("short option '") + letter + "' is ambiguous");
            return false;
        }
        short_names_[letter] = name;
    }

    for (int index = 1; index < argc; ++index) {
        const std::string arg = argv[index] != nullptr ? argv[index] : "";
        if (arg.compare(0, 2, "--") == 0) {
            // Only the first "=" splits, so "--a=b=c" gives the name a and the value b=c.
            const size_t equals = arg.find('=', 2);
            if (equals != std::string::npos) {
                set_option(arg.substr(2, equals - 2), arg.substr(equals + 1));
                continue;
            }
            const std::string name = arg.substr(2);
            const auto found = options_.find(name);
            if (found == options_.end()) {
                // The next word is not consumed: in "--foo bar" with foo unregistered, bar lands
                // in others_.
                undefined_.push_back("undefined option: --" + name);
            } else if (found->second->has_value()) {
                if (index + 1 < argc) {
                    set_option(name, argv[++index] != nullptr ? argv[index] : "");
                } else {
                    errors_.push_back("option needs value: --" + name);
                }
            } else {
                set_option(name);
            }
        } else if (arg.size() >= 2 && arg[0] == '-') {
            parse_short_group(arg.substr(1), index, argc, argv);
        } else if (arg == "-") {
            continue;
        } else {
            others_.push_back(arg);
        }
    }

    // Runs after the loop because a required option may stand anywhere. option_with_value does not
    // mark itself set on a refused value, so a required option given only a bad value gets a
    // second error here.
    for (const auto& [name, option] : options_) {
        if (!option->valid()) errors_.push_back("need option: --" + name);
    }
    return errors_.empty();
}

}  // namespace kiv
