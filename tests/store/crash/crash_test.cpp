// Kill -9 at random moments: a writer process acknowledges each committed batch over a pipe and
// is killed while writing; afterwards every acknowledged row must read back byte for byte, every
// batch must be whole or absent, and every table whole or absent.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/rocks_wrapper.h"
#include "store/table_helper.h"
#include "store/table_keys.h"
#include "store/table_manager.h"

namespace {

constexpr int kRows = 20;

tsb::RocksConfig crashConfig(bool sync) {
    tsb::RocksConfig config;
    config.sync = sync;
    config.write_buffer_size = 256 << 10;  // small memtables: flushes happen during the run
    config.block_cache_size = 1 << 20;
    return config;
}

// Writer and checker each build this from the round number alone, so the table's name and layout
// never have to pass between the processes.
tsb::TableInfo roundTable(int round) {
    tsb::TableInfo info;
    info.name = "round_" + std::to_string(round);
    info.primaryKeyColumns = {tsb::makeColumn("batch", 9), tsb::makeColumn("row", 9)};
    info.columns = {tsb::makeColumn("v", 13)};
    return info;
}

// Eight bytes, both numbers big-endian, so byte order equals numeric order: batch 1, row 2 gives
// 00 00 00 01 00 00 00 02. verifyRound reads the batch number back from the first four.
std::string rowKey(uint32_t batch, uint32_t row) {
    return tsb::toBigEndian32(batch) + tsb::toBigEndian32(row);
}

// The rows of one batch follow from (round, batch) alone.
std::vector<tsb::KvRecord> batchRows(int round, uint32_t batch) {
    // The standard fixes mt19937's sequence, so the parent regenerates the child's exact bytes.
    // Round 2, batch 5 seeds with 200011; changing the order of the draws below changes every
    // later row.
    std::mt19937 gen(static_cast<uint32_t>(round * 100003 + batch));
    std::vector<tsb::KvRecord> rows;
    for (int i = 0; i < kRows; ++i) {
        // Lengths run from 10 to 309 bytes, and the contents may include zero bytes.
        std::string value(10 + gen() % 300, '\0');
        for (char& c : value) c = static_cast<char>(gen());
        rows.push_back({rowKey(batch, static_cast<uint32_t>(i)), value});
    }
    return rows;
}

void writeLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    // A short or failed write ends the child with a plain exit code, which runAndKill tells apart
    // from death by signal.
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
}

// The writer: runs only in the child process, until it is killed.
int runWriter(const std::string& dir, int fd, int round, bool sync) {
    auto store = std::make_shared<tsb::RocksWrapper>();
    if (store->open(dir, crashConfig(sync)) != 0) return 2;
    tsb::TableManager manager(store);
    if (!manager.ok() || manager.createTable(roundTable(round)) != 0) return 2;
    writeLine(fd, "T");
    auto writer = manager.getMutTableHelper(roundTable(round).name);
    if (!writer) return 2;
    for (uint32_t batch = 0;; ++batch) {
        if (writer->setBatch(batchRows(round, batch)) != 0) return 2;
        // Sent only after setBatch has succeeded. A kill between the two leaves a stored batch
        // without an acknowledgement, which verifyRound accepts as long as it is whole.
        writeLine(fd, "B " + std::to_string(batch));
    }
}

struct Acks {
    bool table = false;
    std::set<uint32_t> batches;
};

// Takes complete lines only: "T\nB 3\nB 1" yields the table and batch 3, since the tail could be
// the start of "B 12".
Acks parseAcks(const std::string& text) {
    Acks acks;
    size_t pos = 0;
    while (true) {
        const size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;  // a line cut by the kill is no acknowledgement
        const std::string line = text.substr(pos, end - pos);
        if (line == "T") acks.table = true;
        if (line.starts_with("B ")) acks.batches.insert(std::stoul(line.substr(2)));
        pos = end + 1;
    }
    return acks;
}

// Starts the writer in a new process (this program, re-executed) and kills it after a random
// number of acknowledgements; returns what was acknowledged.
Acks runAndKill(const std::string& dir, int round, bool sync, std::mt19937& gen) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const std::string filter = "--gtest_filter=CrashWriter.Child";
    // Becomes the child's whole environment. envp holds pointers into these strings, so they must
    // stay alive and unchanged until execve.
    const std::vector<std::string> env = {"TSB_CRASH_DIR=" + dir,
                                          "TSB_CRASH_FD=" + std::to_string(fds[1]),
                                          "TSB_CRASH_ROUND=" + std::to_string(round),
                                          std::string("TSB_CRASH_SYNC=") + (sync ? "1" : "0")};
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()),
                    nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Re-executing gives the writer a fresh process with none of the parent's store state. The
        // pipe's write end stays open across execve, under the number passed in TSB_CRASH_FD.
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    // The parent must drop its own write end, or the reads below would never see end of file once
    // the child is dead.
    close(fds[1]);
    const size_t killAfter = gen() % 40;  // acknowledgements to wait for; 0 kills during set-up
    std::string received;
    char buffer[4096];
    size_t lines = 0;
    // With killAfter 3 this stops at four or more lines: T and batches 0 to 2 at least, as one
    // read may bring several.
    while (lines <= killAfter) {
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
        lines = static_cast<size_t>(std::count(received.begin(), received.end(), '\n'));
    }
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting until the child is gone also ensures its lock on the database directory is released
    // before the caller opens it.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;
    while (true) {  // what the writer acknowledged before the kill is still in the pipe
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    return parseAcks(received);
}

