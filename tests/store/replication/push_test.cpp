// Push: a master with push on sends every committed batch to its slaves in state SYNCING and
// reacts to their answers.

#include <gtest/gtest.h>

#include "store/replication/replication_fixture.h"

namespace store_test {
namespace {

class PushTest : public ReplicationTest {
  protected:
    // The order matters. The table is created while no slave is registered, so it is not pushed;
    // catchUp then brings the slave to the master's sequence, and only then is the slave added. A
    // slave added while behind would refuse the first push. The connector returns the same link
    // each time, so its counter and its queue cover all pushes.
    void openPushPair(bool appendSync) {
        tsb::RocksConfig config = smallConfig();
        config.push_enabled = true;
        config.append_sync = appendSync;
        master_ = open(masterPath(), config);
        peer_ = std::make_shared<StandInPeer>(master_);
        slave_ = open(slavePath(), replicaConfig());
        slavePeer_ = std::make_shared<StandInPeer>(slave_);
        link_ = std::make_shared<InProcessLink>(slavePeer_);
        master_->setPeerConnector(
            [link = link_](const tsb::RocksPeer&, const std::string&) { return link; });
        ASSERT_EQ(master_->createTable("plain"), 0);
        ASSERT_EQ(link_->appends, 0);  // no slave yet: nothing pushed
        catchUp();
        addSlave();
    }

    // Brings the slave level straight from the master's log (no link that keeps the master).
    void catchUp() {
        std::vector<tsb::WalData> wal;
        // The first sequence wanted is one past the slave's latest: an empty slave at 0 asks from
        // 1.
        ASSERT_EQ(master_->getUpdatesWalSince(static_cast<int64_t>(slave_->latestSequenceNumber()) + 1,
                                              1000, wal, true),
                  0);
        std::vector<tsb::BinLog> binLogs;
        for (tsb::WalData& data : wal) binLogs.push_back(std::move(data.binLog));
        ASSERT_EQ(slave_->applyBinLogs(binLogs, true), 0);
    }

    // The slave registers itself the way a serving master enters it: SYNCING.
    void addSlave() {
        tsb::AddSlaveRsp rsp;
        // Goes through the peer's handler with encoded bodies, as a remote call would, instead of
        // touching the slave table directly.
        ASSERT_EQ(tsb::decodeReplyBody(peer_->handle("addSlave", tsb::encodeRequestBody(slaveRecord_)), rsp), 0);
        ASSERT_EQ(slaveState(), tsb::ROCKS_STATE_SYNCING);
    }

    int32_t slaveState() { return slaveStateIn(*master_, slaveRecord_); }

    // The key of the slave in the master's table; name and port equal those of local_peer in
    // replicaConfig.
    tsb::RocksPeer slaveRecord_ = makePeer("tsb.slave", 7002);
    std::shared_ptr<StandInPeer> slavePeer_;
    std::shared_ptr<InProcessLink> link_;
};

TEST_F(PushTest, AsyncPushKeepsTheSlaveEqual) {
    openPushPair(false);
    ASSERT_EQ(master_->set("a", "1", "plain"), 0);
    ASSERT_EQ(master_->setBatch({{"b", "2"}, {"c", "3"}}, "plain"), 0);
    ASSERT_EQ(master_->createTable("more"), 0);
    ASSERT_EQ(master_->delRange("a", "c", "plain"), 0);
    // One append for each of the four writes: the batch of two rows travels as one. They are
    // counted when sent, before runPending lets the slave's side run.
    EXPECT_EQ(link_->appends, 4);
    link_->runPending();
    expectSameStores();
    EXPECT_EQ(slaveState(), tsb::ROCKS_STATE_SYNCING);
}

// The creation is sequence 1, "missed" is 2 and "a" is 3. The push of "a" therefore says it
// follows 2 while the slave stands at 1, and the slave answers kSeqMismatch. That moves it to
// DELAY, a state that gets no pushes, but it stays in the table.
TEST_F(PushTest, NonZeroAppendDelaysTheSlaveAndStopsPushes) {
    openPushPair(false);
    master_->removeSlave(slaveRecord_);
    ASSERT_EQ(master_->set("missed", "1", "plain"), 0);  // the slave never sees this one
    addSlave();
    ASSERT_EQ(master_->set("a", "1", "plain"), 0);
    link_->runPending();
    EXPECT_EQ(slaveState(), tsb::ROCKS_STATE_DELAY);
    const auto slaves = master_->copySlaves();
    EXPECT_EQ(slaves.at(slaveRecord_).retCode, tsb::kSeqMismatch);
    const int before = link_->appends;
    ASSERT_EQ(master_->set("b", "1", "plain"), 0);
    EXPECT_EQ(link_->appends, before);
    // Pulling still brings it level.
    catchUp();
    expectSameStores();
}

// The parameter is append_sync: the same outcome is expected with and without it.
class FailedPushTest : public PushTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedPushTest, FailedCallRemovesTheSlave) {
    openPushPair(GetParam());
    slavePeer_->dropConnection = true;
    // The write itself succeeds although the push fails; only the slave's entry pays for it.
    ASSERT_EQ(master_->set("a", "1", "plain"), 0);
    link_->runPending();
    // -1 means the entry is gone, unlike a refused append, which leaves it in DELAY.
    EXPECT_EQ(slaveState(), -1);
    const int before = link_->appends;
    ASSERT_EQ(master_->set("b", "1", "plain"), 0);
    EXPECT_EQ(link_->appends, before);
}

INSTANTIATE_TEST_SUITE_P(SyncAndAsync, FailedPushTest, ::testing::Bool());

TEST_F(PushTest, ReplyAfterTheMasterIsGoneDoesNothing) {
    openPushPair(false);
    ASSERT_EQ(master_->set("a", "1", "plain"), 0);
    // peer_ also owns the master, so both pointers must go. The expired weak pointer then proves
    // that neither the queued push nor the link keeps the store alive.
    std::weak_ptr<tsb::RocksWrapper> weak = master_;
    peer_.reset();
    master_.reset();
    ASSERT_TRUE(weak.expired());
    link_->runPending();  // the slave applies; the master's reaction finds no store
    // The table creation took sequence 1 and the set took 2.
    EXPECT_EQ(slave_->latestSequenceNumber(), 2u);
}

// There is no runPending here: the slave must already be equal when set returns.
TEST_F(PushTest, SyncPushAppliesBeforeTheWriteReturns) {
    openPushPair(true);
    ASSERT_EQ(master_->set("a", "1", "plain"), 0);
    expectSameStores();
}

}  // namespace
}  // namespace store_test
