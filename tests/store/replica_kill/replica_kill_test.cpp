// A table creation is two steps: the column family, then its marker batch. A replica killed
// between the two while it applies a shipped creation must catch up when the creation is
// shipped again; a master killed there must complete the creation on its next open, so that its
// replicas get the family. The killed process is this program again, stopped at the store's
// creation seam.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/replication/replication_fixture.h"
#include "support/line_pipe.h"

namespace store_test {
namespace {

constexpr int kReplicaRounds = 20;
constexpr int kMasterRounds = 4;

using tavrin_test::readLine;
using tavrin_test::writeLine;

// Starts this program as `filter` with `env`; returns its pid and the read end of its output.
std::pair<pid_t, int> spawn(const std::string& filter, std::vector<std::string> env) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    env.push_back("TSB_KILL_OUT=" + std::to_string(fds[1]));
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string filterArg = "--gtest_filter=" + filter;
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, const_cast<char*>(filterArg.c_str()), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        execve(exe, argv, envp.data());
        _exit(127);
    }
    close(fds[1]);
    return {pid, fds[0]};
}

// Waits for the child's line, then kills it; returns the line.
std::string killAtLine(const std::pair<pid_t, int>& child) {
    const std::string line = readLine(child.second);
    kill(child.first, SIGKILL);
    int status = 0;
    waitpid(child.first, &status, 0);
    close(child.second);
    return line;
}

// Stops the process for good at the seam of the creation of `name`.
void stopAtCreation(tsb::RocksWrapper& store, const std::string& name, int out) {
    store.setCreationSeam([name, out](const std::string& created) {
        if (created != name) return;
        writeLine(out, "K");
        pause();
    });
}

void saveBinLogs(const std::string& file, const std::vector<tsb::BinLog>& binLogs) {
    tsb::BinLogRsp shipped;
    shipped.binLogs = binLogs;
    std::ofstream(file, std::ios::binary) << tsb::encodeReplyBody(0, shipped);
}

std::vector<tsb::BinLog> loadBinLogs(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    tsb::BinLogRsp rsp;
    tsb::decodeReplyBody(bytes.str(), rsp);
    return rsp.binLogs;
}

// The batches of `master` after sequence `from`.
std::vector<tsb::BinLog> binLogsAfter(tsb::RocksWrapper& master, uint64_t from) {
    std::vector<tsb::WalData> wal;
    EXPECT_EQ(master.getUpdatesWalSince(static_cast<int64_t>(from) + 1, 100000, wal, true), 0);
    std::vector<tsb::BinLog> binLogs;
    for (const tsb::WalData& data : wal) binLogs.push_back(data.binLog);
    return binLogs;
}

// Rows in a new table and in the first one; the creation comes first.
void writeRound(tsb::RocksWrapper& master, const std::string& table, int round) {
    ASSERT_EQ(master.createTable(table), 0);
    const std::string r = std::to_string(round);
    ASSERT_EQ(master.set("k" + r, "v" + r, table), 0);
    ASSERT_EQ(master.setBatch({{"a" + r, "1"}, {"b" + r, std::string(100, 'x')}}, table), 0);
    ASSERT_EQ(master.set("r" + r, r, "t0"), 0);
}

int envInt(const char* name) { return std::atoi(std::getenv(name)); }

}  // namespace

// The replica: applies the shipped batches from where it stands and stops at the creation.
TEST(ReplicaKillChild, Apply) {
    const char* dir = std::getenv("TSB_KILL_REPLICA");
    if (dir == nullptr) GTEST_SKIP() << "runs only as the kill test's replica";
    const int out = envInt("TSB_KILL_OUT");
    auto replica = std::make_shared<tsb::RocksWrapper>();
    stopAtCreation(*replica, std::getenv("TSB_KILL_TABLE"), out);
    if (replica->open(dir, replicaConfig()) != 0) _exit(2);
    std::vector<tsb::BinLog> rest;
    for (const tsb::BinLog& binLog : loadBinLogs(std::getenv("TSB_KILL_FILE"))) {
        if (binLog.preSeqNo >= static_cast<int64_t>(replica->latestSequenceNumber())) rest.push_back(binLog);
    }
    writeLine(out, "D " + std::to_string(replica->applyBinLogs(rest, true)));
    _exit(0);
}

