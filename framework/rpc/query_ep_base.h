#pragma once
// Endpoint lookup: turns an object name into its active and inactive endpoint sets, either from
// the endpoint list after '@' or from the locator, and keeps them current. Queries are driven
// by selections (refresh), never by a timer; answers arrive on the network thread.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/codec/zel_stream.h"
#include "framework/codec/zel_struct_base.h"
#include "framework/rpc/servant_proxy.h"
#include "framework/rpc/transceiver.h"
#include "framework/base/rz_singleton.h"

namespace kiv {

class Communicator;

// The locator's record of one endpoint.
struct EndpointF : ZelStructBase {
    std::string host;
    int32_t port = 0;
    int32_t timeout = 0;
    int32_t type = 0;
    int32_t grid = 0;
    int32_t reserved5 = 0;
    int32_t reserved6 = 0;
    std::string setName;
    int32_t qos = 0;
    int32_t reserved9 = 0;
    int32_t weight = 0;
    int32_t weightType = 0;
    int32_t authType = 0;

    EndpointF() {}
    std::string className() const override { return "kiv::EndpointF"; }
    void resetDefault() { *this = EndpointF(); }
    void readFrom(ZelInputStream& is);
    template <typename W>
    void writeTo(ZelOutputStream<W>& os) const {
        os.write(host, 0);
        os.write(port, 1);
        os.write(timeout, 2);
        os.write(type, 3);
        if (grid != 0) os.write(grid, 4);
        if (reserved5 != 0) os.write(reserved5, 5);
        if (reserved6 != 0) os.write(reserved6, 6);
        if (!setName.empty()) os.write(setName, 7);
        if (qos != 0) os.write(qos, 8);
        if (reserved9 != 0) os.write(reserved9, 9);
        if (weight != 0) os.write(weight, 11);
        if (weightType != 0) os.write(weightType, 12);
        if (authType != 0) os.write(authType, 13);
    }
};

// The endpoint cache. No part of the system gives it a file, so reads are empty and writes
// return -1; the lookup still makes both calls.
class AppCache : public RZ_Singleton<AppCache> {
  public:
    std::string get(const std::string& name, const std::string& domain);
    int set(const std::string& name, const std::string& value, const std::string& domain);

  private:
    std::mutex mutex_;
    std::string path_;
};

// An endpoint list split into endpoint texts: a new one begins where ':' is followed, after
// blanks, by a transport name in any case (a ':' inside an IPv6 host does not split).
std::vector<std::string> splitEndpointTexts(const std::string& text);

// A locator record as an endpoint record; false unless RZ_Endpoint::parse would take its text
// form (RZ_Endpoint::readsBack: a valid host, a known transport, a port up to 65535, no
// negative field, a known authentication) and its port is not 0 (the lookup skips such a record
// and names it in one error line per answer). Weights are bounded as parsed ones are: at most
// 100, negatives 0.
bool endpointFromLocator(const EndpointF& record, EndpointRecord& out);

// The locator's answers; every default body throws (an answer nobody expects).
class QueryFPrxCallback : public ServantProxyCallback {
  public:
    int onDispatch(ReqMessagePtr message) override;

    virtual void callback_findObjectById(const std::vector<EndpointF>& ret);
    virtual void callback_findObjectById_exception(int32_t ret);
    virtual void callback_findObjectById4All(int32_t ret, const std::vector<EndpointF>& active,
                                             const std::vector<EndpointF>& inactive);
    virtual void callback_findObjectById4All_exception(int32_t ret);
    virtual void callback_findObjectById4Any(int32_t ret, const std::vector<EndpointF>& active,
                                             const std::vector<EndpointF>& inactive);
    virtual void callback_findObjectById4Any_exception(int32_t ret);
    virtual void callback_findObjectByIdInSameGroup(int32_t ret,
                                                    const std::vector<EndpointF>& active,
                                                    const std::vector<EndpointF>& inactive);
    virtual void callback_findObjectByIdInSameGroup_exception(int32_t ret);
    virtual void callback_findObjectByIdInSameSet(int32_t ret, const std::vector<EndpointF>& active,
                                                  const std::vector<EndpointF>& inactive);
    virtual void callback_findObjectByIdInSameSet_exception(int32_t ret);
    virtual void callback_findObjectByIdInSameStation(int32_t ret,
                                                      const std::vector<EndpointF>& active,
                                                      const std::vector<EndpointF>& inactive);
    virtual void callback_findObjectByIdInSameStation_exception(int32_t ret);
    // The context of the answer being dispatched; throws outside a callback.
    virtual const std::map<std::string, std::string>& currentResponseContext();

