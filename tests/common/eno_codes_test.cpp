// The result-code vocabulary: names, the message table and the exception text of start-up
// failures.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "api/eno_registry.h"
#include "common/eno_codes.h"

namespace {

// Expands the shared code table into an array and uses it to check that names, messages in two
// languages and exception texts agree. The array records for each code whether the table gives it
// a message, and the tests compare that with what the lookup functions return. Message tests run
// in a fixture that first sets the language and registers the texts; the name and exception tests
// run without it.
struct NamedCode {
    int code;
    bool hasMessage;
};

// The three macros decide how the included table expands here: each entry becomes a code and a
// flag, and the name and texts are dropped. Names are then fetched through error_code_to_name, so
// the test exercises the lookup. An entry kind added to the table needs a macro here as well.
const NamedCode kTable[] = {
#define ENO(code, NAME) {code, false},
#define ENO_MSG(code, NAME, en, zh) {code, true},
#define ENO_OWN(code, NAME, en, zh) {code, true},
#include "common/eno_codes.def"
#undef ENO
#undef ENO_MSG
#undef ENO_OWN
};

// Tests the prefix only, since the fallback has two forms: "undef eno!eno=19" for a code without
// text and "undef eno with lang!eno=5" for an unknown language.
bool isUndefined(const std::string& text) {
    return text.rfind("undef eno", 0) == 0;
}

class EnoMessages : public ::testing::Test {
  protected:
    // gtest calls this once before the first test of the suite, not before each one. The tests
    // that ask for a message without a language rely on the Chinese set here.
    static void SetUpTestSuite() {
        Tavrin::set_eno_language(Tavrin::ENO_LANG_CHINESE);
        Tavrin::init_eno_messages();
    }
};

}  // namespace

