// The console program as a user meets it: the command line's outcomes with the exact bytes on
// both streams and the exit status, and the loading of strategy libraries built for the test
// (versions, missing functions, a null analyzer, a configuration that is not there, bare names).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process/program_run.h"
#include "tests/framework/log/log_test_util.h"

namespace {

using program_run::Outcome;

// Runs the program as "tavrin_cli" in `dir`, both streams to files there.
Outcome runCli(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<std::string> all{"tavrin_cli"};
    all.insert(all.end(), args.begin(), args.end());
    return program_run::run(TAVRIN_CLI, all, dir);
}

const std::string kUsage =
    "usage: tavrin_cli --user=string --token=string [options] ... \n"
    "options:\n"
    "  -u, --user        用户名 (string)\n"
    "  -p, --token       密匙 (string)\n"
    "  -o, --option      可选服务器[1:内网服务器(默认), 2:外网服务器] (int [=0])\n"
    "  -b, --broker      自定义服务器->[zog|zogs|tcp|ssl]://ip:port (string [=])\n"
    "  -l, --listener    监听端口(默认：12306) (unsigned short [=0])\n"
    "  -s, --strategy    策略动态库 (string [=])\n"
    "  -c, --config      策略参数 (string [=])\n"
    "  -?, --help        帮助\n"
    "\n";
constexpr int kCommandLineError = 255;  // the entry's -1
constexpr int kRunFailed = 1;

TEST(ConsoleProgram, CommandLineOutcomes) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::string out;
        int status;
    };
    const std::vector<std::string> login{"--user=u1", "-p", "unused"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = login;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const Case cases[] = {
        {{}, "need option: --token\nneed option: --user\n\n", kUsage, kCommandLineError},
        {login, "", kUsage, 0},
        {with({"--listener", "5"}), "", "", kCommandLineError},
        {with({"-s", "libx.so"}), "option needs value: --config\n", kUsage, kCommandLineError},
        {with({"-c", "x.json", "--strategy="}), "", kUsage, 0},
        {with({"-c", "", "-s", "libx.so"}), "option needs value: --config\n", kUsage, kCommandLineError},
        {with({"-o", "3"}), "option value is invalid: --option=3\n\n", kUsage, kCommandLineError},
        {with({"-o", "2"}), "", kUsage, 0},
        {with({"-o", "1x"}), "option value is invalid: --option=1x\n\n", kUsage, kCommandLineError},
        {with({"-l", "70000"}), "option value is invalid: --listener=70000\n\n", kUsage, kCommandLineError},
        {with({"-l", "-1"}), "option value is invalid: --listener=-1\n\n", kUsage, kCommandLineError},
        {with({"--other"}), "", kUsage, 0},
        {with({"-z"}), "", kUsage, 0},
        {with({"--other=1"}), "undefined option: --other\n\n", kUsage, kCommandLineError},
        {with({"--help=1"}), "option value is invalid: --help=1\n\n", kUsage, kCommandLineError},
        {{"--help"}, "need option: --token\nneed option: --user\n\n", kUsage, kCommandLineError},
        {with({"-?"}), "", kUsage, 0},
        {with({"-sc", "x"}), "option needs value: --strategy\n\n", kUsage, kCommandLineError},
        {with({"--config"}), "option needs value: --config\n\n", kUsage, kCommandLineError},
        {with({"-s", "missing.so", "-c", "x.json"}), "读取动态文件失败：missing.so: No such file or directory\n", "",
         kRunFailed},
    };
    kiv_test::TempDir dir;
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args) shown += arg + " ";
        const Outcome outcome = runCli(c.args, dir.path());
        EXPECT_EQ(outcome.err, c.err) << shown;
        EXPECT_EQ(outcome.out, c.out) << shown;
        EXPECT_EQ(outcome.status, c.status) << shown;
    }
}

std::string probe(const std::string& name) { return std::string(TAVRIN_CLI_PROBES) + "/libprobe_" + name + ".so"; }

const std::string kCreateRead = "读取创建策略函数成功!!\n";
const std::string kDeleteRead = "读取删除策略函数成功!!\n";
std::string versionRead(const std::string& version) { return "读取版本成功!!当前dll版本：" + version + "\n"; }
const std::string kInterface = "接口版本：3.0.295_a3a86f8\n";
const std::string kTooOld = "版本过低，请下载新版本sdk不低于 3.0.285_16b0eea\n";
const std::string kNoConfiguration = "configuration file not found: missing.json\n";

Outcome runProbe(const std::string& library, const std::string& dir) {
    return runCli({"-u", "u1", "-p", "unused", "-s", library, "-c", "missing.json"}, dir);
}

