#include "framework/base/rz_singleton.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Construction is slow, so that racing first calls overlap inside it.
class Racy : public kiv::RZ_Singleton<Racy> {
public:
    static inline std::atomic<int> constructed{0};

private:
    friend class kiv::CreateUsingNew<Racy>;
    Racy() {
        ++constructed;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

}  // namespace

TEST(RZ_SingletonTest, CreatedOnceUnder64RacingThreads) {
    constexpr int kThreads = 64;
    std::latch start(kThreads);
    std::vector<Racy*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = Racy::getInstance();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(Racy::constructed, 1);
    ASSERT_NE(seen[0], nullptr);
    for (Racy* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(Racy::getInstance(), seen[0]);
}

namespace {

class Flaky : public kiv::RZ_Singleton<Flaky> {
public:
    static inline int attempts = 0;
    static inline int constructed = 0;

private:
    friend class kiv::CreateUsingNew<Flaky>;
    Flaky() {
        if (attempts++ == 0) throw std::runtime_error("first construction fails");
        ++constructed;
    }
};

}  // namespace

TEST(RZ_SingletonTest, FailedCreationIsRetriedByTheNextCall) {
    if (Flaky::attempts == 0) {  // (a repeated run in the same process finds it created)
        EXPECT_THROW(Flaky::getInstance(), std::runtime_error);
        EXPECT_EQ(Flaky::constructed, 0);
    }
    Flaky* first = Flaky::getInstance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Flaky::getInstance(), first);
    EXPECT_EQ(Flaky::attempts, 2);
    EXPECT_EQ(Flaky::constructed, 1);
}

namespace {

class Resident : public kiv::RZ_Singleton<Resident, kiv::CreateRealStatic, kiv::DefaultLifetime> {
public:
    static inline std::atomic<int> destroyed{0};
    int value = 42;
    ~Resident() override { ++destroyed; }

private:
    friend class kiv::CreateRealStatic<Resident>;
    Resident() = default;
};

}  // namespace

TEST(RZ_SingletonTest, RealStaticInstanceIsStable) {
    Resident* p = Resident::getInstance();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->value, 42);
    EXPECT_EQ(Resident::getInstance(), p);
}

// ---- the exit-time destruction, observed in a child process -------------------------------
//
// The child registers a checker with atexit before the singleton's first getInstance, then
// exits normally. atexit handlers run in reverse order, so the singleton's destruction step runs
// first and the checker after it; the checker reports on stderr and ends the child with _exit,
// whose code the parent checks. No hook into the singleton is needed.

namespace {

class Mortal : public kiv::RZ_Singleton<Mortal> {
public:
    static inline int constructed = 0;
    static inline int destroyed = 0;
    ~Mortal() override { ++destroyed; }

private:
    friend class kiv::CreateUsingNew<Mortal>;
    Mortal() { ++constructed; }
};

void checkMortalAfterExit() {
    int code = 1;
    try {
        Mortal::getInstance();
        std::fprintf(stderr, "no exception after the destruction\n");
    } catch (const std::logic_error& e) {
        std::fprintf(stderr, "caught: %s constructed=%d destroyed=%d\n", e.what(),
                     Mortal::constructed, Mortal::destroyed);
        code = Mortal::constructed == 1 && Mortal::destroyed == 1 ? 0 : 2;
    }
    std::fflush(stderr);
    _exit(code);
}

class Phoenix : public kiv::RZ_Singleton<Phoenix, kiv::CreateUsingNew, kiv::PhoneixLifetime> {
public:
    static inline int constructed = 0;
    static inline int destroyed = 0;
    ~Phoenix() override { ++destroyed; }

private:
    friend class kiv::CreateUsingNew<Phoenix>;
    Phoenix() { ++constructed; }
};

Phoenix* g_firstPhoenix = nullptr;

void checkPhoenixAfterExit() {
    int code = 1;
    try {
        Phoenix* again = Phoenix::getInstance();
        std::fprintf(stderr, "reborn constructed=%d destroyed=%d same=%d\n", Phoenix::constructed,
                     Phoenix::destroyed, again == Phoenix::getInstance() ? 1 : 0);
        code = again != nullptr && Phoenix::constructed == 2 && Phoenix::destroyed == 1 ? 0 : 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unexpected: %s\n", e.what());
    }
    std::fflush(stderr);
    _exit(code);
}

void checkResidentAfterExit() {
    int code = 1;
    try {
        Resident::getInstance();
        std::fprintf(stderr, "no exception after the destruction\n");
    } catch (const std::logic_error& e) {
        // The static object ended once, with the other statics; the destruction step did not
        // delete it (a delete of static storage would be caught by AddressSanitizer).
        std::fprintf(stderr, "caught: %s destroyed=%d\n", e.what(), Resident::destroyed.load());
        code = Resident::destroyed == 1 ? 0 : 2;
    }
    std::fflush(stderr);
    _exit(code);
}

}  // namespace

TEST(RZ_SingletonDeathTest, DefaultLifetimeRaisesAfterTheExitDestruction) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(&checkMortalAfterExit);
            Mortal::getInstance();
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "caught: singleton object has dead\\. constructed=1 destroyed=1");
}

TEST(RZ_SingletonDeathTest, PhoneixLifetimeCreatesAgainAfterTheExitDestruction) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(&checkPhoenixAfterExit);
            g_firstPhoenix = Phoenix::getInstance();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "reborn constructed=2 destroyed=1 same=1");
}

TEST(RZ_SingletonDeathTest, RealStaticEndsWithTheStaticsAndThenRaises) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(&checkResidentAfterExit);
            Resident::getInstance();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "caught: singleton object has dead\\. destroyed=1");
}
