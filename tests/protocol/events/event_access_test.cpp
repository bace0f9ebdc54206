// Typed access: reading and writing an event's parts by type, its one-line text, and the
// failure lines and exception of a part the event does not have.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/event/event_factory.h"
#include "framework/event/event.h"
#include "framework/event/event_log.h"
#include "framework/event/event_req_rsp.h"
#include "protocol/event_types.h"

namespace {

// One captured log call, with its site flattened to a single text so that a test can compare it
// whole.
struct Line {
    kiv::EventLogTarget target;
    std::string head;
    std::string message;
};

// Collects the event core's error lines while it lives.
class Lines {
  public:
    // Old lines are cleared before the writer is installed, so taken() holds only what this object
    // collects. The list is shared by all instances: creating a second one while the first lives
    // would wipe the first one's lines.
    Lines() {
        taken().clear();
        previous_ = kiv::setEventLogWriter(&collect);
    }
    // Puts the earlier writer back even when a failed ASSERT leaves the test early.
    ~Lines() { kiv::setEventLogWriter(previous_); }
    // Static because collect is a static member and has no object to store into.
    static std::vector<Line>& taken() {
        static std::vector<Line> lines;
        return lines;
    }

  private:
    // Joins file, function and line with "::", for example
    // event/EventInterface::kiv::Event::getObject::108.
    static void collect(kiv::EventLogTarget target, const kiv::EventLogSite& site,
                        const std::string& message) {
        taken().push_back({target,
                           std::string(site.file) + "::" + site.function + "::" +
                               std::to_string(site.line),
                           message});
    }
    kiv::EventLogWriter previous_;
};

kiv::EventPtr create(int id) {
    return kiv::EventFactory::getInstance()->createObject(id);
}

// Runs one access that must fail and checks both of its traces: the exception and the two log
// lines. The writer is installed first, as the lines are written during the access.
template <typename Access>
void expectFailure(Access access, const std::string& function, int line,
                   const std::string& message) {
    Lines lines;
    try {
        access();
        // Reached only when nothing was thrown. It records a failure and goes on, so the log
        // checks below still run.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        // std::bad_cast is not a std::runtime_error, so a raw one would escape this handler; the
        // access must raise a runtime_error that carries the text.
        EXPECT_EQ(std::string(error.what()), "std::bad_cast");
    }
    // Must stop here when the count is wrong, because the checks below index both entries.
    ASSERT_EQ(Lines::taken().size(), 2u);
    EXPECT_EQ(Lines::taken()[0].target, kiv::EventLogTarget::FrameworkError);
    // The unit name is the fixed one, whole; the "error" line carries the next line number.
    const std::string head = "event/EventInterface::" + function + "::";
    // One failure logs to two targets from neighbouring lines: a get gives 108 for FrameworkError
    // and 109 for ErrorCategory.
    EXPECT_EQ(Lines::taken()[0].head, head + std::to_string(line));
    EXPECT_EQ(Lines::taken()[1].target, kiv::EventLogTarget::ErrorCategory);
    EXPECT_EQ(Lines::taken()[1].head, head + std::to_string(line + 1));
    for (const Line& logged : Lines::taken()) EXPECT_EQ(logged.message, message);
}

// One event answers as several types: its response part and its account payload are reached by
// naming the type.
TEST(EventAccessTest, PartsByType) {
    kiv::EventPtr response = create(algo::EN_ACCOUNT_QUERY_ACCOUNT_RSP);
    EXPECT_EQ(kiv::getObject<kiv::EVRsp>(*response).ret, 0);

    algo::Account value;
    value.id = "acc-1";
    response->setObject(value);
    // Changed after the set to show that the event holds its own copy and no reference to value.
    value.id = "changed later";
    EXPECT_EQ(response->getObject<algo::Account>().id, "acc-1");
    // Equal addresses mean that both forms return the stored part itself, so writing through
    // either one changes the event.
    EXPECT_EQ(&response->getObject<algo::Account>(), &kiv::getObject<algo::Account>(*response));
    EXPECT_EQ(response->getEName(), algo::EN_ACCOUNT_QUERY_ACCOUNT_RSP);
}

// The member and free forms are one path, and the framework's own callers (createReqEvent)
// use it: every form fails with the same lines and the same exception.
TEST(EventAccessTest, FailuresAreLoggedAndRaisedWithTheirText) {
    // Two events that each lack something: the request has no account part, and the plain account
    // event has neither a response nor a login part.
    kiv::EventPtr request = create(algo::EN_RUN_LOG_MSG_REQ);
    kiv::EventPtr plain = create(algo::EN_ACCOUNT);
    kiv::getObject<algo::Account>(*plain).id = "stays";

    // The texts are compared whole, so spacing counts: toSimpleString puts a space after "event:",
    // "class:" and "error:", while the other two do so only after "error:". Class names are
    // written with a dot.
    const std::string getAccount =
        "Event::getObject, event:EN_RUN_LOG_MSG_REQ,class:algo.Account, error:std::bad_cast";
    const std::string setRsp =
        "Event::setObject, event:EN_ACCOUNT,class:kiv.EVRsp, error:std::bad_cast";
    const std::string simpleLogin =
        "Event::toSimpleString, event: EN_ACCOUNT,class: algo.AccountUserLogin, error: "
        "std::bad_cast";
    struct Case {
        const char* form;
        std::function<void()> access;
        std::string function;
        int line;
        std::string message;
    };
    // The member and free forms expect the same function and line number, which holds only while
    // the free forms go through the members. The numbers 108, 124 and 150 are part of the expected
    // output. The last case fails because EN_ACCOUNT is not a request and so has no EVReq part.
    const Case cases[] = {
        {"member get", [&] { request->getObject<algo::Account>(); }, "kiv::Event::getObject", 108,
         getAccount},
        {"free get", [&] { kiv::getObject<algo::Account>(*request); }, "kiv::Event::getObject",
         108, getAccount},
        {"const member get",
         [&] { static_cast<const kiv::Event&>(*request).getObject<algo::Account>(); },
         "kiv::Event::getObject", 108, getAccount},
        {"member set", [&] { plain->setObject(kiv::EVRsp()); }, "kiv::Event::setObject", 124,
         setRsp},
        {"free set", [&] { kiv::setObject(*plain, kiv::EVRsp()); }, "kiv::Event::setObject", 124,
         setRsp},
        {"member text", [&] { plain->toSimpleString<algo::AccountUserLogin>(); },
         "kiv::Event::toSimpleString", 150, simpleLogin},
        {"free text", [&] { kiv::toSimpleString<algo::AccountUserLogin>(*plain); },
         "kiv::Event::toSimpleString", 150, simpleLogin},
        {"createReqEvent of an event", [] { kiv::createReqEvent(algo::EN_ACCOUNT, "", "", ""); },
         "kiv::Event::getObject", 108,
         "Event::getObject, event:EN_ACCOUNT,class:kiv.EVReq, error:std::bad_cast"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        expectFailure(c.access, c.function, c.line, c.message);
    }
    EXPECT_EQ(kiv::getObject<algo::Account>(*plain).id, "stays");  // a failed set changes nothing
}

// The password is set on purpose and must vanish completely, key included; a mask in its place
// would fail the exact comparison.
TEST(EventAccessTest, SimpleStringLeavesOutPasswords) {
    kiv::EventPtr login = create(algo::EN_ACCOUNT_LOGIN_USER_REQ);
    auto& payload = kiv::getObject<algo::AccountUserLogin>(*login);
    payload.loginUserId = "u-7";
    payload.password = "hunter2";
    const std::string text = kiv::toSimpleString<algo::AccountUserLogin>(*login);
    EXPECT_EQ(login->toSimpleString<algo::AccountUserLogin>(), text);
    EXPECT_EQ(text, "base:" + login->toString() + ",detail:{ \"loginUserId\": \"u-7\" }");
    EXPECT_EQ(text.find("password"), std::string::npos);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("base:EN_ACCOUNT_LOGIN_USER_REQ:", 0), 0u);
}

// Removing a member must also remove exactly one comma: the one after it when it comes first, the
// one before it when it comes last. The fourth and sixth cases guard what has to stay: the word
// inside an escaped string value, a longer key such as "passwords", and "password" as an array
// element.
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
