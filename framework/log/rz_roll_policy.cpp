#include "framework/log/rz_roll_policy.h"

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

#include "framework/util/rz_file.h"
#include "framework/util/rz_util.h"

namespace kiv {

namespace {

// Creates the folders of `path` up to its last separator; a path without one needs none.
void makeParentDirs(const std::string& path) {
    if (path.find_first_of("/\\") == std::string::npos) return;
    RZ_File::makeDirs(RZ_File::dirName(path));
}

// Opens for appending; other processes may read and write the file meanwhile.
bool openShared(std::ofstream& file, const std::string& name, std::ios_base::openmode mode) {
    errno = 0;
    file.open(name, std::ios_base::out | mode);
    return file.is_open();
}

// Any entry under the name, a dangling link included.
bool entryExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

[[noreturn]] void throwOpenFailure(const char* origin, const std::string& name) {
    const int error = errno;
    reportLogFileFailure(name, "opened", error);
    throw RZ_Logger_Exception(std::string(origin) + "fopen fail: " + name, error);
}

// A write the system refused (a full disk, say) leaves the stream failed: told once, and the
// file is opened afresh at the next check.
void checkWritten(const std::ofstream& file, const std::string& name) {
    const int error = errno;
    if (file.fail()) reportLogFileFailure(name, "written", error);
}

}  // namespace

void RZ_DefaultWriteT::operator()(std::ostream& out, const LogBatch& batch) const {
    for (const std::string& text : batch)
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
}

void TimeWriteT::operator()(std::ostream& out, const LogBatch& batch) const {
    if (out.fail() || batch.empty()) return;
    try {
        RZ_DefaultWriteT()(out, batch);
    } catch (...) {
        // The rest of the batch is lost; the stream is reopened at the next check.
    }
}

// ---- RollBySizeBase -----------------------------------------------------------------------

RollBySizeBase::RollBySizeBase() : lastCheck_(nowSeconds()) {}

void RollBySizeBase::init(const std::string& path, int32_t maxSize, int32_t maxFiles) {
    std::lock_guard<std::mutex> guard(rollMutex_);
    if (path != path_) file_.close();
    path_ = path;
    maxSize_ = maxSize;
    maxFiles_ = maxFiles;
}

std::string RollBySizeBase::getPath() const {
    std::lock_guard<std::mutex> guard(rollMutex_);
    return path_;
}

int32_t RollBySizeBase::getMaxSize() const {
    std::lock_guard<std::mutex> guard(rollMutex_);
    return maxSize_;
}

int32_t RollBySizeBase::getMaxFiles() const {
    std::lock_guard<std::mutex> guard(rollMutex_);
    return maxFiles_;
}

std::string RollBySizeBase::fileName(int32_t index) const {
    return index == 0 ? path_ + ".log" : path_ + std::to_string(index) + ".log";
}

void RollBySizeBase::openCurrent(std::ios_base::openmode mode) {
    makeParentDirs(path_);
    if (!openShared(file_, fileName(0), mode))
        throwOpenFailure("[RZ_RollBySize::roll]:", fileName(0));
}

void RollBySizeBase::roll(const LogBatch& batch) {
    std::lock_guard<std::mutex> guard(rollMutex_);
    if (path_.empty()) return;

    int64_t now = nowSeconds();
    bool checking = now - lastCheck_ > kCheckSeconds;
    if (checking) {
        lastCheck_ = now;
        file_.close();
    }
    if (!file_.is_open()) openCurrent(std::ios_base::app);
    errno = 0;
    writeBatch(file_, batch);
    checkWritten(file_, fileName(0));

    if (!checking) return;
    std::streamoff size = file_.tellp();
    if (size < maxSize_) return;
    shift();
}

// "<path>.log" becomes "<path>1.log", ..., the oldest is removed first; a fresh current file
// follows. Whatever stands at the oldest name (a file, a link, a directory) must go first:
// when it cannot be removed nothing moves, and a later check tries again. A rename that fails
// ends the shift there, since the next one would land on the name still in use.
void RollBySizeBase::shift() {
    if (maxFiles_ < 2) {
        // No older file is kept: the current file starts afresh.
        file_.close();
        openCurrent(std::ios_base::trunc);
        return;
    }
    std::string oldest = fileName(maxFiles_ - 1);
    if (entryExists(oldest) && RZ_File::removeFile(oldest, false) != 0) return;
    file_.close();
    for (int32_t n = maxFiles_ - 2; n >= 0; --n) {
        std::string source = fileName(n);
        if (!RZ_File::exists(source, S_IFREG)) continue;
        if (std::rename(source.c_str(), fileName(n + 1).c_str()) != 0) break;
    }
    openCurrent(std::ios_base::app);
}

// ---- RollByTimeBase -----------------------------------------------------------------------

RollByTimeBase::RollByTimeBase() : lastCheck_(nowSeconds()) {}

void RollByTimeBase::init(const std::string& path, const std::string& format) {
    std::lock_guard<std::mutex> guard(rollMutex_);
    if (path != path_) file_.close();
    path_ = path;
    format_ = format;
    // Day files follow the machine's calendar, as the times in their lines do.
    period_ = RZ_Util::formatMachineTime(nowSeconds(), format);
}

std::string RollByTimeBase::getPath() const {
    std::lock_guard<std::mutex> guard(rollMutex_);
    return path_;
}

std::string RollByTimeBase::currentFileName() const {
    std::lock_guard<std::mutex> guard(rollMutex_);
    return path_ + "_" + period_ + ".log";
}

void RollByTimeBase::roll(const LogBatch& batch) {
    std::lock_guard<std::mutex> guard(rollMutex_);
    if (path_.empty()) return;

    int64_t now = nowSeconds();
    std::string period = RZ_Util::formatMachineTime(now, format_);
    if (period != period_) {
        period_ = period;
        file_.close();
    }
    if (now - lastCheck_ > kCheckSeconds) {
        lastCheck_ = now;
        file_.close();
    }
    if (!file_.is_open()) {
        std::string name = path_ + "_" + period_ + ".log";
        makeParentDirs(path_);
        if (!openShared(file_, name, std::ios_base::app))
            throwOpenFailure("[RZ_RollByTime::roll]:", name);
    }
    errno = 0;
    writeBatch(file_, batch);
    checkWritten(file_, path_ + "_" + period_ + ".log");
}

}  // namespace kiv
