// The limit on failed logins on its own: five failures within a minute lock the user, the
// session or (for made-up names) the host until the oldest of them is a minute old; a success
// frees the user only; logins under way count, an attempt not marked a success fails; the tables
// stay bounded by what failed within the window.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/account/login_limit.h"

namespace {

using algo::LoginLimit;

constexpr int64_t kStart = 1'700'000'000'000;
constexpr int64_t kSecond = 1000;

const LoginLimit::Caller kUserFromSession{"u1", 7u};
const LoginLimit::Caller kUserOnly{"u1", std::nullopt};  // a platform session's relay
const LoginLimit::Caller kOtherSession{"u1", 8u};
const LoginLimit::Caller kSessionOnly{"", 7u};  // a name the keeper does not hold
const LoginLimit::Caller kSessionElsewhere{"u2", 7u};

// One login that fails; false when it was refused.
bool fail(LoginLimit& limit, const LoginLimit::Caller& caller, int64_t nowMs) {
    return limit.admit(caller, nowMs).admitted();  // the attempt ends a failure as it goes
}

// One login that succeeds; false when it was refused.
bool succeed(LoginLimit& limit, const LoginLimit::Caller& caller, int64_t nowMs) {
    LoginLimit::Attempt attempt = limit.admit(caller, nowMs);
    if (!attempt.admitted()) return false;
    attempt.succeeded();
    return true;
}

TEST(LoginLimit, FiveFailuresWithinAMinuteLockUntilTheOldestIsAMinuteOld) {
    struct Step {
        const char* name;
        bool fails;  // a failing login, else a check
        LoginLimit::Caller caller;
        int64_t atMs;
        bool locked;  // for a check
    };
    // Failures of u1 on session 7 at 0, 10, 20 and 30 s, then the steps.
    const std::vector<Step> steps = {
        {"four failures", false, kUserFromSession, 40 * kSecond, false},
        {"the fifth", true, kUserFromSession, 40 * kSecond, false},
        {"user locked", false, kUserFromSession, 41 * kSecond, true},
        {"the user from another session", false, kOtherSession, 41 * kSecond, true},
        {"the user relayed by a platform", false, kUserOnly, 41 * kSecond, true},
        {"the session for another user", false, kSessionElsewhere, 41 * kSecond, true},
        {"a millisecond short of the minute", false, kUserFromSession, 60 * kSecond - 1, true},
        {"the oldest a minute old", false, kUserFromSession, 60 * kSecond, false},
        {"a failure then makes five again", true, kUserFromSession, 61 * kSecond, false},
        {"locked again", false, kUserFromSession, 62 * kSecond, true},
        {"until the next oldest (10 s) is a minute old", false, kOtherSession, 70 * kSecond, false},
    };
    LoginLimit limit;
    for (int64_t at : {0, 10, 20, 30}) ASSERT_TRUE(fail(limit, kUserFromSession, kStart + at * kSecond));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.fails) {
            EXPECT_TRUE(fail(limit, step.caller, kStart + step.atMs));
        } else {
            EXPECT_EQ(limit.isLocked(step.caller, kStart + step.atMs), step.locked);
        }
    }
    // A locked caller is refused by admit, which then counts nothing.
    EXPECT_FALSE(limit.admit(kUserFromSession, kStart + 62 * kSecond).admitted());
    EXPECT_FALSE(limit.isLocked(kUserFromSession, kStart + 70 * kSecond));
}

TEST(LoginLimit, UsersAndSessionsCountApartAndASuccessFreesOnlyTheUser) {
    LoginLimit limit;
    // Five made-up names from session 7: the session is locked, no user is counted.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(fail(limit, kSessionOnly, kStart + i));
    EXPECT_TRUE(limit.isLocked(kUserFromSession, kStart + 10));
    EXPECT_FALSE(limit.isLocked(kOtherSession, kStart + 10));
    EXPECT_FALSE(limit.isLocked(kUserOnly, kStart + 10));
    EXPECT_EQ(limit.userEntries(), 0u);

    // A platform's relayed failures count against the user only.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(fail(limit, kUserOnly, kStart + i));
    EXPECT_TRUE(limit.isLocked(kOtherSession, kStart + 10));
    EXPECT_EQ(limit.sessionEntries(), 1u);

    // u1's success on session 9 (after four failures there) frees u1, not session 7 nor 9's count.
    LoginLimit fresh;
    const LoginLimit::Caller onNine{"u1", 9u};
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(fail(fresh, onNine, kStart + i));
    ASSERT_TRUE(succeed(fresh, onNine, kStart + 5));
    EXPECT_EQ(fresh.userEntries(), 0u);
    ASSERT_TRUE(fail(fresh, {"u2", 9u}, kStart + 6));
    EXPECT_TRUE(fresh.isLocked({"u3", 9u}, kStart + 7));
}

