// Path, directory and file helpers of RZ_File. Everything that touches the file
// system works inside a fresh temporary folder; the refusal of the root directory is checked
// in a child process that is killed by seccomp at its first attempt to remove anything.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/util/rz_file.h"

using kiv::RZ_File;
namespace fs = std::filesystem;

// Both "/" and "\" separate, and the last of either kind decides. dirName keeps that separator, so
// directory and base name joined give the path back: "a\b/" and "c". Without a separator the
// directory is "./".
TEST(RZFilePath, BaseAndDirName) {
    EXPECT_EQ(RZ_File::baseName("/a/b/c.txt"), "c.txt");
    EXPECT_EQ(RZ_File::baseName("C:\\a\\b.log"), "b.log");
    EXPECT_EQ(RZ_File::baseName("a/b\\c"), "c");
    EXPECT_EQ(RZ_File::baseName("plain"), "plain");
    EXPECT_EQ(RZ_File::baseName("dir/"), "");
    EXPECT_EQ(RZ_File::baseName(""), "");
    EXPECT_EQ(RZ_File::dirName("/a/b/c.txt"), "/a/b/");
    EXPECT_EQ(RZ_File::dirName("C:\\a\\b.log"), "C:\\a\\");
    EXPECT_EQ(RZ_File::dirName("a\\b/c"), "a\\b/");
    EXPECT_EQ(RZ_File::dirName("plain"), "./");
    EXPECT_EQ(RZ_File::dirName(""), "./");
    EXPECT_EQ(RZ_File::dirName("/"), "/");
    // Only a letter followed by a colon matters; what comes after is not looked at.
    EXPECT_TRUE(RZ_File::isDriveSpec("C:"));
    EXPECT_TRUE(RZ_File::isDriveSpec("z:\\x"));
    EXPECT_FALSE(RZ_File::isDriveSpec("C"));
    EXPECT_FALSE(RZ_File::isDriveSpec("1:"));
    EXPECT_FALSE(RZ_File::isDriveSpec(":C"));
}

TEST(RZFilePath, SimplifyDirectoryTable) {
    struct Row {
        const char* path;
        const char* simplified;
    };
    // The work is done on the text alone, so none of these paths has to exist. In "a\..\..\b" the
    // first ".." removes a and the second finds nothing left to remove, so it stays: "../b". A
    // ".." directly after the leading "/" is dropped, but one left over from folding is kept, as
    // in "/a/../../c".
    const Row rows[] = {
        {"C:/a//b/./c/", "C:/a/b/c"},
        {"C:\\a\\b\\..\\c", "C:/a/c"},
        {"a\\..\\..\\b", "../b"},
        {"\\a\\b\\..\\c", "/a/c"},  // the leading separator stays
        {"/a/b/../c", "/a/c"},
        {"/a/b/../../c", "/c"},
        {"/a/../../c", "/../c"},  // ".." kept when the stack is empty
        {"a/../../b/../c", "../c"},
        {"C:/../a", "C:/../a"},  // a drive is never folded away
        {"./../a/../b", "./../b"},
        {"/../a", "/a"},
        {"/../../a", "/a"},
        {"", ""},
        {"/", "/"},
        {"//", "/"},
        {"\\\\", "/"},
        {"/.", "/"},
        {"/./", "/"},
        {"/././", "/"},
        {"/..", "/"},
        {"/../", "/"},
        {"a/./b/.", "a/b"},
        {"a/b/", "a/b"},
        {"a/b//", "a/b"},
        {"./a", "./a"},
        {"a/.hidden/b", "a/.hidden/b"},
        {"a/..b/c", "a/..b/c"},
        {"a/b/..", "a/b/.."},  // only folds "/../" inside the path
        {"/tmp\\x/y", "/tmp/x/y"},
        {"a", "a"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RZ_File::simplifyDirectory(row.path), row.simplified) << '"' << row.path << '"';
    }
}

TEST(RZFilePath, ModulePath) {
    std::string path = RZ_File::modulePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    // Ties the test to the name of the test program; renaming that target means changing this
    // text.
    EXPECT_EQ(RZ_File::baseName(path), "test_framework_util");
    EXPECT_TRUE(RZ_File::exists(path, S_IFREG));
}

