// Replication across processes: a replica killed with -9 while it applies keeps whole batches
// only and catches up; a secondary instance follows a primary that another process writes.
// Child processes are this program, re-executed with a filter and their orders in the
// environment.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/global_option.h"
#include "common/json_read.h"
#include "store/replication/replication_fixture.h"

namespace store_test {
namespace {

constexpr int kBatches = 150;
constexpr int kRowsPerBatch = 20;

// Zero padding gives keys of one width: batch 7, row 3 is "b0007_r03". The first five characters
// name the batch, which the row count after the kill relies on.
std::string rowKey(int batch, int row) {
    char text[32];
    std::snprintf(text, sizeof(text), "b%04d_r%02d", batch, row);
    return text;
}

// A child process: this program with `filter`, its environment `env`; returns its pid and the
// read end of its output pipe, and the write end of its input pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;  // what the child writes
    int in = -1;   // what the child reads
};

// The child gets the pipe ends as numbers in its environment, which works because descriptors made
// by pipe stay open across execve. That environment holds only what is passed here, nothing of the
// parent's.
Child spawn(const std::string& filter, std::vector<std::string> env) {
    int toParent[2];
    int toChild[2];
    EXPECT_EQ(pipe(toParent), 0);
    EXPECT_EQ(pipe(toChild), 0);
    env.push_back("TSB_CHILD_OUT=" + std::to_string(toParent[1]));
    env.push_back("TSB_CHILD_IN=" + std::to_string(toChild[0]));
    std::vector<char*> envp;
    // The pointers refer into env's strings, so env must be complete before this loop and
    // unchanged until execve.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string filterArg = "--gtest_filter=" + filter;
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filterArg.c_str()),
                    nullptr};
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        // Each side closes the ends it does not use. A write end left open in the reader would
        // keep read from ever reporting the end of the pipe.
        close(toParent[0]);
        close(toChild[1]);
        execve("/proc/self/exe", argv, envp.data());
        // Reached only if execve fails; _exit keeps the forked copy from running on as a second
        // test program.
        _exit(127);
    }
    close(toParent[1]);
    close(toChild[0]);
    child.out = toParent[0];
    child.in = toChild[1];
    return child;
}

// Used on both sides of the pipes. A failed or short write ends the calling process with status 3.
void writeLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
}

// Reads whole lines until `enough` says stop or the pipe ends; a line cut short is dropped.
std::vector<std::string> readLines(int fd, const std::function<bool(const std::vector<std::string>&)>& enough,
                                   std::string& pending) {
    std::vector<std::string> lines;
    char buffer[4096];
    // The test comes before each read, and one read can bring several lines, so more may be
    // returned than enough asked for. After a read, pending holds only the unfinished tail; the
    // caller keeps it for the next call, where the rest of that line follows.
    while (!enough(lines)) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        // An error ends the loop just as the end of the pipe does; the caller gets the lines read
        // so far.
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    return lines;
}

// Waiting for the process matters as much as killing it: only once it is gone is its lock on the
// store released, so that the test can open the same folder.
void killChild(Child& child) {
    kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    close(child.out);
    close(child.in);
}

std::vector<tsb::BinLog> readBinLogs(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    tsb::BinLogRsp rsp;
    tsb::decodeReplyBody(bytes.str(), rsp);
    return rsp.binLogs;
}

// The replica child: applies the shipped batches one by one from where its store stands,
// acknowledging each, with every write synced; then waits to be killed.
int runApplier(const std::string& dir, const std::string& file, int out) {
    const std::vector<tsb::BinLog> binLogs = readBinLogs(file);
    tsb::RocksConfig config = replicaConfig();
    // With synced writes a batch is on disk before its acknowledgement goes out.
    config.sync = true;
    auto slave = std::make_shared<tsb::RocksWrapper>();
    if (slave->open(dir, config) != 0) return 2;
    for (size_t i = 0; i < binLogs.size(); ++i) {
        // A batch is applied only if it starts exactly where the store stands. A new store at 0
        // takes the batch with preSeqNo 0; batches already applied are passed over.
        if (binLogs[i].preSeqNo != static_cast<int64_t>(slave->latestSequenceNumber())) continue;
        if (slave->applyBinLogs({binLogs[i]}, true) != 0) return 2;
        // Written after the apply has returned, so the store can be ahead of the acknowledgements
        // but not behind them.
        writeLine(out, "A " + std::to_string(i));
    }
    writeLine(out, "D");
    // Stays alive after the last batch so that the parent's kill still finds the process.
    pause();
    return 0;
}

