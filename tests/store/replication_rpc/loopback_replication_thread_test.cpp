// Replication between two real stores over 127.0.0.1: the slave reaches its master through the
// RPC client (RocksSyncLink, the default link) and the master's stand-in servant answers on the
// network server. Pull, push, restarts, peer checks and the reply bound, end to end.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework/log/log_setup_util.h"
#include "framework/rpc/communicator.h"
#include "store/replication/replication_fixture.h"
#include "store/replication_rpc/loopback_peer.h"
#include "store/rocks_sync_proxy.h"

namespace store_test {
namespace {

class LoopbackReplicationThread : public ReplicationTest {
  protected:
    // Room for one batch of about 11 MiB.
    static tsb::RocksConfig masterConfig() {
        tsb::RocksConfig config = smallConfig();
        config.max_value_size = 16 << 20;
        return config;
    }
    void openMaster(const tsb::RocksConfig& config = masterConfig()) {
        master_ = open(masterPath(), config);
        loopback_ = std::make_unique<LoopbackPeer>(master_);
    }
    // A dropped connection fails the call at its time-out; a short one keeps such tests quick.
    tsb::RocksConfig slaveConfig(uint32_t intervalMs = 0, uint32_t syncTimeoutMs = 10000) {
        tsb::RocksConfig config = replicaConfig(intervalMs);
        config.master_peer = loopback_->record("tsb.master");
        config.sync_timeout_ms = syncTimeoutMs;
        return config;
    }
    void openSlave(uint32_t intervalMs = 0, uint32_t syncTimeoutMs = 10000) {
        slave_ = open(slavePath(), slaveConfig(intervalMs, syncTimeoutMs));
    }
    bool level() {
        return slave_->isInSync() && slave_->latestSequenceNumber() == master_->latestSequenceNumber();
    }

    std::unique_ptr<LoopbackPeer> loopback_;
};

TEST_F(LoopbackReplicationThread, PulledSlaveEndsIdenticalToMaster) {
    openMaster();
    openSlave();
    writeEverything(*master_, master_, 0);
    EXPECT_EQ(slave_->requestBinLog(), 0) << slave_->getLastError();
    EXPECT_TRUE(slave_->isInSync());
    expectSameStores();
    writeEverything(*master_, master_, 1);
    EXPECT_EQ(slave_->requestBinLog(), 0);
    expectSameStores();

    // The requests went to the master's servant name with the request record at tag 1.
    const std::vector<kiv::BasePacket> received = loopback_->servant().received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front().servantName, "tsb.master");
    tsb::BinLogReq first;
    tsb::decodeRequestBody(std::string_view(received.front().buffer.data(), received.front().buffer.size()), first);
    EXPECT_EQ(first.startSeqNo, 1);
    EXPECT_EQ(first.peer.name, "tsb.slave");