// Gives each test its own temporary folder and removes it afterwards. Results are mostly checked
// through std::filesystem, so that RZ_File is not measured only against itself.
class RZFileTemp : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "rz_file_test.XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern
        // then holds the real name. A failure here keeps the test body from running with an empty
        // root_, where at("f") would mean "/f".
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        // With an error code remove_all reports failures there instead of throwing out of the
        // clean-up.
        std::error_code ec;
        fs::remove_all(root_, ec);  // never follows links
    }
    std::string at(const std::string& relative) const { return root_ + "/" + relative; }
    void touch(const std::string& relative, const std::string& content = "x") const {
        RZ_File::writeAll(at(relative), content);
        // writeAll raises nothing when it fails, so the file is checked here. A failed ASSERT
        // leaves only this helper, not the calling test.
        ASSERT_TRUE(fs::is_regular_file(at(relative))) << relative;
    }

    std::string root_;
};

TEST_F(RZFileTemp, ReadAllWriteAll) {
    std::string content;
    // The values wrap round modulo 256, so every byte value occurs, and text handling that stops
    // at a zero byte would be noticed.
    for (int i = 0; i < 20000; ++i) content += static_cast<char>(i * 7);  // includes '\0'
    RZ_File::writeAll(at("data.bin"), content);
    EXPECT_EQ(RZ_File::readAll(at("data.bin")), content);
    EXPECT_EQ(fs::file_size(at("data.bin")), content.size());

    RZ_File::writeAll(at("data.bin"), "short");  // truncates
    EXPECT_EQ(RZ_File::readAll(at("data.bin")), "short");
    RZ_File::writeAll(at("data.bin"), "");
    EXPECT_EQ(RZ_File::readAll(at("data.bin")), "");

    // A missing file reads the same as an empty one; callers that need the difference must ask
    // exists.
    EXPECT_EQ(RZ_File::readAll(at("missing")), "");
    RZ_File::writeAll(at("no/such/dir/file"), "x");  // nothing happens, nothing is raised
    EXPECT_FALSE(fs::exists(at("no")));
}

TEST_F(RZFileTemp, ExistsByMode) {
    touch("f");
    ASSERT_TRUE(RZ_File::makeDir(at("d")));
    // A file type in the second argument asks for that kind of entry, while leaving it out accepts
    // the file as well.
    EXPECT_TRUE(RZ_File::exists(at("f"), S_IFREG));
    EXPECT_FALSE(RZ_File::exists(at("f"), S_IFDIR));
    EXPECT_TRUE(RZ_File::exists(at("d"), S_IFDIR));
    EXPECT_FALSE(RZ_File::exists(at("d"), S_IFREG));
    EXPECT_TRUE(RZ_File::exists(at("f")));
    EXPECT_FALSE(RZ_File::exists(at("missing"), S_IFREG));
    EXPECT_FALSE(RZ_File::exists(at("missing"), S_IFDIR));
    EXPECT_TRUE(RZ_File::exists(at("f"), S_IRUSR));  // permission bits: any of them
}

TEST_F(RZFileTemp, MakeDirAndMakeDirs) {
    EXPECT_TRUE(RZ_File::makeDir(at("one")));
    EXPECT_TRUE(RZ_File::makeDir(at("one")));  // already there as a directory
    touch("file");
    // An existing name counts as success only when it is a directory, and makeDir does not create
    // missing parents; makeDirs does.
    EXPECT_FALSE(RZ_File::makeDir(at("file")));
    EXPECT_FALSE(RZ_File::makeDir(at("no/parent")));

    EXPECT_TRUE(RZ_File::makeDirs(at("a/b//c/./d/")));
    EXPECT_TRUE(fs::is_directory(at("a/b/c/d")));
    EXPECT_TRUE(RZ_File::makeDirs(at("a\\b\\e")));  // '\' accepted as a separator
    EXPECT_TRUE(fs::is_directory(at("a/b/e")));
    EXPECT_TRUE(RZ_File::makeDirs(at("a/b/c/d")));  // nothing missing
    // A regular file in the middle of the path cannot be passed through. A bare drive or an empty
    // path names nothing to create and also gives false.
    EXPECT_FALSE(RZ_File::makeDirs(at("file/sub")));
    EXPECT_FALSE(RZ_File::makeDirs("C:"));
    EXPECT_FALSE(RZ_File::makeDirs(""));
}

