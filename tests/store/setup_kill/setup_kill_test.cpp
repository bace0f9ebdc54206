// A first start killed during the store's first set-up: a child process sets the catalogue
// layout up in a new database and is killed at a random point (before "cf_data" is whole, inside
// the 63 creations that follow, or after the set-up); the next open must complete the layout and
// hold 70 tables, each written and read back.
//
// The child is this program again, with its orders in the environment. It waits for the parent's
// go once the store is open, and again between the two steps of every table creation (the
// store's creation seam: the family exists, its marker batch not yet). Rounds are killed at such
// a seam, just after one, at a random moment after the go (while families are still being
// created), or after the whole set-up.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/rocks_wrapper.h"
#include "store/store_fixture.h"
#include "store/table_helper.h"
#include "store/table_keys.h"
#include "store/table_manager.h"
#include "support/line_pipe.h"

namespace {

constexpr int kRounds = 20;
constexpr int kTables = 70;
constexpr size_t kFamilies = tsb::kDataFamilyCount;

using tavrin_test::readLine;
using tavrin_test::writeLine;

void waitGo(int fd) {
    char go = 0;
    if (read(fd, &go, 1) != 1) _exit(3);  // the parent went away
}

// The child: "O" once open, "F <name>" at each creation's seam, then "M <ok>" once the manager is
// made.
int runSetUp(const std::string& dir, int out, int in) {
    auto store = std::make_shared<tsb::RocksWrapper>();
    bool timed = false;
    store->setCreationSeam([out, in, &timed](const std::string& name) {
        if (timed) return;
        writeLine(out, "F " + name);
        waitGo(in);
    });
    if (store->open(dir, store_test::smallConfig()) != 0) return 2;
    writeLine(out, "O");
    char go = 0;
    if (read(in, &go, 1) != 1) _exit(3);
    timed = go == 't';  // a timed kill: run on without stopping at the seams
    tsb::TableManager manager(store);
    writeLine(out, std::string("M ") + (manager.ok() ? "1" : "0"));
    pause();
    return 0;
}

struct Child {
    pid_t pid = -1;
    int out = -1;
    int in = -1;
};

Child spawnSetUp(const std::string& dir) {
    int toParent[2];
    int toChild[2];
    EXPECT_EQ(pipe(toParent), 0);
    EXPECT_EQ(pipe(toChild), 0);
    std::vector<std::string> env = {"TSB_SETUP_DIR=" + dir, "TSB_SETUP_OUT=" + std::to_string(toParent[1]),
                                    "TSB_SETUP_IN=" + std::to_string(toChild[0])};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char filter[] = "--gtest_filter=SetUpKillChild.Run";
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, filter, nullptr};
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        close(toParent[0]);
        close(toChild[1]);
        execve(exe, argv, envp.data());
        _exit(127);
    }
    close(toParent[1]);
    close(toChild[0]);
    child.out = toParent[0];
    child.in = toChild[1];
    return child;
}

tsb::TableInfo table(int i) {
    tsb::TableInfo info;
    info.name = "t" + std::to_string(i);
    info.primaryKeyColumns = {tsb::makeColumn("day", 9)};
    info.columns = {tsb::makeColumn("value", 13)};
    return info;
}

// Where the child is killed: at the seam of family `family` (0 is "cf_data"), either there or
// just after letting it go on; `delayUs` after the go, wherever the set-up then is; or, with
// family == kFamilies, after the whole set-up.
struct KillPoint {
    size_t family;
    bool atSeam;
    int delayUs = -1;
};

std::string describe(const KillPoint& point) {
    if (point.delayUs >= 0) return std::to_string(point.delayUs) + " us into the set-up";
    if (point.family == kFamilies) return "after the set-up";
    return "family " + std::to_string(point.family) + (point.atSeam ? " at its seam" : " just after its seam");
}

// Runs the child to the kill point; true when the point was reached.
bool runAndKill(const std::string& dir, const KillPoint& point) {
    Child child = spawnSetUp(dir);
    bool reached = readLine(child.out) == "O";
    if (reached && point.delayUs >= 0) {
        EXPECT_EQ(write(child.in, "t", 1), 1);
        usleep(static_cast<useconds_t>(point.delayUs));
    } else if (reached) {
        reached = false;
        EXPECT_EQ(write(child.in, "g", 1), 1);
        for (size_t seen = 0;;) {
            const std::string line = readLine(child.out);
            if (line.empty()) break;
            if (line.starts_with("M ")) {
                reached = point.family == kFamilies && line == "M 1";
                break;
            }
            if (seen++ == point.family) {
                reached = true;
                if (!point.atSeam) {
                    EXPECT_EQ(write(child.in, "g", 1), 1);
                }
                break;
            }
            EXPECT_EQ(write(child.in, "g", 1), 1);
        }
    }
    kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    close(child.out);
    close(child.in);
    return reached;
}