// The primary child: creates the table and writes row r<n> for each "next" it reads.
int runPrimary(const std::string& dir, int in, int out) {
    tsb::RocksConfig config = smallConfig();
    config.sync = true;
    auto primary = std::make_shared<tsb::RocksWrapper>();
    if (primary->open(dir, config) != 0 || primary->createTable("plain") != 0) return 2;
    std::string pending;
    // Row 0 is written before anything is read, so "W 0" comes without a "next". Several "next"
    // lines arriving in one read would count as one; the parent avoids that by waiting for each
    // "W" line.
    for (int n = 0;; ++n) {
        if (primary->set("r" + std::to_string(n), "v" + std::to_string(n), "plain") != 0) return 2;
        writeLine(out, "W " + std::to_string(n));
        // No line means the parent closed its end, and the child finishes.
        if (readLines(in, [](const auto& lines) { return !lines.empty(); }, pending).empty()) return 0;
    }
}

int envInt(const char* name) { return std::atoi(std::getenv(name)); }

}  // namespace

// In a normal run the variable is not set and the test skips itself. In the child, _exit leaves
// without the test program's own report and exit handling.
TEST(ReplicaProcessChild, Applier) {
    const char* dir = std::getenv("TSB_APPLY_DIR");
    if (dir == nullptr) GTEST_SKIP() << "runs only as the kill test's replica";
    _exit(runApplier(dir, std::getenv("TSB_APPLY_FILE"), envInt("TSB_CHILD_OUT")));
}

TEST(ReplicaProcessChild, Primary) {
    const char* dir = std::getenv("TSB_PRIMARY_DIR");
    if (dir == nullptr) GTEST_SKIP() << "runs only as the secondary test's primary";
    _exit(runPrimary(dir, envInt("TSB_CHILD_IN"), envInt("TSB_CHILD_OUT")));
}

