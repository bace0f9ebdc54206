/*
 * Drives EndpointSelector with fake connections and a settable clock, and compares its picks with
 * fixed sequences, computed remainders and an independently built hash ring. Fixture owns the
 * connections, hands raw pointers to the selector and turns a pick back into its index. Weights
 * and flags are changed straight on the connections; setConnections then passes the lists again,
 * and the tests check when or whether that reaches the stored orders and rings.
 */
#include "framework/rpc/endpoint_selection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <openssl/evp.h>

namespace kiv {
namespace {

// A connection whose readiness the test sets; counts reconnection requests.
struct TestConnection : SelectableConnection {
    // weight belongs to the base class, so it cannot stand in the initializer list and is set in
    // the body.
    TestConnection(std::string text, std::string host, int32_t w) : text_(std::move(text)),
                                                                   host_(std::move(host)) {
        weight = w;
    }
    bool checkActive(bool force) override {
        // Only forced calls are counted, and they do not change the answer: the connection stays
        // as usable as the test made it.
        if (force) ++forced;
        return usable;
    }
    bool connectTimeoutFlag() const override { return timedOut; }
    bool connectExceptionFlag() const override { return failed; }
    const std::string& endpointText() const override { return text_; }
    const std::string& hostText() const override { return host_; }
    // A new connection is usable and reports no failure until a test changes it.
    bool usable = true, timedOut = false, failed = false;
    int forced = 0;
    std::string text_, host_;
};

struct Fixture {
    explicit Fixture(std::vector<int32_t> weights) {
        for (size_t i = 0; i < weights.size(); ++i) {
            std::string host = "10.0.0." + std::to_string(i + 1);
            owned.push_back(std::make_unique<TestConnection>("tcp -h " + host + " -p 1", host,
                                                             weights[i]));
            // The heap object keeps its address when owned grows, so this raw pointer stays valid.
            all.push_back(owned.back().get());
        }
        selector.setConnections(all, all);
    }
    // The selector's clock in seconds; it moves only when a test changes it.
    int64_t now = 1000;
    std::vector<std::unique_ptr<TestConnection>> owned;
    std::vector<SelectableConnection*> all;
    // The clock captures this, so a Fixture must stay where it was built.
    EndpointSelector selector{"Obj", [this] { return now; }};
    int indexOf(SelectableConnection* c) const {
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i] == c) return static_cast<int>(i);
        // A null pick also ends here, since all holds no null pointers.
        return -1;
    }
};

TEST(EndpointSelection, RoundRobinStartsAtTheSecond) {
    Fixture f({0, 0, 0});
    std::vector<int> picks;
    for (int i = 0; i < 4; ++i) picks.push_back(f.indexOf(f.selector.getNextValidProxy()));
    // The fourth pick is 1 again, so the sequence wraps over all three and not just over the last
    // two.
    EXPECT_EQ(picks, (std::vector<int>{1, 2, 0, 1}));
}

