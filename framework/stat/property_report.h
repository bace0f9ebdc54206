#pragma once
// Named property counters fed by any thread and gathered at every report cycle of the
// statistics reporter (StatReport::reportPropMsg), which resets them.
//
//   auto queue = report->createPropertyReport("queue_et_order", kiv::PropertyReport::avg());
//   queue->addValue(taken);
//
// A property is created by name through StatReport and never removed. Feeding takes only the
// property's own mutex; the reporter takes its monitor, then a property's mutex.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "framework/base/rz_handle.h"
#include "framework/base/rz_thread_mutex.h"
#include "framework/stat/stat_msgs.h"

namespace kiv {

namespace stat_detail {

// Counters wrap around like the 32-bit registers they model instead of overflowing.
inline int32_t wrappingAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace stat_detail

class PropertyReport : public RZ_HandleBase {
  public:
    using Values = std::vector<std::pair<std::string, std::string>>;  // (policy, value)

    // Sums the values: "Sum" with the signed decimal sum, then 0.
    class sum {
      public:
        static const char* name() { return "Sum"; }
        void add(int32_t value);
        std::string take();

      private:
        int32_t sum_ = 0;
    };

    // Averages the values: "Avg" with sum / count as text (2.5, 3), "0" when nothing came.
    class avg {
      public:
        static const char* name() { return "Avg"; }
        void add(int32_t value);
        std::string take();

      private:
        int32_t sum_ = 0;
        int32_t count_ = 0;
    };

    ~PropertyReport() override = default;

    // Feeds one value; any thread, any time.
    virtual void addValue(int32_t value) = 0;
    // The current values, one pair per policy; the accumulated state starts again.
    virtual Values takeValues() = 0;

    const std::string& getModuleName() const { return moduleName_; }

  private:
    std::string moduleName_;  // empty: the reporter's module name is used
};

using PropertyReportPtr = RZ_AutoPtr<PropertyReport>;

template <typename Policy>
class PropertyReportImp : public PropertyReport, public RZ_ThreadMutex {
  public:
    explicit PropertyReportImp(Policy policy) : policy_(std::move(policy)) {}

    void addValue(int32_t value) override {
        Lock guard(*this);
        policy_.add(value);
    }
    Values takeValues() override {
        Lock guard(*this);
        return {{Policy::name(), policy_.take()}};
    }

  private:
    Policy policy_;
};

// Wire structs of "reportPropMsg" (framework/stat/stat_msgs.idl). Maps order heads by their
// six texts in field order.
bool operator<(const StatPropMsgHead& left, const StatPropMsgHead& right);
// The six texts joined by "|".
void displaySimple(std::ostream& out, const StatPropMsgHead& head);
// Count, then each info as "{policy|value}" separated by "|", in braces: 1{{Sum|12}}.
void displaySimple(std::ostream& out, const StatPropMsgBody& body);

using StatPropMsg = std::map<StatPropMsgHead, StatPropMsgBody>;

}  // namespace kiv