// Checks one round's table in both directions: whatever is stored must be whole, and whatever was
// acknowledged must be stored. A failed ASSERT leaves only this function, so the caller tests
// HasFatalFailure.
void verifyRound(const tsb::RocksWrapperPtr& store, int round, const Acks& acks) {
    tsb::TableManager manager(store);
    ASSERT_TRUE(manager.ok());
    const std::string name = roundTable(round).name;
    if (!manager.tableExists(name)) {
        EXPECT_FALSE(acks.table) << "acknowledged table lost, round " << round;
        return;
    }
    auto reader = manager.getTableHelper(name);  // whole: description and family readable
    ASSERT_NE(reader, nullptr) << "table partly written, round " << round;
    std::map<uint32_t, int> rowsPerBatch;
    std::map<std::string, std::string> stored;
    const std::string prefix = tsb::makeTableKeyPrefix(reader->getTableInfo());
    ASSERT_EQ(reader->travelRecord(prefix, [&](const tsb::TableRecord& r) {
        // Dropping the first four bytes of the key leaves the form rowKey builds, so the lookups
        // below can use regenerated keys directly.
        stored.emplace(std::string(r.keyView().substr(4)), std::string(r.valueView()));
        ++rowsPerBatch[*tsb::readBigEndian32(r.keyView().substr(4))];
        return true;
    }),
              0);
    // Covers unacknowledged batches too. Exactly kRows rows, with each expected key found, rules
    // out both missing and extra rows.
    for (const auto& [batch, count] : rowsPerBatch) {
        EXPECT_EQ(count, kRows) << "batch " << batch << " partly written, round " << round;
        for (const tsb::KvRecord& row : batchRows(round, batch)) {
            auto it = stored.find(row.key);
            ASSERT_NE(it, stored.end());
            EXPECT_EQ(it->second, row.value) << "round " << round << " batch " << batch;
        }
    }
    // The loop above sees only batches with at least one row; a batch lost entirely shows up here.
    for (uint32_t batch : acks.batches) {
        EXPECT_EQ(rowsPerBatch.count(batch), 1u)
            << "acknowledged batch " << batch << " lost, round " << round;
    }
}

}  // namespace

// In an ordinary run the variable is unset and this skips. In the child, _exit ends the process
// with runWriter's code, bypassing the test framework's own reporting.
TEST(CrashWriter, Child) {
    const char* dir = std::getenv("TSB_CRASH_DIR");
    if (dir == nullptr) GTEST_SKIP() << "runs only as the crash test's writer";
    _exit(runWriter(dir, std::atoi(std::getenv("TSB_CRASH_FD")),
                    std::atoi(std::getenv("TSB_CRASH_ROUND")),
                    std::string(std::getenv("TSB_CRASH_SYNC")) == "1"));
}

TEST(CrashRecovery, AcknowledgedRowsSurviveKillNine) {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "tsb_crash_XXXXXX").string();
    const std::string dir = mkdtemp(pattern.data());
    const uint32_t seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 gen(seed);
    std::vector<Acks> rounds;
    size_t acknowledged = 0;
    for (int round = 0; round < 24; ++round) {
        // Odd rounds write with sync, even ones without. Killing a process leaves the operating
        // system's page cache intact, so acknowledged rows are expected back in both cases.
        rounds.push_back(runAndKill(dir + "/db", round, round % 2 == 1, gen));
        acknowledged += rounds.back().batches.size();
        auto store = std::make_shared<tsb::RocksWrapper>();
        ASSERT_EQ(store->open(dir + "/db", crashConfig(false)), 0) << store->getLastError();
        // All rounds share one database, so earlier tables are checked again after each new kill
        // and recovery.
        for (int earlier = 0; earlier <= round; ++earlier) verifyRound(store, earlier, rounds[earlier]);
        // The next round's writer opens the same directory, so this process must let go of it
        // first.
        store->close();
        if (HasFatalFailure()) break;
    }
    // Guards against an empty pass in which no batch was ever acknowledged.
    EXPECT_GT(acknowledged, 0u);
    RecordProperty("acknowledged_batches", static_cast<int>(acknowledged));
    std::filesystem::remove_all(dir);
}
