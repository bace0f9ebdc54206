// Command lines: the bytes split at NUL into argv, parsed with the config option and a few
// others, and with the console program's table (an int option limited to 1 and 2, an unsigned
// short, a flag; its values must stay in their ranges and its usage text must build), then the configuration value resolved (files and variables served from a scratch
// folder, standard input from the input's tail). Only the documented refusals may leave:
// cmdline_error from lookups and the resolution's logic error; never a crash or a read outside
// the scratch folder.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/util/rz_argparser.h"
#include "strategy/api/config_source.h"

namespace {

struct Scratch {
    std::string dir;
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin_argfuzz_XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
        std::ofstream(dir + "/a") << "{\"a\":1}";
        std::ofstream(dir + "/b") << "not json";
        std::filesystem::create_directory(dir + "/d");
        setenv("TAVRIN_FUZZ_A", "{\"b\":2}", 1);
    }
};

// Keeps file reads inside the scratch folder: a path is reduced to one short lower-case name
// there. (No chdir into it: libFuzzer reads its corpus folders by the paths it was given.)
std::string confined(const std::string& value, const std::string& dir) {
    std::string name;
    const std::string raw = value[0] == '@' ? value.substr(1) : value;
    for (const char c : raw)
        if (c >= 'a' && c <= 'z' && name.size() < 4) name += c;
    return (value[0] == '@' ? "@" : "") + dir + "/" + (name.empty() ? std::string("a") : name);
}

// The console program's options: a value that passes its reader is within its set or range.
void checkConsoleTable(const std::vector<const char*>& argv) {
    kiv::rz_argparser parser;
    parser.add<std::string>("user", 'u', "user", true, "");
    parser.add<int>("option", 'o', "server", false, 0, kiv::oneof_reader<int>{1, 2});
    parser.add<unsigned short>("listener", 'l', "port", false, 0);
    parser.add<std::string>("strategy", 's', "library", false, "");
    parser.add("help", '?', "help");
    (void)parser.parse(static_cast<int>(argv.size()), argv.data());
    const int option = parser.get<int>("option");
    if (option != 0 && option != 1 && option != 2) std::abort();
    (void)parser.get<unsigned short>("listener");
    if (parser.usage().rfind("usage: prog --user=string [options] ... \noptions:\n", 0) != 0) std::abort();
    try {
        parser.get<int>("listener");
        std::abort();
    } catch (const kiv::cmdline_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;
    std::vector<std::string> args{"prog"};
    std::string current;
    for (size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    args.push_back(current);
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());

    kiv::rz_argparser parser;
    parser.add<std::string>("config", 'c', "config file", true, "");
    parser.add<std::string>("user", 'u', "user", false, "");
    parser.add<std::string>("cache", 'c', "cache", false, "none");  // shares c: ambiguous
    const bool ambiguous = !parser.parse(static_cast<int>(argv.size()), argv.data());
    kiv::rz_argparser plain;
    plain.add<std::string>("config", 'c', "config file", true, "");
    plain.add<std::string>("user", 'u', "user", false, "");
    const bool ok = plain.parse(static_cast<int>(argv.size()), argv.data());
    if (!ambiguous) std::abort();  // the shared letter fails every parse
    (void)plain.error_text();
    try {
        plain.get<std::string>("missing");
        std::abort();
    } catch (const kiv::cmdline_error&) {
    }
    checkConsoleTable(argv);
    if (!ok) return 0;
    std::string value = plain.get<std::string>("config");
    if (value.empty()) return 0;
    if (!Tavrin::isInlineConfig(value) && value != "-" && value.compare(0, 4, "env:") != 0) value = confined(value, scratch.dir);
    if (value.compare(0, 4, "env:") == 0 && value != "env:TAVRIN_FUZZ_A") value = "env:TAVRIN_FUZZ_UNSET";
    std::istringstream in(args.back());
    try {
        const std::string text = Tavrin::resolveConfigValue(value, in);
        if (text.size() > Tavrin::kMaxConfigBytes) std::abort();
    } catch (const std::logic_error&) {
    }
    return 0;
}
