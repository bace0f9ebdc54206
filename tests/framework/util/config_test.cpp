/*
 * Feeds small configuration texts to RZ_Config and compares what comes back: values by path,
 * domain names and their order, the written text and the exact error messages. A text goes through
 * parsed into a fresh configuration, and errorOf wraps that call where the text is expected to
 * fail. Later tests go on from reading to toText, setDomainParams and merge. Each test builds its
 * own objects, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "framework/util/rz_config.h"

using namespace kiv;

namespace {

// Without an exception the result is "<no error>", so a text accepted by mistake shows up as a
// message mismatch.
template <typename F>
std::string errorOf(F&& action) {
    try {
        action();
    } catch (const RZ_Exception& e) {
        return e.what();
    }
    return "<no error>";
}

RZ_Config parsed(const std::string& text) {
    RZ_Config config;
    config.parseText(text);
    return config;
}

}  // namespace

TEST(ConfigParseTest, ParameterLines) {
    struct Case {
        const char* line;
        const char* path;
        std::string value;
    };
    // Blanks are cut off before escapes are decoded: the raw tabs in the last case vanish, while
    // the tab written as \t in "x=a\t" stays at the end of the value.
    const Case cases[] = {
        {"x = 1 ", "/<x>", "1"},     {"x=1", "/<x>", "1"},
        {"x=", "/<x>", ""},          {"x", "/<x>", ""},
        {"=5", "/<>", "5"},          {"a\\=b=c", "/<a=b>", "c"},
        {"x=a\\t", "/<x>", "a\t"},   {"x=\\r\\n\\\\\\=", "/<x>", "\r\n\\="},
        {"a\\\\=b", "/<a\\=b>", ""},  // "=" after a backslash never separates
        {"x=1=2", "/<x>", "1=2"},    {"\tx\t=\ty y\t", "/<x>", "y y"},
    };
    for (const Case& c : cases) {
        const RZ_Config config = parsed(c.line);
        // The default differs from every expected value, so a parameter that was not stored cannot
        // pass for one stored empty, as in "x=".
        EXPECT_EQ(config.get(c.path, "<missing>"), c.value) << c.line;
    }
}

// The message quotes just the name or the value being decoded, not the whole line: "x=a\qb"
// reports 'a\qb'. A backslash at the very end has no partner and is reported alone.
TEST(ConfigParseTest, BadEscapes) {
    EXPECT_EQ(errorOf([] { parsed("x=a\\qb"); }),
              "[RZ_ConfigDomain::parse] 'a\\qb' is invalid, '\\q' couldn't be parse!");
    EXPECT_EQ(errorOf([] { parsed("x\\q=1"); }),
              "[RZ_ConfigDomain::parse] 'x\\q' is invalid, '\\q' couldn't be parse!");
    EXPECT_EQ(errorOf([] { parsed("x=ab\\"); }),
              "[RZ_ConfigDomain::parse] 'ab\\' is invalid, '\\' couldn't be parse!");
}

TEST(ConfigParseTest, DomainsAndLookup) {
    const RZ_Config config = parsed(
        "# comment\n"
        "top=t\n"
        "<a>  trailing text is ignored\n"
        "  x=1\n"
        "  <b>\n"
        "    y=2\n"
        "  </b>\n"
        "</a> also ignored\n"
        "<c>\n"
        "</c>\n"
        "<a>\n"
        "  z=3\n"
        "</a>\n");
    EXPECT_EQ(config.get("/a<x>", "d"), "1");
    EXPECT_EQ(config.get("/a<z>", "d"), "3");  // a reopened domain is merged into
    // Empty path steps are skipped, so this is the same as "/a/b<y>".
    EXPECT_EQ(config.get("//a//b/<y>", "d"), "2");
    // Lookup does not search downwards or at other levels: y belongs to /a/b and b exists only
    // inside a, so both reads give the default.
    EXPECT_EQ(config.get("/a<y>", "d"), "d");
    EXPECT_EQ(config.get("/b<x>", "d"), "d");
    EXPECT_EQ(config.get("/<top>", "d"), "t");
    // Names come in order of first appearance, and reopening a after c neither moves nor repeats
    // it.
    EXPECT_EQ(config.subDomainNames("/"), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(config.subDomainNames("/nothing").empty());

    // A domain that does not exist gives the default or an empty list, but a malformed path raises
    // an exception.
    EXPECT_EQ(errorOf([&] { config.get("a<x>"); }),
              "[RZ_Config::parseDomainName] : param path 'a<x>' must start with '/'!");
    EXPECT_EQ(errorOf([&] { config.get("/a/x"); }),
              "[RZ_Config::parseDomainName] : param path '/a/x' is invalid!");
    EXPECT_EQ(errorOf([&] { config.get("/a<x"); }),
              "[RZ_Config::parseDomainName] : param path '/a<x' is invalid!");
    EXPECT_EQ(errorOf([&] { config.subDomainNames(""); }),
              "[RZ_Config::parseDomainName] : param path '' must start with '/'!");
}

TEST(ConfigParseTest, TagNamesAreFiledAsWritten) {
    const RZ_Config config = parsed("< a >\nx=1\n</a>\n");
    EXPECT_EQ(config.subDomainNames("/"), (std::vector<std::string>{" a "}));
    EXPECT_EQ(config.get("/ a <x>", "d"), "1");
    // The parent files the domain under " a " with its blanks, while the domain's own name is
    // trimmed. A closing tag is compared with the trimmed name and is not trimmed itself, so
    // "</a>" closes "< a >" and "</ a >" does not.
    EXPECT_EQ(config.root().children().at(" a ")->name(), "a");
    EXPECT_EQ(errorOf([] { parsed("< a >\n</ a >\n"); }),
              "[RZ_Config::parse]:parse error! <a> hasn't match < a >.");
}

TEST(ConfigParseTest, StructureErrors) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"<a\n", "[RZ_Config::parse]:parse error! line : <a"},
        {"</a>\n", "[RZ_Config::parse]:parse error! <a> hasn't matched domain."},
        {"<a>\n</b>\n", "[RZ_Config::parse]:parse error! <a> hasn't match <b>."},
        {"<a>\nx=1\n", "[RZ_Config::parse]:parse error : hasn't match"},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf([&] { parsed(c.text); }), c.message) << c.text;
}

TEST(ConfigParseTest, NestingLimit) {
    std::string deepest, tooDeep;
    // Exactly kMaxDepth open domains are still accepted.
    for (size_t i = 0; i < RZ_Config::kMaxDepth; ++i) deepest += "<d>\n";
    for (size_t i = 0; i < RZ_Config::kMaxDepth; ++i) deepest += "</d>\n";
    EXPECT_NO_THROW(parsed(deepest));
    for (int i = 0; i < 100000; ++i) tooDeep += "<d>\n";
    EXPECT_NE(errorOf([&] { parsed(tooDeep); }).find("nested deeper than 512"), std::string::npos);

    RZ_Config config;
    std::string path;
    // Domains created through a path obey the same limit: 600 steps are refused although creation
    // is allowed.
    for (int i = 0; i < 600; ++i) path += "/d";
    EXPECT_THROW(config.setDomainParams(path, {{"k", "v"}}, true), RZ_Config_Exception);
}

TEST(ConfigParseTest, CrLfReadsLikeLf) {
    const std::string lf = "<main>\n  a=1\n  b=x\\ty\n  <sub>\n    c\n  </sub>\n</main>\n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(parsed(crlf).toText(), parsed(lf).toText());
    EXPECT_EQ(parsed(crlf).get("/main<b>"), "x\ty");

    // The last line must count even without a line feed, or "</m>" would be lost and m reported as
    // unclosed.
    std::istringstream noFinalLineFeed("<m>\nk=v\n</m>");
    RZ_Config config;
    config.parse(noFinalLineFeed);
    EXPECT_EQ(config.get("/m<k>"), "v");
}

TEST(ConfigWriteTest, LayoutAndEscapes) {
    RZ_Config config = parsed(
        "root=lost\n<main>\na=1\nempty=\n<sub>\nb=2\n</sub>\n</main>\n<a=b>\nk\\n=v\\\\\n</a=b>\n");
    // Domains are written sorted by name and indented two blanks per level, with parameters ahead
    // of subdomains. An empty value loses its "=", and parameters of the root, such as root=lost,
    // are not written.
    EXPECT_EQ(config.toText(),
              "<a\\=b>\n"
              "  k\\n=v\\\\\n"
              "</a\\=b>\n"
              "<main>\n"
              "  a=1\n"
              "  empty\n"
              "  <sub>\n"
              "    b=2\n"
              "  </sub>\n"
              "</main>\n");
    // Tag names are not unescaped when read back.
    EXPECT_EQ(parsed(config.toText()).subDomainNames("/"),
              (std::vector<std::string>{"a\\=b", "main"}));

    // Setting the value succeeds; the "<" is refused only when the text is written.
    config.setDomainParams("/main", {{"bad", "x<y"}});
    EXPECT_EQ(errorOf([&] { config.toText(); }),
              "[RZ_ConfigDomain::reverse_parse] 'x<y' is invalid, couldn't be parse!");
}

TEST(ConfigWriteTest, KeyOrderAndChildOrder) {
    RZ_Config config = parsed("<z>\n</z>\n<m>\nx=1\ny=2\nx=3\n</m>\n");
    EXPECT_EQ(config.subDomainNames("/"), (std::vector<std::string>{"z", "m"}));
    // This refers to the live domain, so the change made below through config is visible in m.
    const RZ_ConfigDomain& m = *config.root().children().at("m");
    EXPECT_EQ(m.keyOrder(), (std::vector<std::string>{"y", "x"}));  // a re-set name moves last

    config.setDomainParams("/m", {{"a", "new"}, {"y", "changed"}});
    EXPECT_EQ(m.keyOrder(), (std::vector<std::string>{"y", "x", "a"}));  // setParams keeps places
    EXPECT_EQ(config.get("/m<y>"), "changed");
    EXPECT_EQ(config.toText(), "<m>\n  y=changed\n  x=3\n  a=new\n</m>\n<z>\n</z>\n");
}

TEST(ConfigWriteTest, SetDomainParamsCreatesOnlyWhenAsked) {
    RZ_Config config;
    // Without permission to create, not even the first step /a is left behind.
    EXPECT_EQ(config.setDomainParams("/a/b", {{"k", "v"}}, false), -1);
    EXPECT_TRUE(config.subDomainNames("/").empty());
    EXPECT_EQ(config.setDomainParams("/a/b", {{"k", "v"}}, true), 0);
    EXPECT_EQ(config.get("/a/b<k>"), "v");
    EXPECT_THROW(config.setDomainParams("a", {}), RZ_Config_Exception);
}

TEST(ConfigMergeTest, SecondTextWins) {
    struct Case {
        bool otherWins;
        const char* expected;
    };
    // The orders are those of reading the losing side first and the winning side after it, where a
    // re-set name moves last. With mine winning, shared and j come first, then k is added and
    // shared moves behind it: j, k, shared.
    const Case cases[] = {
        {true, "<b>\n  y=2\n</b>\n<c>\n  k=mine\n  shared=theirs\n  j=theirs\n</c>\n<d>\n</d>\n"},
        {false, "<b>\n  y=2\n</b>\n<c>\n  j=theirs\n  k=mine\n  shared=mine\n</c>\n<d>\n</d>\n"},
    };
    for (const Case& c : cases) {
        RZ_Config mine = parsed("top=lost\n<d>\n</d>\n<c>\nk=mine\nshared=mine\n</c>\n");
        const RZ_Config theirs = parsed("<c>\nshared=theirs\nj=theirs\n</c>\n<b>\ny=2\n</b>\n");
        mine.merge(theirs, c.otherWins);
        EXPECT_EQ(mine.toText(), c.expected) << c.otherWins;
        // Parameters of the root do not survive a merge, just as toText leaves them out.
        EXPECT_EQ(mine.get("/<top>", "gone"), "gone");
        EXPECT_EQ(theirs.get("/c<shared>"), "theirs");
    }
}

TEST(ConfigMergeTest, FailedWriteLeavesConfigurationAsItWas) {
    RZ_Config mine = parsed("<a>\nx=1\n</a>\n");
    RZ_Config bad;
    // The value can be stored but not written, which makes the merge fail; mine must then still
    // hold its old content.
    bad.setDomainParams("/b", {{"v", "<oops>"}}, true);
    EXPECT_THROW(mine.merge(bad, true), RZ_Config_Exception);
    EXPECT_EQ(mine.toText(), "<a>\n  x=1\n</a>\n");
}
