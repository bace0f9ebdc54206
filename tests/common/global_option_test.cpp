// The configuration document: option records, endpoints in both forms, cache modes with their
// store options, the text-map reader and home expansion.

#include <gtest/gtest.h>

#include <string>

#include "common/global_option.h"
#include "config_test_util.h"

using common_test::document;
using common_test::errorOf;
using common_test::ScopedEnv;

namespace {

// Parses configuration documents into a GlobalOption and checks the resulting fields, or the exact
// error text when a value is refused. Most tests go through withUser, which adds the required user
// and token, and parsed, which reads the result without a strategy section. A fixture pins HOME so
// that expanded paths are predictable. Cache settings are also read from a plain text map, which
// differs from the JSON reader in error code and some defaults, and the last tests cover the JSON
// parser itself.
const std::string kParseError = "[ENO_SDK_CONFIG_JSON_PARSE_ERROR]";
// Expected when the text has the command form but its first word is no accepted protocol. It
// differs from the next constant only in the indent, 12 blanks against 24.
const std::string kCommandFormat = kParseError + "Config [broker] format error\n" + std::string(12, ' ') +
                                   "Format \"tcp|ssl|http|https -h [HOST] -p [PORT]\"";
// Expected when the protocol is accepted but the arguments are not, such as a missing port, port 0
// or an extra word.
const std::string kCommandParse = kParseError + "Config [broker] format error\n" + std::string(24, ' ') +
                                  "Format \"tcp|ssl|http|https -h [HOST] -p [PORT]\"";
const std::string kUrlFormat = kParseError + "Config [broker] format error\n" + std::string(12, ' ') +
                               "Format \"[[ssl|tcp]://][HOST]:[PORT]\"";
// Kept without the error name in front, because the JSON reader and the text-map reader put
// different names before the same message.
const std::string kSocketMessage = "Config [cache] socket mode need format socket://[socket][/file_name]";
const std::string kFileMessage = "Config [cache] file mode without any filepath";

// The comma is added only when there are members, so an empty argument still gives a valid
// document with just the two required keys.
std::string withUser(const std::string& members) {
    return "{\"user\": \"u1\", \"token\": \"t1\"" + (members.empty() ? "" : ", " + members) + "}";
}

// Lets the exception of a refused value through, so it can be called inside errorOf as well as for
// good values.
GlobalOption parsed(const std::string& members) {
    GlobalOption option;
    option.parse(document(withUser(members)), false);
    return option;
}

class GlobalOptionTest : public ::testing::Test {
  protected:
    // gtest builds a new fixture for each test, so HOME is set before the body runs and put back
    // afterwards.
    ScopedEnv home_{"HOME", "/home/q"};
};

}  // namespace

