// Users, accounts, trade accounts, routing and the trade-gateway messages: the bytes their
// defaults encode to, fields with non-zero defaults, what a read into a used object leaves, and
// passwords that no JSON or log text may show.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "framework/codec/struct_json.h"
#include "framework/util/rz_json.h"
#include "protocol/struct_model.h"
#include "protocol/trade_account.h"
#include "protocol/trade_gateway.h"
#include "protocol/user.h"
#include "tests/protocol/struct_hex.h"

namespace protocol_test {
namespace {

// These are macros and not constants because adjacent string literals join only at compile time,
// and the rows below splice them between other pieces. An encoded zero double is a head byte, such
// as 45, followed by these eight.
#define ZERO_DOUBLE "00 00 00 00 00 00 00 00"
// The body of a default order without the 0A and 0B around it; each row that nests an order adds
// those itself.
#define DEFAULT_ORDER "1A 16 00 2C 3C 4C 0B 2C 3C 6C"
#define DEFAULT_ENTER_ORDER "16 00 26 00 3C 45 " ZERO_DOUBLE " 5C 8C AC DC EC"

// Each row pairs the expected bytes with the encoder of a default object; an empty text means that
// nothing at all is written. A nested struct costs its frame even when it holds only defaults:
// TradeAccountUpdateReq gives 2A 0C 5C 0B, which is the 0C 5C of TradeAccountBaseInfo framed at
// tag 2. A new always-written field therefore changes the row of its own type and also the rows of
// types that nest it.
TEST(AccountStructBytes, DefaultObjectsWriteOnlyRequiredNestedAndAlwaysWrittenFields) {
    expectDefaultHex({
        {"8C 9C", defaultHex<algo::User>},
        {"", defaultHex<algo::Account>},
        {"", defaultHex<algo::AccountReset>},
        {"", defaultHex<algo::AccountUserAllAccount>},
        {"2C", defaultHex<algo::AccountCreateUser>},
        {"5C 6C", defaultHex<algo::AccountUserInfo>},
        {"0C 5C", defaultHex<algo::TradeAccountBaseInfo>},
        {"1C 6C", defaultHex<algo::TradeAccount>},
        {"2A 0C 5C 0B", defaultHex<algo::TradeAccountUpdateReq>},
        {"1C 2C", defaultHex<algo::NodeConfig>},
        {"0A 8C 9C 0B 1A 1C 2C 0B 2A 1C 2C 0B 3A 1C 2C 0B 4A 1C 2C 0B",
         defaultHex<algo::UserRouter>},
        {"", defaultHex<algo::UserRouterReq>},
        {"", defaultHex<algo::AccountResultTotal>},
        {"0A " DEFAULT_ORDER " 0B 15 " ZERO_DOUBLE " 25 " ZERO_DOUBLE, defaultHex<algo::ReqOrder>},
        {"0A " DEFAULT_ORDER " 0B 15 " ZERO_DOUBLE " 25 " ZERO_DOUBLE " 30 01",
         defaultHex<algo::RspOrder>},
        {"", defaultHex<algo::SignalRequest>},
        {"", defaultHex<algo::SignalResponse>},
        {"", defaultHex<algo::SignalUpdate>},
        {"16 00 26 00 3C", defaultHex<algo::TradeLoginReq>},
        {"16 00 4C", defaultHex<algo::TradeLoginRsp>},
        {"16 00 2C", defaultHex<algo::TradeLogoutReq>},
        {"16 00 4C", defaultHex<algo::TradeLogoutRsp>},
        {DEFAULT_ENTER_ORDER, defaultHex<algo::TradeEnterOrderReq>},
        {"16 00 26 00 5C", defaultHex<algo::TradeEnterOrderRsp>},
        {"16 00 26 00 3C", defaultHex<algo::TradeCancelOrderReq>},
        {"16 00 26 00 5C", defaultHex<algo::TradeCancelOrderRsp>},
        {"16 00 26 00 36 00 4C 6C 8C AC CC DC FC 12", defaultHex<algo::TradeOrderUpdate>},
        {"", defaultHex<algo::TradeInputOrder>},
        {"0A " DEFAULT_ENTER_ORDER " 0B BC", defaultHex<algo::TradeOrderRecord>},
        {"", defaultHex<algo::TradeRemoveTrader>},
        {"1C", defaultHex<algo::TradeAccountPosition>},
        {"2C", defaultHex<algo::TradeDateUpdate>},
        {"2C", defaultHex<algo::FuturePositions>},
    });
}

// Zero differs from the default in these fields, so it has to be sent: a reader that finds no
// field puts the default back, and a zero left out would arrive as 100 in extNumber22.
TEST(AccountStructBytes, NonZeroDefaultsAreWrittenOnlyWhenTheyDiffer) {
    algo::User user;
    user.extNumber22 = 0;
    user.extNumber26 = 0;
    user.extNumber27 = 0;
    user.extNumber28 = 0;
    user.extNumber29 = 0;
    // A tag too large for the high half of the head byte puts F there and follows in a byte of its
    // own: FC 16 is a zero at tag 22, since 0x16 is 22. The leading 8C 9C is what a default user
    // writes as well.
    EXPECT_EQ(encodedHex(user), "8C 9C FC 16 FC 1A FC 1B FC 1C FC 1D");
    const auto read = decode<algo::User>(encode(user));
    EXPECT_EQ(read.extNumber22, 0);
    EXPECT_EQ(read.extNumber29, 0);
    // The bytes of a default user carry none of the five numbers, so these values come from the
    // reader's own defaults. Changing a default changes the meaning of messages that leave the
    // field out.
    const auto fresh = decode<algo::User>(hex("8C 9C"));
    EXPECT_EQ(fresh.extNumber22, 100);
    EXPECT_EQ(fresh.extNumber26, 30);
    EXPECT_EQ(fresh.extNumber27, 8);
    EXPECT_EQ(fresh.extNumber28, 8);
    EXPECT_EQ(fresh.extNumber29, 15);

    algo::UserRouterReq req;
    // extFlag2 starts as true, so false is the value that needs a byte, 2C, and an empty message
    // reads as true.
    req.extFlag2 = false;
    EXPECT_EQ(encodedHex(req), "2C");
    EXPECT_FALSE(decode<algo::UserRouterReq>(hex("2C")).extFlag2);
    EXPECT_TRUE(decode<algo::UserRouterReq>({}).extFlag2);

    algo::RspOrder rsp;
    // flag3 is written in both states: 30 01 in a default object, 3C once it is false. The flag10
    // and flag12 cases below differ, as their default leaves no byte and only false adds AC or CC.
    rsp.flag3 = false;
    EXPECT_EQ(encodedHex(rsp), "0A " DEFAULT_ORDER " 0B 15 " ZERO_DOUBLE " 25 " ZERO_DOUBLE " 3C");
    EXPECT_FALSE(decode<algo::RspOrder>(encode(rsp)).flag3);
    algo::TradeInputOrder input;
    input.flag10 = false;
    EXPECT_EQ(encodedHex(input), "AC");
    algo::TradeOrderRecord record;
    record.flag12 = false;
    EXPECT_EQ(encodedHex(record), "0A " DEFAULT_ENTER_ORDER " 0B BC CC");
}

// What the bytes leave out matters here: plain fields fall back to their defaults, while a nested
// struct whose tag is absent keeps its old content.
TEST(AccountStructBytes, ReadingIntoAUsedObject) {
    algo::User user;
    user.userType = algo::UT_ADMIN;
    user.userState = 3;
    // resetDefault alone leaves userType and userState untouched, so the zeros found after
    // readFrom come from the read itself.
    user.resetDefault();
    EXPECT_EQ(user.userType, algo::UT_ADMIN);
    EXPECT_EQ(user.userState, 3);
    // One text at tag 2: head 26, length 1, then 0x41 for A. The read succeeds without 8C and 9C,
    // so fields that a user always writes are not demanded on reading.
    const Bytes nameOnly = hex("26 01 41");
    kiv::ZelInputStream userStream(nameOnly.data(), nameOnly.size());
    user.readFrom(userStream);
    EXPECT_EQ(user.userType, 0);
    EXPECT_EQ(user.userState, 0);
    EXPECT_EQ(user.name, "A");

    // Nested structs reset and read themselves only when their tag is present.
    algo::UserRouter router;
    router.extNode3.publicHost = "old3";
    router.srNode.publicHost = "old4";
    // Tag 3 is present but its frame carries no publicHost. extNode3 runs its own read and loses
    // "old3"; srNode has no tag here, so its read never starts and "old4" stays.
    const Bytes node3Only = hex("3A 1C 2C 0B");
    kiv::ZelInputStream routerStream(node3Only.data(), node3Only.size());
    router.readFrom(routerStream);
    EXPECT_EQ(router.extNode3.publicHost, "");
    EXPECT_EQ(router.srNode.publicHost, "old4");

    algo::TradeAccountUpdateReq update;
    update.accountId = "a";
    update.baseInfo.userName = "u";
    // A zero-length stream is valid input for a type with no required fields. accountId is cleared
    // but baseInfo.userName survives, so code that reuses one object for several messages must
    // reset the nested structs itself.
    kiv::ZelInputStream emptyStream(nullptr, 0);
    update.readFrom(emptyStream);
    EXPECT_EQ(update.accountId, "");
    EXPECT_EQ(update.baseInfo.userName, "u");

    // The same split for a struct nested at tag 0: the record's own text1 is cleared, the order
    // request inside it is not.
    algo::TradeOrderRecord record;
    record.enterOrderReq.traderId = "t";
    record.text1 = "x";
    kiv::ZelInputStream recordStream(nullptr, 0);
    record.readFrom(recordStream);
    EXPECT_EQ(record.enterOrderReq.traderId, "t");
    EXPECT_EQ(record.text1, "");
}

// The same text "A" is sent at tag 0 and then at tag 1. An unknown tag is skipped without an
// error, and its value does not slide into the first known field.
TEST(AccountStructBytes, StructsWithoutTagZeroIgnoreAFieldThere) {
    EXPECT_EQ(decode<algo::AccountUserSymbolOp>(hex("06 01 41")).symbol, "");
    EXPECT_EQ(decode<algo::AccountUserSymbolOp>(hex("16 01 41")).symbol, "A");
    EXPECT_EQ(decode<algo::AccountReset>(hex("06 01 41")).accountId, "");
    EXPECT_EQ(decode<algo::AccountReset>(hex("16 01 41")).accountId, "A");
}

// Joined in order, the five pieces give DEFAULT_ENTER_ORDER up to 5C; the remaining 8C AC DC EC
// are written by default but not listed as required. For ReqOrder the three pieces are the whole
// default encoding.
TEST(AccountStructBytes, MissingRequiredFieldsAreReportedByTag) {
    expectEachRequiredTagReported<algo::TradeEnterOrderReq>(
        {{1, "16 00"}, {2, "26 00"}, {3, "3C"}, {4, "45 " ZERO_DOUBLE}, {5, "5C"}});
    expectEachRequiredTagReported<algo::ReqOrder>(
        {{0, "0A " DEFAULT_ORDER " 0B"}, {1, "15 " ZERO_DOUBLE}, {2, "25 " ZERO_DOUBLE}});
    // The counterpart to the failures above: with the required tags all present the decode goes
    // through.
    EXPECT_EQ(decode<algo::TradeEnterOrderReq>(hex(DEFAULT_ENTER_ORDER)).kind8, 0);
}

// Collects the texts a struct can produce. writeToJson must exist; the other two forms are
// optional and are tested at compile time. The discarded branches are not instantiated, so a type
// without writeToJsonString or a stream operator still compiles and just yields fewer texts.
template <typename T>
std::vector<std::string> textForms(const T& value) {
    std::vector<std::string> texts = {kiv::RZ_Json::toText(value.writeToJson())};
    if constexpr (requires { value.writeToJsonString(); })
        texts.push_back(value.writeToJsonString());
    if constexpr (requires(std::ostringstream & s) { s << value; }) {
        std::ostringstream stream;
        stream << value;
        texts.push_back(stream.str());
    }
    return texts;
}

// The texts are made after the password is set, and each case carries a function that finds the
// password in the parsed JSON, because TradeAccountUpdateReq holds it one level down in baseInfo.
TEST(AccountStructJson, PasswordsAreMaskedInEveryTextForm) {
    const char* secret = "s3cret-pw";
    algo::TradeAccount account;
    account.password = secret;
    algo::TradeAccountBaseInfo base;
    base.password = secret;
    algo::TradeAccountUpdateReq update;
    update.baseInfo.password = secret;
    algo::AccountUserLogin login;
    login.password = secret;
    algo::AccountCreateUser created;
    created.password = secret;
    algo::AccountUserInfo info;
    info.password = secret;
    const std::vector<
        std::pair<std::vector<std::string>, std::function<Json::Value(const Json::Value&)>>>
        cases = {
            {textForms(account), [](const Json::Value& j) { return j["password"]; }},
            {textForms(base), [](const Json::Value& j) { return j["password"]; }},
            {textForms(update), [](const Json::Value& j) { return j["baseInfo"]["password"]; }},
            {textForms(login), [](const Json::Value& j) { return j["password"]; }},
            {textForms(created), [](const Json::Value& j) { return j["password"]; }},
            {textForms(info), [](const Json::Value& j) { return j["password"]; }},
        };
    for (size_t i = 0; i < cases.size(); ++i) {
        for (const std::string& text : cases[i].first) {
            // Searching the whole text catches the password under any key. The second check is
            // needed as well: it shows that the field is still there with the mask as its value,
            // and that each form, the streamed one included, parses as JSON.
            EXPECT_EQ(text.find(secret), std::string::npos) << "case " << i << ": " << text;
            EXPECT_EQ(cases[i].second(parseJson(text)).asString(), kiv::idl::kMaskText)
                << "case " << i;
        }
    }
}

TEST(AccountStructJson, PositionsOfATradeAccountByInstrument) {
    algo::TradeAccountPosition position;
    position.tradeChannel = algo::TC_CTP;
    // "rb2405" goes in before "IF2401", so an encoder that followed insertion order would fail the
    // byte comparison at the end.
    position.exchSymbol2PositionNum["rb2405"].longTodayPosition = 3;
    position.exchSymbol2PositionNum["IF2401"].shortYdPosition = 1.5;
    const Json::Value json = parseJson(position.writeToJsonString());
    EXPECT_EQ(json["tradeChannel"].asInt(), 1);
    EXPECT_EQ(json["exchSymbol2PositionNum"]["rb2405"]["longTodayPosition"].asDouble(), 3.0);
    EXPECT_EQ(json["exchSymbol2PositionNum"]["IF2401"]["shortYdPosition"].asDouble(), 1.5);
    // owerAccount was never set, yet the JSON names it: the JSON form lists default fields that
    // the byte form leaves out.
    EXPECT_TRUE(json.isMember("owerAccount"));
    // The map goes out in ascending symbol order.
    const std::string bytes = encodedHex(position);
    EXPECT_LT(bytes.find("49 46"), bytes.find("72 62"));  // "IF" before "rb"
}

// A value without an enumerator, such as 4 for TradeChannel or -1 for UserType, gives an empty
// text and no error, so callers that print it must expect a blank.
TEST(AccountStructJson, EnumerationTexts) {
    EXPECT_EQ(algo::toString(algo::TC_HKFT), "TC_HKFT");
    EXPECT_EQ(algo::toString(static_cast<algo::TradeChannel>(4)), "");
    EXPECT_EQ(algo::toString(algo::UT_MANAGER), "UT_MANAGER");
    EXPECT_EQ(algo::toString(static_cast<algo::UserType>(-1)), "");
}

}  // namespace
}  // namespace protocol_test
