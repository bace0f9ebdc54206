// Typed access: reading and writing an event's parts by type, its one-line text, and the
// failure lines and exception of a part the event does not have.

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/event/event_factory.h"
#include "framework/event/event_log.h"
#include "protocol/event_access.h"
#include "protocol/event_types.h"

namespace {

struct Line {
    kiv::EventLogTarget target;
    std::string head;
    std::string message;
};

// Collects the event core's error lines while it lives.
class Lines {
  public:
    Lines() {
        taken().clear();
        previous_ = kiv::setEventLogWriter(&collect);
    }
    ~Lines() { kiv::setEventLogWriter(previous_); }
    static std::vector<Line>& taken() {
        static std::vector<Line> lines;
        return lines;
    }

  private:
    static void collect(kiv::EventLogTarget target, const kiv::EventLogSite& site,
                        const std::string& message) {
        taken().push_back({target, std::string(site.function) + "::" + std::to_string(site.line),
                           message});
    }
    kiv::EventLogWriter previous_;
};

kiv::EventPtr create(int id) {
    return kiv::EventFactory::getInstance()->createObject(id);
}

template <typename Access>
void expectFailure(Access access, const std::string& function, int line,
                   const std::string& message) {
    Lines lines;
    try {
        access();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "std::bad_cast");
    }
    ASSERT_EQ(Lines::taken().size(), 2u);
    EXPECT_EQ(Lines::taken()[0].target, kiv::EventLogTarget::FrameworkError);
    EXPECT_EQ(Lines::taken()[0].head, function + "::" + std::to_string(line));
    EXPECT_EQ(Lines::taken()[1].target, kiv::EventLogTarget::ErrorCategory);
    EXPECT_EQ(Lines::taken()[1].head, function + "::" + std::to_string(line + 1));
    for (const Line& logged : Lines::taken()) EXPECT_EQ(logged.message, message);
}

TEST(EventAccessTest, PartsByType) {
    kiv::EventPtr response = create(algo::EN_ACCOUNT_QUERY_ACCOUNT_RSP);
    EXPECT_EQ(kiv::getObject<kiv::EVRsp>(*response).ret, 0);

    algo::Account value;
    value.id = "acc-1";
    kiv::setObject(*response, value);
    value.id = "changed later";
    EXPECT_EQ(kiv::getObject<algo::Account>(*response).id, "acc-1");
    EXPECT_EQ(response->getEName(), algo::EN_ACCOUNT_QUERY_ACCOUNT_RSP);
}

TEST(EventAccessTest, FailuresAreLoggedAndRaisedWithTheirText) {
    kiv::EventPtr request = create(algo::EN_RUN_LOG_MSG_REQ);
    expectFailure([&] { kiv::getObject<algo::Account>(*request); }, "kiv::Event::getObject", 108,
                  "Event::getObject, event:EN_RUN_LOG_MSG_REQ,class:algo.Account, error:std::bad_cast");

    kiv::EventPtr plain = create(algo::EN_ACCOUNT);
    kiv::getObject<algo::Account>(*plain).id = "stays";
    expectFailure([&] { kiv::setObject(*plain, kiv::EVRsp()); }, "kiv::Event::setObject", 124,
                  "Event::setObject, event:EN_ACCOUNT,class:kiv.EVRsp, error:std::bad_cast");
    EXPECT_EQ(kiv::getObject<algo::Account>(*plain).id, "stays");

    expectFailure([&] { kiv::toSimpleString<algo::AccountUserLogin>(*plain); },
                  "kiv::Event::toSimpleString", 150,
                  "Event::toSimpleString, event: EN_ACCOUNT,class: algo.AccountUserLogin, error: "
                  "std::bad_cast");
}

TEST(EventAccessTest, SimpleStringLeavesOutPasswords) {
    kiv::EventPtr login = create(algo::EN_ACCOUNT_LOGIN_USER_REQ);
    auto& payload = kiv::getObject<algo::AccountUserLogin>(*login);
    payload.loginUserId = "u-7";
    payload.password = "hunter2";
    const std::string text = kiv::toSimpleString<algo::AccountUserLogin>(*login);
    EXPECT_EQ(text, "base:" + login->toString() + ",detail:{ \"loginUserId\": \"u-7\" }");
    EXPECT_EQ(text.find("password"), std::string::npos);
    EXPECT_EQ(text.rfind("base:EN_ACCOUNT_LOGIN_USER_REQ:", 0), 0u);
}

TEST(EventAccessTest, PasswordsGoAtEveryDepth) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {R"({ "password": "******" })", R"({  })"},
        {R"({ "password": "******", "a": 1 })", R"({ "a": 1 })"},
        {R"({ "a": 1, "password": "******", "b": "x" })", R"({ "a": 1, "b": "x" })"},
        {R"({ "a": { "b": [ { "password": "******", "c": "\"password\": 1" } ] }, "password": "******" })",
         R"({ "a": { "b": [ { "c": "\"password\": 1" } ] } })"},
        {R"({ "a": "x", "password": "******", "password": "******", "b": 2 })",
         R"({ "a": "x", "b": 2 })"},
        {R"({ "passwords": [ "password" ] })", R"({ "passwords": [ "password" ] })"},
    };
    for (const Case& c : cases) EXPECT_EQ(kiv::jsonWithoutPasswords(c.in), c.out) << c.in;
}

}  // namespace
