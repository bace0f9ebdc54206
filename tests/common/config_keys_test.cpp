// The keys of a configuration the kit does not read are named, with the known key they most
// resemble; and docs/configuration.md documents exactly the keys the code's table holds, with
// examples that parse and hold no unknown key.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/config_keys.h"
#include "common/global_option.h"
#include "config_test_util.h"

namespace {

using common_test::document;
using Tavrin::config::unknownKeyWarnings;

// Feeds small configuration documents to the key checker and compares its warnings, as whole
// lists, with lines built by this helper, which adds the suggestion only when a nearest key is
// given. Further tests pin the log-level warning and the edit distance. The last one reads the
// Markdown documentation, compares its key list with the code's table in both directions, and
// parses its JSON examples as real configurations.
std::string unknown(const std::string& key, const std::string& nearest = "") {
    std::string line = "warning: configuration key \"" + key + "\" is not known and is ignored";
    if (!nearest.empty()) line += "; did you mean \"" + nearest + "\"?";
    return line;
}

TEST(ConfigKeys, UnknownKeysAreNamedWithTheNearestKnownOne) {
    struct Case {
        const char* name;
        std::string text;
        bool strategy;
        std::vector<std::string> lines;
    };
    // Ends in a comma so that a case can append its own members straight after it; each case
    // therefore has to add at least one.
    const std::string strategy = R"("user":"u","token":"t","instance_id":"XBI",)";
    // Paths are counted from the root and array positions from zero, so "cout" in the second bar
    // is reported as initialize.bars[1].cout. A suggestion needs a known key of the same section
    // within two edits: "symbols" at top level gets none, though initialize has a key of that
    // name. The name of 1048576 letters must come back as its first 64 and three dots, which keeps
    // the warning short.
    const Case cases[] = {
        {"a known document", "{" + strategy + R"("local_replay":true,"initialize":{"mode":"both",
          "bars":[{"interval":"1min","count":20,"match":1}],"backtest":{"start_date":20240102,"cash":{"CS":1}}}})",
         true, {}},
        {"a swap of two letters", "{" + strategy + R"("local_replya":true,"initialize":{}})", true,
         {unknown("local_replya", "local_replay")}},
        {"in the strategy section", "{" + strategy + R"("initialize":{"mdoe":"both"}})", true,
         {unknown("initialize.mdoe", "initialize.mode")}},
        {"in the back-test object", "{" + strategy + R"("initialize":{"backtest":{"start_dat":20240102}}})", true,
         {unknown("initialize.backtest.start_dat", "initialize.backtest.start_date")}},
        {"in a bar, by its position", "{" + strategy + R"("initialize":{"bars":[{"interval":"1min"},{"cout":1}]}})",
         true, {unknown("initialize.bars[1].cout", "initialize.bars[1].count")}},
        {"in the real-time object", "{" + strategy + R"("initialize":{"realtime":{"timer_cycel":5}}})", true,
         {unknown("initialize.realtime.timer_cycel", "initialize.realtime.timer_cycle")}},
        {"nothing within two edits", "{" + strategy + R"("colour":1,"initialize":{}})", true, {unknown("colour")}},
        {"a key of another section is not suggested", "{" + strategy + R"("symbols":[],"initialize":{}})", true,
         {unknown("symbols")}},
        {"several, top level first", "{" + strategy + R"("tokn":"x","initialize":{"comission":3}})", true,
         {unknown("tokn", "token"), unknown("initialize.comission", "initialize.commission")}},
        {"a data client reads no strategy section", R"({"user":"u","token":"t","initialize":{"mdoe":1}})", false, {}},
        {"market codes of the cash are not keys", "{" + strategy + R"("initialize":{"backtest":{"cash":{"XX":1}}}})",
         true, {}},
        {"a long name is shown cut", "{" + strategy + "\"" + std::string(1 << 20, 'x') + "\":1,\"initialize\":{}}",
         true, {unknown(std::string(64, 'x') + "...")}},
        {"values of other kinds are the readers' to refuse", "{" + strategy + R"("initialize":{"bars":5}})", true,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole vector is compared, so an extra warning or another order fails as well as a
        // missing one.
        EXPECT_EQ(unknownKeyWarnings(document(c.text), c.strategy), c.lines);
    }
    // A root that is no object has no keys to name; it must give an empty list rather than an
    // exception.
    EXPECT_TRUE(unknownKeyWarnings(Json::Value(5), true).empty());
}