  private:
    const std::map<std::string, std::string>* responseContext_ = nullptr;
};

class QueryEpBase : public QueryFPrxCallback {
  public:
    using Clock = std::function<int64_t()>;  // ms
    static constexpr int64_t kQueryTimeout = 5000;
    static constexpr int64_t kRefreshInterval = 60000;
    static constexpr int64_t kEmptyRetry = 10000;
    static constexpr int64_t kFailureRetry = 2000;
    static constexpr int64_t kManyFailuresRetry = 30000;
    static constexpr int kFailureLimit = 3;

    QueryEpBase(Communicator* communicator, bool firstNetThread, Clock nowMs = {});

    void init(const std::string& objectName, const std::string& locator,
              const std::string& setName);
    void setObjName(const std::string& name);
    void setEndpoints(const std::string& text, std::set<EndpointRecord>& out);
    void refresh();
    void doEndpoints(int32_t code, const std::vector<EndpointF>& active,
                     const std::vector<EndpointF>& inactive);
    void onQueryFailure(int32_t code);
    void setEndPointToCache(bool inactive);

    void callback_findObjectById4All(int32_t ret, const std::vector<EndpointF>& active,
                                     const std::vector<EndpointF>& inactive) override;
    void callback_findObjectById4All_exception(int32_t ret) override;
    void callback_findObjectById4Any(int32_t ret, const std::vector<EndpointF>& active,
                                     const std::vector<EndpointF>& inactive) override;
    void callback_findObjectById4Any_exception(int32_t ret) override;
    void callback_findObjectByIdInSameGroup(int32_t ret, const std::vector<EndpointF>& active,
                                            const std::vector<EndpointF>& inactive) override;
    void callback_findObjectByIdInSameGroup_exception(int32_t ret) override;
    void callback_findObjectByIdInSameSet(int32_t ret, const std::vector<EndpointF>& active,
                                          const std::vector<EndpointF>& inactive) override;
    void callback_findObjectByIdInSameSet_exception(int32_t ret) override;
    void callback_findObjectByIdInSameStation(int32_t ret, const std::vector<EndpointF>& active,
                                              const std::vector<EndpointF>& inactive) override;
    void callback_findObjectByIdInSameStation_exception(int32_t ret) override;

    virtual void onEndpointsChanged(const std::set<EndpointRecord>& active,
                                    const std::set<EndpointRecord>& inactive) = 0;
    virtual void onEndpointsReady() = 0;

    bool direct() const { return direct_; }
    bool valid() const { return valid_; }
    int weightMode() const { return weightMode_; }
    const std::string& objectName() const { return objectName_; }
    const std::set<EndpointRecord>& activeSet() const { return active_; }
    const std::set<EndpointRecord>& inactiveSet() const { return inactive_; }
    bool requesting() const { return requesting_; }
    int64_t nextRefresh() const { return nextRefresh_; }
    int failureCount() const { return failures_; }

  protected:
    // Sends one locator query (an asynchronous call with this lookup as the callback).
    virtual void queryLocator(const std::string& operation, std::vector<char> body);

  private:
    void answered(const std::string& operation, int32_t code, const std::vector<EndpointF>& active,
                  const std::vector<EndpointF>& inactive);
    void failed(const std::string& operation, int32_t code);
    std::string cacheDomain() const;
    std::string cacheKey() const;

    Communicator* communicator_;
    bool firstNetThread_;
    Clock nowMs_;
    bool direct_ = false;
    std::string objectName_;
    std::string setName_;
    std::string locator_;
    ServantProxy* locatorProxy_ = nullptr;
    bool valid_ = false;
    int weightMode_ = 0;
    std::set<EndpointRecord> active_;
    std::set<EndpointRecord> inactive_;
    bool requesting_ = false;
    int64_t deadline_ = 0;
    int64_t nextRefresh_ = 0;
    int failures_ = 0;
};

}  // namespace kiv
