#pragma once
// Whole lines over a pipe between a crash test and the child it kills: the child reports each
// durable step as a line and the parent reads up to it before deciding where to kill.

#include <unistd.h>

#include <string>

namespace tavrin_test {

// Writes `line` and a line feed; a child that cannot report ends at once (exit status 3).
inline void writeLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
}

// Reads one whole line; empty when the writer ended.
inline std::string readLine(int fd) {
    std::string line;
    char c = 0;
    while (read(fd, &c, 1) == 1) {
        if (c == '\n') return line;
        line.push_back(c);
    }
    return std::string();
}

}  // namespace tavrin_test
