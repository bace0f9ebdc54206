// The strategy's entry points: the forms of the configuration value on the command line, the
// refusals of init, and a token that never shows in logs, errors or standard output.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/eno_codes.h"
#include "strategy/api/config_source.h"
#include "strategy/api/strategy_entry.h"
#include "strategy/data/strategy_exception.h"
#include "support/strategy/strategy_env.h"
#include "tavrin/strategy_api.h"
#include "tests/framework/log/log_test_util.h"

namespace {

// The initialiser calls registerEnvironment while this source file's globals are set up, so the
// call is made before main starts the tests. Nothing reads the pointer afterwards; it exists to
// give the call a place at namespace scope, and maybe_unused keeps the compiler quiet about it.
[[maybe_unused]] const auto* const kEnv = strategy_test::registerEnvironment();

// The text is distinctive so that a hit in a message or log can only come from the token having
// been copied there. Configurations and searches both use this constant, so they cannot drift
// apart.
constexpr const char* kSecret = "tok-7f3e9a1c-do-not-show";

// A configuration that parses and names a login service nobody listens on: start-up fails at
// the login, after the configuration and logging were set up.
std::string failingConfig(const std::string& logDir) {
    // logDir goes into the JSON text unescaped, so it must hold no quote or backslash; otherwise
    // the text would fail in the parser and never reach the login.
    return std::string("{\"user\":\"u1\",\"token\":\"") + kSecret +
           "\",\"login_endpoint\":\"tcp://127.0.0.1:1\",\"logpath\":\"" + logDir +
           "\",\"loglevel\":\"debug\",\"instance_id\":\"S1S\",\"initialize\":{\"symbols\":[\"600000.CS\"]}}";
}

// Turns the outcome of a call into a comparable text: the what() of a std::exception, or an empty
// string when nothing was thrown. Anything not derived from std::exception passes through and
// fails the test.
std::string errorOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The failing step's line (the login's own detail varies between attempts).
std::string head(const std::string& text) { return text.substr(0, text.find('\n')); }

// Runs init the way main would, with the program name at index 0 and the given arguments after it,
// on a new API object for each call. The vector is taken by value because it is extended here.
std::string initArgs(std::vector<std::string> args) {
    args.insert(args.begin(), "StrategyApi");
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not grow or be reassigned from here until
    // init returns. That is why the program name is inserted first. No null pointer closes the
    // array; argc alone bounds it.
    for (std::string& arg : args) argv.push_back(arg.data());
    auto api = Tavrin::StrategyApi::create_strategy_api();
    return errorOf([&] { api->init(static_cast<int>(argv.size()), argv.data()); });
}

TEST(StrategyEntry, ConfigValueForms) {
    kiv_test::TempDir dir;
    // The fixtures hold a different key for each source, a for the file, b for the environment and
    // c for the stream, so an answer also tells which source was read.
    const std::string file = dir / "config.json";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is resolved below.
    std::ofstream(file) << "{\"a\":1}";
    setenv("TAVRIN_TEST_CONFIG", "{\"b\":2}", 1);
    std::istringstream in("{\"c\":3}");
    // The leading blank comes back too: a JSON text is recognised in spite of it and handed on
    // unchanged.
    EXPECT_EQ(Tavrin::resolveConfigValue(" {\"x\":1}", in), " {\"x\":1}");
    EXPECT_EQ(Tavrin::resolveConfigValue("@" + file, in), "{\"a\":1}");
    EXPECT_EQ(Tavrin::resolveConfigValue(file, in), "{\"a\":1}");
    EXPECT_EQ(Tavrin::resolveConfigValue("env:TAVRIN_TEST_CONFIG", in), "{\"b\":2}");
    // The same stream was passed to the four calls above and still yields its whole text here, so
    // those forms left it unread.
    EXPECT_EQ(Tavrin::resolveConfigValue("-", in), "{\"c\":3}");
    // A value that is neither a file nor a JSON text is taken for a missing file, by name.
    EXPECT_EQ(errorOf([&] { Tavrin::resolveConfigValue("nope.json", in); }),
              "[ENO_CONFIG_PARSER_ERROR]configuration file not found: nope.json");
    EXPECT_EQ(errorOf([&] { Tavrin::resolveConfigValue("", in); }),
              "[ENO_CONFIG_PARSER_ERROR]configuration file not found: ");
    // The slash binds tighter than the plus, so this is "@" followed by the full path of the
    // missing file.
    EXPECT_THROW(Tavrin::resolveConfigValue("@" + dir / "missing.json", in), std::logic_error);
    EXPECT_THROW(Tavrin::resolveConfigValue("env:TAVRIN_TEST_UNSET_VARIABLE", in), std::logic_error);
    EXPECT_THROW(Tavrin::resolveConfigValue("@" + dir.path(), in), std::logic_error);  // a folder
    const std::string big = dir / "big.json";
    {
        // The inner block closes the stream before the size is judged; with the stream still open,
        // part of the text could be waiting in its buffer.
        std::ofstream out(big, std::ios::binary);
        const std::string block(1 << 20, ' ');
        // Seventeen blocks of 1 MiB make 17 MiB, past the limit of 16 MiB that the message names.
        for (int i = 0; i < 17; ++i) out << block;
    }
    EXPECT_NE(errorOf([&] { Tavrin::resolveConfigValue("@" + big, in); }).find("larger than 16 MiB"), std::string::npos);
    EXPECT_NE(errorOf([&] { Tavrin::resolveConfigValue(big, in); }).find("larger than 16 MiB"), std::string::npos);
    // (16 << 20) + 1 is 16,777,217 characters, a single one above 16 MiB, so the stream form is
    // tested right at the edge.
    std::istringstream huge(std::string((16u << 20) + 1, ' '));
    EXPECT_THROW(Tavrin::resolveConfigValue("-", huge), std::logic_error);
}

