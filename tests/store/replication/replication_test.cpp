// Replication between two real stores: the slave pulls the master's batches through a
// stand-in peer (records encoded and decoded as bytes) and must end identical.

#include <gtest/gtest.h>
#include <rocksdb/comparator.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <string>
#include <vector>

#include "store/log_extractor.h"
#include "store/replication/replication_fixture.h"
#include "store/table_keys.h"
#include "store/table_manager.h"

namespace store_test {
namespace {

// A family handle that only names an id: entries of a hand-made batch under any id.
class IdHandle : public rocksdb::ColumnFamilyHandle {
  public:
    explicit IdHandle(uint32_t id) : id_(id) {}
    const std::string& GetName() const override { return name_; }
    // The batch writes this id into each record it encodes, so any number will do, even one no
    // store has a family for.
    uint32_t GetID() const override { return id_; }
    rocksdb::Status GetDescriptor(rocksdb::ColumnFamilyDescriptor*) override {
        return rocksdb::Status::NotSupported();
    }
    // RocksDB asks the comparator for its timestamp size while encoding a record; the bytewise one
    // uses no timestamps, so keys go in exactly as given.
    const rocksdb::Comparator* GetComparator() const override {
        return rocksdb::BytewiseComparator();
    }

  private:
    uint32_t id_;
    std::string name_ = "id";
};

// The batch copies the id, key and value into its own bytes, so the handle may die when the helper
// returns. A failed ASSERT leaves only this helper, not the test that called it.
void putCf(rocksdb::WriteBatch& batch, uint32_t id, const std::string& key, const std::string& value) {
    IdHandle handle(id);
    ASSERT_TRUE(batch.Put(&handle, key, value).ok());
}
void deleteCf(rocksdb::WriteBatch& batch, uint32_t id, const std::string& key) {
    IdHandle handle(id);
    ASSERT_TRUE(batch.Delete(&handle, key).ok());
}
// The range is half-open: begin is deleted, end is kept.
void deleteRangeCf(rocksdb::WriteBatch& batch, uint32_t id, const std::string& begin, const std::string& end) {
    IdHandle handle(id);
    ASSERT_TRUE(batch.DeleteRange(&handle, begin, end).ok());
}

TEST_F(ReplicationTest, SlaveEndsIdenticalToMaster) {
    openPair();
    writeEverything(*master_, master_, 0);
    EXPECT_EQ(slave_->requestBinLog(), 0) << slave_->getLastError();
    EXPECT_TRUE(slave_->isInSync());
    EXPECT_EQ(lastEndpoint_, "tsb.master@tcp -h 127.0.0.1 -t 60000 -p 7001");
    expectSameStores();
    // A second round on top, pulled in passes of one batch at most 3 MiB.
    writeEverything(*master_, master_, 1);
    EXPECT_EQ(slave_->requestBinLog(), 0);
    expectSameStores();
    // The replica's own writes would move its sequence numbers away from the master's.
    EXPECT_EQ(slave_->set("x", "y", "plain"), tsb::kReadOnly);
    EXPECT_EQ(slave_->createTable("mine"), tsb::kReadOnly);
    tsb::TableManager onReplica(slave_);
    EXPECT_NE(onReplica.createTable(barTable("local")), 0);
    // Equal numbers show that none of the refused calls above used up a sequence number, which
    // would have put the next pulled batch out of line.
    EXPECT_EQ(slave_->latestSequenceNumber(), master_->latestSequenceNumber());
}

// Stops the replica after five batches of a longer log, reopens it from disk and lets it pull the
// rest. The sequence number stored with the data is all it needs to find its place.
TEST_F(ReplicationTest, RestartMidStreamResumes) {
    openPair();
    writeEverything(*master_, master_, 0);
    std::vector<tsb::WalData> wal;
    // Starts at sequence number 1 and takes at most five batches; a batch may span several
    // sequence numbers, so `reached` need not be 5.
    ASSERT_EQ(master_->getUpdatesWalSince(1, 5, wal, true), 0);
    ASSERT_EQ(wal.size(), 5u);
    std::vector<tsb::BinLog> firstFive;
    for (const tsb::WalData& data : wal) firstFive.push_back(data.binLog);
    ASSERT_EQ(slave_->applyBinLogs(firstFive, true), 0);
    const uint64_t reached = slave_->latestSequenceNumber();
    // open runs before the assignment drops the old pointer, so the store must be closed by hand
    // first; RocksDB locks its directory against a second opening.
    slave_->close();
    slave_ = open(slavePath(), replicaConfig(), peer_);
    EXPECT_EQ(slave_->latestSequenceNumber(), reached);
    EXPECT_EQ(slave_->requestBinLog(), 0);
    expectSameStores();
}

// While the peer reports its log as lost, it answers kKeyNotFound with a lastSeqNo five above the
// real one. The replica must neither move nor jump to that number.
TEST_F(ReplicationTest, WalGapIsReportedAndNeverSkipped) {
    openPair();
    ASSERT_EQ(master_->createTable("plain"), 0);
    ASSERT_EQ(master_->set("a", "1", "plain"), 0);
    peer_->walLoss = true;
    for (uint32_t pass = 1; pass <= 3; ++pass) {
        // A gap still returns 0, so the failure count is what tells a lost log from a good pass.
        EXPECT_EQ(slave_->requestBinLog(), 0);
        EXPECT_EQ(slave_->getRequestFailures(), pass);
        EXPECT_EQ(slave_->latestSequenceNumber(), 0u);
    }
    peer_->walLoss = false;
    EXPECT_EQ(slave_->requestBinLog(), 0);
    // One good pass sets the count back to zero, so it counts failures in a row rather than in
    // total.
    EXPECT_EQ(slave_->getRequestFailures(), 0u);
    expectSameStores();
}

TEST_F(ReplicationTest, ReorderedReplyIsRefusedAndNothingApplied) {
    openPair();
    ASSERT_EQ(master_->createTable("plain"), 0);
    // Brings the replica level first, so that the next reply holds only the three puts below.
    ASSERT_EQ(slave_->requestBinLog(), 0);
    // Each set is a batch of its own, and the peer swaps only when a reply has at least two. The
    // creation took number 1, so the batches have preSeqNo 1, 2 and 3; after the swap the first
    // one claims 2 while the replica stands at 1.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(master_->set("k" + std::to_string(i), "v", "plain"), 0);
    const uint64_t before = slave_->latestSequenceNumber();
    peer_->reorder = true;
    EXPECT_EQ(slave_->requestBinLog(), tsb::kSeqMismatch);
    EXPECT_EQ(slave_->latestSequenceNumber(), before);
    peer_->reorder = false;
    EXPECT_EQ(slave_->requestBinLog(), 0);
    expectSameStores();
}

// A batch built by hand: a marker, then the given entries.
tsb::BinLog handBatch(int64_t preSeqNo, const tsb::SelfCmd& marker,
                      const std::function<void(rocksdb::WriteBatch&)>& fill) {
    rocksdb::WriteBatch batch;
    // Log data takes no sequence number and is not counted, so a batch with only a marker has
    // count 0. EXPECT is used because ASSERT cannot return from a function that yields a value.
    EXPECT_TRUE(batch.PutLogData(tsb::RocksWrapper::encodeSelfCmd(marker)).ok());
    fill(batch);
    tsb::BinLog binLog;
    tsb::RocksWrapper::makeBinLog(batch, preSeqNo, binLog);
    return binLog;
}

tsb::SelfCmd marker(int32_t op, std::map<std::string, std::string> params = {}) {
    tsb::SelfCmd cmd;
    cmd.timestamp = 1700000000123;
    cmd.opCmd = op;
    cmd.params = std::move(params);
    return cmd;
}

// Every case is offered at the replica's exact position, so a refusal comes from the batch's
// content and not from a sequence mismatch.
TEST_F(ReplicationTest, UnmappableBatchesAreRefused) {
    openPair();
    tsb::TableManager manager(master_);  // makes cf_data and its data families
    ASSERT_TRUE(manager.ok());
    ASSERT_EQ(slave_->requestBinLog(), 0);
    const auto seq = static_cast<int64_t>(slave_->latestSequenceNumber());
    struct Case {
        const char* what;
        tsb::BinLog binLog;
    };
    const Case cases[] = {
        {"unknown family id",
         handBatch(seq, marker(tsb::OP_SET), [](rocksdb::WriteBatch& b) {
             putCf(b, 999, "k", "v");
         })},
        {"drop of cf_data", handBatch(seq, marker(tsb::OP_DROP_TBL, {{"tbl", "cf_data"}, {"tid", "1"}}),
                                      [](rocksdb::WriteBatch&) {})},
        {"drop of cf_data_7", handBatch(seq, marker(tsb::OP_DROP_TBL, {{"tbl", "cf_data_7"}, {"tid", "9"}}),
                                        [](rocksdb::WriteBatch&) {})},
        {"drop of default", handBatch(seq, marker(tsb::OP_DROP_TBL, {{"tbl", "default"}, {"tid", "0"}}),
                                      [](rocksdb::WriteBatch&) {})},
        {"creation under another id",
         handBatch(seq, marker(tsb::OP_CREATE_TBL, {{"tbl", "t"}, {"tid", "0x1f0"}}),
                   [](rocksdb::WriteBatch&) {})},
        {"not a batch", tsb::BinLog{}},
        {"transaction mark",
         [] {
             tsb::BinLog b;
             // The first twelve bytes are the RocksDB batch header, eight for the sequence and
             // four for the count, all zero here; the thirteenth is the tag of the first record.
             b.data = std::string(12, '\0') + "\x0d";
             return b;
         }()},
        {"count above its records",
         [&] {
             tsb::BinLog b = handBatch(seq, marker(tsb::OP_SET), [](rocksdb::WriteBatch&) {});
             // Byte 8 is the low byte of the little-endian count, right after the eight-byte
             // sequence. The header now promises one record, while the batch holds only log data,
             // which does not count.
             b.data[8] = 1;
             return b;
         }()},
    };
    for (const Case& c : cases) {
        tsb::BinLog binLog = c.binLog;
        // The cases that build a BinLog directly carry no position of their own, so it is set here
        // for all of them.
        binLog.preSeqNo = seq;
        EXPECT_EQ(slave_->applyBinLogs({binLog}, true), tsb::kApplyBinLogFailed) << c.what;
        // Later cases reuse the same position, so a refused batch that moved the replica would
        // spoil the ones after it.
        EXPECT_EQ(static_cast<int64_t>(slave_->latestSequenceNumber()), seq) << c.what;
    }
    EXPECT_TRUE(slave_->hasTable("cf_data"));
    EXPECT_TRUE(slave_->hasTable("cf_data_7"));
    EXPECT_FALSE(slave_->hasTable("t"));
    // The refused batches left the replica able to follow.
    ASSERT_EQ(master_->set("after", "1", "cf_data"), 0);
    EXPECT_EQ(slave_->requestBinLog(), 0);
    expectSameStores();
}

TEST_F(ReplicationTest, CreationUnderADifferentLocalIdIsRefused) {
    // The replica had a table of its own before it followed: ids no longer line up.
    {
        // Opened without a master, so it may create tables. "own" takes family id 1, the next
        // after the default family's 0, and the creation uses sequence number 1.
        auto local = open(slavePath(), smallConfig());
        ASSERT_EQ(local->createTable("own"), 0);
        local->close();
    }
    openPair();
    // Uses up the master's number 1 to match the replica's, so the replica asks from 2 and meets
    // the creation of "plain" first. The master gave that table id 1, which "own" already holds
    // here.
    ASSERT_EQ(master_->set("first", "1", "default"), 0);
    ASSERT_EQ(master_->createTable("plain"), 0);
    EXPECT_EQ(slave_->requestBinLog(), tsb::kApplyBinLogFailed);
    EXPECT_FALSE(slave_->hasTable("plain"));
}

TEST_F(ReplicationTest, MasterPeerEqualToLocalPeerIsRefused) {
    tsb::RocksConfig config = replicaConfig();
    // With both records equal the store would be following itself.
    config.local_peer = config.master_peer;
    open(slavePath(), config, nullptr, tsb::kNoMasterPeer);
    tsb::RocksConfig unsafe = replicaConfig();
    // The host is pasted into the endpoint text after "-h", so a space would let the rest be read
    // as a further option.
    unsafe.master_peer.host = "127.0.0.1 -e x";
    open(masterPath(), unsafe, nullptr, tsb::kNoMasterPeer);
}

// Numbers in this log: the creation takes 1, the batch of two takes 2 and 3, the last set takes 4.
// preSeqNo is the number just before a batch's first one, so the next batch has preSeqNo + count,
// as 1 + 2 = 3 for the last.
TEST_F(ReplicationTest, WalReaderEdges) {
    master_ = open(masterPath(), smallConfig());
    std::vector<tsb::WalData> wal;
    EXPECT_EQ(master_->getUpdatesWalSince(1, 10, wal, true), tsb::kKeyNotFound);  // empty store
    ASSERT_EQ(master_->createTable("plain"), 0);
    ASSERT_EQ(master_->setBatch({{"a", "1"}, {"b", "2"}}, "plain"), 0);
    ASSERT_EQ(master_->set("c", "3", "plain"), 0);
    ASSERT_EQ(master_->getUpdatesWalSince(1, 10, wal, true), 0);
    ASSERT_EQ(wal.size(), 3u);
    EXPECT_EQ(wal[0].cmd.opCmd, tsb::OP_CREATE_TBL);
    EXPECT_EQ(wal[1].cmd.opCmd, tsb::OP_SET_BAT);
    EXPECT_EQ(wal[1].binLog.preSeqNo, 1);
    EXPECT_EQ(wal[1].binLog.count, 2);
    EXPECT_EQ(wal[2].binLog.preSeqNo, 3);
    wal.clear();
    // Number 3 is the second entry of the batch that began at 2. With the last argument true the
    // start must be a batch's first number; with false, as below, the same start is accepted.
    EXPECT_EQ(master_->getUpdatesWalSince(3, 10, wal, true), tsb::kSeqMismatch);  // mid-batch
    wal.clear();
    EXPECT_EQ(master_->getUpdatesWalSince(3, 10, wal, false), 0);
    // The latest number is 4, so a reader that is already level gets kKeyNotFound, the same code
    // as on an empty store.
    EXPECT_EQ(master_->getUpdatesWalSince(5, 10, wal, true), tsb::kKeyNotFound);
}

// The extractor over batches written by the store itself.
TEST_F(ReplicationTest, ExtractorModes) {
    master_ = open(masterPath(), smallConfig());
    ASSERT_EQ(master_->createTable("plain"), 0);
    ASSERT_EQ(master_->set("k", "v", "plain"), 0);
    std::vector<tsb::WalData> wal;
    // Number 1 is the table's creation, so the single batch read from 2 is the set.
    ASSERT_EQ(master_->getUpdatesWalSince(2, 1, wal, true), 0);
    rocksdb::WriteBatch single(wal[0].binLog.data);
    // Without a store the extractor only decodes the marker: it rebuilds no batch, and markerSeen
    // stays false although the command was read.
    tsb::LogExtractor reader;
    ASSERT_TRUE(single.Iterate(&reader).ok());
    EXPECT_EQ(reader.cmd().opCmd, tsb::OP_SET);
    EXPECT_TRUE(reader.cmd().params.empty());
    EXPECT_EQ(reader.batch().Count(), 0u);
    EXPECT_FALSE(reader.markerSeen());

    rocksdb::WriteBatch bare;
    ASSERT_TRUE(bare.Put("x", "y").ok());
    tsb::LogExtractor bareReader;
    ASSERT_TRUE(bare.Iterate(&bareReader).ok());
    // A batch without a marker is no error; the command simply stays OP_NONE.
    EXPECT_EQ(bareReader.cmd().opCmd, tsb::OP_NONE);

    // Apply mode against the master itself (ids are its own): a fresh marker and one put.
    const uint32_t plainId = [&] {
        for (const auto& [id, name] : master_->tableIds()) if (name == "plain") return id;
        // 0 is the default family's id, so a missing table would quietly send the entries below
        // there.
        return 0u;
    }();
    tsb::LogExtractor apply(master_.get(), 2, false, true);
    ASSERT_TRUE(single.Iterate(&apply).ok());
    EXPECT_TRUE(apply.markerSeen());
    EXPECT_EQ(apply.error(), 0);
    // The new marker is log data and adds nothing to the count; the 1 is the put.
    EXPECT_EQ(apply.batch().Count(), 1u);

    // Collect: a delete adds (key, ""), a range delete nothing; an empty put is skipped even
    // under an unknown id; an unknown id is -101.
    rocksdb::WriteBatch mixed;
    ASSERT_TRUE(mixed.PutLogData(tsb::RocksWrapper::encodeSelfCmd(marker(tsb::OP_SET_BAT))).ok());
    putCf(mixed, plainId, "p", "1");
    deleteCf(mixed, plainId, "d");
    deleteRangeCf(mixed, plainId, "a", "b");
    putCf(mixed, 4242, "", "");
    tsb::LogExtractor collect(master_.get(), 0, false, true);
    ASSERT_TRUE(mixed.Iterate(&collect).ok());
    EXPECT_EQ(collect.error(), 0);
    using Items = std::vector<std::pair<std::string, std::string>>;
    // Items keep the order of the batch, and a delete looks the same as a put of an empty value.
    EXPECT_EQ(collect.items(), (Items{{"p", "1"}, {"d", ""}}));
    deleteCf(mixed, 4242, "q");
    tsb::LogExtractor unknown(master_.get(), 0, false, false);
    // Iterate still returns ok: the failure is kept in the extractor, so a caller has to check
    // error() after every pass.
    ASSERT_TRUE(mixed.Iterate(&unknown).ok());
    EXPECT_EQ(unknown.error(), tsb::kNoTable);

    // A marker that is not a record: recorded, never thrown through RocksDB.
    rocksdb::WriteBatch broken;
    ASSERT_TRUE(broken.PutLogData(std::string("\x16\x01", 2)).ok());
    tsb::LogExtractor brokenReader;
    ASSERT_TRUE(broken.Iterate(&brokenReader).ok());
    EXPECT_EQ(brokenReader.error(), tsb::kWalMarkerFailed);
    // The same broken marker gives another code once a store is passed: kApplyBinLogFailed instead
    // of kWalMarkerFailed.
    tsb::LogExtractor brokenApply(master_.get(), 0, false, false);
    ASSERT_TRUE(broken.Iterate(&brokenApply).ok());
    EXPECT_EQ(brokenApply.error(), tsb::kApplyBinLogFailed);
}

TEST(ReplicationNames, TableIdsOpsAndStates) {
    // Hex needs the 0x prefix, and text that cannot be parsed gives 0, as does 4294967296, one
    // above the largest uint32_t. Since 0 is also the default family's id, the result alone does
    // not tell the two apart.
    const std::pair<const char*, uint32_t> ids[] = {{"0x1f", 31}, {"31", 31}, {"", 0}, {"x1", 0}, {"0x", 0}, {"4294967296", 0}};
    for (const auto& [text, id] : ids) EXPECT_EQ(tsb::LogExtractor::parseTableId(text), id) << text;
    EXPECT_EQ(tsb::opName(tsb::OP_DEL_RANGE), "OP_DEL_RANGE");
    EXPECT_EQ(tsb::opName(9), "");
    EXPECT_EQ(tsb::rocksStateName(tsb::ROCKS_STATE_DELAY), "ROCKS_STATE_DELAY");
    EXPECT_EQ(tsb::rocksStateName(5), "");
    // An empty endpoint means the peer is refused. Port 0 and 65536 lie just outside the valid
    // range, and a name with spaces could bring in options of its own.
    const std::pair<tsb::RocksPeer, std::string> peers[] = {
        {makePeer("a.b_c-1", 80), "a.b_c-1@tcp -h 127.0.0.1 -t 60000 -p 80"},
        {makePeer("x", 0), ""},
        {makePeer("x", 65536), ""},
        {makePeer("x -p 1", 80), ""},
        {makePeer("", 80), ""},
    };
    for (const auto& [peer, endpoint] : peers) EXPECT_EQ(tsb::peerEndpoint(peer), endpoint) << peer.name;
    tsb::RocksPeer dashHost = makePeer("x", 80);
    // A leading dash would make the host look like an option, here the time-out.
    dashHost.host = "-t";
    EXPECT_EQ(tsb::peerEndpoint(dashHost), "");
    // Colons are allowed, so an IPv6 address passes unchanged.
    dashHost.host = "::1";
    EXPECT_EQ(tsb::peerEndpoint(dashHost), "x@tcp -h ::1 -t 60000 -p 80");
}

}  // namespace
}  // namespace store_test
