/*
 * Gives the replication tests a master and a slave store on disk, and ways to fill, link and
 * compare them. A test opens the stores through the fixture; a store opened with a peer gets a
 * connector whose links lead to that peer, which answers from the master. writeEverything produces
 * the traffic, and expectSameStores then compares sequence numbers and full dumps. With
 * replicaConfig's default interval nothing is pulled unless the test asks; a positive interval
 * lets the slave's worker pull, and eventually() waits for its effect.
 */
#pragma once
// Two real stores in temporary folders, a master and a slave that follows it through a
// stand-in peer, and the helpers that compare them.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "store/rocks_wrapper.h"
#include "store/store_fixture.h"
#include "store/replication/stand_in_peer.h"
#include "store/table_keys.h"
#include "store/table_manager.h"

namespace store_test {

using StoreDump = std::map<std::string, std::map<std::string, std::string>>;

// Every record of every table, read with full scans.
inline StoreDump dumpStore(tsb::RocksWrapper& store) {
    StoreDump dump;
    for (const std::string& table : store.tableNames()) {
        // The entry is made before the iterator is checked, so an empty or unreadable table still
        // appears in the dump and a table missing on one side shows as a difference.
        auto& rows = dump[table];
        tsb::IteratorPtr it = store.newTableIterator(std::string(), table);
        if (!it) continue;
        for (it->SeekToFirst(); it->Valid(); it->Next()) rows[it->key().ToString()] = it->value().ToString();
        // A scan broken off by an error also ends with Valid() false; only the status tells it
        // from the end of the table.
        EXPECT_TRUE(it->status().ok()) << it->status().ToString();
    }
    return dump;
}

// Polls a condition another thread will make true; false after a generous deadline.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last try, for a condition that came true during the final sleep.
    return condition();
}

// The state of `slave` in the master's slave table; -1 when it is not there.
inline int32_t slaveStateIn(const tsb::RocksWrapper& master, const tsb::RocksPeer& slave) {
    // Works on a copy of the table, so the answer is the state at this moment.
    const auto slaves = master.copySlaves();
    auto it = slaves.find(slave);
    return it == slaves.end() ? -1 : it->second.state;
}

inline tsb::RocksPeer makePeer(const std::string& name, int32_t port) {
    tsb::RocksPeer peer;
    peer.host = "127.0.0.1";
    peer.port = port;
    peer.name = name;
    return peer;
}

inline tsb::TableInfo barTable(const std::string& name) {
    tsb::TableInfo info;
    info.name = name;
    info.primaryKeyColumns = {tsb::makeColumn("day", 9)};
    info.columns = {tsb::makeColumn("close", 13)};
    return info;
}

// Every kind of write the master makes: rows, batches, deletes, range deletes, mixed batches,
// catalogue tables created and dropped, and a column family created and dropped.
inline void writeEverything(tsb::RocksWrapper& master, const tsb::RocksWrapperPtr& shared, int round) {
    // The round number keeps rows and table names of different rounds apart. "plain" is shared: in
    // a second round it exists already, and createTable must still return 0. A failed ASSERT
    // leaves only this function, so a caller that must stop has to check for failures itself.
    const std::string r = std::to_string(round);
    ASSERT_EQ(master.createTable("plain"), 0);
    ASSERT_EQ(master.set("k" + r, "v" + r, "plain"), 0);
    std::vector<tsb::KvRecord> rows;
    // Adding 100 keeps the suffixes at three digits, _100 to _149, so that key order is number
    // order, which the range deletes need. Values grow from 0 to 490 bytes, so an empty value is
    // covered too.
    for (int i = 0; i < 50; ++i) rows.push_back({"b" + r + "_" + std::to_string(100 + i), std::string(i * 10, 'x')});
    ASSERT_EQ(master.setBatch(rows, "plain"), 0);
    ASSERT_EQ(master.del("b" + r + "_101", "plain"), 0);
    ASSERT_EQ(master.delRange("b" + r + "_110", "b" + r + "_120", "plain"), 0);
    ASSERT_EQ(master.createTable("gone" + r), 0);
    ASSERT_EQ(master.set("g", "1", "gone" + r), 0);
    ASSERT_EQ(master.dropTableInner("gone" + r, 0, 0), 0);
    tsb::TableManager manager(shared);
    ASSERT_TRUE(manager.ok());
    ASSERT_EQ(manager.createTable(barTable("bars" + r)), 0);
    ASSERT_EQ(manager.createTable(barTable("tmp" + r)), 0);
    auto writer = manager.getMutTableHelper("bars" + r);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(manager.dropTable("tmp" + r), 0);
    // One batch mixing a put, a delete and a range delete. The range from _13 to _14 covers _130
    // to _139, because keys compare byte by byte and "_13" sorts before "_130".
    std::vector<tsb::BatchOp> ops = {{tsb::BatchOp::kPut, "plain", "op" + r, "1", ""},
                                     {tsb::BatchOp::kDelete, "plain", "k" + r, "", ""},
                                     {tsb::BatchOp::kDeleteRange, "plain", "b" + r + "_13", "", "b" + r + "_14"}};
    ASSERT_EQ(master.writeOps(ops, tsb::OP_SET_BAT), 0);
}

// A replica of `master`: pulls only when the test calls requestBinLog (interval 0).
inline tsb::RocksConfig replicaConfig(uint32_t intervalMs = 0) {
    tsb::RocksConfig config = smallConfig();
    config.master_peer = makePeer("tsb.master", 7001);
    // The push tests register their slave under this same name and port.
    config.local_peer = makePeer("tsb.slave", 7002);
    config.sync_interval_ms = intervalMs;
    return config;
}

class ReplicationTest : public ::testing::Test {
  protected:
    std::string masterPath() const { return dir_.path() + "/master"; }
    std::string slavePath() const { return dir_.path() + "/slave"; }

    tsb::RocksWrapperPtr open(const std::string& path, const tsb::RocksConfig& config,
                              const std::shared_ptr<StandInPeer>& peer = nullptr,
                              int32_t expected = 0) {
        auto store = std::make_shared<tsb::RocksWrapper>();
        // The connector is set before open, because a worker started by open may need it at once.
        if (peer) connect(*store, peer);
        EXPECT_EQ(store->open(path, config), expected) << store->getLastError();
        return store;
    }

    void connect(tsb::RocksWrapper& store, const std::shared_ptr<StandInPeer>& peer) {
        // Each connection gets a new link, all to the same peer, and the endpoint last asked for
        // is kept for the test to look at.
        store.setPeerConnector([peer, this](const tsb::RocksPeer&, const std::string& endpoint) {
            lastEndpoint_ = endpoint;
            return std::make_shared<InProcessLink>(peer);
        });
    }

    void openPair(const tsb::RocksConfig& slaveConfig = replicaConfig()) {
        master_ = open(masterPath(), smallConfig());
        peer_ = std::make_shared<StandInPeer>(master_);
        slave_ = open(slavePath(), slaveConfig, peer_);
    }

    void expectSameStores() {
        // Equal rows are not enough: the slave must also stand at the master's sequence, or the
        // next shipped batch would not fit.
        EXPECT_EQ(slave_->latestSequenceNumber(), master_->latestSequenceNumber());
        EXPECT_EQ(dumpStore(*slave_), dumpStore(*master_));
    }

    // Declared before the stores and therefore destroyed after them, so the folder outlasts the
    // fixture's own hold on them.
    TempDir dir_;
    tsb::RocksWrapperPtr master_;
    tsb::RocksWrapperPtr slave_;
    std::shared_ptr<StandInPeer> peer_;
    std::string lastEndpoint_;
};

}  // namespace store_test
