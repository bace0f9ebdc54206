#pragma once
// The statistics reporter's sinks over servant proxies: every batch goes out as one one-way
// call ("reportMicMsg", "reportSampleMsg" to the statistics service, "reportPropMsg" to the
// property service) with the report time-out set for that call.

#include <memory>
#include <vector>

#include "framework/rpc/servant_proxy.h"
#include "framework/stat/property_report.h"
#include "framework/stat/stat_report.h"

namespace kiv {

class StatFProxy : public StatReportSink {
  public:
    explicit StatFProxy(ServantProxy* proxy) : proxy_(proxy) {}
    void reportMicMsgAsync(const StatMicMsg& batch, bool fromClient, int32_t timeoutMs) override;
    void reportSampleMsgAsync(const std::vector<StatSampleMsg>& batch, int32_t timeoutMs) override;

    // The argument bytes of each operation (tag 1 the table, tag 2 fromClient).
    static std::vector<char> encodeMicMsg(const StatMicMsg& batch, bool fromClient);
    static std::vector<char> encodeSampleMsg(const std::vector<StatSampleMsg>& batch);

  private:
    ServantProxy* proxy_;
};

class PropertyFProxy : public PropertyReportSink {
  public:
    explicit PropertyFProxy(ServantProxy* proxy) : proxy_(proxy) {}
    void reportPropMsgAsync(const StatPropMsg& batch, int32_t timeoutMs) override;
    static std::vector<char> encodePropMsg(const StatPropMsg& batch);

  private:
    ServantProxy* proxy_;
};

}  // namespace kiv
