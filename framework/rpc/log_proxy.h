#pragma once
// The client side of the remote log servant: a handle over the cached servant proxy of the log
// servant's object (settings made through one handle are seen through every other), with the
// two synchronous operations the remote loggers send their batches with.

#include <map>
#include <string>
#include <vector>

#include "framework/base/rz_handle.h"
#include "framework/codec/zel_stream.h"
#include "framework/codec/zel_struct_base.h"
#include "framework/rpc/servant_proxy.h"

namespace kiv {

class Communicator;

// The header of one batch of log lines; only ever written.
struct LogInfo : ZelStructBase {
    std::string appName;
    std::string serverName;
    std::string fileName;
    std::string dateFormat;
    std::string setDivision;
    bool withLogSuffix = true;
    bool withNamePrefix = true;
    bool withTimeBrackets = false;
    std::string joinText = "_";
    std::string separator = "|";
    std::string logType;

    LogInfo() {}
    std::string className() const override { return "kiv::LogInfo"; }
    template <typename W>
    void writeTo(ZelOutputStream<W>& os) const {
        os.savePrecision(precision);
        os.write(appName, 0);
        os.write(serverName, 1);
        os.write(fileName, 2);
        os.write(dateFormat, 3);
        if (!setDivision.empty()) os.write(setDivision, 4);
        if (!withLogSuffix) os.write(withLogSuffix, 5);
        if (!withNamePrefix) os.write(withNamePrefix, 6);
        if (withTimeBrackets) os.write(withTimeBrackets, 7);
        if (joinText != "_") os.write(joinText, 8);
        if (separator != "|") os.write(separator, 9);
        if (!logType.empty()) os.write(logType, 10);
        os.restorePrecision();
    }
};

class LogProxy : public RZ_HandleBase {
  public:
    using Context = std::map<std::string, std::string>;
    explicit LogProxy(ServantProxyPtr proxy) : proxy_(std::move(proxy)) {}

    // The typed lookup: a handle on the communicator's cached proxy for the name and set.
    static RZ_AutoPtr<LogProxy> stringToProxy(Communicator* communicator, const std::string& name,
                                              const std::string& setName = "");

    // Synchronous calls; failures raise the call path's exceptions. A given response-context
    // map receives the reply's context (and keeps its entries when the call throws).
    void loggerbyInfo(const LogInfo& info, const std::vector<std::string>& lines,
                      const Context& context = {}, Context* responseContext = nullptr);
    void logger(const std::string& app, const std::string& server, const std::string& file,
                const std::string& format, const std::vector<std::string>& lines,
                const Context& context = {}, Context* responseContext = nullptr);

    // The body bytes of each operation.
    static std::vector<char> loggerbyInfoBody(const LogInfo& info,
                                              const std::vector<std::string>& lines);
    static std::vector<char> loggerBody(const std::string& app, const std::string& server,
                                        const std::string& file, const std::string& format,
                                        const std::vector<std::string>& lines);

    ServantProxy* servantProxy() const { return proxy_.get(); }

  private:
    void call(const std::string& operation, std::vector<char> body, const Context& context,
              Context* responseContext);

    ServantProxyPtr proxy_;
};

using LogProxyPtr = RZ_AutoPtr<LogProxy>;

}  // namespace kiv