    EXPECT_EQ(slave_->set("x", "y", "plain"), tsb::kReadOnly);
    EXPECT_EQ(slave_->latestSequenceNumber(), master_->latestSequenceNumber());
}

TEST_F(LoopbackReplicationThread, WorkerFollowsAndOutlivesDroppedConnections) {
    openMaster();
    ASSERT_EQ(master_->createTable("plain"), 0);
    ASSERT_EQ(master_->set("a", "1", "plain"), 0);
    openSlave(10, 1000);
    ASSERT_TRUE(eventually([&] { return level(); }));

    loopback_->peer().dropConnection = true;
    ASSERT_EQ(master_->set("b", "2", "plain"), 0);
    ASSERT_TRUE(eventually([&] { return slave_->getRequestFailures() >= 3; }));
    EXPECT_FALSE(slave_->isInSync());
    loopback_->peer().dropConnection = false;
    ASSERT_TRUE(eventually([&] { return level(); }));
    expectSameStores();

    // The master goes away and comes back on another port: a reopened replica resumes there.
    slave_->close();
    loopback_.reset();
    ASSERT_EQ(master_->set("c", "3", "plain"), 0);
    loopback_ = std::make_unique<LoopbackPeer>(master_);
    openSlave(10, 1000);
    ASSERT_TRUE(eventually([&] { return level(); }));
    expectSameStores();
}

TEST_F(LoopbackReplicationThread, WalGapAndReorderedRepliesNeverAdvance) {
    openMaster();
    openSlave();
    ASSERT_EQ(master_->createTable("plain"), 0);
    ASSERT_EQ(master_->set("a", "1", "plain"), 0);
    ASSERT_EQ(master_->set("b", "2", "plain"), 0);

    loopback_->peer().reorder = true;
    EXPECT_EQ(slave_->requestBinLog(), tsb::kSeqMismatch);
    EXPECT_FALSE(slave_->isInSync());
    EXPECT_EQ(slave_->latestSequenceNumber(), 0u);
    loopback_->peer().reorder = false;

    // Every pass against a master that lost the start of its log says so, and stays put.
    kiv_test::setUpLogging();
    auto lossLines = [] {
        kiv_test::flushAll();
        return kiv_test::countOf(kiv_test::readFile(kiv_test::categoryFile("rocks_bin_error")),
                                 "wal log is loss !req=1|rsp max no:8|");
    };
    const int linesBefore = lossLines();
    loopback_->peer().walLoss = true;
    const uint32_t failures = slave_->getRequestFailures();
    for (uint32_t pass = 1; pass <= 3; ++pass) {
        EXPECT_EQ(slave_->requestBinLog(), 0);
        EXPECT_EQ(slave_->getRequestFailures(), failures + pass);
        EXPECT_EQ(slave_->latestSequenceNumber(), 0u);
        EXPECT_EQ(lossLines(), linesBefore + static_cast<int>(pass));
    }
    loopback_->peer().walLoss = false;
    EXPECT_EQ(slave_->requestBinLog(), 0);
    expectSameStores();
}

TEST_F(LoopbackReplicationThread, RestartMidStreamResumes) {
    openMaster();
    openSlave();
    writeEverything(*master_, master_, 0);
    EXPECT_EQ(slave_->requestBinLog(), 0);
    const uint64_t reached = slave_->latestSequenceNumber();
    slave_->close();
    writeEverything(*master_, master_, 1);
    openSlave();
    EXPECT_EQ(slave_->latestSequenceNumber(), reached);
    EXPECT_EQ(slave_->requestBinLog(), 0);
    expectSameStores();
}

// Peer records that would put options into the endpoint text are never dialled.
TEST_F(LoopbackReplicationThread, UnsafePeersAreNeverCalled) {
    openMaster();
    const tsb::RocksPeer good = loopback_->record("tsb.master");
    struct Case {
        std::string host;
        std::string name;
        int32_t port;
    };
    const std::string port = std::to_string(good.port);
    const Case cases[] = {
        {"127.0.0.1 -p " + port, "tsb.master", good.port},
        {"-h", "tsb.master", good.port},
        {"127.0.0.1", "tsb.master@tcp -h 127.0.0.1 -p " + port, good.port},
        {"127.0.0.1", "tsb master", good.port},
        {"127.0.0.1", "tsb.master", 70000},
        {"127.0.0.1", "tsb.master", -1},
    };
    int n = 0;
    for (const Case& c : cases) {
        tsb::RocksConfig config = slaveConfig();
        config.master_peer.host = c.host;
        config.master_peer.name = c.name;
        config.master_peer.port = c.port;
        auto store = open(dir_.path() + "/unsafe" + std::to_string(n++), config, nullptr,
                          tsb::kNoMasterPeer);
        EXPECT_NE(store->requestBinLog(), 0) << c.host << " " << c.name;
        EXPECT_EQ(tsb::peerEndpoint(config.master_peer), "");
    }
    EXPECT_EQ(loopback_->calls("getBinLog"), 0u);
    EXPECT_EQ(tsb::peerEndpoint(good), "tsb.master@tcp -h 127.0.0.1 -t 60000 -p " + port);
}

// One batch of about 11 MiB passes the replication bound; a reply frame announcing more than
// 209715200 bytes is refused before anything is buffered, and the replica stays where it was.
TEST_F(LoopbackReplicationThread, ReplyBoundIsTheReplicationBound) {
    openMaster();
    openSlave();
    ASSERT_EQ(master_->createTable("plain"), 0);
    ASSERT_EQ(master_->set("big", std::string(11 << 20, 'b'), "plain"), 0);
    EXPECT_EQ(slave_->requestBinLog(), 0);
    expectSameStores();

    // The same reply through a proxy with the runtime's default bound (10485760) fails.
    tsb::BinLogReq req;
    req.startSeqNo = 2;
    req.count = 1;
    req.maxBytes = 1;
    const std::string body = tsb::encodeRequestBody(req);
    kiv::ServantProxy* plain = kiv::Communicator::getInstance()->stringToProxy(
        "tsb.plain@tcp -h 127.0.0.1 -t 60000 -p " + std::to_string(loopback_->port()));
    EXPECT_THROW(plain->timeout(1000)->invokeSync(0, "getBinLog", std::vector<char>(body.begin(), body.end())),
                 kiv::KivException);

    ASSERT_EQ(master_->set("after", "1", "plain"), 0);
    loopback_->oversizeReply = true;
    const uint64_t before = slave_->latestSequenceNumber();
    EXPECT_THROW(slave_->requestBinLog(), std::exception);
    EXPECT_EQ(slave_->latestSequenceNumber(), before);
    loopback_->oversizeReply = false;
    EXPECT_EQ(slave_->requestBinLog(), 0);
    expectSameStores();
}

TEST(LoopbackSyncProxyThread, RepliesNeedBothTags) {
    kiv::test::RpcTestServant::Options options;
    options.script = [](const kiv::BasePacket& request, kiv::BasePacket& response) {
        kiv::ZelOutputStream<kiv::BufferWriterString> os;
        if (request.funcName == "getBinLog") os.write(int32_t(0), 0);  // no record at tag 2
        if (request.funcName == "appendBinLog") os.write(tsb::AppendBinLogRsp(), 2);  // no result
        const std::string bytes = os.takeBuffer();
        response.buffer.assign(bytes.begin(), bytes.end());
        response.context = {{"from", "servant"}};
        return kiv::test::RpcTestServant::Options::kReply;
    };
    kiv::test::RpcTestServant servant(options);
    servant.start();
    tsb::RocksSyncProxy proxy("tsb.tags@" + servant.endpoint());
    tsb::BinLogRsp binLogRsp;
    EXPECT_THROW(proxy.getBinLog(tsb::BinLogReq(), binLogRsp), kiv::ZelDecodeException);
    tsb::AppendBinLogRsp appendRsp;
    tsb::RocksSyncProxy::Context context;
    EXPECT_THROW(proxy.appendBinLog(tsb::AppendBinLogReq(), appendRsp, {}, &context),
                 kiv::ZelDecodeException);
    EXPECT_EQ(context.at("from"), "servant");  // swapped out before the body is read
    servant.stop();
}


// Push over loopback: the master calls appendBinLog on the slave's servant, which applies the
// batch to the slave store; the answers come back on the RPC client's callback threads.
class LoopbackPushThread : public LoopbackReplicationThread {
  protected:
    // A broken connection fails an append at its time-out; a long one lets big batches through
    // on a loaded machine.
    void openPushPair(bool appendSync, uint32_t appendTimeoutMs = 10000) {
        tsb::RocksConfig config = masterConfig();
        config.push_enabled = true;
        config.append_sync = appendSync;
        config.append_timeout_ms = appendTimeoutMs;
        openMaster(config);
        openSlave();
        slaveServant_ = std::make_unique<LoopbackPeer>(slave_);
        slaveRecord_ = slaveServant_->record("tsb.slave");
        ASSERT_EQ(master_->createTable("plain"), 0);
        ASSERT_EQ(slave_->requestBinLog(), 0);
        // The slave registers with its master's servant, which enters it as SYNCING.
        tsb::AddSlaveRsp rsp;
        ASSERT_EQ(tsb::decodeReplyBody(loopback_->peer().handle("addSlave", tsb::encodeRequestBody(slaveRecord_)), rsp), 0);
        ASSERT_EQ(slaveState(), tsb::ROCKS_STATE_SYNCING);
    }
    int32_t slaveState() { return slaveStateIn(*master_, slaveRecord_); }
    size_t appends() { return slaveServant_->calls("appendBinLog"); }