TEST_F(ReplicationTest, ReplicaKilledDuringApplyKeepsWholeBatches) {
    master_ = open(masterPath(), smallConfig());
    ASSERT_EQ(master_->createTable("plain"), 0);
    std::mt19937 gen(std::random_device{}());
    for (int batch = 0; batch < kBatches; ++batch) {
        std::vector<tsb::KvRecord> rows;
        for (int row = 0; row < kRowsPerBatch; ++row) {
            // Values are 64 to 575 bytes long, and the letter depends on the row.
            rows.push_back({rowKey(batch, row), std::string(64 + gen() % 512, static_cast<char>('a' + row))});
        }
        ASSERT_EQ(master_->setBatch(rows, "plain"), 0);
    }
    std::vector<tsb::WalData> wal;
    ASSERT_EQ(master_->getUpdatesWalSince(1, 10000, wal, true), 0);
    tsb::BinLogRsp shipped;
    // Holds the only sequence numbers at which a replica may stand. A batch with preSeqNo 1 and
    // count 20 ends at 21, so the entry for 21 gives the number of batches done up to there; 0 is
    // the empty store.
    std::map<int64_t, size_t> boundaries = {{0, 0}};  // sequence after a batch -> batches done
    for (tsb::WalData& data : wal) {
        shipped.binLogs.push_back(data.binLog);
        boundaries[data.binLog.preSeqNo + data.binLog.count] = shipped.binLogs.size();
    }
    const std::string file = dir_.path() + "/shipped";
    std::ofstream(file, std::ios::binary) << tsb::encodeReplyBody(0, shipped);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A new folder for each round, so the replica starts empty and is sent the whole log.
        const std::string dir = dir_.path() + "/slave" + std::to_string(round);
        Child child = spawn("ReplicaProcessChild.Applier",
                            {"TSB_APPLY_DIR=" + dir, "TSB_APPLY_FILE=" + file});
        // At least 1, so there is something to check, and at most one less than the number of
        // batches, so the kill is aimed before the last one.
        const size_t killAfter = 1 + gen() % (shipped.binLogs.size() - 1);
        std::string pending;
        const auto acks = readLines(child.out, [&](const auto& lines) { return lines.size() >= killAfter; }, pending);
        killChild(child);
        ASSERT_FALSE(acks.empty());

        slave_ = open(dir, replicaConfig());
        const auto latest = static_cast<int64_t>(slave_->latestSequenceNumber());
        // Checked with count first, because the lookups below would insert a missing entry with
        // value 0.
        ASSERT_EQ(boundaries.count(latest), 1u) << "replica stopped inside a batch at " << latest;
        // The store must hold at least the acknowledged batches: after 40 "A" lines, 40 or more. A
        // final "D" is no batch and is taken off.
        EXPECT_GE(boundaries[latest], acks.size() - (acks.back() == "D" ? 1 : 0));
        std::map<std::string, int> rowsPerBatch;
        StoreDump dump = dumpStore(*slave_);
        for (const auto& [key, value] : dump["plain"]) {
            // Counts rows under the batch part of the key: "b0007_r03" counts for "b0007". A batch
            // applied in part would show fewer than 20.
            if (!key.empty()) ++rowsPerBatch[key.substr(0, 5)];
        }
        for (const auto& [batch, rows] : rowsPerBatch) EXPECT_EQ(rows, kRowsPerBatch) << batch;

        // The number of batches done is also the index of the first one missing.
        std::vector<tsb::BinLog> rest(shipped.binLogs.begin() + static_cast<long>(boundaries[latest]),
                                      shipped.binLogs.end());
        ASSERT_EQ(slave_->applyBinLogs(rest, true), 0);
        expectSameStores();
        // Lets go of this round's store before the next round opens another.
        slave_.reset();
    }
}

TEST_F(ReplicationTest, SecondaryCatchUpThreadFollowsAPrimaryProcess) {
    const std::string primaryDir = dir_.path() + "/primary";
    Child child = spawn("ReplicaProcessChild.Primary", {"TSB_PRIMARY_DIR=" + primaryDir});
    std::string pending;
    auto waitWrite = [&] {
        return readLines(child.out, [](const auto& lines) { return !lines.empty(); }, pending);
    };
    ASSERT_EQ(waitWrite(), std::vector<std::string>{"W 0"});

    CacheOption cache;
    ASSERT_TRUE(cache.parse(Tavrin::config::parseDocument(R"({"cache": "socket://8080/job1"})")));
    // The settings come from a parsed cache option, which must yield a read-only store with a
    // secondary path. Only the path and the interval are then replaced.
    tsb::RocksConfig config = cache.db;
    ASSERT_TRUE(config.open_read_only);
    ASSERT_FALSE(config.secondary_path.empty());
    config.secondary_path = dir_.path() + "/secondary";  // not under the home folder
    config.catch_up_interval_ms = 50;
    // Opens the primary's own folder while the primary process has it open for writing.
    auto secondary = open(primaryDir, config);
    std::string value;
    EXPECT_EQ(secondary->get("r0", value, "plain"), 0);
    EXPECT_EQ(secondary->set("x", "y", "plain"), tsb::kReadOnly);

    // The worker brings in what the primary writes next.
    writeLine(child.in, "next");
    ASSERT_EQ(waitWrite(), std::vector<std::string>{"W 1"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Ends on success or after 30 seconds; in the latter case value is not "v1" and the check
    // below fails.
    while (secondary->get("r1", value, "plain") != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(value, "v1");

    // catchUpNow makes it visible at once.
    writeLine(child.in, "next");
    ASSERT_EQ(waitWrite(), std::vector<std::string>{"W 2"});
    EXPECT_EQ(secondary->catchUpNow(), 0);
    EXPECT_EQ(secondary->get("r2", value, "plain"), 0);
    EXPECT_EQ(value, "v2");
    secondary->close();
    killChild(child);
}

}  // namespace store_test
