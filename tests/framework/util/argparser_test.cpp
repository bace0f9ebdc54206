// The command-line option parser: the forms of options, the errors it records instead of
// throwing, and the registration and lookup faults it raises.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/util/rz_argparser.h"

namespace {

// The outcome of one parse, copied out because the parser itself ends with parseWithConfig.
struct Parsed {
    bool ok;
    std::string errors;
    std::string config;
    // Tells an option given with an empty value from one left at its default, since config is ""
    // in both cases.
    bool set;
    std::vector<std::string> rest;
    std::vector<std::string> undefined;
};

// Parses args with a required --config and, on request, an optional --verbose that takes a value.
Parsed parseWithConfig(std::vector<std::string> args, bool withVerbose = false) {
    kiv::rz_argparser parser;
    parser.add<std::string>("config", 'c', "config file", true, "");
    if (withVerbose) parser.add<std::string>("verbose", 'v', "level", false, "1");
    // The first argument is the program name and is not read as an option. It must go in before
    // the pointers are taken, since inserting moves the strings that argv points into.
    args.insert(args.begin(), "prog");
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    const bool ok = parser.parse(static_cast<int>(argv.size()), argv.data());
    // Options keep their order of registration, so index 0 is config.
    return {ok, parser.error_text(), parser.get<std::string>("config"), parser.ordered()[0]->has_set(),
            parser.rest(), parser.undefined()};
}

TEST(ArgParser, TableOfForms) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string config;
        std::string errors;
    };
    // A --config without its value gives two errors, because the option is also required and stays
    // unset. In "-zc" the unknown z is passed over and c, as the last letter, takes "x".
    const Case cases[] = {
        {{"--config", "{}"}, true, "{}", ""},
        {{"-c", "{}"}, true, "{}", ""},
        {{"--config={\"a\":1}"}, true, "{\"a\":1}", ""},
        {{"--config="}, true, "", ""},                          // empty value, but given
        {{"-c", "-x"}, true, "-x", ""},                         // a value is consumed even with a dash
        {{"--config", "--other"}, true, "--other", ""},
        {{"--config"}, false, "", "option needs value: --config\nneed option: --config\n"},
        {{}, false, "", "need option: --config\n"},
        {{"--other", "-c", "x"}, true, "x", ""},                // unknown without value: not fatal
        {{"--other=1", "-c", "x"}, false, "x", "undefined option: --other\n"},
        {{"word", "-", "-c", "x"}, true, "x", ""},
        {{"-zc", "x"}, true, "x", ""},                          // unknown letter in a group
    };
    for (const Case& c : cases) {
        const Parsed parsed = parseWithConfig(c.args);
        // The first argument labels a failure; the check for empty args covers the case without
        // one.
        EXPECT_EQ(parsed.ok, c.ok) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(parsed.config, c.config);
        EXPECT_EQ(parsed.errors, c.errors);
    }
}

TEST(ArgParser, PlainWordsDashAloneAndUndefinedOptions) {
    const Parsed parsed = parseWithConfig({"word", "-", "--other", "-zc", "x", "more"});
    EXPECT_TRUE(parsed.ok);
    // Plain words are collected even after options, but the lone dash lands in neither list.
    EXPECT_EQ(parsed.rest, (std::vector<std::string>{"word", "more"}));
    // Undefined options given without a value are recorded here while parse still succeeds.
    EXPECT_EQ(parsed.undefined, (std::vector<std::string>{"undefined option: --other", "undefined short option: -z"}));
    EXPECT_TRUE(parsed.set);
    EXPECT_TRUE(parseWithConfig({"--config="}).set);
}

TEST(ArgParser, AmbiguousShortLetterFailsBeforeReadingArguments) {
    kiv::rz_argparser parser;
    parser.add<std::string>("config", 'c', "config file", true, "");
    // Registering a letter twice is accepted; the clash surfaces when parse is called.
    parser.add<std::string>("cache", 'c', "cache", false, "none");
    const char* argv[] = {"prog", "--config", "x"};
    EXPECT_FALSE(parser.parse(3, argv));
    EXPECT_EQ(parser.error_text(), "short option 'c' is ambiguous\n");
    // The default remains although "--config x" was passed, which shows that parsing stopped
    // before the arguments.
    EXPECT_EQ(parser.get<std::string>("config"), "");
}

TEST(ArgParser, RegistrationAndLookupFaultsRaise) {
    kiv::rz_argparser parser;
    parser.add<std::string>("config", 'c', "config file", true, "");
    try {
        // The letter 0 stands for no short form, so the long name is the only thing that can
        // clash.
        parser.add<std::string>("config", 0, "again", false, "");
        // Reached only when add does not throw, which would otherwise let the test pass unnoticed.
        FAIL();
    } catch (const kiv::cmdline_error& e) {
        EXPECT_STREQ(e.what(), "multiple definition: config");
    }
    try {
        parser.get<std::string>("missing");
        FAIL();
    } catch (const kiv::cmdline_error& e) {
        EXPECT_STREQ(e.what(), "there is no flag: --missing");
    }
    EXPECT_EQ(parser.ordered()[0]->description(), "config file (string)");
    EXPECT_EQ(parser.ordered()[0]->short_description(), "--config=string");
    parser.add<std::string>("level", 'l', "log level", false, "info");
    // An optional option shows its default after the type; the required config above shows the
    // type alone.
    EXPECT_EQ(parser.ordered()[1]->description(), "log level (string [=info])");
    const char* none[] = {nullptr};
    // A count of zero is refused first: the error text does not even mention the missing required
    // config.
    EXPECT_FALSE(parser.parse(0, none));
    EXPECT_EQ(parser.error_text(), "argument number must be longer than 0\n");
}