// How many of the data families a killed set-up left.
size_t familiesLeft(const std::string& dir) {
    auto store = std::make_shared<tsb::RocksWrapper>();
    tsb::RocksConfig config = store_test::smallConfig();
    config.open_read_only = true;
    if (store->open(dir, config) != 0) return 0;
    size_t left = 0;
    for (uint32_t i = 0; i < kFamilies; ++i) left += store->hasTable(tsb::dataFamilyName(i)) ? 1 : 0;
    store->close();
    return left;
}

void expectUsableStore(const std::string& dir) {
    auto store = std::make_shared<tsb::RocksWrapper>();
    ASSERT_EQ(store->open(dir, store_test::smallConfig()), 0) << store->getLastError();
    tsb::TableManager manager(store);
    ASSERT_TRUE(manager.ok()) << manager.status();
    for (const std::string& family : manager.dataFamilies()) EXPECT_TRUE(store->hasTable(family)) << family;
    ASSERT_EQ(manager.dataFamilies().size(), kFamilies);
    EXPECT_TRUE(manager.tableExists(tsb::kMetaTableName));
    EXPECT_TRUE(manager.tableExists(tsb::kPropsTableName));
    for (int i = 0; i < kTables; ++i) {
        ASSERT_EQ(manager.createTable(table(i)), 0) << i;
        auto writer = manager.getMutTableHelper(table(i).name);
        ASSERT_NE(writer, nullptr) << i;
        tsb::KvRecord row = writer->makeRecord();
        row.key += tsb::toBigEndian32(static_cast<uint32_t>(20240100 + i));
        tsb::appendVarintString(row.value, "v" + std::to_string(i));
        ASSERT_EQ(writer->set(row), 0) << i;
    }
    for (int i = 0; i < kTables; ++i) {
        auto reader = manager.getTableHelper(table(i).name);
        ASSERT_NE(reader, nullptr) << i;
        std::vector<std::string> values;
        ASSERT_EQ(reader->travelRecord(tsb::makeTableKeyPrefix(reader->getTableInfo()),
                                       [&](const tsb::TableRecord& r) {
                                           values.emplace_back(r.valueView());
                                           return true;
                                       }),
                  0);
        std::string expected;
        tsb::appendVarintString(expected, "v" + std::to_string(i));
        EXPECT_EQ(values, std::vector<std::string>{expected}) << i;
    }
    store->close();
}

}  // namespace

TEST(SetUpKillChild, Run) {
    const char* dir = std::getenv("TSB_SETUP_DIR");
    if (dir == nullptr) GTEST_SKIP() << "runs only as the set-up kill test's child";
    _exit(runSetUp(dir, std::atoi(std::getenv("TSB_SETUP_OUT")), std::atoi(std::getenv("TSB_SETUP_IN"))));
}

TEST(SetUpKill, InterruptedFirstSetUpIsCompletedOnReopen) {
    store_test::TempDir dir;
    const uint32_t seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 gen(seed);
    std::vector<size_t> left;
    for (int round = 0; round < kRounds; ++round) {
        // The first rounds pin the edges: inside "cf_data"'s creation, right after it, the last
        // family, and after the whole set-up; a third of the rest are timed, the others fall on
        // random seams.
        KillPoint point{gen() % kFamilies, gen() % 2 == 0};
        if (round % 3 == 2) point.delayUs = static_cast<int>(gen() % 100000);
        if (round == 0) point = {0, true};
        if (round == 1) point = {0, false};
        if (round == 2) point = {kFamilies - 1, true};
        if (round == 3) point = {kFamilies, false};
        SCOPED_TRACE("round " + std::to_string(round) + ", killed " + describe(point));
        const std::string db = dir.path() + "/db" + std::to_string(round);
        ASSERT_TRUE(runAndKill(db, point));
        left.push_back(familiesLeft(db));
        expectUsableStore(db);
        if (HasFatalFailure()) return;
    }
    std::string text;
    for (size_t n : left) text += std::to_string(n) + " ";
    RecordProperty("families_left_by_round", text);
}
