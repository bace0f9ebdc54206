// The shared library as its users meet it: what it exports, and the kit installed into a
// temporary prefix with a user's project built against it (find_package and pkg-config): a
// strategy library loaded with dlopen and driven, and programs that link and run.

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
#include "tavrin/data_table.h"
#include "tavrin/print.h"
#include "tavrin/strategy_api.h"

#ifdef TAVRIN_SHARED_LIBRARY

namespace {

namespace fs = std::filesystem;

// Returns only what the command writes to standard output. The exit status is lost when the pipe
// closes, so callers that need it append "; echo exit=$?" and compare that line too. If the pipe
// cannot be opened the result is an empty string.
std::string run_and_read(const std::string& command) {
    std::string output;
    // The deleter runs pclose on every return path, which also waits for the child process.
    // unique_ptr skips the deleter for a null pointer.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return output;
    std::array<char, 4096> buffer;
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) output.append(buffer.data(), n);
    return output;
}

// Reads the dynamic symbol table, demangled and limited to symbols the library itself defines, so
// imports from other libraries do not appear.
std::vector<std::string> exported_symbols() {
    std::istringstream lines(run_and_read("nm -DC --defined-only '" TAVRIN_SHARED_LIBRARY "'"));
    std::vector<std::string> names;
    std::string line;
    while (std::getline(lines, line)) {
        // "<address> <type> <name>"
        const size_t type_end = line.find(' ', line.find(' ') + 1);
        // Only the first two spaces separate fields, so spaces inside a demangled name survive:
        // "0001 T Tavrin::msleep(unsigned int)" gives "Tavrin::msleep(unsigned int)". A line
        // without spaces is skipped, since npos + 1 wraps to 0 and the second search also finds
        // nothing.
        if (type_end != std::string::npos) names.push_back(line.substr(type_end + 1));
    }
    return names;
}

