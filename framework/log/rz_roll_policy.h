#pragma once
// Roll and write policies: where a batch of log lines goes and when a file is replaced.
//
// RZ_RollBySize keeps "<path>.log" and, once it has grown past the size limit, shifts it into
// "<path>1.log" ... "<path><maxFiles-1>.log" (the oldest is removed first). The size is checked
// at most every 5 seconds, right after a batch was written.
// RZ_RollByTime writes "<path>_<period>.log", the period being the current local time in its
// format ("%Y%m%d": one file per day); the file is reopened about every 10 seconds, so a file
// removed from outside comes back.
//
// An empty path discards every batch without creating any file. The folder of the path is
// created before a file is opened, so the first batch is not lost to a missing folder. A file
// that cannot be opened raises RZ_Logger_Exception out of roll(); that batch is lost and the next
// one tries again. The checks read the roll object's clock (the time provider's cached second).

#include <cstdint>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "framework/base/rz_exception.h"
#include "framework/log/rz_logger_roll.h"
#include "framework/log/rz_roll_wrapper.h"

namespace kiv {

KIV_DECLARE_EXCEPTION(RZ_Logger_Exception, RZ_Exception);

// Writes the texts of the batch in order, then flushes the stream.
struct RZ_DefaultWriteT {
    void operator()(std::ostream& out, const LogBatch& batch) const;
};

// The framework log's writing.
struct RollWriteT : RZ_DefaultWriteT {};

// The category logs' writing: only on a stream in a good state and for a non-empty batch; an
// exception while writing is dropped with the rest of the batch.
struct TimeWriteT {
    void operator()(std::ostream& out, const LogBatch& batch) const;
};

class RollBySizeBase : public RZ_LoggerRoll {
  public:
    static constexpr int32_t kDefaultMaxSize = 5000000;
    static constexpr int32_t kDefaultMaxFiles = 10;
    static constexpr int64_t kCheckSeconds = 5;

    // Path without ".log"; the current file is reopened under a new path.
    void init(const std::string& path, int32_t maxSize, int32_t maxFiles);
    void roll(const LogBatch& batch) override;

    std::string getPath() const;
    int32_t getMaxSize() const;
    int32_t getMaxFiles() const;

  protected:
    RollBySizeBase();
    virtual void writeBatch(std::ostream& out, const LogBatch& batch) = 0;

  private:
    std::string fileName(int32_t index) const;
    void openCurrent(std::ios_base::openmode mode);
    void shift();

    mutable std::mutex rollMutex_;
    std::string path_;
    int32_t maxSize_ = kDefaultMaxSize;
    int32_t maxFiles_ = kDefaultMaxFiles;
    std::ofstream file_;
    int64_t lastCheck_;
};

// A roll policy's base joined with its write policy.
template <typename RollBase, typename WriteT>
class RollWithWriter : public RollBase {
  protected:
    void writeBatch(std::ostream& out, const LogBatch& batch) override { write_(out, batch); }

  private:
    WriteT write_;
};

template <typename WriteT>
class RZ_RollBySize : public RollWithWriter<RollBySizeBase, WriteT> {
  public:
    class RollWrapperI : public RollWrapperBase<RZ_RollBySize<WriteT>> {};
};

class RollByTimeBase : public RZ_LoggerRoll {
  public:
    static constexpr int64_t kCheckSeconds = 10;

    // Path is the beginning of the file name; the period text is taken from the current time.
    void init(const std::string& path, const std::string& format);
    void roll(const LogBatch& batch) override;

    std::string getPath() const;
    // The file that is open or will be opened next.
    std::string currentFileName() const;

  protected:
    RollByTimeBase();
    virtual void writeBatch(std::ostream& out, const LogBatch& batch) = 0;

  private:
    mutable std::mutex rollMutex_;
    std::string path_;
    std::string format_;
    std::string period_;
    std::ofstream file_;
    int64_t lastCheck_;
};

template <typename WriteT>
class RZ_RollByTime : public RollWithWriter<RollByTimeBase, WriteT> {
  public:
    class RollWrapperI : public RollWrapperBase<RZ_RollByTime<WriteT>> {};
};

}  // namespace kiv
