/*
 * Chooses which connection a call goes out on, by plain or weighted rotation, by modulo hash, or
 * by a consistent hash ring. setConnections supplies two lists: rotation walks active_, while the
 * hash forms index registered_ and turn to active_ when the hashed connection is unusable.
 * Weighted orders and rings are cached and hold indexes rather than pointers, so each must be
 * rebuilt when the list it indexes changes. When no candidate passes checkActive, a connection is
 * still returned after a connection attempt, so null means an empty list. Nothing here locks and
 * even lookups move positions or rebuild caches, so one selector must not be used by two threads
 * at once.
 */
#include "framework/rpc/endpoint_selection.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "framework/log/rz_log.h"
#include "framework/rpc/communicator.h"

namespace kiv {

namespace {

constexpr int32_t kMaxScaledWeight = 100;
// Both intervals are in seconds, the unit nowSeconds_ returns.
constexpr int64_t kWeightedBuildInterval = 60;
constexpr int64_t kFirstWeightedBuildInterval = 65;

// Weights scaled against the largest: factor = max / min bounded to 10..100, or 1 when a
// weight is 0. A scaled weight never exceeds 100, whatever the weights were.
std::vector<int32_t> scaleWeights(const std::vector<int32_t>& weights) {
    // The list must not be empty, since the iterators are dereferenced at once; buildWeightedOrder
    // returns before this for an empty one.
    int64_t min = *std::min_element(weights.begin(), weights.end());
    int64_t max = *std::max_element(weights.begin(), weights.end());
    int64_t factor = 1;
    // With a zero or negative weight, factor and divisor are both 1, so weights pass through up to
    // the cap: {0, 5, 300} becomes {0, 5, 100}.
    if (min <= 0) {
        max = 1;
    } else {
        factor = std::clamp<int64_t>(max / min, 10, 100);
    }
    std::vector<int32_t> scaled;
    scaled.reserve(weights.size());
    for (int32_t weight : weights) {
        // The division rounds down. {1, 4} has factor 10 and gives {2, 10}; {1, 1000} has factor
        // 100 and gives {0, 100}, so a small positive weight can end at 0. The product is taken in
        // 64 bits because 100 times a large weight would overflow 32.
        int64_t r = factor * std::max<int64_t>(weight, 0) / max;
        scaled.push_back(static_cast<int32_t>(std::min<int64_t>(r, kMaxScaledWeight)));
    }
    return scaled;
}

// Smooth weighted choice: each step the largest current weight (among equals the last
// inserted) is chosen and pays the total; the next step keeps the visiting order.
void appendSmoothOrder(const std::vector<int32_t>& scaled, std::vector<uint32_t>& order) {
    struct Entry {
        int32_t current;
        int32_t fixed;
        uint32_t index;
    };
    std::vector<Entry> entries;
    int64_t total = 0;
    for (uint32_t i = 0; i < scaled.size(); ++i) {
        // Entries scaled to 0 would never gain on the others; buildWeightedOrder has already given
        // them their one slot.
        if (scaled[i] < 1) continue;
        entries.push_back({scaled[i], scaled[i], i});
        total += scaled[i];
    }
    // After total steps each entry has been chosen as often as its scaled weight and the currents
    // are back at their start, so the order can be repeated end to end.
    for (int64_t step = 0; step < total; ++step) {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.current < b.current; });
        std::reverse(entries.begin(), entries.end());
        order.push_back(entries.front().index);
        // The payment and the additions below cancel out, so the currents keep summing to total.
        // Scaled {2, 1} has total 3: the currents run 2,1 then 1,2 then 3,0, which gives the order
        // 0, 1, 0.
        entries.front().current -= static_cast<int32_t>(total);
        for (Entry& entry : entries) entry.current += entry.fixed;
    }
}

}  // namespace

// Out-of-range weights are pulled to the nearest bound: -3 gives 0 and 250 gives 100.
int32_t boundedWeight(int64_t weight) {
    return static_cast<int32_t>(std::clamp<int64_t>(weight, 0, kMaxScaledWeight));
}