TEST(LoginLimit, LoginsUnderWayCountUntilTheyFinish) {
    LoginLimit limit;
    // Five logins of u1 admitted at once (handled on several threads): the sixth is refused.
    std::vector<LoginLimit::Attempt> attempts;
    for (uint32_t session = 1; session <= 5; ++session) {
        attempts.push_back(limit.admit({"u1", session}, kStart));
        ASSERT_TRUE(attempts.back().admitted());
    }
    EXPECT_FALSE(limit.admit({"u1", 6u}, kStart).admitted());
    // The first succeeds: the user's failures go, but four logins are still under way.
    attempts[0].succeeded();
    attempts.erase(attempts.begin());
    {
        LoginLimit::Attempt sixth = limit.admit({"u1", 6u}, kStart);
        EXPECT_TRUE(sixth.admitted());
        EXPECT_FALSE(limit.admit({"u1", 7u}, kStart).admitted());
        sixth.succeeded();
        for (auto& attempt : attempts) attempt.succeeded();
        attempts.clear();
    }
    EXPECT_EQ(limit.userEntries(), 0u);
    EXPECT_EQ(limit.sessionEntries(), 0u);
}

// An attempt left by an exception, or never marked, ends as a failure.
TEST(LoginLimit, AnAttemptNotMarkedASuccessIsAFailure) {
    LoginLimit limit;
    for (int i = 0; i < 4; ++i) {
        try {
            LoginLimit::Attempt attempt = limit.admit(kUserFromSession, kStart + i);
            ASSERT_TRUE(attempt.admitted());
            throw std::runtime_error("password check failed");
        } catch (const std::runtime_error&) {
        }
    }
    ASSERT_TRUE(fail(limit, kUserFromSession, kStart + 4));
    EXPECT_TRUE(limit.isLocked(kUserFromSession, kStart + 5));
}

// Made-up names count per peer host too: sessions made anew from the host are refused any
// login, a known name included, while another host is not; a known user's failures do not
// count against the host.
TEST(LoginLimit, MadeUpNamesFromOneHostLockTheHost) {
    LoginLimit limit;
    for (uint32_t session = 1; session <= 5; ++session) {
        ASSERT_TRUE(fail(limit, {"", session, "10.0.0.1"}, kStart + session));
    }
    EXPECT_EQ(limit.hostEntries(), 1u);
    EXPECT_FALSE(limit.admit({"", 6u, "10.0.0.1"}, kStart + 10).admitted());
    EXPECT_FALSE(limit.admit({"u1", 7u, "10.0.0.1"}, kStart + 10).admitted());
    EXPECT_TRUE(succeed(limit, {"u1", 8u, "10.0.0.2"}, kStart + 10));
    EXPECT_FALSE(limit.isLocked({"", 9u, "10.0.0.1"}, kStart + 5 + LoginLimit::kWindowMs));
    for (uint32_t session = 10; session < 15; ++session) {
        ASSERT_TRUE(fail(limit, {"u2", session, "10.0.0.3"}, kStart + session));
    }
    EXPECT_FALSE(limit.isLocked({"", 20u, "10.0.0.3"}, kStart + 20));
    EXPECT_TRUE(limit.isLocked({"u2", 20u, "10.0.0.4"}, kStart + 20));
}

TEST(LoginLimit, TablesKeepOnlyWhatFailedWithinTheWindow) {
    LoginLimit limit;
    // A new session and a new user failing every second for an hour: at most 60 of each are
    // fresh at any time, so a sweep on doubling keeps each table under 2 x max(64, 60).
    for (uint32_t i = 0; i < 3600; ++i) {
        ASSERT_TRUE(fail(limit, {"user-" + std::to_string(i), i + 1}, kStart + i * kSecond));
        ASSERT_LE(limit.sessionEntries(), 128u) << i;
        ASSERT_LE(limit.userEntries(), 128u) << i;
    }
    // One caller failing without end keeps one entry of its last five failures.
    LoginLimit one;
    for (int i = 0; i < 10000; ++i) {
        const int64_t now = kStart + int64_t{i} * LoginLimit::kWindowMs;  // never locked
        ASSERT_TRUE(fail(one, kUserFromSession, now));
    }
    EXPECT_EQ(one.userEntries(), 1u);
    EXPECT_EQ(one.sessionEntries(), 1u);
}

}  // namespace
