/*
 * Turns JSON text into a tree of counted nodes and writes such a tree back as text. Reading is
 * recursive descent over one cursor: readValue takes the first significant character, picks the
 * reader for it, and arrays and objects call readValue again for their contents. Errors are thrown
 * as RZ_Json_Exception, and the handles that hold unfinished nodes release them on the way out.
 * Writing walks the tree in appendNode, which appends to a single string and leaves escaping and
 * number formatting to the public helpers, so those can also be used on their own.
 */
#include "framework/util/rz_json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace kiv {

namespace {

// The position is cut to 32 bits for the message, so it wraps for texts beyond 4 GiB.
[[noreturn]] void fail(const char* head, size_t pos, const char* tail = "]") {
    throw RZ_Json_Exception(head + std::to_string(static_cast<uint32_t>(pos)) + tail);
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code comes from four hex digits and so never exceeds 0xFFFF, which three bytes can hold.
// 0xE9 gives C3 A9, and 0x20AC gives E2 82 AC.
void appendUtf8(uint32_t code, std::string& out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {  // surrogate halves are written one by one, as they come
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// A cursor over the text. Every character is taken through take(), which fails at the end of
// the text; error positions are the cursor just after the offending character.
class Parser {
  public:
    explicit Parser(std::string_view text) : p_(text.data()), len_(text.size()) {}

    JsonValuePtr readValue() {
        skipSpace();
        const char c = take();
        switch (c) {
            case '"': {
                auto* string = new JsonValueString();
                JsonValuePtr held(string);  // released if reading fails
                readString(string->value);
                return held;
            }
            case '[':
                return readArray();
            case '{':
                return readObject();
            case 't':
            case 'T':
                expectWord("RUE", "get bool error[pos:");
                return new JsonValueBoolean(true);
            case 'f':
            case 'F':
                expectWord("ALSE", "get bool error[pos:");
                return new JsonValueBoolean(false);
            case 'n':
            case 'N':
                expectWord("ULL", "get NULL error[pos:");
                // The null handle is the parsed value here, not a sign of failure; failures throw.
                return JsonValuePtr();
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return readNumber(c);
                fail("buffer overflow when peekBuf, over ", pos_, ".");
        }
    }

  private:
    char take() {
        if (pos_ >= len_) fail("buffer overflow when peekBuf, over ", len_, ".");
        return p_[pos_++];
    }
    // Valid only after a successful take(), since pos_ is unsigned and would wrap below 0.
    void back() { --pos_; }
    bool atEnd() const { return pos_ >= len_; }
    void skipSpace() {
        while (pos_ < len_ && isSpace(p_[pos_])) ++pos_;
    }

    void expectWord(const char* rest, const char* error) {
        for (; *rest; ++rest) {
            const char c = take();
            // Clearing bit 0x20 turns a lower-case ASCII letter into its capital, so "true",
            // "TRUE" and "tRuE" all match. The first letter was already consumed by readValue, and
            // what follows the word is left for the caller.
            if ((c & ~0x20) != *rest) fail(error, pos_);
        }
    }

    void enter() {
        // Arrays and objects share this counter: 512 open levels pass and the 513th throws. The
        // readers lower it only on normal return, which is enough because an exception ends the
        // use of this parser.
        if (++depth_ > RZ_Json::kMaxDepth) fail("get value error(nesting too deep)[pos:", pos_);
    }

    void readString(std::string& out) {
        for (;;) {
            // Copy the plain run up to the next quote or backslash in one piece.
            const size_t start = pos_;
            while (pos_ < len_ && p_[pos_] != '"' && p_[pos_] != '\\') ++pos_;
            // The run is copied unchanged, so raw line breaks and other control characters inside
            // a string are accepted. If the text ends before a closing quote, the take() below
            // throws.
            out.append(p_ + start, pos_ - start);
            const char c = take();
            if (c == '"') return;
            readEscape(out);
        }
    }

    void readEscape(std::string& out) {
        const char c = take();
        switch (c) {
            case '"':
            case '/':
            case '\\':
                out += c;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                uint32_t code = 0;
                for (int i = 0; i < 4; ++i) {
                    const int digit = hexDigit(take());
                    if (digit < 0) fail("get string error3(\\u)[pos:", pos_);
                    // Each digit shifts the earlier ones up by four bits: "00e9" goes through 0,
                    // 0, 0xE and ends as 0xE9.
                    code = code << 4 | static_cast<uint32_t>(digit);
                }
                appendUtf8(code, out);
                break;
            }
            default:
                break;  // unknown escapes are dropped with their backslash
        }
    }

    JsonValuePtr readNumber(char first);

    JsonValuePtr readArray() {
        enter();
        auto* array = new JsonValueArray();
        JsonValuePtr held(array);
        skipSpace();
        if (take() != ']') {
            // The character belongs to the first element, so it is given back before readValue
            // runs.
            back();
            for (;;) {
                // After a comma a value must follow: in "[1,]" readValue meets the ']' and throws.
                // A null element is stored as a null handle, so it still takes up an index.
                array->value.push_back(readValue());
                skipSpace();
                const char c = take();
                if (c == ']') break;
                if (c != ',') fail("get vector error(, not find )[pos:", pos_);
            }
        }
        --depth_;
        return held;
    }

    JsonValuePtr readObject() {
        enter();
        auto* object = new JsonValueObj();
        JsonValuePtr held(object);
        std::string name;
        for (bool first = true;; first = false) {
            skipSpace();
            char c = take();
            // A closing brace in place of a name is accepted only before the first member, so "{}"
            // is fine while a comma just before '}' fails on the missing key.
            if (first && c == '}') break;
            if (c != '"') fail("get obj error(key is not string)[pos:", pos_);
            // The name was moved into the map on the previous round, and clearing it gives
            // readString, which only appends, a known empty start.
            name.clear();
            readString(name);
            skipSpace();
            if (take() != ':') fail("get obj error(: not find)[pos:", pos_);
            // A repeated name replaces the earlier value.
            object->value.insert_or_assign(std::move(name), readValue());
            skipSpace();
            c = take();
            if (c == '}') break;
            if (c != ',') fail("get obj error(, not find)[pos:", pos_);
        }
        --depth_;
        return held;
    }

    const char* p_;
    size_t len_;
    size_t pos_ = 0;
    unsigned depth_ = 0;
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Grammar: "-"? digits ("." digits)? ([eE] [+-]? digits)?, where a second point, a point or
// exponent mark without digits before it, or any other character ends the number. Integer and
// exponent digits are accumulated with overflow checks. Fractions are converted with correct
// rounding over the digits read.
JsonValuePtr Parser::readNumber(char first) {
    const bool negative = first == '-';
    // Index of the first digit, without the sign. A positive number's first digit has already been
    // taken, hence the step back by one; after '-' the cursor already stands on it.
    const size_t magnitudeStart = negative ? pos_ : pos_ - 1;
    // The magnitude may reach 2^63 when negative, so that INT64_MIN reads back.
    const uint64_t integerLimit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t integer = negative ? 0 : static_cast<uint64_t>(first - '0');
    int64_t exponent = 0;
    // digitSeen is reset at the point and at the exponent mark, so each part must bring its own
    // digit: "1.", "1e+" and "-" all fail the check after the loop.
    bool digitSeen = !negative, inFraction = false, inExponent = false, ended = false;
    bool negativeExponent = false;

    auto numError = [this]() { fail("get num error[pos:", pos_); };
    while (!atEnd()) {
        const char c = take();
        if (isDigit(c)) {
            digitSeen = true;
            const int digit = c - '0';
            if (inExponent) {
                // The exponent is accumulated only to reject one that overflows 64 bits; the value
                // itself is converted later from the text.
                if (__builtin_mul_overflow(exponent, 10, &exponent) ||
                    __builtin_add_overflow(exponent, digit, &exponent))
                    numError();
            } else if (!inFraction) {
                // Tests before multiplying, so the product cannot overflow. With
                // 922337203685477580 read so far, a positive number may add 7 but not 8, while a
                // negative one may add 8. The limit holds for the integer digits even when a
                // fraction follows.
                if (integer > (integerLimit - static_cast<uint64_t>(digit)) / 10) numError();
                integer = integer * 10 + static_cast<uint64_t>(digit);
            }
        } else if (c == '.' && !inFraction && !inExponent && digitSeen) {
            inFraction = true;
            digitSeen = false;
        } else if ((c == 'e' || c == 'E') && !inExponent && digitSeen) {
            inExponent = true;
            digitSeen = false;
            if (atEnd()) numError();
            const char s = take();
            if (isDigit(s)) {
                exponent = s - '0';
                digitSeen = true;
            } else if (s == '-') {
                negativeExponent = true;
            } else if (s != '+') {
                numError();
            }
        } else {
            ended = true;
            break;
        }
    }
    if (!digitSeen) numError();
    // The character that ended the number, such as a comma or bracket, is given back for the
    // enclosing reader. At the end of the text nothing was taken in excess.
    if (ended) back();

    // A negative exponent makes a fraction, whatever the digits look like.
    const bool isInt = !inFraction && !negativeExponent;
    double magnitude;
    if (!inFraction && !inExponent) {
        magnitude = static_cast<double>(integer);
    } else {
        // Point and exponent are converted together from the original digits, since scaling the
        // parts separately would round more than once. When the result is out of range magnitude
        // is left unset, so the branch below has to assign it or throw: "1e400" is an error and
        // "1e-400" becomes 0.
        const auto [end, ec] = std::from_chars(p_ + magnitudeStart, p_ + pos_, magnitude);
        (void)end;
        if (ec == std::errc::result_out_of_range) {
            if (!negativeExponent) numError();  // too large for a double
            magnitude = 0.0;                    // too small: rounds to zero
        }
    }
    // Subtracting from 0.0 instead of negating makes "-0" a plain zero, which is then written
    // without a sign. The isInt flag keeps "1e2" an integer, while "1.0" and "1e-2" are not.
    return new JsonValueNum(negative ? 0.0 - magnitude : magnitude, isInt);
}

// Escape of each byte: 0 for none, else the letter after the backslash ('u' for \u00XX).
struct EscapeTable {
    char code[256] = {};
    // Filled at compile time. The range loop comes first because the short forms below replace
    // some of its 'u' entries. Bytes from 0x80 up stay 0, so UTF-8 text is written as it is.
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) code[c] = 'u';
        code[static_cast<unsigned char>('"')] = '"';
        code[static_cast<unsigned char>('\\')] = '\\';
        code[static_cast<unsigned char>('/')] = '/';
        code[0x08] = 'b';
        code[0x0C] = 'f';
        code[static_cast<unsigned char>('\n')] = 'n';
        code[static_cast<unsigned char>('\r')] = 'r';
        code[static_cast<unsigned char>('\t')] = 't';
    }
};
constexpr EscapeTable kEscape;

void appendInteger(int64_t v, std::string& out) {
    // The longest value, -9223372036854775808, takes 20 characters. to_chars writes no terminating
    // zero, so the length comes from the returned pointer.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, static_cast<size_t>(result.ptr - buffer));
}

void appendNumber(const JsonValueNum& num, std::string& out) {
    // Truncation is defined only inside the 64-bit range; anything else keeps its value.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // The upper bound is strict because 2^63 itself does not fit int64_t, while -2^63 does. NaN
    // fails both comparisons and goes to appendDouble, which writes null.
    if (num.isInt && num.value >= -kLimit && num.value < kLimit) {
        appendInteger(static_cast<int64_t>(num.value), out);
    } else {
        RZ_Json::appendDouble(num.value, out);
    }
}

// The type number decides the static_cast, so a node class must report the type that matches its
// own layout. Members come out in the order of the unordered_map, which need not be the order they
// were read in.
void appendNode(const JsonValue* node, std::string& out) {
    if (!node) {
        out += "null";
        return;
    }
    switch (node->getType()) {
        case JsonValue::eString:
            RZ_Json::appendString(static_cast<const JsonValueString*>(node)->value, out);
            break;
        case JsonValue::eNum:
            appendNumber(*static_cast<const JsonValueNum*>(node), out);
            break;
        case JsonValue::eObj: {
            const auto& members = static_cast<const JsonValueObj*>(node)->value;
            out += "{ ";
            bool first = true;
            for (const auto& [name, value] : members) {
                if (!first) out += ", ";
                first = false;
                RZ_Json::appendString(name, out);
                out += ": ";
                appendNode(value.get(), out);
            }
            // Opening and closing text each bring their own space, so an empty object is written
            // as "{  }" with two spaces, and an empty array likewise.
            out += " }";
            break;
        }
        case JsonValue::eArray: {
            const auto& elements = static_cast<const JsonValueArray*>(node)->value;
            out += "[ ";
            for (size_t i = 0; i < elements.size(); ++i) {
                if (i) out += ", ";
                appendNode(elements[i].get(), out);
            }
            out += " ]";
            break;
        }
        case JsonValue::eBoolean:
            out += static_cast<const JsonValueBoolean*>(node)->value ? "true" : "false";
            break;
        default:
            out += "null";
            break;
    }
}

}  // namespace

JsonValuePtr RZ_Json::parseValue(std::string_view text) {
    return Parser(text).readValue();
}

std::string RZ_Json::toText(const JsonValuePtr& value) {
    std::string out;
    appendValue(value, out);
    return out;
}

void RZ_Json::appendValue(const JsonValuePtr& value, std::string& out) {
    appendNode(value.get(), out);
}

void RZ_Json::appendString(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // Start of the bytes not yet copied. Unescaped stretches are appended in one piece when an
    // escape or the end of the text is reached.
    size_t runStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const char code = kEscape.code[c];
        if (!code) continue;
        out.append(text.data() + runStart, i - runStart);
        runStart = i + 1;
        const char escaped[6] = {'\\', code, '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, code == 'u' ? 6 : 2);
    }
    out.append(text.data() + runStart, text.size() - runStart);
    out += '"';
}

void RZ_Json::appendDouble(double value, std::string& out) {
    // JSON has no NaN or infinity; "nan" or "inf" would make the whole text unreadable.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[400];  // fixed notation of the largest double needs 309 digits and 7 more
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    const char* end = result.ptr;
    // Six decimals are written first and then trimmed: 1.5 goes from "1.500000" to "1.5", and 2
    // from "2.000000" to "2". The test for a point protects the zeros of a whole number such as
    // "100", and the point also stops the loop below. Values that round to zero at six decimals,
    // such as 1e-7, come out as "0".
    if (end > buffer && end[-1] == '0' && std::memchr(buffer, '.', end - buffer)) {
        while (end[-1] == '0') --end;
        if (end[-1] == '.') --end;
    }
    out.append(buffer, static_cast<size_t>(end - buffer));
}

}  // namespace kiv
