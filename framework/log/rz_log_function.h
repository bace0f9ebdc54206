#pragma once
// Compile-time pieces of a log statement's source prefix "[file::function::line]|".
//
// The function is the qualified name ("namespace::class::function") cut out of the compiler's
// __PRETTY_FUNCTION__: return type, parameter list, cv/ref qualifiers and template bindings
// ("[with T = int]") are dropped. The file is the part of the compiled path after its last '/'
// or '\'. Both are computed while compiling and pinned in a static constant, so a statement
// pays nothing for them at run time.

#include <cstddef>
#include <string_view>

namespace kiv::log_detail {

template <std::size_t N>
struct FixedText {
    char data[N]{};
    std::size_t size = 0;

    constexpr std::string_view view() const { return {data, size}; }
    constexpr void append(std::string_view text) {
        for (char c : text) data[size++] = c;
    }
};

// One instance per distinct text: the static storage a statement's string_view points into.
template <auto Text>
struct Pinned {
    static constexpr auto value = Text;
};

constexpr bool isIdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr bool isOpening(char c) {
    return c == '(' || c == '<' || c == '[';
}
constexpr bool isClosing(char c) {
    return c == ')' || c == '>' || c == ']';
}

// Index of the bracket that opens the one closing at `close`, or npos.
constexpr std::size_t matchingOpen(std::string_view s, std::size_t close) {
    int depth = 0;
    for (std::size_t i = close + 1; i-- > 0;) {
        if (isClosing(s[i])) ++depth;
        if (isOpening(s[i]) && --depth == 0) return i;
    }
    return std::string_view::npos;
}

// Drops " [with T = int]" (GCC) or " [T = int]" (Clang).
constexpr std::string_view withoutTemplateBindings(std::string_view s) {
    if (s.empty() || s.back() != ']') return s;
    std::size_t open = matchingOpen(s, s.size() - 1);
    if (open == std::string_view::npos || open == 0 || s[open - 1] != ' ') return s;
    return s.substr(0, open - 1);
}

// End of the name: the '(' of the parameter list when the text ends with one (followed only by
// qualifiers such as " const &"); the whole text otherwise (GCC's "f()::<lambda()>").
constexpr std::size_t nameEnd(std::string_view s) {
    std::size_t close = s.rfind(')');
    if (close == std::string_view::npos) return s.size();
    for (std::size_t i = close + 1; i < s.size(); ++i) {
        char c = s[i];
        if (!(c == ' ' || c == '&' || (c >= 'a' && c <= 'z'))) return s.size();
    }
    std::size_t open = matchingOpen(s, close);
    return open == std::string_view::npos ? s.size() : open;
}

// Where an "operator" keyword of the name begins (so its symbol, such as "<" or "()", and a
// conversion's type are not mistaken for brackets or the return type), or `end`.
constexpr std::size_t operatorStart(std::string_view s, std::size_t end) {
    constexpr std::string_view kOperator = "operator";
    std::size_t at = s.substr(0, end).rfind(kOperator);
    while (at != std::string_view::npos) {
        bool startsWord = at == 0 || !isIdentifierChar(s[at - 1]);
        std::size_t after = at + kOperator.size();
        bool endsWord = after >= end || !isIdentifierChar(s[after]);
        if (startsWord && endsWord) return at;
        if (at == 0) break;
        at = s.substr(0, at).rfind(kOperator);
    }
    return end;
}

// "std::string_view ns::C::f(T) const [with T = int]" -> "ns::C::f".
constexpr std::string_view qualifiedFunction(std::string_view pretty) {
    std::string_view s = withoutTemplateBindings(pretty);
    std::size_t end = nameEnd(s);
    std::size_t scan = operatorStart(s, end);
    int depth = 0;
    for (std::size_t i = scan; i-- > 0;) {
        char c = s[i];
        if (isClosing(c)) ++depth;
        if (isOpening(c) && depth > 0) --depth;
        if (c == ' ' && depth == 0) return s.substr(i + 1, end - i - 1);
    }
    return s.substr(0, end);
}

// The part after the last '/' or '\'; the whole path when it has none.
constexpr std::string_view sourceFileName(std::string_view path) {
    std::size_t cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

template <std::size_t N>
consteval FixedText<N> functionText(const char (&pretty)[N]) {
    FixedText<N> text;
    text.append(qualifiedFunction(std::string_view(pretty, N - 1)));
    return text;
}

consteval FixedText<12> decimalText(int value) {
    FixedText<12> digits;
    unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    char reversed[12]{};
    std::size_t n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0) digits.data[digits.size++] = '-';
    while (n > 0) digits.data[digits.size++] = reversed[--n];
    return digits;
}

// "[" file "::" function "::" line "]|"
template <std::size_t NF, std::size_t NP>
consteval FixedText<NF + NP + 20> prefixText(const char (&file)[NF], const char (&pretty)[NP],
                                             int line) {
    FixedText<NF + NP + 20> text;
    text.append("[");
    text.append(sourceFileName(std::string_view(file, NF - 1)));
    text.append("::");
    text.append(qualifiedFunction(std::string_view(pretty, NP - 1)));
    text.append("::");
    text.append(decimalText(line).view());
    text.append("]|");
    return text;
}

}  // namespace kiv::log_detail

// The enclosing function's qualified name, as a std::string_view.
#define KIV_FUNCTION \
    (::kiv::log_detail::Pinned<::kiv::log_detail::functionText(__PRETTY_FUNCTION__)>::value.view())

// The source prefix of a category-logger line, as a std::string_view.
#define KIV_LOG_PREFIX                                                                      \
    (::kiv::log_detail::Pinned<::kiv::log_detail::prefixText(__FILE__, __PRETTY_FUNCTION__, \
                                                             __LINE__)>::value.view())