TEST_F(RZFileTemp, ListDirectory) {
    touch("a.txt");
    ASSERT_TRUE(RZ_File::makeDirs(at("sub/deep")));
    touch("sub/b.txt");
    touch("sub/deep/c.txt");
    ASSERT_TRUE(RZ_File::makeDirs(at("outside")));
    touch("outside/o.txt");
    ASSERT_EQ(::symlink(at("outside").c_str(), at("sub/link").c_str()), 0);

    std::vector<std::string> flat;
    // The entries are expected below the simplified path, without the "//" and "/./" of the
    // argument.
    RZ_File::listDirectory(root_ + "//sub/./", flat, false);
    // The order in which a directory yields its entries is not fixed, so the lists are sorted
    // before comparing.
    std::sort(flat.begin(), flat.end());
    EXPECT_EQ(flat, (std::vector<std::string>{at("sub/b.txt"), at("sub/deep"), at("sub/link")}));

    std::vector<std::string> all{"kept"};
    RZ_File::listDirectory(at("sub"), all, true);
    EXPECT_EQ(all.front(), "kept");  // appends
    std::vector<std::string> tail(all.begin() + 1, all.end());
    std::sort(tail.begin(), tail.end());
    // The link is listed but not followed.
    EXPECT_EQ(tail, (std::vector<std::string>{at("sub/b.txt"), at("sub/deep"), at("sub/deep/c.txt"),
                                              at("sub/link")}));
    // A directory's own entries come right after it.
    auto deep = std::find(all.begin(), all.end(), at("sub/deep"));
    ASSERT_NE(deep, all.end());
    // sub/deep has a single entry, so this neighbour is certain whatever order the directories are
    // read in.
    EXPECT_EQ(*(deep + 1), at("sub/deep/c.txt"));

    std::vector<std::string> none;
    // A missing path and a regular file both leave the list as it was, without an error.
    RZ_File::listDirectory(at("missing"), none, true);
    RZ_File::listDirectory(at("a.txt"), none, true);
    EXPECT_TRUE(none.empty());
}

TEST_F(RZFileTemp, RemoveFileKeepsWhatLinksPointTo) {
    ASSERT_TRUE(RZ_File::makeDirs(at("outside/inner")));
    touch("outside/keep.txt", "keep");
    touch("outside/inner/keep2.txt", "keep");
    // A file whose name, read with '\' as a separator, climbs out of the tree: a walk that
    // re-simplified the names it meets would delete outside/keep.txt.
    touch("outside/sentinel");

    ASSERT_TRUE(RZ_File::makeDirs(at("tree/sub/deep")));
    touch("tree/a.txt");
    touch("tree/sub/b.txt");
    touch("tree/sub/deep/c.txt");
    // On this platform "\" is an ordinary character, so this is one file inside tree/sub. Read as
    // separators the name would lead to outside/sentinel, which is why that file must still exist
    // at the end.
    touch("tree/sub/..\\..\\outside\\sentinel");
    ASSERT_EQ(::symlink(at("outside").c_str(), at("tree/link_dir").c_str()), 0);
    ASSERT_EQ(::symlink(at("outside/keep.txt").c_str(), at("tree/sub/link_file").c_str()), 0);
    ASSERT_EQ(::symlink("../outside/inner", at("tree/sub/deep/relative_link").c_str()), 0);
    // A walk that followed this link would enter tree again from inside itself.
    ASSERT_EQ(::symlink(at("tree").c_str(), at("tree/sub/loop").c_str()), 0);
    // The target does not exist, so a check that follows links would miss this entry, and leaving
    // it would keep tree from becoming empty.
    ASSERT_EQ(::symlink(at("nowhere").c_str(), at("tree/dangling").c_str()), 0);

    EXPECT_EQ(RZ_File::removeFile(at("tree"), true), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("tree"))));
    EXPECT_EQ(RZ_File::readAll(at("outside/keep.txt")), "keep");
    EXPECT_EQ(RZ_File::readAll(at("outside/inner/keep2.txt")), "keep");
    EXPECT_TRUE(fs::exists(at("outside/sentinel")));
}

TEST_F(RZFileTemp, RemoveFileOfALinkRemovesOnlyTheLink) {
    ASSERT_TRUE(RZ_File::makeDirs(at("target/sub")));
    touch("target/sub/t.txt");
    ASSERT_EQ(::symlink(at("target").c_str(), at("link").c_str()), 0);

    // With the slash left on, the system would resolve the link and reach the target directory, so
    // it has to go before the path is used.
    EXPECT_EQ(RZ_File::removeFile(at("link/"), true), 0);  // trailing '/' simplified away
    // Looks at the link itself. A check that follows it would test the target instead and could
    // not tell whether the link is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("link"))));
    EXPECT_TRUE(fs::exists(at("target/sub/t.txt")));
}

