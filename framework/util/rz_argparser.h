#pragma once
// A command-line parser: --name=value, --name value, --flag, -n value, -abc and plain words,
// read against a table of registered options. The parse collects its errors as texts instead
// of throwing; registration and lookup faults raise cmdline_error.
//
//   kiv::rz_argparser parser;
//   parser.add<std::string>("config", 'c', "config file", true, "");
//   if (!parser.parse(argc, argv)) throw std::logic_error(parser.error_text());
//   const std::string config = parser.get<std::string>("config");
//
// Rules kept on purpose: a value is consumed whenever another argument follows, even one that
// starts with "-"; an option that is not registered and given without a value only goes to the
// undefined-option list and never fails the parse. Programs add option classes of their own
// (fixed sets of values, ports, flags) by deriving from option_base and calling add_option.
// Not thread-safe: one thread builds and parses.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

namespace kiv {

class cmdline_error : public std::exception {
  public:
    explicit cmdline_error(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

// The text to a value of T; text is copied as it stands.
template <typename T>
struct default_reader;

template <>
struct default_reader<std::string> {
    std::string operator()(const std::string& text) const { return text; }
    static const char* type_name() { return "string"; }
    static std::string show(const std::string& value) { return value; }
};

// Numbers through stream extraction: nothing may remain after the number, and the value must
// fit the type (an out-of-range number fails the extraction).
template <typename T>
struct number_reader {
    T operator()(const std::string& text) const {
        std::istringstream in(text);
        T value{};
        in >> value;
        if (in.fail() || in.peek() != std::char_traits<char>::eof()) throw cmdline_error("");
        return value;
    }
    static std::string show(const T& value) { return std::to_string(value); }
};

template <>
struct default_reader<int> : number_reader<int> {
    static const char* type_name() { return "int"; }
};

// Stream extraction would wrap "-1" to 65535 without failing; a sign is refused outright.
template <>
struct default_reader<unsigned short> : number_reader<unsigned short> {
    unsigned short operator()(const std::string& text) const {
        if (text.find('-') != std::string::npos) throw cmdline_error("");
        return number_reader<unsigned short>::operator()(text);
    }
    static const char* type_name() { return "unsigned short"; }
};

// Accepts only the listed values; another raises an empty cmdline_error, which the parse
// records as an invalid value.
template <typename T>
class oneof_reader {
  public:
    oneof_reader(std::initializer_list<T> allowed) : allowed_(allowed) {}
    T operator()(const std::string& text) const {
        const T value = default_reader<T>()(text);
        if (std::find(allowed_.begin(), allowed_.end(), value) == allowed_.end()) throw cmdline_error("");
        return value;
    }

  private:
    std::vector<T> allowed_;
};

class rz_argparser {
  public:
    class option_base {
      public:
        virtual ~option_base() = default;
        virtual bool has_value() const = 0;
        virtual bool set(const std::string& value) = 0;
        virtual bool set() = 0;
        virtual bool has_set() const = 0;
        virtual bool valid() const = 0;
        virtual bool must() const = 0;
        virtual const std::string& name() const = 0;
        virtual char short_name() const = 0;
        virtual const std::string& description() const = 0;
        virtual std::string short_description() const = 0;
    };

    template <typename T>
    class option_with_value : public option_base {
      public:
        option_with_value(std::string name, char short_name, bool need, T default_value, std::string description)
            : name_(std::move(name)),
              short_name_(short_name),
              need_(need),
              has_set_(false),
              default_(default_value),
              actual_(std::move(default_value)) {
            description_ = full_description(description);
        }
        const T& get() const { return actual_; }

        bool has_value() const override { return true; }
        bool set(const std::string& value) override {
            try {
                actual_ = read(value);
            } catch (const std::exception&) {
                return false;
            }
            has_set_ = true;
            return true;
        }
        bool set() override { return false; }
        bool has_set() const override { return has_set_; }
        bool valid() const override { return !need_ || has_set_; }
        bool must() const override { return need_; }
        const std::string& name() const override { return name_; }
        char short_name() const override { return short_name_; }
        const std::string& description() const override { return description_; }
        std::string short_description() const override {
            return "--" + name_ + "=" + default_reader<T>::type_name();
        }

      protected:
        virtual T read(const std::string& text) = 0;

      private:
        std::string full_description(const std::string& text) const {
            const std::string type = default_reader<T>::type_name();
            if (need_) return text + " (" + type + ")";
            return text + " (" + type + " [=" + default_reader<T>::show(default_) + "]" + ")";
        }

        std::string name_;
        char short_name_;
        bool need_;
        std::string description_;
        bool has_set_;
        T default_;
        T actual_;
    };

    template <typename T, typename Reader>
    class option_with_value_with_reader : public option_with_value<T> {
      public:
        option_with_value_with_reader(std::string name, char short_name, bool need, T default_value,
                                      std::string description, Reader reader = Reader())
            : option_with_value<T>(std::move(name), short_name, need, std::move(default_value),
                                   std::move(description)),
              reader_(std::move(reader)) {}

      protected:
        T read(const std::string& text) override { return reader_(text); }

      private:
        Reader reader_;
    };

    // An option without value; "--name=value" is refused as an invalid value.
    class option_without_value : public option_base {
      public:
        option_without_value(std::string name, char short_name, std::string description)
            : name_(std::move(name)), short_name_(short_name), description_(std::move(description)) {}

        bool has_value() const override { return false; }
        bool set(const std::string&) override { return false; }
        bool set() override {
            has_set_ = true;
            return true;
        }
        bool has_set() const override { return has_set_; }
        bool valid() const override { return true; }
        bool must() const override { return false; }
        const std::string& name() const override { return name_; }
        char short_name() const override { return short_name_; }
        const std::string& description() const override { return description_; }
        std::string short_description() const override { return "--" + name_; }

      private:
        std::string name_;
        char short_name_;
        std::string description_;
        bool has_set_ = false;
    };

    rz_argparser() = default;
    rz_argparser(const rz_argparser&) = delete;
    rz_argparser& operator=(const rz_argparser&) = delete;

    // Registers an option with a value of type T; cmdline_error "multiple definition: <name>"
    // when the name is taken.
    template <typename T>
    void add(const std::string& name, char short_name, const std::string& description, bool need, T default_value) {
        add_option(std::make_unique<option_with_value_with_reader<T, default_reader<T>>>(
            name, short_name, need, std::move(default_value), description));
    }
    // The same with a reader of the caller's (oneof_reader and the like).
    template <typename T, typename Reader>
    void add(const std::string& name, char short_name, const std::string& description, bool need, T default_value,
             Reader reader) {
        add_option(std::make_unique<option_with_value_with_reader<T, Reader>>(
            name, short_name, need, std::move(default_value), description, std::move(reader)));
    }
    // Registers a flag.
    void add(const std::string& name, char short_name, const std::string& description) {
        add_option(std::make_unique<option_without_value>(name, short_name, description));
    }
    // Registers an option of the caller's own class.
    void add_option(std::unique_ptr<option_base> option);

    // True when no error was recorded.
    bool parse(int argc, const char* const argv[]);

    // The option's value; cmdline_error for a name not registered or of another type.
    template <typename T>
    const T& get(const std::string& name) const {
        const auto found = options_.find(name);
        if (found == options_.end()) throw cmdline_error("there is no flag: --" + name);
        const auto* typed = dynamic_cast<const option_with_value<T>*>(found->second.get());
        if (typed == nullptr) throw cmdline_error("type mismatch flag '" + name + "'");
        return typed->get();
    }
    bool exist(const std::string& name) const;

    // "usage: <program> --<required>=<type> ... [options] ... <footer>\n" then "options:\n" and
    // one line per option in registration order, descriptions aligned 4 columns past the
    // longest name.
    std::string usage() const;
    void set_program_name(const std::string& name) { program_name_ = name; }
    void footer(const std::string& text) { footer_ = text; }

    // Every recorded error followed by a line feed.
    std::string error_text() const;
    const std::vector<std::string>& errors() const { return errors_; }
    const std::vector<std::string>& rest() const { return others_; }
    const std::vector<std::string>& undefined() const { return undefined_; }
    const std::string& program_name() const { return program_name_; }
    // The options in registration order (the console program's usage page).
    const std::vector<option_base*>& ordered() const { return ordered_; }

  private:
    void set_option(const std::string& name, const std::string& value);
    void set_option(const std::string& name);
    // The letter's long name, or "" when two options share it; false when none has it.
    bool long_name_of(char letter, std::string& name) const;
    void parse_short_group(const std::string& letters, int& index, int argc, const char* const argv[]);

    std::map<std::string, std::unique_ptr<option_base>> options_;
    std::vector<option_base*> ordered_;
    std::string program_name_;
    std::string footer_;
    std::vector<std::string> others_;
    std::vector<std::string> errors_;
    std::vector<std::string> undefined_;
    std::map<char, std::string> short_names_;
};

}  // namespace kiv
