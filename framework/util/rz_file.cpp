/*
 * Rewrites path text and carries out directory and whole-file operations through system calls.
 * Listing, creating a chain of directories and removal first pass their argument through
 * simplifyDirectory, so the code behind it can count on '/' separators, no doubled ones and no
 * trailing one except in the root itself. The two tree walks then differ: listing goes by full
 * path strings, while removal goes by open directory descriptors, so each step starts from a
 * directory already held open. No state is kept between calls.
 */
#include "framework/util/rz_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "framework/util/rz_platform.h"
#include "framework/util/rz_util.h"

namespace kiv {
namespace {

constexpr char kSep = '/';

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// dir (already simplified) + '/' + name, without doubling the root's separator.
std::string joinPath(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == kSep) return dir + name;
    return dir + kSep + name;
}

// An entry is stored before its subtree is walked, which gives the parent-first order. The handle
// stays open during the recursion, so a tree ten levels deep holds ten descriptors at once.
void listInto(const std::string& dir, std::vector<std::string>& entries, bool recursive) {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return;
    while (struct dirent* entry = ::readdir(handle)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string full = joinPath(dir, name);
        entries.push_back(full);
        if (!recursive) continue;
        bool isDir = entry->d_type == DT_DIR;
        // Some file systems do not fill in d_type, so the type is asked for separately. With stat
        // instead of lstat a link to a directory would count as one and could send the recursion
        // round a loop.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir) listInto(full, entries, true);
    }
    ::closedir(handle);
}

// Removes everything inside the directory open at `dirFd` (which it closes), never following
// a symbolic link: entries are examined with fstatat(AT_SYMLINK_NOFOLLOW) and sub-directories
// opened relative to their parent with O_NOFOLLOW, so a link met anywhere is unlinked itself.
void removeEntries(int dirFd) {
    DIR* handle = ::fdopendir(dirFd);
    // A failed fdopendir does not take over the descriptor, so it is closed here to keep the rule
    // that this function closes what it is given.
    if (handle == nullptr) {
        ::close(dirFd);
        return;
    }
    // The names are gathered before anything is removed, because POSIX leaves it unspecified
    // whether readdir still returns entries that change during the scan.
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(handle)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    for (const auto& name : names) {
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            int child =
                ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The contents go first, since AT_REMOVEDIR needs an empty directory. When the open
            // fails the removal is still tried, and it can succeed if the directory is already
            // empty.
            if (child >= 0) removeEntries(child);
            ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);  // result ignored, as for files
        } else {
            ::unlinkat(dirFd, name.c_str(), 0);
        }
    }
    ::closedir(handle);  // closes dirFd
}

// Device and inode together identify a directory, so this recognises the root even under a
// spelling that text clean-up leaves alone.
bool isRootDirectory(const struct stat& st) {
    struct stat root;
    return ::stat("/", &root) == 0 && root.st_dev == st.st_dev && root.st_ino == st.st_ino;
}

}  // namespace

