/*
 * Checks how a Notifier wakes an epoller, seen through the tagged events that wait returns. Adding
 * the notifier produces a report of its own, so tests that look at a later notify first drain that
 * one with a wait. After that, each wait shows whether signals sent since the previous wait
 * arrive, merge into one or stay away. The last test does the same across two threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "framework/net/rz_epoller.h"

namespace kiv {
namespace {

constexpr uint64_t kTag = 0xABCDEF0123ULL;

// Waits once and counts the reports carrying the tag.
int reportsOf(RZ_Epoller& epoller, int ms) {
    // Assumes a wait that does not fail: a negative count would skip the loop and read as no
    // reports.
    int count = epoller.wait(ms);
    int tagged = 0;
    for (int i = 0; i < count; ++i) tagged += RZ_Epoller::data(epoller.get(i)) == kTag ? 1 : 0;
    return tagged;
}

struct NotifierFixture : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(epoller.create(16));
        ASSERT_TRUE(notifier.init(&epoller));
        ASSERT_TRUE(notifier.add(kTag));
    }
    // Declared before the notifier, so it is destroyed after it: the notifier was given a pointer
    // to this object.
    RZ_Epoller epoller;
    RZ_Epoller::Notifier notifier;
};

TEST_F(NotifierFixture, RegistrationReportsOnceThenStaysQuiet) {
    EXPECT_EQ(reportsOf(epoller, 0), 1);
    EXPECT_EQ(reportsOf(epoller, 0), 0);
}

TEST_F(NotifierFixture, EveryNotifyReportsAgainWithOrWithoutReset) {
    reportsOf(epoller, 0);
    notifier.notify();
    EXPECT_EQ(reportsOf(epoller, 0), 1);
    notifier.notify();  // counter not read back: still a fresh report
    EXPECT_EQ(reportsOf(epoller, 0), 1);
    notifier.reset();
    EXPECT_EQ(reportsOf(epoller, 0), 0);
    notifier.notify();
    notifier.notify();  // two signals before one wait coalesce into one report
    EXPECT_EQ(reportsOf(epoller, 0), 1);
}

TEST_F(NotifierFixture, ReleaseRemovesTheRegistration) {
    reportsOf(epoller, 0);
    notifier.release();
    notifier.notify();  // harmless after release
    EXPECT_EQ(reportsOf(epoller, 0), 0);
    EXPECT_EQ(notifier.getfd(), -1);
}

TEST(NotifierThread, NotifyFromAnotherThreadWakesAWaitWithoutLimit) {
    RZ_Epoller epoller;
    RZ_Epoller::Notifier notifier;
    ASSERT_TRUE(epoller.create(16));
    ASSERT_TRUE(notifier.init(&epoller));
    ASSERT_TRUE(notifier.add(kTag));
    // Takes the report caused by the registration. If it were left, the unlimited wait below could
    // return because of it and prove nothing about the other thread.
    reportsOf(epoller, 0);
    std::thread signaller([&] { notifier.notify(); });
    EXPECT_EQ(reportsOf(epoller, -1), 1);
    signaller.join();
}

}  // namespace
}  // namespace kiv
