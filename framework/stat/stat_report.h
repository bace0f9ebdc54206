#pragma once
// The RPC client's statistics reporter.
//
// Network threads count finished calls per endpoint and operation and hand their tables to the
// reporter every ten seconds through a lock-free ring of their own (report). The report thread
// wakes every second and, once per report interval, merges the rings, sends the call statistics
// in size-limited batches, gathers and resets the named properties (createPropertyReport) and
// sends them, then sends the call samples. Sending goes through sinks: the statistics and the
// property services' proxies implement them; without a sink a batch is dropped after its "get
// size" line.
//
// Log lines go to the framework log. Lock order: the monitor, then a property's mutex.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "framework/base/rz_handle.h"
#include "framework/base/rz_monitor.h"
#include "framework/base/rz_thread.h"
#include "framework/stat/property_report.h"
#include "framework/stat/stat_msgs.h"

namespace kiv {

// The call statistics' wire structs (framework/stat/stat_msgs.idl): heads are keys, ordered by
// their fields in field (tag) order.
bool operator<(const StatMicMsgHead& left, const StatMicMsgHead& right);
// Fields in tag order separated by "|".
void displaySimple(std::ostream& out, const StatMicMsgHead& head);
// 1|0|0|9{5|0,10|1,50|0,...}|7|7|7
void displaySimple(std::ostream& out, const StatMicMsgBody& body);

// The simple text of a head or body, as the display lines show it.
template <typename T>
std::string simpleText(const T& value) {
    std::ostringstream out;
    displaySimple(out, value);
    return out.str();
}

using StatMicMsg = std::map<StatMicMsgHead, StatMicMsgBody>;
using StatSampleKey = std::tuple<std::string, std::string, std::string>;

// Where "reportMicMsg" and "reportSampleMsg" go: the statistics service. Each call is one
// one-way request whose time-out is `timeoutMs`.
class StatReportSink {
  public:
    virtual ~StatReportSink() = default;
    virtual void reportMicMsgAsync(const StatMicMsg& batch, bool fromClient, int32_t timeoutMs) = 0;
    virtual void reportSampleMsgAsync(const std::vector<StatSampleMsg>& batch,
                                      int32_t timeoutMs) = 0;
};

// Where "reportPropMsg" goes: the property service.
class PropertyReportSink {
  public:
    virtual ~PropertyReportSink() = default;
    virtual void reportPropMsgAsync(const StatPropMsg& batch, int32_t timeoutMs) = 0;
};

// The request arguments of the three operations, as the services read them: tag 1 the batch
// (maps with their heads as structs at tag 0 and bodies at tag 1), and for "reportMicMsg" tag 2
// fromClient.
std::vector<char> encodeReportMicMsg(const StatMicMsg& batch, bool fromClient);
std::vector<char> encodeReportSampleMsg(const std::vector<StatSampleMsg>& batch);
std::vector<char> encodeReportPropMsg(const StatPropMsg& batch);

// Sends one encoded request one way: the operation name, the arguments and the time-out of
// this call. The RPC client supplies it from the service's proxy.
using OneWayCall = std::function<void(const std::string& operation, std::vector<char> arguments,
                                      int32_t timeoutMs)>;

// The statistics service's side of the reporter: encodes each batch and sends it one way.
class StatFProxy : public StatReportSink {
  public:
    explicit StatFProxy(OneWayCall call) : call_(std::move(call)) {}
    void reportMicMsgAsync(const StatMicMsg& batch, bool fromClient, int32_t timeoutMs) override;
    void reportSampleMsgAsync(const std::vector<StatSampleMsg>& batch, int32_t timeoutMs) override;

  private:
    OneWayCall call_;
};

// The property service's side of the reporter.
class PropertyFProxy : public PropertyReportSink {
  public:
    explicit PropertyFProxy(OneWayCall call) : call_(std::move(call)) {}
    void reportPropMsgAsync(const StatPropMsg& batch, int32_t timeoutMs) override;

  private:
    OneWayCall call_;
};

class StatReport : public RZ_HandleBase, public RZ_Thread, public RZ_ThreadLock {
  public:
    static constexpr std::size_t kQueueSlots = 10001;  // holds at most 10000 tables
    static constexpr int32_t kMinReportInterval = 10000;
    static constexpr int32_t kMinReportTimeout = 5000;
    static constexpr int32_t kMaxReportSize = 1400;
    static constexpr int32_t kMinReportSize = 500;

    // One report queue per network thread.
    explicit StatReport(std::size_t netThreadCount);
    // Ends and joins the report thread when it still runs; what is queued is not reported.
    ~StatReport() override;

