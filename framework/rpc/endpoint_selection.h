#pragma once
// Choosing the connection that carries a call: round robin, weighted round robin, hash, hash
// over static weights and consistent hash (with or without weights). The selector works on
// any connection type through a small interface so the endpoint manager can hand it its
// adapter proxies; every structure it caches (weighted order, static-hash order, rings) is
// rebuilt only when the connections change, since selection runs for every call.

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "framework/util/rz_hash_ring.h"

namespace kiv {

// What selection reads of a connection.
class SelectableConnection {
  public:
    virtual ~SelectableConnection() = default;
    // forceConnect set: a connection still connecting counts as usable. Both forms start a
    // connection attempt on a closed connection.
    virtual bool checkActive(bool forceConnect) = 0;
    virtual bool connectTimeoutFlag() const = 0;
    virtual bool connectExceptionFlag() const = 0;
    virtual const std::string& endpointText() const = 0;
    virtual const std::string& hostText() const = 0;

    bool registryActive = true;
    int32_t weight = 0;
};

// Weights from outside are bounded before anything is sized by them: at most 100, negatives 0.
int32_t boundedWeight(int64_t weight);

// The smooth weighted order over weights (indexes with scaled weight 0 first). Every scaled
// weight is at most 100, so the order holds at most 101 entries per weight.
std::vector<uint32_t> buildWeightedOrder(const std::vector<int32_t>& weights);

class EndpointSelector {
  public:
    using Clock = std::function<int64_t()>;  // seconds
    EndpointSelector(std::string objectName, Clock nowSeconds = {});

    // active: the connections of the active set in set order; registered: active and inactive
    // ones in key order. Connections stay owned by the caller.
    void setConnections(std::vector<SelectableConnection*> active,
                        std::vector<SelectableConnection*> registered);

    SelectableConnection* getNextValidProxy();
    SelectableConnection* getWeightedForNormal();
    SelectableConnection* getHashProxyForNormal(int64_t hashCode);
    SelectableConnection* getHashProxyForWeight(int64_t hashCode, bool isStatic);
    SelectableConnection* getConHashProxyForNormal(int64_t hashCode);
    SelectableConnection* getConHashProxyForWeight(int64_t hashCode, bool isStatic);

    void updateProxyWeighted();
    // The weighted connections' weights, in order, into dispatchEndpointCache.
    void buildWeightList();
    // The weighted order from `weights`; the weighted position restarts.
    void dispatchEndpointCache(const std::vector<int32_t>& weights);
    void updateHashProxyWeighted(bool isStatic);
    bool staticWeightChanged(bool isStatic) const;
    bool conHashChanged(const std::vector<SelectableConnection*>& snapshot) const;
    void rebuildConHashRing(bool isStatic, std::vector<SelectableConnection*>& snapshot,
                            RZ_HashRing& ring);

    const std::vector<uint32_t>& weightedOrder() const { return weightedOrder_; }
    const std::vector<uint32_t>& staticHashOrder() const { return staticHashOrder_; }
    const RZ_HashRing& normalRing() const { return normalRing_; }
    const RZ_HashRing& weightRing() const { return weightRing_; }

  private:
    SelectableConnection* fallback(int64_t hashCode, bool forceConnect, const char* emptyText);
    SelectableConnection* chooseSpare(const std::vector<SelectableConnection*>& spares,
                                      const std::vector<SelectableConnection*>& all);
    SelectableConnection* roundRobin();
    // The consistent-hash step over `ring`, rebuilt first when the registered list changed.
    SelectableConnection* fromRing(bool isStatic, std::vector<SelectableConnection*>& snapshot,
                                   RZ_HashRing& ring, int64_t hashCode, bool forceConnect,
                                   const char* emptyText);
    SelectableConnection* registeredIfUsable(size_t index);
    size_t randomIndex(size_t count);
    static bool sameEndpoints(const std::vector<SelectableConnection*>& a,
                              const std::vector<SelectableConnection*>& b);

    std::string objectName_;
    Clock nowSeconds_;
    std::vector<SelectableConnection*> active_;
    std::vector<SelectableConnection*> registered_;
    size_t roundRobinPosition_ = 0;
    std::vector<SelectableConnection*> weighted_;
    std::vector<uint32_t> weightedOrder_;
    size_t weightedPosition_ = 0;
    bool rebuild_ = true;
    bool firstBuild_ = true;
    int64_t nextWeightedBuild_ = 0;
    std::vector<SelectableConnection*> staticSnapshot_;
    std::vector<uint32_t> staticHashOrder_;
    std::vector<SelectableConnection*> normalSnapshot_;
    RZ_HashRing normalRing_{0};
    std::vector<SelectableConnection*> weightSnapshot_;
    RZ_HashRing weightRing_{0};
    std::minstd_rand random_{std::random_device{}()};
};

}  // namespace kiv
