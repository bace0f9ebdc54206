#pragma once
// Static path, directory and whole-file helpers.
//
// On Linux the path separator is '/'; a '\' in a path given to these helpers is accepted as a
// separator too and comes back as '/' from simplifyDirectory (and the helpers built on it).
// None of the helpers raises or logs: failures are results.

#include <sys/stat.h>

#include <string>
#include <vector>

namespace kiv {

class RZ_File {
  public:
    // The part after the last '/' or '\'; the whole path when it has none.
    static std::string baseName(const std::string& path);
    // The part up to and including the last '/' or '\'; "./" when the path has none.
    static std::string dirName(const std::string& path);
    // The full path of the running executable (/proc/self/exe); empty when unreadable.
    static std::string modulePath();
    // True when stat() reports the path and its mode matches `mode`: a file-type value
    // (S_IFDIR, S_IFREG, ...) must equal the file's type; permission bits match when any is set.
    static bool exists(const std::string& path, mode_t mode = S_IFREG);
    // At least two characters, a letter and a colon.
    static bool isDriveSpec(const std::string& text);
    // Normalised path: separators unified to '/', runs collapsed, "/./" dropped, ".." folded:
    // "C:/a//b/./c/" -> "C:/a/b/c", "a\..\..\b" -> "../b".
    static std::string simplifyDirectory(const std::string& path);
    // Appends every entry (files and directories, simplified directory + '/' + name) in the
    // order the system returns them; with `recursive`, a directory's own entries follow it.
    // Symbolic links are listed but never followed. An unreadable directory adds nothing.
    static void listDirectory(const std::string& path, std::vector<std::string>& entries,
                              bool recursive);
    // The whole file, read in binary mode; empty when it cannot be opened.
    static std::string readAll(const std::string& path);
    // Creates or truncates the file and writes the text; does nothing when it cannot be opened.
    static void writeAll(const std::string& path, const std::string& text);
    // One directory: true when created, or when it already exists as a directory.
    static bool makeDir(const std::string& path);
    // Every missing directory of the path.
    static bool makeDirs(const std::string& path);
    // 0 on success, -1 on failure. A file, a symbolic link (the link itself, never its target)
    // or an empty directory is removed; with `recursive` a directory's whole tree goes first.
    // The walk never follows symbolic links. An empty path and the root directory (however it
    // is written) are refused with -1.
    static int removeFile(const std::string& path, bool recursive);
};

}  // namespace kiv