TEST_F(GlobalOptionTest, UserAndTokenOnlyGiveTheDefaults) {
    const GlobalOption option = parsed("");
    EXPECT_EQ(option.user, "u1");
    // Levels are stored in upper case: this default is "ERROR", and "debug" in a document becomes
    // "DEBUG".
    EXPECT_EQ(option.log.loglevel, "ERROR");
    EXPECT_EQ(option.log.logpath, ".");
    EXPECT_FALSE(option.log.console);
    EXPECT_EQ(option.cache.mode, CacheOption::kFile);
    EXPECT_EQ(option.cache.path, "local_cache");
    EXPECT_EQ(option.cache.data_failure_retry_times, 60);
    EXPECT_EQ(option.cache.db.write_buffer_size, 2097152u);
    EXPECT_EQ(option.cache.db.max_open_files, 800);
    EXPECT_EQ(option.cache.db.wal_size_limit_mb, 256u);
    EXPECT_EQ(option.cache.db.target_file_size_multiplier, 2);
    EXPECT_EQ(option.cache.db.max_bytes_for_level_base, 1073741824u);
    EXPECT_TRUE(option.cache.db.sync);
    EXPECT_EQ(option.cache.db.block_cache_size, kLocalCacheBlockCacheBytes);  // no key sets it
    EXPECT_FALSE(option.has_strategy);
    EXPECT_EQ(option.endpoints.timeout_ms, 3000u);
    for (const ServiceEndpoint* slot : {&option.endpoints.login, &option.endpoints.base,
                                        &option.endpoints.kbar, &option.endpoints.factor}) {
        // An endpoint that was not configured still has is_http true, so is_set is the field that
        // tells whether it can be used.
        EXPECT_FALSE(slot->is_set);
        EXPECT_TRUE(slot->is_http);
    }
    const std::map<std::string, std::string> headers = {
        {"X-GUID", "u1"},
        {"User-Agent",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/86.0.4240.111 Safari/537.36 Tavrin/2.2.102"}};
    // Compares the whole map, so an additional default header fails too. X-GUID carries the user
    // name from the document.
    EXPECT_EQ(option.headers, headers);
}

TEST_F(GlobalOptionTest, LogAndSwitchKeys) {
    const GlobalOption option = parsed(
        R"("loglevel": "debug", "logpath": "/var/q", "console": true, "use_kiv": true,
           "force_intranet": true, "conn_fail_retry": true, "auto_reconnect": false,
           "data_failure_retry_times": 5)");
    EXPECT_EQ(option.log.loglevel, "DEBUG");
    EXPECT_EQ(option.log.logpath, "/var/q");
    EXPECT_TRUE(option.log.console);
    // The flag is the reverse of its key: use_kiv true gives false here, and the document with
    // use_kiv false below gives true.
    EXPECT_FALSE(option.endpoints.use_kiv_endpoints);
    EXPECT_TRUE(option.endpoints.force_intranet);
    // The document also has conn_fail_retry true; auto_reconnect decides when both are there, and
    // the older name counts only when it stands alone.
    EXPECT_FALSE(option.endpoints.auto_reconnect);
    EXPECT_EQ(option.cache.data_failure_retry_times, 5);
    EXPECT_TRUE(parsed(R"("use_kiv": false)").endpoints.use_kiv_endpoints);
    EXPECT_TRUE(parsed(R"("conn_fail_retry": true)").endpoints.auto_reconnect);
    // auto_reconnect wins over its older name wherever it stands in the document.
    EXPECT_FALSE(parsed(R"("auto_reconnect": false, "conn_fail_retry": true)").endpoints.auto_reconnect);
    EXPECT_TRUE(parsed(R"("auto_reconnect": true, "conn_fail_retry": false)").endpoints.auto_reconnect);
}

TEST_F(GlobalOptionTest, RequiredAndMistypedKeys) {
    // A missing key and a key of the wrong kind have different messages. Numbers are range-checked
    // as part of the type: 1e12 does not fit the retry count and -1 does not fit an unsigned size,
    // so both are type errors. A root that is no object is reported under the name "document".
    const std::pair<std::string, std::string> cases[] = {
        {R"({"token": "t"})", kParseError + "Config [user] not exist"},
        {R"({"user": "u"})", kParseError + "Config [token] not exist"},
        {R"({"user": ["u"], "token": "t"})", kParseError + "Config [user] type error"},
        {R"({"user": "u", "token": {}})", kParseError + "Config [token] type error"},
        {withUser(R"("console": "yes")"), kParseError + "Config [console] type error"},
        {withUser(R"("data_failure_retry_times": 1e12)"),
         kParseError + "Config [data_failure_retry_times] type error"},
        {withUser(R"("write_buffer_size": -1)"), kParseError + "Config [write_buffer_size] type error"},
        {withUser(R"("target_file_size_base": -5)"),
         kParseError + "Config [target_file_size_base] type error"},
        {withUser(R"("max_open_files": "many")"), kParseError + "Config [max_open_files] type error"},
        {withUser(R"("kbar_broker": 5)"), "no error"},  // a number reads as its text, a bare host
        {"[1, 2]", kParseError + "Config [document] type error"},
        {"\"text\"", kParseError + "Config [document] type error"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(errorOf([&] {
                      GlobalOption option;
                      option.parse(document(text), false);
                  }),
                  expected)
            << text;
    }
}

// Only presence and type are required of the two keys; an empty user passes and ends up as an
// empty X-GUID header.
TEST_F(GlobalOptionTest, EmptyUserAndTokenAreAccepted) {
    GlobalOption option;
    option.parse(document(R"({"user": "", "token": ""})"), false);
    EXPECT_EQ(option.headers.at("X-GUID"), "");
}

TEST_F(GlobalOptionTest, CacheModesAndTheirStoreOptions) {
    struct Case {
        const char* members;
        int mode;
        std::string path;
        std::string tempPath;
        int port;
        uint32_t writeBuffer;
        int maxOpenFiles;
        uint64_t walLimit;
        bool sync;
        bool readOnly;
    };
    const Case cases[] = {
        {R"("cache": "file://~/data")", 0, "/home/q/data", "", 0, 2097152, 800, 256, true, false},
        {R"("cache": "file:///srv/c", "write_buffer_size": 1024, "max_open_files": 9)", 0, "/srv/c", "",
         0, 1024, 9, 256, true, false},
        {R"("cache": "socket://8080")", 2, "/home/q/.quant/local_cache", "", 8080, 2097152, 800, 256, true,
         false},
        {R"("cache": "socket://8080/job1")", 1, "/home/q/.quant/local_cache",
         "/home/q/.quant/temp_cache/job1", 8080, 2097152, -1, 256, true, true},
        {R"("cache": "socket://65535/a.b_c-1")", 1, "/home/q/.quant/local_cache",
         "/home/q/.quant/temp_cache/a.b_c-1", 65535, 2097152, -1, 256, true, true},
        {R"("cache": "none")", 3, "local_cache", "", 0, 67108864, 4096, 102400, false, false},
        {R"("cache": "/plain/path")", 0, "local_cache", "", 0, 67108864, 4096, 102400, false, false},
        {R"("cache": "None")", 0, "local_cache", "", 0, 67108864, 4096, 102400, false, false},
    };
    for (const Case& c : cases) {
        const CacheOption cache = parsed(c.members).cache;
        SCOPED_TRACE(c.members);
        EXPECT_EQ(cache.mode, c.mode);
        EXPECT_EQ(cache.path, c.path);
        EXPECT_EQ(cache.temp_path, c.tempPath);
        EXPECT_EQ(cache.port, c.port);
        EXPECT_EQ(cache.db.write_buffer_size, c.writeBuffer);
        EXPECT_EQ(cache.db.max_open_files, c.maxOpenFiles);
        EXPECT_EQ(cache.db.wal_size_limit_mb, c.walLimit);
        EXPECT_EQ(cache.db.sync, c.sync);
        EXPECT_EQ(cache.db.read_only, c.readOnly);
        // Two fields carry the read-only state and have to agree in each mode.
        EXPECT_EQ(cache.db.open_read_only, c.readOnly);
        // The store's secondary path is the same as temp_path, so it is empty unless the socket
        // value has a name.
        EXPECT_EQ(cache.db.secondary_path, c.tempPath);
        EXPECT_TRUE(cache.db.create_if_missing);
    }
}

TEST_F(GlobalOptionTest, BadCacheValues) {
    // A port must be a whole number from 1 to 65535; the 14-digit one checks that a value too
    // large for an int is refused and not wrapped. The name may not be "." or "..", which would
    // point at temp_cache itself or its parent, nor hold a blank or a backslash. The four
    // backslashes here are two in the JSON text and one in the value.
    const std::pair<const char*, std::string> cases[] = {
        {"file://", kFileMessage},
        {"socket://", kSocketMessage},
        {"socket://0", kSocketMessage},
        {"socket://abc", kSocketMessage},
        {"socket://1/2/3", kSocketMessage},
        {"socket://0/job", kSocketMessage},
        {"socket://70000", kSocketMessage},
        {"socket://99999999999999", kSocketMessage},
        {"socket://80x/job", kSocketMessage},
        {"socket://8080/..", kSocketMessage},
        {"socket://8080/.", kSocketMessage},
        {"socket://8080/a b", kSocketMessage},
        {"socket://8080/a\\\\b", kSocketMessage},
        {"socket://8080/job/", "no error"},  // empty pieces are dropped
    };
    for (const auto& [value, message] : cases) {
        // "no error" is what errorOf returns on success, so it must not get the error prefix.
        const std::string expected = message == "no error" ? message : kParseError + message;
        EXPECT_EQ(errorOf([&] { parsed(std::string("\"cache\": \"") + value + "\""); }), expected) << value;
    }
}

TEST_F(GlobalOptionTest, EndpointsInBothForms) {
    struct Case {
        const char* key;
        const char* text;
        // A pointer to member, so that one loop can check whichever of the four endpoints the key
        // of a case fills.
        ServiceEndpoint EndpointOption::*slot;
        int type;
        std::string host;
        int port;
        bool http;
        std::string servant;
    };
    using E = EndpointOption;
    // Both the "-h -p" form and the URL form are read for these keys. In the URL form a missing
    // port becomes 443 for ssl and zogs and 80 for tcp or no scheme. The servant depends on the
    // key and on the http flag together: base_broker gives quant_base_server with http, but
    // algo.FactorTsbReadServer.AssistObj with ssl.
    const Case cases[] = {
        {"broker", "https -h login.example -p 443", &E::login, 2, "login.example", 443, true, "quant_login_server"},
        {"broker", "tcp -h 10.0.0.1 -p 9000", &E::login, 1, "10.0.0.1", 9000, false,
         "algo.LoginRouterServer.LoginRouterObj"},
        {"base_broker", "http -h b -p 80", &E::base, 1, "b", 80, true, "quant_base_server"},
        {"base_broker", "ssl -h b -p 8443", &E::base, 2, "b", 8443, false, "algo.FactorTsbReadServer.AssistObj"},
        {"kbar_broker", "k.example:9001", &E::kbar, 1, "k.example", 9001, false, "algo.KBarReadServer.KBarObj"},
        {"kbar_broker", "ssl://k.example", &E::kbar, 2, "k.example", 443, false, "algo.KBarReadServer.KBarObj"},
        {"kbar_broker", "tcp://k.example", &E::kbar, 1, "k.example", 80, false, "algo.KBarReadServer.KBarObj"},
        {"kbar_broker", "zog://k.example:8000", &E::kbar, 1, "k.example", 8000, true, "quant_kbar_server"},
        {"factor_broker", "zogs://f.example", &E::factor, 2, "f.example", 443, true, "quant_fct_server"},
        {"factor_broker", "f.example", &E::factor, 1, "f.example", 80, false,
         "algo.FactorTsbReadServer.FDataServerObj"},
        {"login_endpoint", "127.0.0.1:1", &E::login, 1, "127.0.0.1", 1, false,
         "algo.LoginRouterServer.LoginRouterObj"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        const GlobalOption option = parsed("\"" + std::string(c.key) + "\": \"" + c.text + "\"");
        const ServiceEndpoint& slot = option.endpoints.*c.slot;
        EXPECT_TRUE(slot.is_set);
        EXPECT_EQ(slot.endpoint.getType(), c.type);
        EXPECT_EQ(slot.endpoint.getHost(), c.host);
        EXPECT_EQ(slot.endpoint.getPort(), c.port);
        // Neither form has a timeout, so each case expects the same fixed value.
        EXPECT_EQ(slot.endpoint.getTimeout(), 60000);
        EXPECT_EQ(slot.is_http, c.http);
        EXPECT_EQ(slot.servant, c.servant);
    }
}

TEST_F(GlobalOptionTest, LoginEndpointWinsOverBroker) {
    // The broker text would be refused if it were parsed. That no exception comes shows it is not
    // read once login_endpoint is there.
    const GlobalOption option =
        parsed(R"("login_endpoint": "tcp -h a -p 1", "broker": "not even an endpoint")");
    EXPECT_EQ(option.endpoints.login.endpoint.getHost(), "a");
}

TEST_F(GlobalOptionTest, EndpointMessagesLetterForLetter) {
    // The form is chosen before the details are checked, which decides the message. With "-h"
    // arguments an unknown protocol gives the first text and bad arguments the second. All else,
    // the empty string included, is judged as a URL, where http is no accepted scheme, a slash may
    // not stand in the host and the port must be from 1 to 65535.
    const std::pair<const char*, std::string> cases[] = {
        {"udp -h a -p 1", kCommandFormat},
        {"ftp -h a -p 1", kCommandFormat},
        {"tcp -h a -p", kCommandParse},
        {"tcp -h a -p 80x", kCommandParse},
        {"tcp -h a -p 70000", kCommandParse},
        {"tcp -h a", kCommandParse},
        {"tcp -h a -p 1 extra", kCommandParse},
        {"https -h a -p 0", kCommandParse},
        {"", kUrlFormat},
        {":", kUrlFormat},
        {"a:1:2", kUrlFormat},
        {"a:80x", kUrlFormat},
        {"a:70000", kUrlFormat},
        {"a:0", kUrlFormat},
        {"a:-1", kUrlFormat},
        {"http://a:80", kUrlFormat},
        {"ssl://", kUrlFormat},
        {"a/b:1", kUrlFormat},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(errorOf([&] { parsed(std::string("\"base_broker\": \"") + text + "\""); }), expected)
            << text;
    }
}

TEST(EndpointUrl, StrategyEndpointsLeaveHttpUnreported) {
    kiv::RZ_Endpoint endpoint;
    // The call leaves out the http flag, so a caller that has no use for it can still parse a zogs
    // address; the type and port are filled in as usual.
    EXPECT_TRUE(parseEndpointUrl("zogs://s:7", endpoint));
    EXPECT_EQ(endpoint.getType(), kiv::RZ_Endpoint::SSL);
    EXPECT_EQ(endpoint.getPort(), 7);
}

TEST(ExpandHome, FallBacksInOrder) {
    struct Case {
        const char* home;
        const char* profile;
        const char* drive;
        const char* path;
        std::string expected;
    };
    const Case cases[] = {
        {"/h", "/p", "C:", "\\u", "/h/.quant/local_cache"},
        {nullptr, "/p", "C:", "\\u", "/p/.quant/local_cache"},
        {nullptr, nullptr, "C:", "\\u", "C:\\u/.quant/local_cache"},
        {nullptr, nullptr, nullptr, "\\u", "\\u/.quant/local_cache"},
        {nullptr, nullptr, nullptr, nullptr, "/.quant/local_cache"},
        {"", "/p", nullptr, nullptr, "/.quant/local_cache"},
    };
    for (const Case& c : cases) {
        // All four are set or unset for each case, since a value from the real environment would
        // otherwise change the result. They are restored at the end of each pass.
        ScopedEnv home("HOME", c.home);
        ScopedEnv profile("USERPROFILE", c.profile);
        ScopedEnv drive("HOMEDRIVE", c.drive);
        ScopedEnv homePath("HOMEPATH", c.path);
        EXPECT_EQ(expandHome("~/.quant/local_cache"), c.expected);
    }
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(expandHome(""), "");
    EXPECT_EQ(expandHome("/a/~b"), "/a/~b");
    // Only a leading tilde is replaced, and just that one character, so "~x" becomes "/hx" with no
    // slash put in; a tilde further on stays.
    EXPECT_EQ(expandHome("~x"), "/hx");
}

TEST_F(GlobalOptionTest, TextMapReader) {
    struct Case {
        std::map<std::string, std::string> values;
        int mode;
        int port;
        uint32_t writeBuffer;
        int maxOpenFiles;
        int retries;
        bool sync;
    };
    // Values are text here and may be hexadecimal: "0x10" is 16 and "0x20" is 32. Empty text reads
    // as 0 instead of keeping the default, as the retry count shows. A socket with a name forces
    // max_open_files to -1 even when the map asks for 7. With an empty map sync is off, whereas a
    // JSON document without these keys turns it on.
    const Case cases[] = {
        {{}, 0, 0, 2097152, 800, 60, false},
        {{{"cache", "socket://9000"}, {"write_buffer_size", "0x10"}, {"max_open_files", "0x20"},
          {"data_failure_retry_times", "3"}},
         2, 9000, 16, 32, 3, true},
        {{{"cache", "socket://9000/j"}, {"max_open_files", "7"}}, 1, 9000, 2097152, -1, 60, false},
        {{{"cache", "none"}, {"data_failure_retry_times", ""}}, 3, 0, 67108864, 4096, 0, false},
        {{{"target_file_size_base", ""}}, 0, 0, 2097152, 800, 60, false},
    };
    for (const Case& c : cases) {
        CacheOption cache;
        ASSERT_TRUE(cache.parseMap(c.values));
        EXPECT_EQ(cache.mode, c.mode);
        EXPECT_EQ(cache.port, c.port);
        EXPECT_EQ(cache.db.write_buffer_size, c.writeBuffer);
        EXPECT_EQ(cache.db.max_open_files, c.maxOpenFiles);
        EXPECT_EQ(cache.data_failure_retry_times, c.retries);
        EXPECT_EQ(cache.db.sync, c.sync);
        // Only mode 3 raises the log limit, the same as with the JSON reader.
        EXPECT_EQ(cache.db.wal_size_limit_mb, c.mode == 3 ? 102400u : 256u);
    }
    // Checked apart from the table, which has no column for this field: empty text sets the size
    // to 0.
    CacheOption emptySize;
    emptySize.parseMap({{"target_file_size_base", ""}});
    EXPECT_EQ(emptySize.db.target_file_size_base, 0u);
}

// The messages are those of the JSON reader, but the name in front is ENO_PARAM_UNVALID, so
// callers can tell the two sources apart.
TEST_F(GlobalOptionTest, TextMapErrorsCarryCode14) {
    for (const char* value : {"socket://", "socket://0", "socket://x/y", "socket://1/2/3", "socket://1/.."}) {
        CacheOption cache;
        EXPECT_EQ(errorOf([&] { cache.parseMap({{"cache", value}}); }), "[ENO_PARAM_UNVALID]" + kSocketMessage)
            << value;
    }
    CacheOption cache;
    EXPECT_EQ(errorOf([&] { cache.parseMap({{"cache", "file://"}}); }), "[ENO_PARAM_UNVALID]" + kFileMessage);
}

TEST(ConfigDocument, CommentsNestingAndSyntax) {
    const Json::Value root = document("// a comment\n{ /* here too */ \"a\": 1 }");
    EXPECT_EQ(root["a"].asInt(), 1);

    // 300 nested arrays must be refused with an ordinary parse error and 200 accepted, which puts
    // the depth limit somewhere between them. Only the start of the message is compared, as the
    // rest comes from the JSON reader.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    const std::string deepError = errorOf([&] { document(deep); });
    EXPECT_EQ(deepError.rfind(kParseError + "Config json parser error \n", 0), 0u) << deepError;

    const std::string shallow = std::string(200, '[') + std::string(200, ']');
    EXPECT_EQ(errorOf([&] { document(shallow); }), "no error");

    const std::string syntax = errorOf([&] { document("{\"a\": 12x3secret}"); });
    EXPECT_EQ(syntax.rfind(kParseError + "Config json parser error \n", 0), 0u) << syntax;
    // The error text must not repeat the piece of the document it failed on, because a
    // configuration also holds the token.
    EXPECT_EQ(syntax.find("secret"), std::string::npos) << syntax;

    // The reader's own quoted reasons stay as they are.
    const std::string missing = errorOf([&] { document("{\"a\": 1 \"b\": 2}"); });
    EXPECT_NE(missing.find("  Missing ',' or '}' in object declaration\n"), std::string::npos) << missing;
}

// A key written twice would let the later one win unseen, and a second document after the first
// would be dropped unseen: a configuration refuses both with one line naming the key or where the
// extra text starts. A peer's text (kLenient) takes both as it always has.
TEST(ConfigDocument, DuplicateKeysAndTextAfterTheDocumentAreRefused) {
    const std::string longKey(100, 'k');
    // Lines and columns count from 1 and point at the opening quote of the second key, or at the
    // first character of the extra text. In the first case the second "user" starts at column 30.
    // A line break inside a key is shown as "?", which keeps the message on one line.
    const struct {
        const char* text;
        std::string error;  // after "Config json parser error: "
    } cases[] = {
        {R"({"user": "u1", "token": "t", "user": "u2"})", R"(duplicate key "user" at line 1, column 30)"},
        {"{\"a\": {\"b\": 1,\n \"b\": 2}}", R"(duplicate key "b" at line 2, column 2)"},
        {R"({"a\nb": 1, "a\nb": 2})", R"(duplicate key "a?b" at line 1, column 13)"},
        {R"({"user": "u1"} {"user": "u2"})", "text after the end of the document at line 1, column 16"},
        {"{\"a\": 1}\n]", "text after the end of the document at line 2, column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { document(c.text); }), kParseError + "Config json parser error: " + c.error) << c.text;
        // The same text goes through the lenient reader, so each case proves both that the strict
        // one refuses it and that the lenient one still takes it.
        EXPECT_EQ(errorOf([&] { Tavrin::config::parseDocument(c.text, Tavrin::config::Strictness::kLenient); }),
                  "no error")
            << c.text;
    }
    const std::string twice = "{\"" + longKey + "\": 1, \"" + longKey + "\": 2}";
    // A long key is cut to 64 letters in the message, but the column is that of the real text:
    // brace, quoted key of 102 characters, colon, blank, 1, comma and blank make 108, so the
    // second key starts at 109.
    EXPECT_EQ(errorOf([&] { document(twice); }),
              kParseError + "Config json parser error: duplicate key \"" + longKey.substr(0, 64) + "...\" at line 1, "
                            "column 109");
    // Comments and blanks after the document are not text.
    EXPECT_EQ(errorOf([&] { document("{\"a\": 1}\n// done\n  /* really */ \n"); }), "no error");
}