// Returns positions in weights, each repeated by its share. Those scaled to 0 come first with one
// slot each, so {1, 1000} yields 0 once and then 1 a hundred times.
std::vector<uint32_t> buildWeightedOrder(const std::vector<int32_t>& weights) {
    std::vector<uint32_t> order;
    if (weights.empty()) return order;
    // Each weight takes at most 100 slots, so the order never outgrows this reservation.
    order.reserve(weights.size() * (kMaxScaledWeight + 1));
    std::vector<int32_t> scaled = scaleWeights(weights);
    for (uint32_t i = 0; i < scaled.size(); ++i)
        if (scaled[i] < 1) order.push_back(i);
    appendSmoothOrder(scaled, order);
    return order;
}

EndpointSelector::EndpointSelector(std::string objectName, Clock nowSeconds)
    : objectName_(std::move(objectName)), nowSeconds_(std::move(nowSeconds)) {
    if (!nowSeconds_) nowSeconds_ = [] { return rpcNowMs() / 1000; };  // the client's clock seam
}

// Just marks the weighted order as outdated; updateProxyWeighted rebuilds it when
// getWeightedForNormal next finds a build due. The hash forms notice a new registered_ themselves
// by comparing it with their snapshots.
void EndpointSelector::setConnections(std::vector<SelectableConnection*> active,
                                      std::vector<SelectableConnection*> registered) {
    active_ = std::move(active);
    registered_ = std::move(registered);
    rebuild_ = true;
}

// count must be above 0, as count - 1 would wrap around; callers pass lists they have found
// non-empty.
size_t EndpointSelector::randomIndex(size_t count) {
    return std::uniform_int_distribution<size_t>(0, count - 1)(random_);
}

// Last resort once no candidate was active. Spares are those with neither a connect timeout nor a
// connect exception flagged; without any, the pick is from the whole list, which must not be
// empty.
SelectableConnection* EndpointSelector::chooseSpare(const std::vector<SelectableConnection*>& spares,
                                                    const std::vector<SelectableConnection*>& all) {
    SelectableConnection* chosen =
        spares.empty() ? all[randomIndex(all.size())] : spares[randomIndex(spares.size())];
    chosen->checkActive(true);  // a reconnection attempt; the send decides
    return chosen;
}

SelectableConnection* EndpointSelector::roundRobin() {
    std::vector<SelectableConnection*> spares;
    for (size_t n = 0; n < active_.size(); ++n) {
        // Advancing before use makes successive calls start at different connections, and the
        // modulo brings an old position back into range after active_ has shrunk.
        roundRobinPosition_ = (roundRobinPosition_ + 1) % active_.size();
        SelectableConnection* connection = active_[roundRobinPosition_];
        if (connection->checkActive(false)) return connection;
        if (!connection->connectTimeoutFlag() && !connection->connectExceptionFlag())
            spares.push_back(connection);
    }
    return chooseSpare(spares, active_);
}

SelectableConnection* EndpointSelector::getNextValidProxy() {
    if (active_.empty()) {
        KIV_FLOG(kLogError) << "[EndpointManager::getNextValidProxy activeEndpoints is empty][obj:"
                            << objectName_ << "]" << std::endl;
        return nullptr;
    }
    return roundRobin();
}