// The library is loaded, so its unload message closes the output whatever the path (at the
// runner's unload or at process exit).
TEST(ConsoleProgram, VersionsAreComparedByCharacters) {
    struct Case {
        std::string library;
        std::string version;
        bool accepted;
    };
    const Case cases[] = {
        {"minimum", "3.0.285_16b0eea", true},
        {"below", "3.0.284_16b0eea", false},
        {"v31", "3.1", true},
        {"v4", "4", true},
        {"v10", "10.0.0", false},  // '1' orders before '3'
    };
    kiv_test::TempDir dir;
    for (const Case& c : cases) {
        const Outcome outcome = runProbe(probe(c.library), dir.path());
        const std::string loaded = kCreateRead + kDeleteRead + versionRead(c.version);
        if (c.accepted) {
            // The configuration file is missing: refused by name, the analyzer goes back to the
            // library, the kit is released and the library unloaded.
            EXPECT_EQ(outcome.out, loaded + "createStrategy\n" + kInterface + "delStrategy\nunloaded\n") << c.library;
            EXPECT_EQ(outcome.err, kNoConfiguration) << c.library;
        } else {
            EXPECT_EQ(outcome.out, loaded + "unloaded\n") << c.library;
            EXPECT_EQ(outcome.err, kTooOld) << c.library;
        }
        EXPECT_EQ(outcome.status, kRunFailed) << c.library;
    }
}

TEST(ConsoleProgram, MissingFunctionsAndANullAnalyzer) {
    kiv_test::TempDir dir;
    const Outcome noDelete = runProbe(probe("no_delete"), dir.path());
    EXPECT_EQ(noDelete.out, kCreateRead + "unloaded\n");  // unloaded by the runner, no analyzer made
    EXPECT_EQ(noDelete.err.rfind("找不到函数【void delStrategy(StrategyAnalyzer *)】 ", 0), 0u) << noDelete.err;
    EXPECT_NE(noDelete.err.find("delStrategy"), std::string::npos);
    EXPECT_EQ(noDelete.status, kRunFailed);

    const Outcome noVersion = runProbe(probe("no_version"), dir.path());
    EXPECT_EQ(noVersion.out, kCreateRead + kDeleteRead + "unloaded\n");
    EXPECT_EQ(noVersion.err.rfind("找不到函数【const char *version()】 ", 0), 0u) << noVersion.err;
    EXPECT_EQ(noVersion.status, kRunFailed);

    const Outcome null = runProbe(probe("null_analyzer"), dir.path());
    EXPECT_EQ(null.out, kCreateRead + kDeleteRead + versionRead("3.1") + "createStrategy\n" + kInterface + "unloaded\n");
    EXPECT_EQ(null.err, "异常:strategy is null or not exist !\n");
    EXPECT_EQ(null.status, kRunFailed);
}

TEST(ConsoleProgram, ConfigurationValueForms) {
    kiv_test::TempDir dir;
    // "@path" of a missing file is refused by the resolver, reported the same way.
    const Outcome at = runCli({"-u", "u1", "-p", "unused", "-s", probe("v31"), "-c", "@missing.json"}, dir.path());
    EXPECT_EQ(at.err, kNoConfiguration);
    // A folder is no file; a value that is neither a file nor a JSON text is taken for a file.
    std::filesystem::create_directory(dir / "folder.json");
    const Outcome folder = runCli({"-u", "u1", "-p", "unused", "-s", probe("v31"), "-c", "folder.json"}, dir.path());
    EXPECT_EQ(folder.err, "config file is not a regular file: folder.json\n");
    EXPECT_EQ(folder.status, kRunFailed);
    const Outcome inline_ = runCli({"-u", "u1", "-p", "unused", "-s", probe("v31"), "-c", "{oops"}, dir.path());
    EXPECT_EQ(inline_.err.rfind("异常:[ENO_SDK_CONFIG_JSON_PARSE_ERROR]Config json parser error", 0), 0u)
        << inline_.err;
    EXPECT_NE(at.out.find("delStrategy\n"), std::string::npos);
    EXPECT_EQ(at.status, kRunFailed);
}

// A bare name is the file in the working directory: a copy of a strategy library named like a
// system library is loaded, and a bare name with no such file is not searched for elsewhere.
TEST(ConsoleProgram, BareNamesResolveInTheWorkingDirectory) {
    kiv_test::TempDir dir;
    std::filesystem::copy_file(probe("v10"), dir / "libz.so.1");
    const Outcome local = runCli({"-u", "u1", "-p", "unused", "-s", "libz.so.1", "-c", "x.json"}, dir.path());
    EXPECT_EQ(local.out, kCreateRead + kDeleteRead + versionRead("10.0.0") + "unloaded\n");
    EXPECT_EQ(local.err, kTooOld);

    const Outcome system = runCli({"-u", "u1", "-p", "unused", "-s", "libc.so.6", "-c", "x.json"}, dir.path());
    EXPECT_EQ(system.err, "读取动态文件失败：libc.so.6: No such file or directory\n");
    EXPECT_EQ(system.out, "");
    EXPECT_EQ(system.status, kRunFailed);

    std::filesystem::create_directory(dir / "folder.so");
    const Outcome folder = runCli({"-u", "u1", "-p", "unused", "-s", "folder.so", "-c", "x.json"}, dir.path());
    EXPECT_EQ(folder.err, "读取动态文件失败：folder.so: not a regular file\n");

    std::ofstream(dir / "garbage.so") << "not a library";
    const Outcome garbage = runCli({"-u", "u1", "-p", "unused", "-s", "garbage.so", "-c", "x.json"}, dir.path());
    EXPECT_EQ(garbage.err.rfind("无法读取动态库文件：garbage.so报错为：", 0), 0u) << garbage.err;
    EXPECT_EQ(garbage.status, kRunFailed);
}

}  // namespace