TEST_F(RZFileTemp, RemoveFileCases) {
    touch("f");
    EXPECT_EQ(RZ_File::removeFile(at("f"), false), 0);
    EXPECT_FALSE(fs::exists(at("f")));
    EXPECT_EQ(RZ_File::removeFile(at("f"), false), -1);  // gone
    EXPECT_EQ(RZ_File::removeFile(at("f"), true), -1);

    ASSERT_TRUE(RZ_File::makeDirs(at("full/x")));
    // Without the flag nothing below the directory is touched, but a directory that is already
    // empty can still be removed, as the next lines show.
    EXPECT_EQ(RZ_File::removeFile(at("full"), false), -1);  // not empty, flag not set
    EXPECT_TRUE(fs::is_directory(at("full/x")));
    EXPECT_EQ(RZ_File::removeFile(at("full\\x"), false), 0);  // empty directory, '\' path
    EXPECT_EQ(RZ_File::removeFile(at("full"), false), 0);

    ASSERT_TRUE(RZ_File::makeDirs(at("r/s")));
    touch("r/s/f");
    // The path simplifies to r/s, so that directory goes with its content and its parent r stays.
    EXPECT_EQ(RZ_File::removeFile(at("r/s/../s/./"), true), 0);
    EXPECT_FALSE(fs::exists(at("r/s")));
    EXPECT_TRUE(fs::is_directory(at("r")));

    EXPECT_EQ(RZ_File::removeFile("", true), -1);
    EXPECT_EQ(RZ_File::removeFile("", false), -1);
}

#if defined(__x86_64__)
#define RZ_TEST_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define RZ_TEST_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

#ifdef RZ_TEST_AUDIT_ARCH
namespace {

// Kills the calling process at its first unlink, unlinkat or rmdir (or any other architecture's
// system call). True when the filter is in place.
bool forbidRemovals() {
    // System call numbers differ between architectures, so the architecture is checked before the
    // number is loaded. Jump distances count from the following instruction: the first comparison
    // skips 3, the second 2 and the third 1, and all land on the final kill. Each #else branch
    // keeps one instruction in place so that these distances stay right; adding or removing a
    // comparison means recounting them.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, RZ_TEST_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
#ifdef __NR_unlink
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlink, 3, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 3, 0),
#endif
#ifdef __NR_rmdir
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rmdir, 2, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 2, 0),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    struct sock_fprog program;
    // The length is the number of instructions, not of bytes.
    program.len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]);
    program.filter = filter;
    // An unprivileged process may install a filter only after giving up new privileges. Neither
    // step can be undone, so this has to run in a child process.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Exit codes of the child: 0 all refused, 1 a root form was not refused, 2 no seccomp.
[[noreturn]] void removeRootForms() {
    // The filter must be in place before the first call. Without it, a removal that was tried and
    // failed would return -1 just like a refusal.
    if (!forbidRemovals()) std::_Exit(2);
    // simplifyDirectory does not fold a ".." at the end, as "a/b/.." shows, so "/tmp/.." has to be
    // recognised as the root in another way.
    const char* forms[] = {"/", "//", "\\", "/.", "/./", "/..", "/../", "/tmp/..", "/../.."};
    for (const char* form : forms) {
        // _Exit leaves at once, without running exit handlers or static destructors inherited from
        // the test process.
        if (RZ_File::removeFile(form, true) != -1) std::_Exit(1);
        if (RZ_File::removeFile(form, false) != -1) std::_Exit(1);
    }
    std::_Exit(0);
}

}  // namespace

// GoogleTest runs suites whose names end in DeathTest before the others. A first child only tries
// to install the filter, so that a system without seccomp skips the test instead of failing it.
TEST(RZFileRootDeathTest, RemoveFileRefusesTheRoot) {
    // The child dies by SIGSYS at its first removal attempt; it exits 0 only when every form
    // of the root is refused before anything is touched.
    pid_t probe = ::fork();
    ASSERT_NE(probe, -1);
    // The child must end here; returning would let it carry on with the remaining tests as a
    // second test process.
    if (probe == 0) std::_Exit(forbidRemovals() ? 0 : 2);
    int status = 0;
    ASSERT_EQ(::waitpid(probe, &status, 0), probe);
    // The exit status has a meaning only after a normal exit, so that is asked first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        GTEST_SKIP() << "seccomp filters are not available here";
    }
    // The statement runs in a child of its own, which keeps the filter away from this process.
    // Death by a signal is not an exit with code 0, and the empty pattern accepts any error
    // output.
    EXPECT_EXIT(removeRootForms(), ::testing::ExitedWithCode(0), "");
}
#endif