SelectableConnection* EndpointSelector::getWeightedForNormal() {
    if (active_.empty()) {
        KIV_FLOG(kLogError)
            << "[EndpointManager::getWeightedForNormal activeEndpoints is empty][obj:"
            << objectName_ << "]" << std::endl;
        return nullptr;
    }
    const int64_t now = nowSeconds_();
    // The due time moves on even when updateProxyWeighted returns early, so a failed or unneeded
    // build is not tried again on every call.
    if (now >= nextWeightedBuild_) {
        updateProxyWeighted();
        nextWeightedBuild_ = now + (firstBuild_ ? kFirstWeightedBuildInterval
                                                : kWeightedBuildInterval);
        firstBuild_ = false;
    }
    // No order exists while no build has found a positive weight; plain rotation serves the call
    // then.
    if (weighted_.empty() || weightedOrder_.empty()) return roundRobin();
    std::vector<SelectableConnection*> spares;
    for (size_t n = 0; n < weightedOrder_.size(); ++n) {
        weightedPosition_ = (weightedPosition_ + 1) % weightedOrder_.size();
        SelectableConnection* connection = weighted_[weightedOrder_[weightedPosition_]];
        if (connection->checkActive(false)) return connection;
        // A connection fills several slots of the order, so without the search it would be listed
        // repeatedly and favoured in the random pick.
        if (!connection->connectTimeoutFlag() && !connection->connectExceptionFlag() &&
            std::find(spares.begin(), spares.end(), connection) == spares.end())
            spares.push_back(connection);
    }
    return chooseSpare(spares, weighted_);
}

void EndpointSelector::updateProxyWeighted() {
    if (active_.empty()) {
        KIV_FLOG(kLogError) << "[EndpointManager::updateProxyWeighted _objName:" << objectName_
                            << ", activeProxys.size() <= 0]" << std::endl;
        return;
    }
    std::vector<SelectableConnection*> candidates;
    for (SelectableConnection* connection : active_)
        if (connection->weight > 0) candidates.push_back(connection);
    if (candidates.empty()) {
        KIV_FLOG(kLogError) << "[EndpointManager::updateProxyWeighted _objName:" << objectName_
                            << ", vProxy.size() <= 0]" << std::endl;
        return;
    }
    // Reached only with candidates at hand, so when no weight is positive rebuild_ stays set and
    // the next due build tries again.
    if (!rebuild_) return;
    weighted_ = candidates;
    buildWeightList();
    rebuild_ = false;
}

// The weights must be in the order of weighted_, because the positions in weightedOrder_ index
// that vector.
void EndpointSelector::buildWeightList() {
    std::vector<int32_t> weights;
    for (SelectableConnection* connection : weighted_) weights.push_back(connection->weight);
    dispatchEndpointCache(weights);
}

void EndpointSelector::dispatchEndpointCache(const std::vector<int32_t>& weights) {
    if (weights.empty()) {
        KIV_FLOG(kLogError) << "[EndpointManager::dispatchEndpointCache vWeight.size() < 0]"
                            << std::endl;
        return;
    }
    weightedOrder_ = buildWeightedOrder(weights);
    weightedPosition_ = 0;
}

// Probes active_ by hash, dropping each unusable candidate, so the same hash gives the same choice
// while the connection states hold. Code 7 over A, B, C tries B (7 % 3 = 1), then C of the
// remaining A, C (7 % 2 = 1), then A.
SelectableConnection* EndpointSelector::fallback(int64_t hashCode, bool forceConnect,
                                                 const char* emptyText) {
    if (active_.empty()) {
        KIV_FLOG(kLogError) << emptyText << std::endl;
        return nullptr;
    }
    // Unsigned, so a negative hash code cannot yield a negative index.
    const uint64_t code = static_cast<uint64_t>(hashCode);
    std::vector<SelectableConnection*> candidates = active_;
    std::vector<SelectableConnection*> spares;
    while (!candidates.empty()) {
        const size_t i = code % candidates.size();
        SelectableConnection* connection = candidates[i];
        if (connection->checkActive(forceConnect)) return connection;
        if (!connection->connectTimeoutFlag() && !connection->connectExceptionFlag())
            spares.push_back(connection);
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Spares are picked by hash as well, to keep the choice steady; the random pick is left for
    // when every candidate has a failure flagged.
    SelectableConnection* chosen =
        spares.empty() ? active_[randomIndex(active_.size())] : spares[code % spares.size()];
    chosen->checkActive(true);
    return chosen;
}

// The index must be below registered_.size(). A connection the registry reports inactive is
// rejected before checkActive, so no connection attempt is made for it.
SelectableConnection* EndpointSelector::registeredIfUsable(size_t index) {
    SelectableConnection* connection = registered_[index];
    if (connection->registryActive && connection->checkActive(true)) return connection;
    return nullptr;
}

// The modulo runs over registered_, not active_, so a connection going down does not move the
// hashes of the others: with 4 registered, code 10 stays on index 2.
SelectableConnection* EndpointSelector::getHashProxyForNormal(int64_t hashCode) {
    if (registered_.empty()) {
        KIV_FLOG(kLogError) << "[EndpointManager::getHashProxyForNormal _vRegProxys is empty]"
                            << std::endl;
        return nullptr;
    }
    const size_t index = static_cast<uint64_t>(hashCode) % registered_.size();
    if (SelectableConnection* connection = registeredIfUsable(index)) return connection;
    return fallback(hashCode, true, "[EndpointManager::getHashProxyForNormal _activeEndpoints is empty]");
}

// Order counts, because the cached orders and rings store positions. The snapshots hold raw
// pointers that are read here, so their connections must stay alive until the snapshot is
// replaced.
bool EndpointSelector::sameEndpoints(const std::vector<SelectableConnection*>& a,
                                     const std::vector<SelectableConnection*>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i]->endpointText() != b[i]->endpointText()) return false;
    return true;
}

