#pragma once
// Helpers of the log and statistics tests: a temporary folder, whole-file reads, and a line
// scan of a log file.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "framework/util/rz_util.h"

namespace kiv_test {

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tavrin_log_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline bool fileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file's lines without their line feeds; a last line without one is kept.
inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Whether the text has the shape: '#' stands for one digit, '*' for any run of characters, every
// other character for itself.
inline bool matchesShape(std::string_view text, std::string_view shape) {
    if (shape.empty()) return text.empty();
    if (shape[0] == '*') {
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (matchesShape(text.substr(skip), shape.substr(1))) return true;
        }
        return false;
    }
    if (text.empty()) return false;
    bool same = shape[0] == '#' ? (text[0] >= '0' && text[0] <= '9') : text[0] == shape[0];
    return same && matchesShape(text.substr(1), shape.substr(1));
}

// Local date and time to the second, as a head writes it.
inline constexpr std::string_view kTimeShape = "####-##-## ##:##:##";

// The day in the name of a log file written now: the logger names its files by the machine's
// own date (a log period), which is not the market's date for part of every day.
inline std::string logFileDay() { return kiv::RZ_Util::formatMachineTime(kiv::RZ_Util::nowMs() / 1000, "%Y%m%d"); }

inline int countOf(const std::string& text, const std::string& piece) {
    int count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

}  // namespace kiv_test