    // Takes the sinks (either may be null), the module name (cut to 127), the set division
    // ("name.area.id"), the interval (at least 10000 ms), the batch size limit (500..1400, else
    // 1400) and the time-out (at least 5000 ms); starts the report thread unless it runs.
    void configure(std::shared_ptr<StatReportSink> statSink,
                   std::shared_ptr<PropertyReportSink> propertySink, const std::string& moduleName,
                   const std::string& setDivision, int32_t reportInterval, int32_t maxReportSize,
                   int32_t reportTimeout);

    // Counts one response time into the body's buckets: the first bound above it (5, 10, 50,
    // 100, 200, 500, 1000, 2000, 3000 ms); 3000 ms or more in none. A body's first count creates
    // all nine buckets.
    void addTimePoint(int32_t elapsedMs, StatMicMsgBody& body) const;

    // Network thread `queueIndex` hands over a table. A full queue drops it with an error line.
    void report(std::size_t queueIndex, std::unique_ptr<StatMicMsg> table);

    // Empties `table` into batches and sends them; 0, or -1 after an exception.
    int reportMicMsg(StatMicMsg& table, bool fromClient);
    // Gathers and resets every property and sends the values; 0, or -1 after an exception.
    int reportPropMsg();
    // Empties the sample table into batches and sends them; 0, or -1 after an exception.
    int reportSampleMsg();

    // One report cycle at `now` (seconds): the call tables, the queues, the properties, the
    // samples. The report thread runs it once per interval.
    void reportCycle(int64_t now);

    void run() override;
    // Asks the report thread to end.
    void terminate();

    // Adds a call sample (kept under its texts 1 to 3 until the next cycle).
    void addSample(const StatSampleMsg& sample);

    // The property of that name, created with `policy` when absent.
    template <typename Policy>
    PropertyReportPtr createPropertyReport(const std::string& name, Policy policy) {
        Lock guard(*this);
        auto found = properties_.find(name);
        if (found != properties_.end()) return found->second;
        PropertyReportPtr created(new PropertyReportImp<Policy>(std::move(policy)));
        properties_.emplace(name, created);
        return created;
    }
    // Null when absent.
    PropertyReportPtr findPropertyReport(const std::string& name);

    // Splits "name.area.id" at "." (empty pieces dropped) into `pieces`; valid with exactly three
    // pieces of which neither the first nor the second is "*". An invalid one is logged.
    static bool divison2SetInfo(const std::string& setDivision, std::vector<std::string>& pieces);
    // Without leading and trailing CR and tab, cut to at most n characters.
    static std::string trimAndLimit(const std::string& text, std::size_t n);

    int32_t getReportInterval() const;
    int32_t getReportTimeout() const;
    int32_t getMaxReportSize() const;
    std::string getModuleName() const;
    std::vector<std::string> getSetInfo() const;  // name, area, id; empty pieces when none

  private:
    // A single-producer, single-consumer ring of tables: the network thread writes, the report
    // thread reads; the two indexes publish the slots.
    struct ReportQueue {
        std::vector<StatMicMsg*> slots = std::vector<StatMicMsg*>(kQueueSlots, nullptr);
        std::atomic<std::size_t> writeIndex{0};
        std::atomic<std::size_t> readIndex{0};
    };

    // What sending needs, read under the monitor.
    struct Sending {
        std::shared_ptr<StatReportSink> statSink;
        std::shared_ptr<PropertyReportSink> propertySink;
        int32_t limit = 0;
        int32_t timeoutMs = 0;
    };
    Sending sendingLocked() const {
        return {statSink_, propertySink_, maxReportSize_, reportTimeout_};
    }

    void drainQueues(StatMicMsg& merged);
    static void mergeInto(StatMicMsg& target, const StatMicMsg& table);
    StatPropMsgHead propertyHead(const std::string& name, const PropertyReport& property) const;

    int64_t lastReportTime_ = 0;
    int32_t reportInterval_ = 60000;
    int32_t reportTimeout_ = 5000;
    int32_t maxReportSize_ = kMaxReportSize;
    std::atomic<bool> terminateFlag_{false};
    std::string moduleName_;
    std::string setName_, setArea_, setId_;
    std::shared_ptr<StatReportSink> statSink_;
    std::shared_ptr<PropertyReportSink> propertySink_;
    StatMicMsg clientCalls_;
    StatMicMsg serverCalls_;
    std::map<StatSampleKey, StatSampleMsg> sampleTable_;
    std::vector<int32_t> timePoints_;
    std::map<std::string, PropertyReportPtr> properties_;
    std::vector<std::unique_ptr<ReportQueue>> reportQueues_;
};

}  // namespace kiv
