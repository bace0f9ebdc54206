// The example strategy built as a user builds it: the kit installed into a temporary prefix,
// examples/ma_cross configured on its own with find_package(Tavrin) against that prefix, and
// the result loaded by the installed console program (its run path finds the installed
// library). The configuration is missing, so the run stops at init, after every check passed.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/framework/log/log_test_util.h"

namespace {

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// The command's status; its output goes to the log.
int runLogged(const std::string& command, const std::string& log) {
    return std::system((command + " >>" + quoted(log) + " 2>&1").c_str());
}

TEST(ConsoleProgramInstalled, ExampleBuiltAgainstTheInstallRunsThroughTheInstalledProgram) {
    kiv_test::TempDir root;
    const std::string prefix = root / "prefix";
    const std::string build = root / "ma_cross";
    const std::string log = root / "build.log";
    const std::string cmake = quoted(TAVRIN_CMAKE_COMMAND);
    ASSERT_EQ(runLogged(cmake + " --install " + quoted(TAVRIN_BINARY_DIR) + " --prefix " + quoted(prefix), log), 0)
        << kiv_test::readFile(log);
    ASSERT_EQ(runLogged(cmake + " -S " + quoted(TAVRIN_EXAMPLE_DIR) + " -B " + quoted(build) + " -G " +
                            quoted(TAVRIN_CMAKE_GENERATOR) + " -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=" +
                            quoted(TAVRIN_CXX_COMPILER) + " " + quoted("-DCMAKE_CXX_FLAGS=" TAVRIN_USER_CXX_FLAGS) +
                            " -DCMAKE_PREFIX_PATH=" + quoted(prefix),
                        log),
              0)
        << kiv_test::readFile(log);
    ASSERT_EQ(runLogged(cmake + " --build " + quoted(build), log), 0) << kiv_test::readFile(log);

    const std::string out = root / "out", err = root / "err";
    const std::string command = "cd " + quoted(root.path()) + " && env -u LD_LIBRARY_PATH " +
                                quoted(prefix + "/bin/tavrin_cli") + " -u u1 -p unused -s ma_cross/libma_cross.so" +
                                " -c missing.json >" + quoted(out) + " 2>" + quoted(err);
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(kiv_test::readFile(out),
              "读取创建策略函数成功!!\n读取删除策略函数成功!!\n读取版本成功!!当前dll版本：3.0.295_a3a86f8\n"
              "接口版本：3.0.295_a3a86f8\n");
    EXPECT_EQ(kiv_test::readFile(err), "configuration file not found: missing.json\n");
}

}  // namespace
