/*
 * Turns the configuration value from a command line into configuration text. The form of the value
 * picks one source, and each source hands its bytes back raw, so text read from a file that itself
 * begins with "@" is not resolved again. Refusals all pass through one throwing helper with the
 * same error code.
 */
#include "strategy/api/config_source.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "common/eno_codes.h"

namespace Tavrin {

namespace {

constexpr const char* kInlineWarning =
    "warning: the configuration text on the command line holds a token that anyone can read in the process "
    "list; give it as --config=@file, --config=- (standard input) or --config=env:NAME instead";

// Declared noreturn, so code after a refusal may rely on the condition having been ruled out.
[[noreturn]] void refuse(const std::string& message) { throwEno(ENO_CONFIG_PARSER_ERROR, message); }

// At most kMaxConfigBytes of the stream; refused beyond.
std::string readBounded(std::istream& in, const std::string& what) {
    std::string text;
    char buffer[65536];
    // The last, short read fails but still leaves a count above 0, so its bytes are kept; the next
    // pass reads nothing and ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        // Tested after each chunk, so at most 64 KiB beyond the limit is ever held; exactly 16 MiB
        // passes.
        if (text.size() > kMaxConfigBytes) refuse("config " + what + " larger than 16 MiB");
    }
    return text;
}

std::string readRegularFile(const std::string& path) {
    std::error_code error;
    if (path.empty() || !std::filesystem::exists(path, error)) refuse("configuration file not found: " + path);
    if (!std::filesystem::is_regular_file(path, error)) refuse("config file is not a regular file: " + path);
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) refuse("config file cannot be read: " + path);
    if (size > kMaxConfigBytes) refuse("config file larger than 16 MiB: " + path);
    std::ifstream file(path, std::ios::binary);
    if (!file) refuse("config file cannot be opened: " + path);
    // The bound applies again while reading, because the file can grow after its size was taken.
    return readBounded(file, "file " + path);
}

}  // namespace

bool isInlineConfig(const std::string& value) {
    const size_t first = value.find_first_not_of(" \t\r\n\v\f");
    return first != std::string::npos && value[first] == '{';
}

std::string resolveConfigValue(const std::string& value, std::istream& in) {
    if (isInlineConfig(value)) {
        if (value.find("token") != std::string::npos) std::cerr << kInlineWarning << std::endl;
        return value;
    }
    if (!value.empty() && value[0] == '@') return readRegularFile(value.substr(1));
    if (value == "-") return readBounded(in, "on standard input");
    if (value.compare(0, 4, "env:") == 0) {
        const std::string name = value.substr(4);
        // An empty name counts as unset, while a variable set to nothing yields an empty text.
        const char* text = name.empty() ? nullptr : std::getenv(name.c_str());
        if (text == nullptr) refuse("config environment variable not set: " + name);
        return text;
    }
    // Neither a file nor a text of its own: a name the user meant as a file.
    return readRegularFile(value);
}

std::string resolveConfigValue(const std::string& value) { return resolveConfigValue(value, std::cin); }

}  // namespace Tavrin