TEST(EnoNames, SpotTable) {
    // Names are compared letter for letter, in the table's own spelling. A code the table does not
    // hold, negative or large, gives an empty string and no error.
    const std::pair<int, const char*> cases[] = {
        {0, "ENO_SUCC"},
        {60011, "ENO_SDK_CONFIG_JSON_PARSE_ERROR"},
        {100002, "ENO_CHECK_STOP_ERROR"},
        {8, "ENO_DATA_NOT_READY"},
        {16, "ENO_DATA_NO_CHNAGE"},
        {8056, "ENO_TRADE_UFX_SEND_FAIL"},
        {2, ""},
        {22, ""},
        {60012, ""},
        {-101, ""},
        {421 + 1000000, ""},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(Tavrin::error_code_to_name(code), name) << code;
}

TEST(EnoNames, TableHas254UniqueNamedCodes) {
    std::set<int> codes;
    std::set<std::string> names;
    for (const NamedCode& entry : kTable) {
        codes.insert(entry.code);
        names.insert(Tavrin::error_code_to_name(entry.code));
        // Also catches a code without a name, since an empty string does not start with "ENO_".
        EXPECT_EQ(Tavrin::error_code_to_name(entry.code).rfind("ENO_", 0), 0u) << entry.code;
    }
    // Sets drop repeats, so two codes with one name would leave fewer names than codes. Adding a
    // code to the table means raising both numbers.
    EXPECT_EQ(codes.size(), 254u);
    EXPECT_EQ(names.size(), 254u);
}

// The platform's 143, the 23 codes an order can be refused or cancelled with, and the login's 120.
TEST_F(EnoMessages, Exactly167CodesHaveBothTextsAndNoneHasOne) {
    int withBoth = 0;
    for (const NamedCode& entry : kTable) {
        const bool english = !isUndefined(Tavrin::eno_message(entry.code, Tavrin::ENO_LANG_ENGLISH));
        const bool chinese = !isUndefined(Tavrin::eno_message(entry.code, Tavrin::ENO_LANG_CHINESE));
        EXPECT_EQ(english, chinese) << entry.code;
        // Ties the registered messages to the table: a text that was never registered fails here,
        // and so does one given to a code the table lists without a message.
        EXPECT_EQ(english, entry.hasMessage) << entry.code;
        EXPECT_FALSE(Tavrin::eno_message(entry.code, Tavrin::ENO_LANG_ENGLISH).empty()) << entry.code;
        if (english && chinese) ++withBoth;
    }
    EXPECT_EQ(withBoth, 167);
    // No text outside the name table either.
    for (int code = -200; code <= 1100; ++code) {
        // Named codes were covered by the loop above; what is left in this range must give the
        // fallback text.
        if (!Tavrin::error_code_to_name(code).empty()) continue;
        EXPECT_TRUE(isUndefined(Tavrin::eno_message(code, Tavrin::ENO_LANG_ENGLISH))) << code;
    }
}

TEST_F(EnoMessages, TextsInBothLanguages) {
    struct Case {
        int code;
        const char* english;
        const char* chinese;
    };
    // The texts are compared exactly, doubled blanks and spelling included. Codes 309 and 310
    // share one text in both languages.
    const Case cases[] = {
        {0, "succ", "成功"},
        {8, "datas is not ready!", "云端数据准备中"},
        {309, "Analyzer Params Loss.", "分析器参数缺失"},
        {310, "Analyzer Params Loss.", "分析器参数缺失"},
        {268, "Refdata  does not include the order's info.", "Refdata中不存在此标的"},
        {271, "Uers' trading frequency is greater than the default value in 1 sec / 1 min.",
         "同一用户对于同一股票一秒（1）或者一分钟（20）下单数量超过阈值"},
        {360, "Order Pending Too Long.", "执行器订单挂起超时"},
        {414, "BackTest User Not Exsit.", "用户不存在"},
        {60004, "Initialization signal daata failed", "初始化信号数据失败"},
        {405, "Market Init Fail.", "行情初始化失败"},
        {406, "DownStream Init Failed.", "下游初始化失败"},
        {259, "Insufficient cash available", "可用现金不足"},
        {120, "Too many failed logins, try again later", "登录失败次数过多，请稍后再试"},
        {278, "Order canceled with no quote.", "没有行情，取消订单"},
        {343, "Strategy require fields exceed limited!", "策略需要的因子数据过多"},
        {54, "RESCONTAINER already exists", "RESCONTAINER已经存在"},
        {276, "Symbol is not listed on the trade date", "标的在交易日尚未上市"},
        {251, "Order id already exists", "订单ID重复"},
        {295, "Order not filled within its period", "订单在有效期内未成交"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Tavrin::eno_message(c.code, Tavrin::ENO_LANG_ENGLISH), c.english) << c.code;
        EXPECT_EQ(Tavrin::eno_message(c.code, Tavrin::ENO_LANG_CHINESE), c.chinese) << c.code;
        // The current language after set-up is Chinese.
        EXPECT_EQ(Tavrin::eno_message(c.code), c.chinese) << c.code;
    }
}

TEST_F(EnoMessages, UndefinedForms) {
    EXPECT_EQ(Tavrin::eno_message(19), "undef eno!eno=19");
    EXPECT_EQ(Tavrin::eno_message(1), "undef eno!eno=1");
    EXPECT_EQ(Tavrin::eno_message(8008), "undef eno!eno=8008");
    // 60011 has a name but no message, so a name alone does not mean that a text exists.
    EXPECT_EQ(Tavrin::eno_message(60011), "undef eno!eno=60011");
    EXPECT_EQ(Tavrin::eno_message(-101), "undef eno!eno=-101");
    EXPECT_EQ(Tavrin::eno_message(5, 2), "undef eno with lang!eno=5");
}

TEST_F(EnoMessages, RegisteringAgainChangesNothing) {
    Tavrin::init_eno_messages();
    EXPECT_EQ(Tavrin::eno_message(8, Tavrin::ENO_LANG_ENGLISH), "datas is not ready!");
    EXPECT_EQ(Tavrin::eno_message(415), "回测ID不匹配");
}

TEST(EnoError, TextIsNameInBracketsAndMessage) {
    EXPECT_STREQ(Tavrin::enoError(8, "Module [data] create fail").what(),
                 "[ENO_DATA_NOT_READY]Module [data] create fail");
    // An unknown code still makes a usable exception; its brackets are just empty.
    EXPECT_STREQ(Tavrin::enoError(60012, "x").what(), "[]x");
    try {
        Tavrin::throwEno(Tavrin::ENO_STRATEGY_CREATE_FAIL, "Module [strategy] create fail");
        // Reached only if throwEno returns, which would otherwise let the test pass without
        // checking anything.
        FAIL();
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "[ENO_STRATEGY_CREATE_FAIL]Module [strategy] create fail");
    }
}
