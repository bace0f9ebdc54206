#pragma once
// A cursor over a zero-terminated text split by a one-character delimiter. The
// tokenizer borrows the text: the caller keeps it alive and unchanged while tokenizing. Not to
// be shared between threads.

#include <string>

namespace kiv {

class RZ_Tokenizer {
  public:
    RZ_Tokenizer(const char* text, char delimiter) : pos_(text ? text : ""), delim_(delimiter) {}
    RZ_Tokenizer(const std::string& text, char delimiter) : RZ_Tokenizer(text.c_str(), delimiter) {}
    RZ_Tokenizer(std::string&&, char) = delete;  // would borrow a temporary

    // The text up to (not including) the next delimiter or the end; the cursor moves past the
    // delimiter when one was found, else to the end. At the end: the empty text.
    std::string next();
    // next(), read as a decimal 32-bit integer (0 when it has no leading digits).
    int nextInt();

  private:
    const char* pos_;
    char delim_;
};

}  // namespace kiv