TEST(EndpointSelection, WeightedOrderTable) {
    struct Case {
        std::vector<int32_t> weights;
        // Positions into the weight list, repeated according to weight. Three equal weights give
        // 30 entries, ten for each; 5 to 1 gives ten entries for the first and two for the second.
        std::vector<uint32_t> order;
    } cases[] = {
        {{100, 100, 100}, {2, 0, 1, 0, 1, 2, 1, 2, 0, 2, 0, 1, 0, 1, 2,
                           1, 2, 0, 2, 0, 1, 0, 1, 2, 1, 2, 0, 2, 0, 1}},
        {{5, 1}, {0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(buildWeightedOrder(c.weights), c.order);
    // 1000 counts as 100 while 1 keeps its single entry, which makes 101 in all.
    std::vector<uint32_t> expected(1, 0);
    expected.insert(expected.end(), 100, 1);
    EXPECT_EQ(buildWeightedOrder({1, 1000}), expected);
}

TEST(EndpointSelection, HostileWeightsStayBounded) {
    // Huge and negative weights: every scaled weight is at most 100.
    std::vector<int32_t> weights = {0, INT32_MAX, -5, INT32_MAX - 1};
    // Four weights with at most 101 entries each limit the order to 404, however large the input
    // is.
    EXPECT_LE(buildWeightedOrder(weights).size(), weights.size() * 101);
    EXPECT_LE(buildWeightedOrder({INT32_MAX, 1}).size(), 2u * 101);
    EXPECT_EQ(boundedWeight(1000), 100);
    EXPECT_EQ(boundedWeight(-3), 0);
    Fixture f({INT32_MAX, INT32_MAX});
    ASSERT_NE(f.selector.getConHashProxyForWeight(7, true), nullptr);
    // Two nodes, 25 keys each from a weight held to 100, and four points per key: 200 points.
    EXPECT_EQ(f.selector.weightRing().size(), 2u * 25 * 4);
}

TEST(EndpointSelection, FirstWeightedPickIsPositionOne) {
    Fixture f({5, 1});
    EXPECT_EQ(f.indexOf(f.selector.getWeightedForNormal()), 0);  // order[1] == 0
    EXPECT_EQ(f.indexOf(f.selector.getWeightedForNormal()), 1);  // order[2] == 1
    // A new set reaches the order only at the next due build (65 s after the first).
    f.owned[1]->weight = 0;
    f.selector.setConnections(f.all, f.all);
    f.now += 64;
    f.selector.getWeightedForNormal();
    // The clock stands at 1064 and the order from 1000 is still in use, although the new set is
    // already known.
    EXPECT_EQ(f.selector.weightedOrder().size(), 12u);
    f.now += 1;
    f.selector.getWeightedForNormal();
    EXPECT_EQ(f.selector.weightedOrder(), std::vector<uint32_t>(10, 0));  // only index 0 weighs
}

TEST(EndpointSelection, HashOfMinusOneAndFallback) {
    Fixture f({0, 0, 0});
    // The code is taken as unsigned, so -1 is the largest 64-bit value. That is divisible by 3 and
    // gives index 0.
    EXPECT_EQ(f.indexOf(f.selector.getHashProxyForNormal(-1)),
              static_cast<int>(UINT64_MAX % 3));
    // The hashed connection listed inactive: the fallback picks among the active ones.
    f.owned[0]->registryActive = false;
    std::vector<SelectableConnection*> active = {f.all[1], f.all[2]};
    f.selector.setConnections(active, f.all);
    // 3 % 3 points at the inactive connection 0. The fallback takes 3 % 2 = 1 among the two active
    // ones, which is connection 2 in the full list.
    EXPECT_EQ(f.indexOf(f.selector.getHashProxyForNormal(3)), 1 + static_cast<int>(3 % 2));
}

TEST(EndpointSelection, AllFailingGivesARandomReconnect) {
    Fixture f({0, 0, 0});
    for (auto& c : f.owned) c->usable = false, c->failed = true;
    SelectableConnection* chosen = f.selector.getNextValidProxy();
    ASSERT_NE(chosen, nullptr);
    // Which connection comes back is random, so the test only checks that this one was asked once
    // to reconnect. The cast holds because the fixture contains nothing but TestConnection
    // objects.
    EXPECT_EQ(static_cast<TestConnection*>(chosen)->forced, 1);
    Fixture empty({});
    EXPECT_EQ(empty.selector.getNextValidProxy(), nullptr);
    EXPECT_EQ(empty.selector.getHashProxyForNormal(1), nullptr);
    EXPECT_EQ(empty.selector.getWeightedForNormal(), nullptr);
}

// The reference ketama ring: four points per key from the MD5 words, node of the first
// point above the value, wrapping around.
uint32_t referenceNode(const std::vector<std::pair<std::string, int>>& nodes, int32_t value) {
    std::vector<std::pair<int32_t, uint32_t>> points;
    for (uint32_t n = 0; n < nodes.size(); ++n) {
        // Weight 40 gives 10 keys, and 7 gives one; the lower limit of 1 keeps a node with a tiny
        // weight on the ring.
        for (int k = 0; k < std::max(nodes[n].second / 4, 1); ++k) {
            std::string key = nodes[n].first + "_" + std::to_string(k);
            unsigned char digest[16];
            unsigned int length = 0;
            EVP_Digest(key.data(), key.size(), digest, &length, EVP_md5(), nullptr);
            for (int w = 0; w < 4; ++w) {
                uint32_t word;
                // Copied in the machine's own byte order.
                std::memcpy(&word, digest + 4 * w, 4);
                // Points are compared as signed numbers, so words with the top bit set come first
                // on the ring.
                points.emplace_back(static_cast<int32_t>(word), n);
            }
        }
    }
    // On equal points the stable sort keeps the node that was listed first.
    std::stable_sort(points.begin(), points.end(),
                     [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& p : points)
        if (p.first > value) return p.second;
    // Needs at least one node, since an empty ring has no front.
    return points.front().second;
}

TEST(EndpointSelection, ConsistentHashMatchesReferenceRing) {
    Fixture f({40, 100, 7});
    for (int64_t code : {int64_t{0}, int64_t{-1}, int64_t{123456789}, int64_t{0x7fffffff12345678},
                         int64_t{-98765}}) {
        // Only the low 32 bits take part: 0x7fffffff12345678 is looked up as 0x12345678.
        int32_t low = static_cast<int32_t>(static_cast<uint32_t>(code));
        // The normal pick ignores weights, so the reference gives each node 100.
        EXPECT_EQ(f.indexOf(f.selector.getConHashProxyForNormal(code)),
                  static_cast<int>(referenceNode(
                      {{"10.0.0.1", 100}, {"10.0.0.2", 100}, {"10.0.0.3", 100}}, low)));
        EXPECT_EQ(f.indexOf(f.selector.getConHashProxyForWeight(code, true)),
                  static_cast<int>(referenceNode(
                      {{"10.0.0.1", 40}, {"10.0.0.2", 100}, {"10.0.0.3", 7}}, low)));
    }
    // A weight-only change does not rebuild the rings or the static-hash order.
    f.selector.getHashProxyForWeight(5, true);
    auto order = f.selector.staticHashOrder();
    size_t ringSize = f.selector.weightRing().size();
    // With a rebuild, this node would go from 10 keys to 25, and the ring would grow.
    f.owned[0]->weight = 100;
    f.selector.setConnections(f.all, f.all);
    f.selector.getConHashProxyForWeight(5, true);
    f.selector.getHashProxyForWeight(5, true);
    EXPECT_EQ(f.selector.weightRing().size(), ringSize);
    EXPECT_EQ(f.selector.staticHashOrder(), order);
}

}  // namespace
}  // namespace kiv