TEST(ArgParser, GroupOfShortFlagsAndAValueForTheLast) {
    const Parsed parsed = parseWithConfig({"-vc", "x"}, true);
    // -v takes a value, but only the last letter of a group may consume one.
    EXPECT_FALSE(parsed.ok);
    // One error, not two as for config, because verbose is optional. The c that ends the group
    // still takes "x".
    EXPECT_EQ(parsed.errors, "option needs value: --verbose\n");
    EXPECT_EQ(parsed.config, "x");
}

}  // namespace

namespace {

// The number readers, the one-of reader and the flag: what each accepts, and the error text of
// each refusal.
TEST(ArgParser, NumberReadersOneOfAndFlag) {
    struct Case {
        std::vector<std::string> args;
        std::string errors;
        int option;
        unsigned short port;
        bool help;
    };
    // 65535 is the largest unsigned short; 65536 and -1 are refused instead of wrapping round. A
    // refused value leaves the default in place, and that default is not held against the choices:
    // 0 stays although only 1 and 2 may be given. In "-?l" the l has nothing after it, in "-l?" it
    // is not the last letter, and both end in the same error while the flag is still set.
    const Case cases[] = {
        {{}, "", 0, 0, false},
        {{"-o", "2", "-l", "65535", "-?"}, "", 2, 65535, true},
        {{"--option=1", "--listener", "0", "--help"}, "", 1, 0, true},
        {{"-o", "3"}, "option value is invalid: --option=3\n", 0, 0, false},
        {{"-o", "0"}, "option value is invalid: --option=0\n", 0, 0, false},  // the default is not a choice
        {{"-o", "1.0"}, "option value is invalid: --option=1.0\n", 0, 0, false},
        {{"-o", ""}, "option value is invalid: --option=\n", 0, 0, false},
        {{"-l", "65536"}, "option value is invalid: --listener=65536\n", 0, 0, false},
        {{"-l", "-1"}, "option value is invalid: --listener=-1\n", 0, 0, false},
        {{"-l", "12x"}, "option value is invalid: --listener=12x\n", 0, 0, false},
        {{"--help=yes"}, "option value is invalid: --help=yes\n", 0, 0, false},
        {{"-?l"}, "option needs value: --listener\n", 0, 0, true},
        {{"-l?"}, "option needs value: --listener\n", 0, 0, true},
    };
    for (const Case& c : cases) {
        // A new parser for each case, so no value or error carries over.
        kiv::rz_argparser parser;
        parser.add<int>("option", 'o', "server", false, 0, kiv::oneof_reader<int>{1, 2});
        parser.add<unsigned short>("listener", 'l', "port", false, 0);
        parser.add("help", '?', "help");
        std::vector<const char*> argv{"prog"};
        for (const std::string& arg : c.args) argv.push_back(arg.c_str());
        const bool ok = parser.parse(static_cast<int>(argv.size()), argv.data());
        const std::string shown = c.args.empty() ? "" : c.args[0] + " " + c.args.back();
        // Success and an empty error text must go together.
        EXPECT_EQ(ok, c.errors.empty()) << shown;
        EXPECT_EQ(parser.error_text(), c.errors) << shown;
        EXPECT_EQ(parser.get<int>("option"), c.option) << shown;
        EXPECT_EQ(parser.get<unsigned short>("listener"), c.port) << shown;
        EXPECT_EQ(parser.exist("help"), c.help) << shown;
    }
}

TEST(ArgParser, UsageTextByteForByte) {
    kiv::rz_argparser parser;
    parser.add<std::string>("name", 'n', "who", true, "");
    parser.add<int>("count", 0, "how many", false, 7);
    parser.add<unsigned short>("longername", 'p', "port", true, 1);
    parser.add("help", '?', "帮助");
    parser.footer("FILE...");
    const char* argv[] = {"./prog"};
    // Parsing fails for want of the two required options, yet it has to run first: usage takes the
    // program name from argv.
    EXPECT_FALSE(parser.parse(1, argv));
    // Required options are spelled out in the first line and optional ones fold into "[options]",
    // with the footer last. An option without a letter keeps its column blank, and the required
    // longername does not show its default of 1.
    EXPECT_EQ(parser.usage(),
              "usage: ./prog --name=string --longername=unsigned short [options] ... FILE...\n"
              "options:\n"
              "  -n, --name          who (string)\n"
              "      --count         how many (int [=7])\n"
              "  -p, --longername    port (unsigned short)\n"
              "  -?, --help          帮助\n");
    // The long name alone decides: a different letter does not make "help" new.
    EXPECT_THROW(parser.add("help", 'h', "again"), kiv::cmdline_error);
    // A flag holds no value, so asking for one raises even though the name exists.
    EXPECT_THROW(parser.get<int>("help"), kiv::cmdline_error);
}

}  // namespace
