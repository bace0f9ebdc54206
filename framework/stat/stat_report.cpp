/*
 * Collects call tables, property values and samples and sends them in batches from one report
 * thread. Each kind takes the same path: the data leaves the shared state under the monitor
 * together with a Sending snapshot, and sendInBatches then sizes and sends it with the lock
 * released. Tables from network threads bypass the monitor: report pushes them into a ring, and
 * drainQueues merges them into a map local to the cycle. Nothing is bucketed or sent before
 * configure, which sets the time points and sinks and starts the thread. The destructor stops and
 * joins that thread before it frees the rings.
 */
#include "framework/stat/stat_report.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <tuple>

#include "framework/base/rz_time_provider.h"
#include "framework/codec/zel_stream.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"

namespace kiv {

using stat_detail::wrappingAdd;

namespace {

constexpr int32_t kTimePoints[] = {5, 10, 50, 100, 200, 500, 1000, 2000, 3000};

// The third piece may be "*": "a.b.*" passes, while "a.*.1" and the two-piece "a.b" do not.
bool isValidSet(const std::vector<std::string>& pieces) {
    return pieces.size() == 3 && pieces[0] != "*" && pieces[1] != "*";
}

template <typename Write>
std::vector<char> encodeArguments(Write write) {
    ZelOutputStream<BufferWriterVector> os;
    write(os);
    return os.takeBuffer();
}

// Walks the entries in order and sends them in batches whose estimated size stays within
// `limit`: when an entry would take the running estimate past it, the pending batch goes first.
// `send(batch, last)` is told whether it gets the batch that is left after the walk.
template <typename Batch, typename Entries, typename Estimate, typename Add, typename Send>
void sendInBatches(const Entries& entries, int32_t limit, Estimate estimate, Add add, Send send) {
    Batch pending;
    int64_t running = 0;
    for (const auto& entry : entries) {
        int64_t size = estimate(entry);
        // With limit 500 and three entries of 200, the estimate runs 200, 400, 600: the first two
        // go out as one batch, the estimate restarts at 200, and the third follows after the walk
        // with last = true.
        running += size;
        if (running > limit) {
            // An entry that is larger than the limit by itself finds nothing pending here, so no
            // empty batch goes out; it is added anyway and travels alone.
            if (!pending.empty()) send(pending, false);
            pending.clear();
            running = size;
        }
        add(pending, entry);
    }
    if (!pending.empty()) send(pending, true);
}

}  // namespace

// ---- wire structs -------------------------------------------------------------------------

bool operator<(const StatMicMsgHead& left, const StatMicMsgHead& right) {
    // Ties references, so comparing copies no strings. Two heads are the same map key only if all
    // eleven fields match; a field left out here would make mergeInto add up calls that differ in
    // it.
    auto fields = [](const StatMicMsgHead& h) {
        return std::tie(h.callerName, h.calleeName, h.interfaceName, h.callerIp, h.calleeIp,
                        h.calleePort, h.returnValue, h.calleeSetName, h.calleeSetArea,
                        h.calleeSetId, h.extra);
    };
    return fields(left) < fields(right);
}

void displaySimple(std::ostream& out, const StatMicMsgHead& head) {
    out << head.callerName << '|' << head.calleeName << '|' << head.interfaceName << '|'
        << head.callerIp << '|' << head.calleeIp << '|' << head.calleePort << '|'
        << head.returnValue << '|' << head.calleeSetName << '|' << head.calleeSetArea << '|'
        << head.calleeSetId << '|' << head.extra;
}

void displaySimple(std::ostream& out, const StatMicMsgBody& body) {
    out << body.successCount << '|' << body.timeoutCount << '|' << body.exceptionCount << '|'
        << body.timeBuckets.size() << '{';
    bool first = true;
    for (const auto& [bound, count] : body.timeBuckets) {
        if (!first) out << ',';
        first = false;
        out << bound << '|' << count;
    }
    out << "}|" << body.totalTime << '|' << body.maxTime << '|' << body.minTime;
}

std::vector<char> encodeReportMicMsg(const StatMicMsg& batch, bool fromClient) {
    return encodeArguments([&](auto& os) {
        os.write(batch, 1);
        os.write(fromClient, 2);
    });
}

std::vector<char> encodeReportSampleMsg(const std::vector<StatSampleMsg>& batch) {
    return encodeArguments([&](auto& os) { os.write(batch, 1); });
}

std::vector<char> encodeReportPropMsg(const StatPropMsg& batch) {
    return encodeArguments([&](auto& os) { os.write(batch, 1); });
}

void StatFProxy::reportMicMsgAsync(const StatMicMsg& batch, bool fromClient, int32_t timeoutMs) {
    // An empty call_ drops the batch before the encoding work; invoking an empty std::function
    // would throw.
    if (call_) call_("reportMicMsg", encodeReportMicMsg(batch, fromClient), timeoutMs);
}

void StatFProxy::reportSampleMsgAsync(const std::vector<StatSampleMsg>& batch, int32_t timeoutMs) {
    if (call_) call_("reportSampleMsg", encodeReportSampleMsg(batch), timeoutMs);
}

void PropertyFProxy::reportPropMsgAsync(const StatPropMsg& batch, int32_t timeoutMs) {
    if (call_) call_("reportPropMsg", encodeReportPropMsg(batch), timeoutMs);
}

// ---- StatReport ---------------------------------------------------------------------------

StatReport::StatReport(std::size_t netThreadCount) {
    // The rings are created once and their number never changes afterwards, which lets report and
    // drainQueues reach them without the monitor. They sit behind pointers because their atomic
    // indexes cannot be moved when the vector grows.
    for (std::size_t i = 0; i < netThreadCount; ++i)
        reportQueues_.push_back(std::make_unique<ReportQueue>());
}

StatReport::~StatReport() {
    // The order matters: the report thread reads the rings, so it is asked to end and joined
    // before the tables are deleted.
    terminate();
    try {
        getThreadControl().join();
    } catch (...) {
        // Destroyed on its own report thread: the loop ends by itself.
    }
    for (auto& queue : reportQueues_) {
        // drainQueues nulls each slot it empties, so this frees just the tables still queued, and
        // deleting the null slots does nothing.
        for (StatMicMsg* table : queue->slots) delete table;
    }
}

void StatReport::configure(std::shared_ptr<StatReportSink> statSink,
                           std::shared_ptr<PropertyReportSink> propertySink,
                           const std::string& moduleName, const std::string& setDivision,
                           int32_t reportInterval, int32_t maxReportSize, int32_t reportTimeout) {
    Lock guard(*this);
    statSink_ = std::move(statSink);
    propertySink_ = std::move(propertySink);
    moduleName_ = trimAndLimit(moduleName, 127);
    // Starts the interval afresh, so the first cycle comes a full interval after configuring and
    // not at the first wake.
    lastReportTime_ = RZ_TimeProvider::getInstance()->getNow();
    reportInterval_ = std::max(reportInterval, kMinReportInterval);
    reportTimeout_ = std::max(reportTimeout, kMinReportTimeout);
    // A size out of range is replaced, not clamped to the nearer end: 400 becomes 1400, not 500.
    maxReportSize_ = maxReportSize >= kMinReportSize && maxReportSize <= kMaxReportSize
                         ? maxReportSize
                         : kMaxReportSize;
    std::vector<std::string> pieces = RZ_Util::split(setDivision, ".", false);
    if (isValidSet(pieces)) {
        setName_ = pieces[0];
        setArea_ = pieces[1];
        setId_ = pieces[2];
    } else {
        setName_.clear();
        setArea_.clear();
        setId_.clear();
    }
    timePoints_.assign(std::begin(kTimePoints), std::end(kTimePoints));
    // addTimePoint stops at the first bound above the time, which is the tightest one only while
    // the bounds ascend.
    std::sort(timePoints_.begin(), timePoints_.end());
    // Started last and under the monitor: run takes the same lock before it reads its settings, so
    // a new thread sees them complete.
    if (!isAlive()) start();
}

void StatReport::addTimePoint(int32_t elapsedMs, StatMicMsgBody& body) const {
    if (timePoints_.empty()) return;
    // Has to be read before the loop, since counting puts an entry in the map itself.
    bool wasEmpty = body.timeBuckets.empty();
    for (int32_t bound : timePoints_) {
        // The bounds are exclusive: 4 ms counts under 5, 5 ms under 10, and 3000 ms passes them
        // all and counts nowhere.
        if (elapsedMs < bound) {
            int32_t& count = body.timeBuckets[bound];
            count = wrappingAdd(count, 1);
            break;
        }
    }
    if (!wasEmpty) return;
    // Leaves the bucket just counted as it is: a first time of 7 ms gives 10 a count of 1 and the
    // other eight bounds 0. A first time of 3000 ms or more gives nine zeros.
    for (int32_t bound : timePoints_) body.timeBuckets.try_emplace(bound, 0);
}

// Runs on the network thread that owns the ring and takes no lock. Each ring must have just one
// calling thread, because the write index is read and advanced without a compare-and-swap. On
// either error return the unique_ptr still owns the table and frees it.
void StatReport::report(std::size_t queueIndex, std::unique_ptr<StatMicMsg> table) {
    if (!table) return;
    if (queueIndex >= reportQueues_.size()) {
        KIV_FLOG(kLogError) << "[StatReport::report] queue index out of range:" << queueIndex << "]"
                            << std::endl;
        return;
    }
    ReportQueue& queue = *reportQueues_[queueIndex];
    std::size_t write = queue.writeIndex.load(std::memory_order_relaxed);
    // One slot stays unused so that equal indexes can mean empty. With write at 10000, next wraps
    // to 0; if read is also 0, the ring holds 10000 tables and counts as full.
    std::size_t next = (write + 1) % kQueueSlots;
    // The acquire pairs with the release store in drainQueues: once the new read index is seen,
    // the reader has finished with the slot it freed.
    if (next == queue.readIndex.load(std::memory_order_acquire)) {
        KIV_FLOG(kLogError) << "[StatReport::report] queue full]" << std::endl;
        return;
    }
    // The slot is filled before the index is published; in the reverse order the reader could pick
    // up a null or stale pointer.
    queue.slots[write] = table.release();
    queue.writeIndex.store(next, std::memory_order_release);
}

void StatReport::drainQueues(StatMicMsg& merged) {
    for (auto& queue : reportQueues_) {
        std::size_t read = queue->readIndex.load(std::memory_order_relaxed);
        // The write index is loaded again on every pass, so tables pushed during the drain are
        // merged in this cycle too.
        while (read != queue->writeIndex.load(std::memory_order_acquire)) {
            // Takes ownership before merging, so the table is freed even if mergeInto throws.
            std::unique_ptr<StatMicMsg> table(queue->slots[read]);
            // The slot must be cleared before the read index moves on. After that store the
            // producer may fill it again, and a pointer left behind would be deleted a second time
            // by the destructor.
            queue->slots[read] = nullptr;
            read = (read + 1) % kQueueSlots;
            queue->readIndex.store(read, std::memory_order_release);
            if (table) mergeInto(merged, *table);
        }
    }
}

void StatReport::mergeInto(StatMicMsg& target, const StatMicMsg& table) {
    for (const auto& [head, body] : table) {
        // A head seen for the first time takes the whole body, so its minimum and maximum come
        // from real calls and not from a default body.
        auto [at, inserted] = target.try_emplace(head, body);
        if (inserted) continue;
        StatMicMsgBody& sum = at->second;
        sum.successCount = wrappingAdd(sum.successCount, body.successCount);
        sum.timeoutCount = wrappingAdd(sum.timeoutCount, body.timeoutCount);
        sum.exceptionCount = wrappingAdd(sum.exceptionCount, body.exceptionCount);
        // Added as unsigned because signed overflow is undefined; a sum past the 64-bit range
        // wraps round.
        sum.totalTime = static_cast<int64_t>(static_cast<uint64_t>(sum.totalTime) +
                                             static_cast<uint64_t>(body.totalTime));
        for (const auto& [bound, count] : body.timeBuckets) {
            // A bound missing from the target starts at 0, so bodies with different bucket sets
            // merge correctly.
            int32_t& bucket = sum.timeBuckets[bound];
            bucket = wrappingAdd(bucket, count);
        }
        sum.maxTime = std::max(sum.maxTime, body.maxTime);
        sum.minTime = std::min(sum.minTime, body.minTime);
    }
}

int StatReport::reportMicMsg(StatMicMsg& table, bool fromClient) {
    try {
        StatMicMsg taken;
        Sending sending;
        {
            Lock guard(*this);
            if (table.empty()) return 0;
            // The swap keeps the lock short however large the table is and leaves it empty for new
            // calls. What was taken is not put back if a later step throws.
            taken.swap(table);
            // The snapshot shares ownership of the sinks, so a configure call during sending can
            // replace them without destroying the one in use.
            sending = sendingLocked();
        }
        KIV_FLOG(kLogKiv) << "[StatReport::reportMicMsg get size:" << taken.size() << "]"
                          << std::endl;

        auto estimate = [](const StatMicMsg::value_type& entry) {
            const StatMicMsgHead& head = entry.first;
            // With names totalling 60 characters an entry counts as 160. Under a limit of 1400
            // eight entries make 1280, and the ninth would reach 1440, so it opens the next batch.
            return static_cast<int64_t>(head.callerName.size() + head.calleeName.size() +
                                        head.interfaceName.size() + head.calleeSetName.size() +
                                        head.calleeSetArea.size() + head.calleeSetId.size() + 100);
        };
        auto add = [](StatMicMsg& pending, const StatMicMsg::value_type& entry) {
            pending.insert(entry);
            KIV_FLOG(kLogKiv) << "[StatReport::reportMicMsg display:" << simpleText(entry.first)
                              << "  " << simpleText(entry.second) << std::endl;
        };
        auto send = [&](const StatMicMsg& batch, bool) {
            if (!sending.statSink) return;
            KIV_FLOG(kLogKiv) << "[StatReport::reportMicMsg send size:" << batch.size() << "]"
                              << std::endl;
            sending.statSink->reportMicMsgAsync(batch, fromClient, sending.timeoutMs);
        };
        sendInBatches<StatMicMsg>(taken, sending.limit, estimate, add, send);
        return 0;
    } catch (const std::exception& e) {
        KIV_FLOG(kLogError) << "StatReport::report catch exception:" << e.what() << std::endl;
    } catch (...) {
        KIV_FLOG(kLogError) << "StatReport::report catch unkown exception" << std::endl;
    }
    return -1;
}

// Reads the module and set names without locking, so the caller must hold the monitor, as
// reportPropMsg does.
StatPropMsgHead StatReport::propertyHead(const std::string& name,
                                         const PropertyReport& property) const {
    StatPropMsgHead head;
    head.moduleName = property.getModuleName().empty() ? moduleName_ : property.getModuleName();
    // The set pieces are joined without separators: module "App.Server" in set "a.b.1" becomes
    // "App.Server.ab1".
    if (!setName_.empty()) head.moduleName += "." + setName_ + setArea_ + setId_;
    head.propertyName = name;
    head.setName = setName_;
    head.setArea = setArea_;
    head.setId = setId_;
    return head;
}

int StatReport::reportPropMsg() {
    try {
        StatPropMsg table;
        Sending sending;
        {
            Lock guard(*this);
            sending = sendingLocked();
            // Unlike the call and sample tables, the properties stay registered; only their values
            // are taken. The monitor is held throughout so that createPropertyReport cannot change
            // the map during the walk.
            for (const auto& [name, property] : properties_) {
                StatPropMsgHead head = propertyHead(name, *property);
                StatPropMsgBody body;
                for (auto& [policy, value] : property->takeValues()) {
                    StatPropInfo info;
                    info.policy = policy;
                    info.value = value;
                    body.propertyInfos.push_back(std::move(info));
                }
                KIV_FLOG(kLogKiv) << "[StatReport::reportPropMsg display:" << simpleText(head)
                                  << "  " << simpleText(body) << "]" << std::endl;
                table[head] = std::move(body);
            }
        }
        KIV_FLOG(kLogKiv) << "[StatReport::reportPropMsg get size:" << table.size() << "]"
                          << std::endl;

        auto estimate = [](const StatPropMsg::value_type& entry) {
            return static_cast<int64_t>(entry.second.propertyInfos.size() + 50);
        };
        auto add = [](StatPropMsg& pending, const StatPropMsg::value_type& entry) {
            pending.insert(entry);
        };
        auto send = [&](const StatPropMsg& batch, bool) {
            if (!sending.propertySink) return;
            KIV_FLOG(kLogKiv) << "[StatReport::reportPropMsg send size:" << batch.size() << "]"
                              << std::endl;
            sending.propertySink->reportPropMsgAsync(batch, sending.timeoutMs);
        };
        sendInBatches<StatPropMsg>(table, sending.limit, estimate, add, send);
        return 0;
    } catch (const std::exception& e) {
        KIV_FLOG(kLogError) << "StatReport::reportPropMsg catch exception:" << e.what()
                            << std::endl;
    } catch (...) {
        KIV_FLOG(kLogError) << "StatReport::reportPropMsg catch unkown exception" << std::endl;
    }
    return -1;
}

int StatReport::reportSampleMsg() {
    try {
        std::map<StatSampleKey, StatSampleMsg> taken;
        Sending sending;
        {
            Lock guard(*this);
            taken.swap(sampleTable_);
            sending = sendingLocked();
        }
        KIV_FLOG(kLogKiv) << "[StatReport::reportSampleMsg get size:" << taken.size() << "]"
                          << std::endl;

        using Batch = std::vector<StatSampleMsg>;
        auto estimate = [](const auto& entry) {
            const StatSampleMsg& sample = entry.second;
            return static_cast<int64_t>(sample.text1.size() + sample.text2.size() +
                                        sample.text3.size() + 100);
        };
        // Only the sample is sent; its key just repeats the three texts.
        auto add = [](Batch& pending, const auto& entry) { pending.push_back(entry.second); };
        auto send = [&](const Batch& batch, bool last) {
            if (!sending.statSink) return;
            KIV_FLOG(kLogKiv) << (last ? "[KIV][StatReport::reportSampleMsg send size:"
                                       : "[StatReport::reportSampleMsg send size:")
                              << batch.size() << "]" << std::endl;
            sending.statSink->reportSampleMsgAsync(batch, sending.timeoutMs);
        };
        sendInBatches<Batch>(taken, sending.limit, estimate, add, send);
        return 0;
    } catch (const std::exception& e) {
        KIV_FLOG(kLogError) << "[StatReport::reportSampleMsg catch exception:" << e.what() << "]"
                            << std::endl;
    } catch (...) {
        KIV_FLOG(kLogError) << "[StatReport::reportSampleMsg catch unkown exception]" << std::endl;
    }
    return -1;
}

// The three senders catch their own exceptions, so a failure in one does not keep the others from
// running. None is called with the monitor held, since each locks for itself and sends unlocked.
void StatReport::reportCycle(int64_t now) {
    reportMicMsg(clientCalls_, true);
    reportMicMsg(serverCalls_, false);
    StatMicMsg merged;
    drainQueues(merged);
    // Tables from the network threads are reported as client calls.
    reportMicMsg(merged, true);
    reportPropMsg();
    reportSampleMsg();
    Lock guard(*this);
    // Stores the time the cycle began, so time spent sending counts towards the next interval. If
    // the cycle throws before this point, the old time stays and the next wake tries again.
    lastReportTime_ = now;
}

void StatReport::run() {
    while (!terminateFlag_.load()) {
        int64_t last = 0;
        int32_t interval = 0;
        {
            Lock guard(*this);
            // Checked again under the monitor: terminate sets the flag and notifies under the same
            // lock, so its notification cannot slip in between this check and the wait.
            if (terminateFlag_.load()) break;
            timedWait(1000);
            last = lastReportTime_;
            interval = reportInterval_;
        }
        try {
            int64_t now = RZ_TimeProvider::getInstance()->getNow();
            // The interval is in milliseconds and the clock in seconds, and the comparison is
            // strict: 10000 gives 10, so a cycle runs once 11 or more seconds show on the clock.
            if (now - last <= interval / 1000) continue;
            reportCycle(now);
        } catch (const std::exception& e) {
            KIV_FLOG(kLogError) << "StatReport::run catch exception:" << e.what() << std::endl;
        } catch (...) {
            KIV_FLOG(kLogError) << "StatReport::run catch unkown exception" << std::endl;
        }
    }
}

void StatReport::terminate() {
    Lock guard(*this);
    terminateFlag_.store(true);
    notifyAll();
}

void StatReport::addSample(const StatSampleMsg& sample) {
    Lock guard(*this);
    // A later sample with the same three texts replaces the earlier one, so a cycle sends one
    // sample per key.
    sampleTable_[StatSampleKey(sample.text1, sample.text2, sample.text3)] = sample;
}

PropertyReportPtr StatReport::findPropertyReport(const std::string& name) {
    Lock guard(*this);
    auto found = properties_.find(name);
    return found == properties_.end() ? PropertyReportPtr() : found->second;
}

bool StatReport::divison2SetInfo(const std::string& setDivision, std::vector<std::string>& pieces) {
    // `pieces` receives the split result even when the check fails, so callers must go by the
    // return value.
    pieces = RZ_Util::split(setDivision, ".", false);
    if (isValidSet(pieces)) return true;
    KIV_FLOG(kLogError) << KIV_FUNCTION << ":" << __LINE__ << "|bad set name [" << setDivision
                        << std::endl;
    return false;
}

std::string StatReport::trimAndLimit(const std::string& text, std::size_t n) {
    // Trims first, so stripped characters do not use up the limit. Spaces are kept, and the cut
    // counts bytes, which can split a multi-byte character.
    return RZ_Util::trim(text, "\r\t", true).substr(0, n);
}

int32_t StatReport::getReportInterval() const {
    Lock guard(*this);
    return reportInterval_;
}

int32_t StatReport::getReportTimeout() const {
    Lock guard(*this);
    return reportTimeout_;
}

int32_t StatReport::getMaxReportSize() const {
    Lock guard(*this);
    return maxReportSize_;
}

std::string StatReport::getModuleName() const {
    Lock guard(*this);
    return moduleName_;
}

std::vector<std::string> StatReport::getSetInfo() const {
    // One lock covers all three pieces, so they belong to the same configure call.
    Lock guard(*this);
    return {setName_, setArea_, setId_};
}

}  // namespace kiv
