// The shared library as its users meet it: what it exports, and a strategy library that a
// separate project builds against include/ alone, loaded with dlopen and driven.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "analyzer_driver.h"
#include "tavrin/print.h"
#include "tavrin/strategy_api.h"

#ifdef TAVRIN_SHARED_LIBRARY

namespace {

namespace fs = std::filesystem;

std::string run_and_read(const std::string& command) {
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return output;
    std::array<char, 4096> buffer;
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) output.append(buffer.data(), n);
    return output;
}

std::vector<std::string> exported_symbols() {
    std::istringstream lines(run_and_read("nm -DC --defined-only '" TAVRIN_SHARED_LIBRARY "'"));
    std::vector<std::string> names;
    std::string line;
    while (std::getline(lines, line)) {
        // "<address> <type> <name>"
        const size_t type_end = line.find(' ', line.find(' ') + 1);
        if (type_end != std::string::npos) names.push_back(line.substr(type_end + 1));
    }
    return names;
}

bool starts_with_any(const std::string& name, const std::vector<std::string>& prefixes) {
    for (const std::string& prefix : prefixes) {
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

TEST(SharedLibraryTest, ExportsThePublicApiOnly) {
    const std::vector<std::string> names = exported_symbols();
    // Global-namespace names (the internal ::TimeUtil among them) fail the prefixes.
    const std::vector<std::string> allowed = {"Tavrin::", "typeinfo for Tavrin::",
                                              "typeinfo name for Tavrin::", "vtable for Tavrin::"};
    // Internal helpers live in namespace Tavrin too but must stay hidden.
    const std::vector<std::string> internal = {
        "Tavrin::eno_message",       "Tavrin::register_eno_message", "Tavrin::ErrorTextRegistry",
        "Tavrin::position_side_",    "Tavrin::side_name",            "Tavrin::price_level_from_string",
        "Tavrin::bar_span_",         "Tavrin::print_ladder",         "Tavrin::order_status_text",
        "Tavrin::from_algo_",        "Tavrin::kbar_from_quote",      "Tavrin::log_level_from_name",
    };
    for (const std::string& name : names) {
        EXPECT_TRUE(starts_with_any(name, allowed)) << name;
        EXPECT_EQ(name.find("kiv::"), std::string::npos) << name;
        EXPECT_FALSE(starts_with_any(name, internal)) << name;
    }
    // What a strategy library needs is there.
    const std::vector<std::string> required = {
        "Tavrin::print[abi:cxx11](Tavrin::Bar const&)",
        "Tavrin::StrategyAnalyzer::on_bar(std::shared_ptr<Tavrin::StrategyApi>, Tavrin::Bar const&)",
        "vtable for Tavrin::StrategyAnalyzer",
        "typeinfo for Tavrin::StrategyAnalyzer",
        "Tavrin::Bar::Bar()",
        "Tavrin::msleep(unsigned int)",
        "Tavrin::FactorDataFrame::PRINT_LINE_SIZE",
    };
    for (const std::string& name : required) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tavrin_strategy_XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Configures and builds the strategy project; "" on success, else the build log.
std::string build_strategy_library(const fs::path& build_dir) {
    const fs::path log = build_dir.parent_path() / "build.log";
    const std::string configure = std::string("'" TAVRIN_CMAKE_COMMAND "' -S '" TAVRIN_STRATEGY_PROJECT_DIR
                                              "' -B '") + build_dir.string() +
                                  "' -G '" TAVRIN_CMAKE_GENERATOR
                                  "' -DCMAKE_BUILD_TYPE=Release"
                                  " -DCMAKE_CXX_COMPILER='" TAVRIN_CXX_COMPILER
                                  "' -DTAVRIN_INCLUDE_DIR='" TAVRIN_PUBLIC_INCLUDE_DIR
                                  "' -DTAVRIN_LIBRARY='" TAVRIN_SHARED_LIBRARY "'";
    const std::string build = std::string("'" TAVRIN_CMAKE_COMMAND "' --build '") + build_dir.string() + "'";
    const std::string command = configure + " > '" + log.string() + "' 2>&1 && " + build + " >> '" +
                                log.string() + "' 2>&1";
    if (std::system(command.c_str()) == 0) return "";
    std::ifstream in(log);
    return "build failed:\n" + std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SharedLibraryTest, UserStrategyLibraryRunsTheDefaultCallbacks) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path build_dir = dir.path() / "build";
    const std::string failure = build_strategy_library(build_dir);
    ASSERT_EQ(failure, "");

    const std::string library = (build_dir / "libuser_strategy.so").string();
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    using Create = Tavrin::StrategyAnalyzer* (*)();
    using Delete = void (*)(Tavrin::StrategyAnalyzer*);
    using Version = const char* (*)();
    auto create = reinterpret_cast<Create>(::dlsym(handle, "createStrategy"));
    auto destroy = reinterpret_cast<Delete>(::dlsym(handle, "delStrategy"));
    auto version = reinterpret_cast<Version>(::dlsym(handle, "version"));
    ASSERT_TRUE(create && destroy && version);
    EXPECT_STREQ(version(), "3.0.295_a3a86f8");

    Tavrin::StrategyAnalyzer* strategy = create();
    ASSERT_NE(strategy, nullptr);
    Tavrin::Bar bar;
    bar.symbol = "600000.SH";
    bar.time_stop = 1704067200123;
    auto owner = std::make_shared<int>(0);
    const std::string output =
        tavrin_test::drive_all_callbacks(*strategy, tavrin_test::counted_handle(owner), bar);
    destroy(strategy);
    EXPECT_EQ(::dlclose(handle), 0);

    EXPECT_EQ(output, tavrin_test::kDefaultInitializeLine + tavrin_test::kDefaultMarketOpenLine +
                          "user on_bar " + Tavrin::print(bar) + "\n" + tavrin_test::kDefaultLinesAfterBar);
    EXPECT_EQ(owner.use_count(), 1);
}

}  // namespace

#endif  // TAVRIN_SHARED_LIBRARY