bool EndpointSelector::staticWeightChanged(bool isStatic) const {
    return isStatic && !sameEndpoints(registered_, staticSnapshot_);
}

bool EndpointSelector::conHashChanged(const std::vector<SelectableConnection*>& snapshot) const {
    return !sameEndpoints(registered_, snapshot);
}

void EndpointSelector::updateHashProxyWeighted(bool isStatic) {
    const std::string flag = isStatic ? "1" : "0";
    if (registered_.empty()) {
        KIV_FLOG(kLogError) << "[EndpointManager::updateHashProxyWeighted _vRegProxys is empty], bStatic:"
                            << flag << std::endl;
        return;
    }
    if (isStatic) {
        // Taken before the weights are looked at, so a list without positive weights is not
        // recomputed on every call; the cleared order then sends calls to getHashProxyForNormal.
        staticSnapshot_ = registered_;
        staticHashOrder_.clear();
    }
    std::vector<int32_t> weights;
    std::vector<uint32_t> indexes;
    for (uint32_t i = 0; i < registered_.size(); ++i) {
        if (registered_[i]->weight <= 0) continue;
        weights.push_back(registered_[i]->weight);
        // Maps positions among the positive weights back to registered_: weights {0, 5, 5} give
        // indexes {1, 2}, so position 0 means registered_[1].
        indexes.push_back(i);
    }
    if (weights.empty()) {
        KIV_FLOG(kLogError) << "[EndpointManager::updateHashProxyWeighted vRegProxys is empty], bStatic:"
                            << flag << std::endl;
        return;
    }
    if (!isStatic) return;  // the non-static form computes the same and keeps nothing
    for (uint32_t position : buildWeightedOrder(weights))
        staticHashOrder_.push_back(indexes[position]);
}

SelectableConnection* EndpointSelector::getHashProxyForWeight(int64_t hashCode, bool isStatic) {
    if (registered_.empty()) {
        KIV_FLOG(kLogError) << "[EndpointManager::getHashProxyForWeight _vRegProxys is empty], bStatic:"
                            << isStatic << std::endl;
        return nullptr;
    }
    if (staticWeightChanged(isStatic)) {
        auto start = std::chrono::steady_clock::now();
        updateHashProxyWeighted(isStatic);
        KIV_FLOG(kLogKiv) << "[EndpointManager::getHashProxyForWeight update bStatic:" << isStatic
                          << "|_objName:" << objectName_ << "|timecost(ms):"
                          << std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start).count()
                          << std::endl;
    }
    if (staticHashOrder_.empty()) return getHashProxyForNormal(hashCode);
    const uint64_t code = static_cast<uint64_t>(hashCode);
    // A non-static call does not refresh the order, which may then stem from a longer list; the
    // second modulo keeps the index within registered_.
    const size_t index = staticHashOrder_[code % staticHashOrder_.size()] % registered_.size();
    if (SelectableConnection* connection = registeredIfUsable(index)) return connection;
    return fallback(hashCode, true,
                    isStatic ? "[EndpointManager::getHashProxyForWeight _activeEndpoints is empty], bStatic:1"
                             : "[EndpointManager::getHashProxyForWeight _activeEndpoints is empty], bStatic:0");
}