// The master: creates the table and stops between the two steps.
TEST(ReplicaKillChild, Master) {
    const char* dir = std::getenv("TSB_KILL_MASTER");
    if (dir == nullptr) GTEST_SKIP() << "runs only as the kill test's master";
    const int out = envInt("TSB_KILL_OUT");
    auto master = std::make_shared<tsb::RocksWrapper>();
    stopAtCreation(*master, std::getenv("TSB_KILL_TABLE"), out);
    if (master->open(dir, smallConfig()) != 0) _exit(2);
    writeLine(out, "D " + std::to_string(master->createTable(std::getenv("TSB_KILL_TABLE"))));
    _exit(0);
}

TEST_F(ReplicationTest, ReplicaKilledBetweenACreationsTwoStepsCatchesUp) {
    master_ = open(masterPath(), smallConfig());
    ASSERT_EQ(master_->createTable("t0"), 0);
    const std::string file = dir_.path() + "/shipped";
    uint64_t replicaSeq = 0;
    for (int round = 1; round <= kReplicaRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string table = "t" + std::to_string(round);
        writeRound(*master_, table, round);
        const std::vector<tsb::BinLog> shipped = binLogsAfter(*master_, replicaSeq);
        saveBinLogs(file, shipped);
        ASSERT_EQ(killAtLine(spawn("ReplicaKillChild.Apply", {"TSB_KILL_REPLICA=" + slavePath(),
                                                             "TSB_KILL_FILE=" + file, "TSB_KILL_TABLE=" + table})),
                  "K");

        slave_ = open(slavePath(), replicaConfig());
        EXPECT_TRUE(slave_->hasTable(table)) << "the family outlives the kill";
        std::vector<tsb::BinLog> rest;
        for (const tsb::BinLog& binLog : shipped) {
            if (binLog.preSeqNo >= static_cast<int64_t>(slave_->latestSequenceNumber())) rest.push_back(binLog);
        }
        ASSERT_EQ(slave_->applyBinLogs(rest, true), 0) << slave_->getLastError();
        expectSameStores();
        replicaSeq = slave_->latestSequenceNumber();
        slave_->close();
        slave_.reset();
        if (HasFailure()) return;
    }
}

TEST_F(ReplicationTest, MasterKilledBetweenACreationsTwoStepsCompletesItOnReopen) {
    uint64_t replicaSeq = 0;
    slave_ = open(slavePath(), replicaConfig());
    for (int round = 0; round < kMasterRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string table = "m" + std::to_string(round);
        ASSERT_EQ(killAtLine(spawn("ReplicaKillChild.Master", {"TSB_KILL_MASTER=" + masterPath(),
                                                              "TSB_KILL_TABLE=" + table})),
                  "K");
        master_ = open(masterPath(), smallConfig());
        ASSERT_TRUE(master_->hasTable(table));
        ASSERT_EQ(master_->set("k", std::to_string(round), table), 0);
        const std::vector<tsb::BinLog> shipped = binLogsAfter(*master_, replicaSeq);
        ASSERT_EQ(slave_->applyBinLogs(shipped, true), 0) << slave_->getLastError();
        EXPECT_TRUE(slave_->hasTable(table));
        expectSameStores();
        replicaSeq = slave_->latestSequenceNumber();
        master_->close();
        master_.reset();
        if (HasFailure()) return;
    }
}

// The same creation shipped again to a replica whose family has another id is refused, with the
// reason kept.
TEST_F(ReplicationTest, ReshippedCreationWithAnotherIdIsRefused) {
    master_ = open(masterPath(), smallConfig());
    slave_ = open(dir_.path() + "/other", smallConfig());
    ASSERT_EQ(slave_->createTable("x"), 0);  // a local table where the master's will come
    ASSERT_EQ(master_->createTable("y"), 0);
    ASSERT_EQ(master_->createTable("x"), 0);
    const std::vector<tsb::BinLog> shipped = binLogsAfter(*master_, 0);
    ASSERT_EQ(shipped.size(), 2u);
    EXPECT_EQ(slave_->applyBinLogs({shipped[1]}, false), tsb::kApplyBinLogFailed);
    EXPECT_FALSE(slave_->getLastError().empty());
}

}  // namespace store_test