TEST(StrategyEntry, CommandLineFormsBehaveAsTheText) {
    kiv_test::TempDir dir;
    const std::string config = failingConfig(dir / "logs");
    const std::string file = dir / "strategy.json";
    std::ofstream(file) << config;
    setenv("TAVRIN_TEST_STRATEGY", config.c_str(), 1);
    auto api = Tavrin::StrategyApi::create_strategy_api();
    const std::string expected = head(errorOf([&] { api->init(config); }));
    // This must stop the test. If init failed in another way, or not at all, the comparisons below
    // could all agree on the wrong text and still pass.
    ASSERT_EQ(expected, "[ENO_TRADE_LOGIN_FAIL]Login create fail");
    // The capture spans just the calls that carry the configuration text itself on the command
    // line. Their warning has to point to the file form without quoting the token.
    testing::internal::CaptureStderr();
    EXPECT_EQ(head(initArgs({"--config", config})), expected);
    EXPECT_EQ(head(initArgs({"-c", config})), expected);
    EXPECT_EQ(head(initArgs({"--config=" + config})), expected);
    EXPECT_EQ(head(initArgs({"--unknown", "--config=" + config})), expected);  // unknown alone: not fatal
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("--config=@file"), std::string::npos);
    EXPECT_EQ(warnings.find(kSecret), std::string::npos);
    EXPECT_EQ(head(initArgs({"--config=@" + file})), expected);
    EXPECT_EQ(head(initArgs({"-c", file})), expected);
    EXPECT_EQ(head(initArgs({"-c", "env:TAVRIN_TEST_STRATEGY"})), expected);

    EXPECT_EQ(initArgs({}), "[ENO_CONFIG_PARSER_ERROR]need option: --config\n");
    // An empty value gets its own message here, whereas resolveConfigValue reports an empty value
    // as a missing file; so the command line does not pass on that answer.
    EXPECT_EQ(initArgs({"--config="}), "config is empty!");
    EXPECT_NE(initArgs({"-c", "@" + dir / "missing.json"}).find("[ENO_CONFIG_PARSER_ERROR]"), std::string::npos);
    EXPECT_EQ(initArgs({"-c", "not json"}), "[ENO_CONFIG_PARSER_ERROR]configuration file not found: not json");
    // The opening brace decides: with it the value is taken for JSON text and fails in the parser,
    // without it, as in the line above, for a file name. Comparing rfind(text, 0) with 0 is a
    // starts-with test, since the parser's detail follows the first line.
    EXPECT_EQ(initArgs({"-c", "{not json"}).rfind("[ENO_SDK_CONFIG_JSON_PARSE_ERROR]Config json parser error \n", 0), 0u);
}

TEST(StrategyEntry, TheTokenShowsNowhere) {
    kiv_test::TempDir dir;
    const std::string logs = dir / "logs";
    const std::string config = failingConfig(logs);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string failure = initArgs({"--config", config});
    // The token stands before the broken part, so a parser message that quoted its input would
    // carry it along.
    const std::string parseFailure = initArgs({"--config", std::string("{\"token\":\"") + kSecret + "\", oops"});
    const std::string out = testing::internal::GetCapturedStdout();
    // A started capture has to be ended before another can begin; the text itself is dropped.
    testing::internal::GetCapturedStderr();
    // A search in an empty text proves nothing, so the start-up must really have failed with a
    // message.
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(failure.find(kSecret), std::string::npos);
    EXPECT_EQ(parseFailure.find(kSecret), std::string::npos);
    EXPECT_EQ(out.find(kSecret), std::string::npos);
    for (const std::string& text : {strategy_test::readCategory("logic"), strategy_test::readCategory("error")})
        EXPECT_EQ(text.find(kSecret), std::string::npos);
    // With an error code, a folder that cannot be opened gives an empty walk where the other
    // constructor would throw.
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path(), error)) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(kiv_test::readFile(entry.path().string()).find(kSecret), std::string::npos) << entry.path();
    }
}

}  // namespace

namespace {

// A strategy program registers its analyzer before init, when no proxy exists yet: the proxy
// start-up makes receives it, and a later proxy does not see it again.
TEST(StrategyEntry, AnalyzerRegisteredBeforeInitReachesTheProxy) {
    Tavrin::GlobalRegistry& registry = Tavrin::GlobalRegistry::instance();
    // The registry is one object for the whole process, so a proxy left by an earlier test has to
    // go before this one can stand for a program that has just started.
    registry.strategyProxy.reset();
    // Declared before api and proxy, so it is destroyed after them; the proxy knows it only by
    // address.
    Tavrin::StrategyAnalyzer analyzer;
    auto api = Tavrin::StrategyApi::create_strategy_api();
    EXPECT_THROW(api->reg_analyzer(nullptr), Tavrin::StrategyException);
    api->reg_analyzer(&analyzer);
    const auto proxy = Tavrin::makeRegistryStrategyProxy(registry);
    EXPECT_EQ(proxy->analyzer(), &analyzer);
    // The second proxy has no analyzer, so making the first one used up the waiting registration.
    EXPECT_EQ(Tavrin::makeRegistryStrategyProxy(registry)->analyzer(), nullptr);
}

}  // namespace