void EndpointSelector::rebuildConHashRing(bool isStatic,
                                          std::vector<SelectableConnection*>& snapshot,
                                          RZ_HashRing& ring) {
    if (registered_.empty()) {
        KIV_FLOG(kLogError) << "[EndpointManager::updateHashProxyWeighted _vRegProxys is empty], bStatic:"
                            << isStatic << std::endl;
        return;
    }
    snapshot = registered_;
    ring.clear();
    for (uint32_t i = 0; i < registered_.size(); ++i) {
        // The non-static form gives each connection the same 100, while the static one leaves out
        // weights of 0 or less.
        const int32_t weight = isStatic ? boundedWeight(registered_[i]->weight) : 100;
        if (weight <= 0) continue;
        // A quarter of the weight, but at least 1 so that small weights stay on the ring: 100
        // gives 25, 50 gives 12 and 3 gives 1. The node carries i, which fromRing uses as an index
        // into registered_.
        ring.addNode(registered_[i]->hostText(), i, std::max(weight / 4, 1));
    }
    ring.sortNode();
}

// registered_ must not be empty: rebuildConHashRing would keep the old ring and the modulo below
// would divide by zero. Both callers check this first.
SelectableConnection* EndpointSelector::fromRing(bool isStatic,
                                                 std::vector<SelectableConnection*>& snapshot,
                                                 RZ_HashRing& ring, int64_t hashCode,
                                                 bool forceConnect, const char* emptyText) {
    if (conHashChanged(snapshot)) rebuildConHashRing(isStatic, snapshot, ring);
    // The ring stays empty when no weight is positive, and the plain modulo hash takes over.
    if (ring.size() == 0) return getHashProxyForNormal(hashCode);
    uint32_t node = 0;
    // The lookup uses the low 32 bits of the hash code, so 4294967301 and 5 land on the same node.
    ring.findNode(static_cast<int32_t>(static_cast<uint32_t>(hashCode)), node);
    if (SelectableConnection* connection = registeredIfUsable(node % registered_.size()))
        return connection;
    return fallback(hashCode, forceConnect, emptyText);
}

// Has its own snapshot and ring, so calls to the weighted form neither replace nor outdate them.
SelectableConnection* EndpointSelector::getConHashProxyForNormal(int64_t hashCode) {
    if (registered_.empty()) {
        KIV_FLOG(kLogError) << "[EndpointManager::getConHashProxyForNormal _vRegProxys is empty]"
                            << std::endl;
        return nullptr;
    }
    return fromRing(false, normalSnapshot_, normalRing_, hashCode, true,
                    "[EndpointManager::getConHashProxyForNormal _activeEndpoints is empty]");
}

SelectableConnection* EndpointSelector::getConHashProxyForWeight(int64_t hashCode, bool isStatic) {
    if (registered_.empty()) {
        KIV_FLOG(kLogError) << "[EndpointManager::getConHashProxyForWeight _vRegProxys is empty], bStatic:"
                            << isStatic << std::endl;
        return nullptr;
    }
    // The weighted form's fallback takes only connected candidates.
    return fromRing(isStatic, weightSnapshot_, weightRing_, hashCode, false,
                    isStatic ? "[EndpointManager::getConHashProxyForWeight _activeEndpoints is empty], bStatic:1"
                             : "[EndpointManager::getConHashProxyForWeight _activeEndpoints is empty], bStatic:0");
}

}  // namespace kiv
