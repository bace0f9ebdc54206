/*
 * Checks a hash ring that maps signed 32-bit values to node indexes. Points are placed by hand or
 * derived from a node name, put in order with sortNode, and then searched through findNode. A
 * value between two points belongs to the higher one, and a value past the last point wraps to the
 * lowest. Tests that read points() by position without sorting depend on insertion order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "framework/util/rz_hash_ring.h"
#include "framework/util/rz_md5.h"

using namespace kiv;

namespace {

// 99 is no index used here, so a lookup that reports success without setting the index shows up as
// a mismatch.
uint32_t node(const RZ_HashRing& ring, int32_t value) {
    uint32_t index = 99;
    EXPECT_EQ(ring.findNode(value, index), 0) << value;
    return index;
}

}  // namespace

TEST(HashRingTest, LookupOnFixedPoints) {
    RZ_HashRing ring(0);
    const uint32_t A = 0, B = 1, C = 2, D = 3;
    ring.addPoint(40, D);
    ring.addPoint(10, A);
    ring.addPoint(30, C);
    ring.addPoint(20, B);
    ring.sortNode();
    // A value equal to the lowest point gets that point's node, but one equal to a later point
    // moves on: 10 gives A, 20 passes B and gives C, and 40 wraps to A.
    const std::pair<int32_t, uint32_t> cases[] = {{5, A},  {10, A}, {15, B}, {20, C},
                                                  {39, D}, {40, A}, {41, A}, {-100, A}};
    for (const auto& [value, expected] : cases) EXPECT_EQ(node(ring, value), expected) << value;
}

TEST(HashRingTest, NegativePointsComeFirst) {
    RZ_HashRing ring(1);
    ring.addPoint(100, 0);
    ring.addPoint(static_cast<int32_t>(0x80000010u), 1);  // top bit set: negative
    ring.addPoint(-5, 2);
    ring.sortNode();
    ASSERT_EQ(ring.points().front().second, 1u);
    EXPECT_EQ(ring.points()[1].first, -5);
    EXPECT_EQ(node(ring, -6), 2u);
    EXPECT_EQ(node(ring, 50), 0u);
    EXPECT_EQ(node(ring, 101), 1u);
}

TEST(HashRingTest, EmptyRingAndNoReplicas) {
    RZ_HashRing ring(0);
    EXPECT_EQ(ring.addNode("srv", 3, 0), 0);
    EXPECT_EQ(ring.addNode("srv", 3, -2), 0);
    EXPECT_EQ(ring.size(), 0u);
    // Starts at 7 to show that a failed lookup still resets the index to 0.
    uint32_t index = 7;
    EXPECT_EQ(ring.findNode(12, index), -1);
    EXPECT_EQ(index, 0u);
}

TEST(HashRingTest, PointsPerReplicaAndTheirValues) {
    RZ_HashRing ketama(0);
    ketama.addNode("srv1", 0, 25);
    ketama.sortNode();
    EXPECT_EQ(ketama.size(), 100u);
    for (int32_t value : {INT32_MIN, -1, 0, 1, 123456789, INT32_MAX})
        EXPECT_EQ(node(ketama, value), 0u);

    // Replica 3 of srv1 is the key "srv1_3"; its four digest words are four points.
    RZ_HashRing one(0);
    // This ring must stay unsorted: replica 3 begins at point 3 * 4 = 12 only in insertion order.
    one.addNode("srv1", 5, 4);
    const std::vector<uint8_t> d = RZ_MD5::digestBytes(std::string("srv1_3"));
    for (int word = 0; word < 4; ++word) {
        const uint32_t expected = d[4 * word] | d[4 * word + 1] << 8 | d[4 * word + 2] << 16 |
                                  static_cast<uint32_t>(d[4 * word + 3]) << 24;
        EXPECT_EQ(static_cast<uint32_t>(one.points()[12 + word].first), expected);
        EXPECT_EQ(one.points()[12 + word].second, 5u);
    }

    // Here each replica gives a single point, the XOR of its four digest words, so two nodes make
    // 50 and replica 3 of srv1 is point 3.
    RZ_HashRing plain(7);
    plain.addNode("srv1", 1, 25);
    plain.addNode("srv2", 2, 25);
    EXPECT_EQ(plain.size(), 50u);
    RZ_DefaultHashAlg xorWords;
    const uint32_t expected =
        (d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24) ^
        (d[4] | d[5] << 8 | d[6] << 16 | static_cast<uint32_t>(d[7]) << 24) ^
        (d[8] | d[9] << 8 | d[10] << 16 | static_cast<uint32_t>(d[11]) << 24) ^
        (d[12] | d[13] << 8 | d[14] << 16 | static_cast<uint32_t>(d[15]) << 24);
    EXPECT_EQ(xorWords.hash("srv1_3", 6), expected);
    EXPECT_EQ(static_cast<uint32_t>(plain.points()[3].first), expected);
    EXPECT_EQ(xorWords.getHashType(), 1);
    RZ_KetamaHashAlg firstWord;
    EXPECT_EQ(firstWord.getHashType(), 0);
    EXPECT_EQ(firstWord.hash("srv1_3", 6), static_cast<uint32_t>(one.points()[12].first));
}

TEST(HashRingTest, RemovingANodeMovesOnlyItsKeys) {
    RZ_HashRing full(0), reduced(0);
    for (uint32_t i = 0; i < 4; ++i) {
        full.addNode("server" + std::to_string(i), i, 25);
        if (i != 2) reduced.addNode("server" + std::to_string(i), i, 25);
    }
    full.sortNode();
    reduced.sortNode();
    std::set<uint32_t> seen;
    // The upper bound stops one step short of INT32_MAX, since the last addition would otherwise
    // overflow a signed integer.
    for (int32_t value = INT32_MIN + 7; value < INT32_MAX - 40000000; value += 40000000) {
        const uint32_t before = node(full, value);
        seen.insert(before);
        if (before != 2) {
            EXPECT_EQ(node(reduced, value), before) << value;
        }
    }
    // Without this, the comparison above could pass with hardly any node being hit.
    EXPECT_EQ(seen.size(), 4u);
}