// Any text that is not a level means debug: it is named, with the levels to choose from.
TEST(ConfigKeys, ALogLevelThatIsNoLevelIsNamedWithTheLevels) {
    const std::string levels = "debug, info, warn, error, none";
    // Levels match in either case but only as whole words: "warn" is one, "warning" is not. The
    // empty text is reported too, and 70 letters are cut to 64 with dots.
    const std::pair<std::string, std::string> cases[] = {
        {"debug", ""},
        {"INFO", ""},
        {"Warn", ""},
        {"error", ""},
        {"NONE", ""},
        {"verbose", "warning: loglevel \"verbose\" is not a level (one of " + levels + "); debug is used"},
        {"warning", "warning: loglevel \"warning\" is not a level (one of " + levels + "); debug is used"},
        {"", "warning: loglevel \"\" is not a level (one of " + levels + "); debug is used"},
        {std::string(70, 'x'),
         "warning: loglevel \"" + std::string(64, 'x') + "...\" is not a level (one of " + levels + "); debug is used"},
    };
    for (const auto& [configured, line] : cases) EXPECT_EQ(Tavrin::config::logLevelWarning(configured), line) << configured;
}

// "mdoe" to "mode" swaps two neighbours and counts 1, where plain insert, delete and replace steps
// would need 2. "dome" to "mode" exchanges letters that are not neighbours, so it stays at two
// replacements.
TEST(ConfigKeys, EditDistanceCountsSwapsAsOneEdit) {
    struct Case {
        const char* a;
        const char* b;
        size_t edits;
    } cases[] = {{"mode", "mode", 0}, {"mdoe", "mode", 1}, {"mod", "mode", 1}, {"modes", "mode", 1},
                 {"mpde", "mode", 1}, {"dome", "mode", 2}, {"", "mode", 4}, {"start_dat", "start_date", 1}};
    for (const Case& c : cases) EXPECT_EQ(Tavrin::config::editDistance(c.a, c.b), c.edits) << c.a << " " << c.b;
}

// The fallback "tests" works only when the working directory is the one that holds tests and docs.
// A file that cannot be opened gives an empty string here, not an error, so the caller has to
// check the text.
std::string documentation() {
    const char* tests = std::getenv("TAVRIN_TEST_SRC");
    std::ifstream in(std::string(tests != nullptr ? tests : "tests") + "/../docs/configuration.md");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The key in backticks that opens every list entry under "## Keys".
std::set<std::string> documentedKeys(const std::string& text) {
    std::set<std::string> keys;
    // Without the heading, find returns npos and substr throws std::out_of_range; callers must
    // first make sure that the heading is there. Reading goes on to the end of the text, so list
    // entries of later sections would be taken as keys too.
    std::istringstream in(text.substr(text.find("\n## Keys")));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("- `", 0) != 0) continue;
        // The key starts at index 3, after the dash, the blank and the backtick. For "- `user`"
        // the closing backtick is at 7, which gives four characters, "user".
        const size_t end = line.find('`', 3);
        keys.insert(line.substr(3, end - 3));
    }
    return keys;
}

std::vector<std::string> jsonExamples(const std::string& text) {
    std::vector<std::string> examples;
    for (size_t at = text.find("```json\n"); at != std::string::npos; at = text.find("```json\n", at)) {
        // 8 is the length of the opening fence with its line break, so the example starts on the
        // line below it.
        const size_t begin = at + 8;
        const size_t end = text.find("```", begin);
        examples.push_back(text.substr(begin, end - begin));
        at = end + 3;
    }
    return examples;
}

TEST(ConfigKeys, TheDocumentationNamesEveryKeyTheCodeReads) {
    const std::string text = documentation();
    // Must stay ahead of documentedKeys, which throws when the heading is not found; ASSERT ends
    // the test here with a readable message.
    ASSERT_NE(text.find("\n## Keys"), std::string::npos) << "docs/configuration.md not read";
    std::set<std::string> inCode;
    for (const Tavrin::config::KnownKey& key : Tavrin::config::knownKeys()) {
        // insert reports false in second when the path is already in the set, which is how a key
        // listed twice in the table shows up.
        EXPECT_TRUE(inCode.insert(Tavrin::config::keyPath(key)).second) << "listed twice: " << key.name;
    }
    EXPECT_EQ(documentedKeys(text), inCode);

    const std::vector<std::string> examples = jsonExamples(text);
    ASSERT_EQ(examples.size(), 2u);  // the minimal and the full back-test
    for (const std::string& example : examples) {
        const Json::Value root = document(example);
        EXPECT_EQ(unknownKeyWarnings(root, true), std::vector<std::string>{}) << example;
        GlobalOption option;
        // Known keys alone do not make a usable document, so each example is also read with its
        // strategy section and must raise no std::logic_error.
        EXPECT_EQ(common_test::errorOf([&] { option.parse(root, true); }), "no error") << example;
        EXPECT_TRUE(option.strategy.isBackTest());
        EXPECT_TRUE(option.strategy.backtest.local_replay);
    }
}

}  // namespace
