// The pull worker: follows the master on its own, keeps pulling after failed calls, and close
// stops it without waiting out its interval.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "store/replication/replication_fixture.h"

namespace store_test {
namespace {

class PullThreadTest : public ReplicationTest {
  protected:
    // Both halves are needed. Equal sequence numbers can hold while the sync flag is still down
    // after failed calls, and the flag can still be up from a pass made before the master's latest
    // write.
    bool level() {
        return slave_->isInSync() &&
               slave_->latestSequenceNumber() == master_->latestSequenceNumber();
    }
};

TEST_F(PullThreadTest, FollowsAndOutlivesFailedCalls) {
    master_ = open(masterPath(), smallConfig());
    peer_ = std::make_shared<StandInPeer>(master_);
    ASSERT_EQ(master_->createTable("plain"), 0);
    ASSERT_EQ(master_->set("a", "1", "plain"), 0);
    // With a 10 ms interval the worker pulls by itself; the test never asks for a pull.
    slave_ = open(slavePath(), replicaConfig(10), peer_);
    ASSERT_TRUE(eventually([&] { return level(); }));

    peer_->dropConnection = true;
    ASSERT_EQ(master_->set("b", "2", "plain"), 0);
    // Three failures, not one, show that the worker goes on after a failed call.
    ASSERT_TRUE(eventually([&] { return slave_->getRequestFailures() >= 3; }));
    EXPECT_FALSE(slave_->isInSync());
    peer_->dropConnection = false;
    ASSERT_TRUE(eventually([&] { return level(); }));
    expectSameStores();

    peer_->walLoss = true;
    ASSERT_EQ(master_->set("c", "3", "plain"), 0);
    // Three calls beyond this count, with the slave still behind, show that the lost log neither
    // moves the slave nor stops the worker.
    const int calls = peer_->getBinLogCalls;
    ASSERT_TRUE(eventually([&] { return peer_->getBinLogCalls >= calls + 3; }));
    EXPECT_LT(slave_->latestSequenceNumber(), master_->latestSequenceNumber());
    peer_->walLoss = false;
    ASSERT_TRUE(eventually([&] { return level(); }));
    expectSameStores();
}

TEST_F(PullThreadTest, CloseDoesNotWaitOutTheInterval) {
    master_ = open(masterPath(), smallConfig());
    peer_ = std::make_shared<StandInPeer>(master_);
    ASSERT_EQ(master_->createTable("plain"), 0);
    // 3600000 ms is an hour, yet level() must come true within the helper's 30 seconds, so the
    // first pass cannot wait for the interval.
    slave_ = open(slavePath(), replicaConfig(3600000), peer_);
    ASSERT_TRUE(eventually([&] { return level(); }));
    slave_->close();  // the worker waits an hour between passes; close wakes it
    EXPECT_FALSE(slave_->isOpen());
}

}  // namespace
}  // namespace store_test
