// The loader layer on its own: an error left by an earlier load in the process never fails a
// good load or lookup, and each failed step reports its own text.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "cli/dynamic_loader.h"

namespace {

std::string probe(const std::string& name) { return std::string(TAVRIN_CLI_PROBES) + "/libprobe_" + name + ".so"; }

TEST(DynamicLoader, StaleErrorsNeverFailAGoodStep) {
    EXPECT_EQ(::dlopen("/nonexistent/libnothing.so", RTLD_NOW), nullptr);  // leaves an error pending
    void* handle = Tavrin::cli::loadLibrary(probe("v31"));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Tavrin::cli::loaderError(), nullptr);

    EXPECT_EQ(Tavrin::cli::findSymbol(handle, "noSuchFunction"), nullptr);
    ASSERT_NE(Tavrin::cli::loaderError(), nullptr);
    EXPECT_NE(std::string(Tavrin::cli::loaderError()).find("noSuchFunction"), std::string::npos);
    EXPECT_NE(Tavrin::cli::findSymbol(handle, "createStrategy"), nullptr);
    EXPECT_EQ(Tavrin::cli::loaderError(), nullptr);
    EXPECT_EQ(Tavrin::cli::unloadLibrary(handle), 0);
}

TEST(DynamicLoader, PathsThatNameNoFileLoadNothing) {
    const std::pair<std::string, std::string> cases[] = {{"", "no path given"},
                                                         {"libc.so.6", "No such file or directory"},
                                                         {"/nonexistent/lib.so", "No such file or directory"},
                                                         {"/", "not a regular file"},
                                                         {"/dev/null", "not a regular file"}};
    for (const auto& [path, refusal] : cases) {
        EXPECT_EQ(Tavrin::cli::loadLibrary(path), nullptr) << path;
        EXPECT_EQ(Tavrin::cli::loaderError(), nullptr) << path;  // "cannot read the file", not a loader text
        ASSERT_NE(Tavrin::cli::loadRefusal(), nullptr) << path;
        EXPECT_EQ(std::string(Tavrin::cli::loadRefusal()), refusal) << path;
    }
    EXPECT_NE(Tavrin::cli::loadLibrary(probe("v31")), nullptr);
    EXPECT_EQ(Tavrin::cli::loadRefusal(), nullptr);  // a good load clears the last refusal
}

}  // namespace
