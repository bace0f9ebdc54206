#pragma once
// Helpers of the statistics tests: the framework log captured in a file, and sinks that keep
// what the reporter sends.

#include <mutex>
#include <string>
#include <vector>

#include "framework/log/local_roll_logger.h"
#include "framework/log/log_test_util.h"
#include "framework/stat/stat_report.h"

namespace kiv_test {

// The framework log, written at once (no flush thread) at level KIV with no head, into a file
// of this test program. Call before anything logs.
inline std::string frameworkLogFile() {
    static TempDir dir;
    static const std::string path = [] {
        auto& logger = kiv::LocalRollLogger::getInstance()->logger();
        logger.getRoll()->init(dir / "framework", 10485760, 3);
        logger.setLevel(kiv::kLogKiv);
        logger.setFlags(0);
        return dir / "framework.log";
    }();
    return path;
}

inline std::string frameworkLog() {
    return readFile(frameworkLogFile());
}

class CapturingStatSink : public kiv::StatReportSink {
  public:
    struct Call {
        kiv::StatMicMsg batch;
        bool fromClient;
        int32_t timeoutMs;
    };

    void reportMicMsgAsync(const kiv::StatMicMsg& batch, bool fromClient,
                           int32_t timeoutMs) override {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back({batch, fromClient, timeoutMs});
    }
    void reportSampleMsgAsync(const std::vector<kiv::StatSampleMsg>& batch, int32_t) override {
        std::lock_guard<std::mutex> guard(mutex_);
        sampleBatches_.push_back(batch.size());
    }

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }
    std::vector<std::size_t> sampleBatches() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return sampleBatches_;
    }
    int64_t successes() const {
        std::lock_guard<std::mutex> guard(mutex_);
        int64_t total = 0;
        for (const Call& call : calls_) {
            for (const auto& entry : call.batch) total += entry.second.successCount;
        }
        return total;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<std::size_t> sampleBatches_;
};

class CapturingPropertySink : public kiv::PropertyReportSink {
  public:
    void reportPropMsgAsync(const kiv::StatPropMsg& batch, int32_t) override {
        std::lock_guard<std::mutex> guard(mutex_);
        batches_.push_back(batch);
    }
    std::vector<kiv::StatPropMsg> batches() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return batches_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<kiv::StatPropMsg> batches_;
};

}  // namespace kiv_test