    std::unique_ptr<LoopbackPeer> slaveServant_;
    tsb::RocksPeer slaveRecord_;
};

TEST_F(LoopbackPushThread, AsyncPushKeepsTheSlaveEqual) {
    openPushPair(false);
    ASSERT_EQ(master_->set("a", "1", "plain"), 0);
    ASSERT_EQ(master_->setBatch({{"b", "2"}, {"c", std::string(11 << 20, 'c')}}, "plain"), 0);
    ASSERT_EQ(master_->createTable("more"), 0);
    ASSERT_EQ(master_->delRange("a", "c", "plain"), 0);
    ASSERT_TRUE(eventually([&] { return slave_->latestSequenceNumber() == master_->latestSequenceNumber(); }));
    expectSameStores();
    EXPECT_EQ(appends(), 4u);
    EXPECT_EQ(slaveState(), tsb::ROCKS_STATE_SYNCING);
}

TEST_F(LoopbackPushThread, SyncPushAppliesBeforeTheWriteReturns) {
    openPushPair(true);
    ASSERT_EQ(master_->set("a", "1", "plain"), 0);
    expectSameStores();
    EXPECT_EQ(slaveState(), tsb::ROCKS_STATE_SYNCING);
}

TEST_F(LoopbackPushThread, NonZeroAppendDelaysTheSlaveAndStopsPushes) {
    openPushPair(true);
    master_->removeSlave(slaveRecord_);
    ASSERT_EQ(master_->set("missed", "1", "plain"), 0);  // the slave never sees this one
    tsb::RocksPeerState syncing;
    syncing.state = tsb::ROCKS_STATE_SYNCING;
    master_->updateSlaveState(slaveRecord_, syncing);
    ASSERT_EQ(master_->set("a", "1", "plain"), 0);
    EXPECT_EQ(slaveState(), tsb::ROCKS_STATE_DELAY);
    EXPECT_EQ(master_->copySlaves().at(slaveRecord_).retCode, tsb::kSeqMismatch);
    const size_t before = appends();
    ASSERT_EQ(master_->set("b", "1", "plain"), 0);
    EXPECT_EQ(appends(), before);
    EXPECT_EQ(slave_->requestBinLog(), 0);  // pulling still brings it level
    expectSameStores();
}

class LoopbackFailedPushThread : public LoopbackPushThread, public ::testing::WithParamInterface<bool> {};

TEST_P(LoopbackFailedPushThread, FailedCallRemovesTheSlave) {
    openPushPair(GetParam(), 1000);
    slaveServant_->peer().dropConnection = true;
    ASSERT_EQ(master_->set("a", "1", "plain"), 0);
    ASSERT_TRUE(eventually([&] { return slaveState() == -1; }));
    const size_t before = appends();
    ASSERT_EQ(master_->set("b", "1", "plain"), 0);
    EXPECT_EQ(appends(), before);
}

INSTANTIATE_TEST_SUITE_P(SyncAndAsync, LoopbackFailedPushThread, ::testing::Bool());

TEST_F(LoopbackPushThread, ReplyAfterTheMasterIsGoneDoesNothing) {
    openPushPair(false);
    slaveServant_->holdAppends();
    ASSERT_EQ(master_->set("a", "1", "plain"), 0);
    ASSERT_TRUE(slaveServant_->waitHeld(1));
    std::weak_ptr<tsb::RocksWrapper> weak = master_;
    loopback_.reset();
    master_.reset();
    ASSERT_TRUE(weak.expired());
    slaveServant_->releaseAppends();
    // The slave applies; the answer reaches a callback whose store is gone.
    ASSERT_TRUE(eventually([&] { return slave_->latestSequenceNumber() == 2u; }));
}

}  // namespace
}  // namespace store_test