bool starts_with_any(const std::string& name, const std::vector<std::string>& prefixes) {
    for (const std::string& prefix : prefixes) {
        // rfind with position 0 can match only at the start, so it does not scan the rest of a
        // long name.
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

TEST(SharedLibraryTest, ExportsThePublicApiOnly) {
    const std::vector<std::string> names = exported_symbols();
    // Global-namespace names (the internal ::TimeUtil among them) fail the prefixes.
    const std::vector<std::string> allowed = {"Tavrin::",
                                              "typeinfo for Tavrin::",
                                              "typeinfo name for Tavrin::",
                                              "vtable for Tavrin::",
                                              "DownloadServerApi::",
                                              "typeinfo for DownloadServerApi",
                                              "typeinfo name for DownloadServerApi",
                                              "vtable for DownloadServerApi"};
    // Internal helpers live in namespace Tavrin too but must stay hidden.
    const std::vector<std::string> internal = {
        "Tavrin::eno_message",       "Tavrin::register_eno_message", "Tavrin::ErrorTextRegistry",
        "Tavrin::position_side_",    "Tavrin::side_name",            "Tavrin::price_level_from_string",
        "Tavrin::bar_span_",         "Tavrin::print_ladder",         "Tavrin::order_status_text",
        "Tavrin::from_algo_",        "Tavrin::kbar_from_quote",      "Tavrin::log_level_from_name",
    };
    // With an empty list this loop would check nothing and pass; the search for the required names
    // below is what fails if nm delivers no output.
    for (const std::string& name : names) {
        EXPECT_TRUE(starts_with_any(name, allowed)) << name;
        // Searches the whole name, so an internal type used as a parameter of an otherwise allowed
        // function is caught too.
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
        "Tavrin::DataTableField::print[abi:cxx11]()",
        "typeinfo for Tavrin::DataTableField",
        "DownloadServerApi::create(std::shared_ptr<Tavrin::DownloadApi>)",
        "vtable for DownloadServerApi",
    };
    // Names are compared in full, including parameter types and the [abi:cxx11] tag that libstdc++
    // builds add to functions returning std::string. Changing a signature therefore means changing
    // this list.
    for (const std::string& name : required) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
}

// Owns a freshly created directory and removes it with its contents on destruction. An empty path
// means that creation failed, which users must test before building paths from it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tavrin_install_XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of a std::string,
        // and pattern holds the real name afterwards.
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        // The overload taking an error code reports a failed removal there instead of throwing out
        // of the destructor.
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Single quotes let the shell take spaces and dollar signs literally. The path itself must not
// contain a single quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Runs a shell command with its output appended to the log; "" on success, else the log.
std::string run_logged(const std::string& command, const fs::path& log) {
    // The redirection is glued to the end of the text, so it covers only the last command if
    // several are chained. As the log is appended to, a failure message also shows the output of
    // earlier steps.
    if (std::system((command + " >> " + quoted(log) + " 2>&1").c_str()) == 0) return "";
    std::ifstream in(log);
    return "failed: " + command + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
}

// The kit installed once into a temporary prefix with `cmake --install`, and the user project
// built against that install with find_package(Tavrin), as a user's build would.
class InstalledKitTest : public testing::Test {
protected:
    // Runs once before the first test of the suite, in a fixed order: install, configure, build.
    // Each step needs the result of the one before, so the first failure is stored in failure_ and
    // ends the sequence.
    static void SetUpTestSuite() {
        root_ = new TempDir;
        if (root_->path().empty()) {
            failure_ = "no temporary directory";
            return;
        }
        const fs::path log = root_->path() / "build.log";
        const std::string cmake = "'" TAVRIN_CMAKE_COMMAND "'";
        failure_ = run_logged(cmake + " --install '" TAVRIN_BINARY_DIR "' --prefix " + quoted(prefix()), log);
        if (!failure_.empty()) return;
        // CMAKE_PREFIX_PATH makes find_package search the temporary install.
        failure_ = run_logged(cmake + " -S '" TAVRIN_USER_PROJECT_DIR "' -B " + quoted(user_build()) +
                                  " -G '" TAVRIN_CMAKE_GENERATOR "' -DCMAKE_BUILD_TYPE=Release"
                                  " -DCMAKE_CXX_COMPILER='" TAVRIN_CXX_COMPILER "'"
                                  " '-DCMAKE_CXX_FLAGS=" TAVRIN_USER_CXX_FLAGS "'"
                                  " -DCMAKE_PREFIX_PATH=" + quoted(prefix()),
                              log);
        if (!failure_.empty()) return;
        failure_ = run_logged(cmake + " --build " + quoted(user_build()), log);
    }
    // Deleting the directory object removes the install and the user build together, so paths from
    // the helpers below are invalid afterwards.
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so each test reports the stored
    // build log rather than errors about absent files.
    void SetUp() override { ASSERT_EQ(failure_, ""); }

    static fs::path prefix() { return root_->path() / "prefix"; }
    static fs::path libdir() { return prefix() / TAVRIN_INSTALL_LIBDIR; }
    static fs::path user_build() { return root_->path() / "user"; }

    static TempDir* root_;
    static std::string failure_;
};

TempDir* InstalledKitTest::root_ = nullptr;
std::string InstalledKitTest::failure_;

TEST_F(InstalledKitTest, InstallsLibraryHeadersAndPackageFiles) {
    const fs::path library = libdir() / "libtavrin.so";
    ASSERT_TRUE(fs::is_symlink(library));
    const std::string soname = "libtavrin.so." + std::to_string(TAVRIN_VERSION_MAJOR);
    // The link holds a bare file name equal to the soname, not an absolute path, so it stays valid
    // wherever the prefix lies.
    EXPECT_EQ(fs::read_symlink(library), soname);
    EXPECT_TRUE(fs::is_regular_file(fs::canonical(library)));
    // The run of spaces copies the column layout of objdump and has to match exactly.
    EXPECT_NE(run_and_read("objdump -p " + quoted(library)).find("SONAME               " + soname),
              std::string::npos);
    // Walks the source headers, so a newly added one is checked without editing this test.
    for (const fs::directory_entry& header : fs::directory_iterator(TAVRIN_PUBLIC_INCLUDE_DIR "/tavrin")) {
        EXPECT_TRUE(fs::is_regular_file(prefix() / "include/tavrin" / header.path().filename()))
            << header.path();
    }
    for (const char* name : {"TavrinConfig.cmake", "TavrinConfigVersion.cmake", "TavrinTargets.cmake"}) {
        EXPECT_TRUE(fs::is_regular_file(libdir() / "cmake/Tavrin" / name)) << name;
    }
    EXPECT_TRUE(fs::is_regular_file(libdir() / "pkgconfig/tavrin.pc"));
}

TEST_F(InstalledKitTest, UserStrategyLibraryRunsTheDefaultCallbacks) {
    const std::string library = (user_build() / "libuser_strategy.so").string();
    // RTLD_NOW resolves undefined functions while loading, so a symbol the library fails to export
    // shows up here with dlerror's text, not at a later call.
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
    // The object goes back to the library that made it, and before dlclose, because its code and
    // virtual table are unmapped with the library.
    destroy(strategy);
    EXPECT_EQ(::dlclose(handle), 0);

    // Only the on_bar line comes from the user's override; the lines around it are the defaults of
    // the base class.
    EXPECT_EQ(output, tavrin_test::kDefaultInitializeLine + tavrin_test::kDefaultMarketOpenLine +
                          "user on_bar " + Tavrin::print(bar) + "\n" + tavrin_test::kDefaultLinesAfterBar);
    // A count of 1 means no copy of the shared owner outlives the callbacks.
    EXPECT_EQ(owner.use_count(), 1);
}

// The program runs against the installed library (the user build's run path points there).
TEST_F(InstalledKitTest, UserProgramBuildsATableAndPrintsIt) {
    // Builds the expected table in this process, so the text printed by the separate program is
    // compared with the printer's own result. The "open" column is not declared up front and comes
    // in with its values.
    Tavrin::DataTableField expected({Tavrin::ColumnDesc("close", Tavrin::TableColumn::kDouble, 1)}, 2);
    expected.add_double_value("close", 10.5);
    expected.add_double_value("close", 11.25);
    expected.add_double_values("open", {10.0, 10.75});
    const std::string output = run_and_read(quoted(user_build() / "table_user") + "; echo exit=$?");
    EXPECT_EQ(output, expected.print() + "exit=0\n");
    // Makes sure the shared text really contains a cell value, which the comparison of two printed
    // tables alone would not show.
    EXPECT_NE(output.find("11.25"), std::string::npos) << output;
}

TEST_F(InstalledKitTest, PkgConfigBuildsAUserProgram) {
    const fs::path program = root_->path() / "pkg_config_user";
    // The assignment stands before the command, so it applies to that pkg-config call only. In the
    // build line the shell expands $( ) and passes the resulting flags to the compiler.
    const std::string pkg_config = "PKG_CONFIG_PATH=" + quoted(libdir() / "pkgconfig") + " pkg-config";
    const std::string build = "'" TAVRIN_CXX_COMPILER "' " TAVRIN_USER_CXX_FLAGS
                              " -std=c++17 -Wall -Wextra -Werror '" TAVRIN_USER_PROJECT_DIR
                              "/pkg_config_user.cpp' -o " + quoted(program) + " $(" + pkg_config +
                              " --cflags --libs tavrin)";
    // Fatal, because the run below needs the program this step builds.
    ASSERT_EQ(run_logged(build, root_->path() / "pkg_config.log"), "");
    EXPECT_EQ(run_and_read(pkg_config + " --modversion tavrin"), TAVRIN_VERSION "\n");

    Tavrin::Bar bar;
    bar.symbol = "600000.SH";
    // LD_LIBRARY_PATH lets the loader find the installed library for this one command, and the
    // echoed status puts the exit code into the compared text.
    const std::string output =
        run_and_read("LD_LIBRARY_PATH=" + quoted(libdir()) + " " + quoted(program) + "; echo exit=$?");
    EXPECT_EQ(output, Tavrin::print(bar) + "\n-1\nexit=0\n");
}
}  // namespace

#endif  // TAVRIN_SHARED_LIBRARY
