/*
 * Stops the framework log's flush group once; concurrent callers wait on the mutex.
 */
#include "framework/log/local_roll_logger.h"

namespace kiv {

void LocalRollLogger::stop() {
    std::lock_guard<std::mutex> guard(stopMutex_);
    if (stopped_) return;
    stopped_ = true;
    group_.stop();
}

}  // namespace kiv