std::string RZ_File::baseName(const std::string& path) {
    size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// The separator is kept, so dirName followed by baseName spells the original path again, except
// that a bare name gains "./" in front.
std::string RZ_File::dirName(const std::string& path) {
    size_t pos = path.find_last_of("/\\");
    if (pos == std::string::npos) return std::string(".") + kSep;
    return path.substr(0, pos + 1);
}

std::string RZ_File::modulePath() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminating zero and cuts a long target silently, so a completely filled
    // buffer is treated as a failure.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

bool RZ_File::exists(const std::string& path, mode_t mode) {
    struct stat st;
    if (RZ_Platform::stat(path.c_str(), st) != 0) return false;
    mode_t type = mode & S_IFMT;
    mode_t permissions = mode & ~S_IFMT;
    // Either half is enough: a matching type or one shared permission bit gives true, and a mode
    // of 0 matches nothing.
    return (type != 0 && (st.st_mode & S_IFMT) == type) || (st.st_mode & permissions) != 0;
}

bool RZ_File::isDriveSpec(const std::string& text) {
    if (text.size() < 2) return false;
    char c = text[0];
    return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && text[1] == ':';
}

std::string RZ_File::simplifyDirectory(const std::string& input) {
    const std::string sep(1, kSep);
    const std::string sepDotSep = sep + "." + sep;
    const std::string sepDotDotSep = sep + ".." + sep;

    // 1-2. Unify the separators and collapse their runs.
    std::string path;
    path.reserve(input.size());
    for (char c : input) {
        char out = isSeparator(c) ? kSep : c;
        if (out == kSep && !path.empty() && path.back() == kSep) continue;
        path += out;
    }

    // 3. "/./" -> "/" until none is left.
    for (size_t pos = path.find(sepDotSep); pos != std::string::npos; pos = path.find(sepDotSep)) {
        // The search restarts at the front because a replacement can form a new match: "/a/././b"
        // becomes "/a/./b" and then "/a/b".
        path.replace(pos, sepDotSep.size(), sep);
    }

    // 4. A leading "/../" goes up from the root, which stays the root.
    while (path.compare(0, sepDotDotSep.size(), sepDotDotSep) == 0) path.erase(0, 3);

    // 5. Fold "x/../" pairs.
    if (path.find(sepDotDotSep) != std::string::npos) {
        // A ".." gets here only with a separator after it; the final one in "/tmp/.." stays in the
        // result, which removeFile has to allow for.
        bool absolute = !path.empty() && path[0] == kSep;
        std::vector<std::string> pieces = RZ_Util::split(path, sep, false);
        std::vector<std::string> stack;
        for (auto& piece : pieces) {
            // A ".." cancels the piece before it unless that is a drive, "." or a ".." that was
            // kept. In "a/../../b" the first ".." removes "a", the second finds the stack empty
            // and stays, giving "../b".
            if (piece == ".." && !stack.empty() && !isDriveSpec(stack.back()) &&
                stack.back() != ".." && stack.back() != ".") {
                stack.pop_back();
            } else {
                stack.push_back(std::move(piece));
            }
        }
        path = absolute ? sep : std::string();
        for (const auto& piece : stack) path += piece + sep;
    }

    // 6. "/." is the root.
    if (path == sep + ".") return sep;

    // 7. Drop a trailing "/." and then one trailing separator.
    if (path.size() >= 2 && path.compare(path.size() - 2, 2, sep + ".") == 0) {
        path.erase(path.size() - 2);
    }
    if (path != sep) {
        if (!path.empty() && path.back() == kSep) path.pop_back();
        if (path == sep + "..") path = sep;
    }
    return path;
}

void RZ_File::listDirectory(const std::string& path, std::vector<std::string>& entries,
                            bool recursive) {
    // The directory is simplified once; entry names are appended as the system gives them,
    // so a name holding a '\' is not mistaken for two path pieces.
    listInto(simplifyDirectory(path), entries, recursive);
}

std::string RZ_File::readAll(const std::string& path) {
    std::string content;
    FILE* file = RZ_Platform::openFile(path.c_str(), "rb");
    if (file == nullptr) return content;
    char buffer[8096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
    std::fclose(file);
    return content;
}

void RZ_File::writeAll(const std::string& path, const std::string& text) {
    FILE* file = RZ_Platform::openFile(path.c_str(), "wb");
    if (file == nullptr) return;
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

bool RZ_File::makeDir(const std::string& path) {
    if (RZ_Platform::mkdir(path.c_str()) == 0) return true;
    // EEXIST is also reported for a plain file of that name, so the type decides whether the call
    // counts as a success.
    if (RZ_Platform::lastError() != EEXIST) return false;
    struct stat st;
    return RZ_Platform::stat(path.c_str(), st) == 0 && S_ISDIR(st.st_mode);
}

bool RZ_File::makeDirs(const std::string& input) {
    std::string path = simplifyDirectory(input);
    // Starting at 1 steps over a leading '/', whose prefix would be empty. For "/a/b/c" the loop
    // makes "/a" and "/a/b", and the last makeDir adds the full path. A failure stops the chain
    // but leaves the directories made so far.
    for (size_t pos = path.find(kSep, 1); pos != std::string::npos;
         pos = path.find(kSep, pos + 1)) {
        std::string prefix = path.substr(0, pos);
        if (prefix.size() == 2 && isDriveSpec(prefix)) continue;
        if (!makeDir(prefix)) return false;
    }
    if (path.size() == 2 && isDriveSpec(path)) return false;
    return makeDir(path);
}

int RZ_File::removeFile(const std::string& input, bool recursive) {
    // Losing the trailing separator matters for links: lstat on "link/" would resolve to the
    // target directory, while "link" reports the link itself.
    std::string path = simplifyDirectory(input);
    if (path.empty() || path == std::string(1, kSep)) return -1;

    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        // Not there, a file, or a symbolic link (removed itself, its target untouched).
        return ::unlink(path.c_str()) == 0 ? 0 : -1;
    }
    if (isRootDirectory(st)) return -1;  // "/tmp/..", "/proc/.." and the like

    if (recursive) {
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) removeEntries(fd);
    }
    // The result rests on this step alone. Anything the walk could not remove leaves the directory
    // non-empty, so rmdir fails and the caller gets -1.
    return RZ_Platform::rmdir(path.c_str()) == 0 ? 0 : -1;
}

}  // namespace kiv
