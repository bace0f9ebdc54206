/*
 * Maps 32-bit hash values to node indexes through a list of points. Points are appended unsorted,
 * so sortNode has to run after the last addition and before findNode, which searches by bisection.
 * Points and looked-up values compare as signed numbers, so a digest word of 0xFFFFFFFF becomes -1
 * and sorts below 0.
 */
#include "framework/util/rz_hash_ring.h"

#include <algorithm>

#include "framework/util/rz_digest_blocks.h"
#include "framework/util/rz_md5.h"

namespace kiv {

using digest_blocks::loadLe32;

uint32_t RZ_DefaultHashAlg::hash(const char* data, size_t length) {
    uint8_t digest[16];
    RZ_MD5::digest(data, length, digest);
    return loadLe32(digest) ^ loadLe32(digest + 4) ^ loadLe32(digest + 8) ^ loadLe32(digest + 12);
}

uint32_t RZ_KetamaHashAlg::hash(const char* data, size_t length) {
    uint8_t digest[16];
    RZ_MD5::digest(data, length, digest);
    return loadLe32(digest);
}

RZ_HashRing::RZ_HashRing(int hashType) {
    if (hashType == 0)
        algorithm_ = new RZ_KetamaHashAlg();
    else
        algorithm_ = new RZ_DefaultHashAlg();
}

int RZ_HashRing::addNode(const std::string& name, uint32_t index, int replicas) {
    if (!algorithm_) return -1;
    const bool ketama = algorithm_->getHashType() == 0;
    for (int replica = 0; replica < replicas; ++replica) {
        const std::string key = name + "_" + std::to_string(replica);
        if (!ketama) {
            points_.emplace_back(static_cast<int32_t>(algorithm_->hash(key.data(), key.size())),
                                 index);
            continue;
        }
        // Ketama takes four words from one digest here, since hash() returns just the first. With
        // 100 replicas a node gets 400 points, against 100 on the other path.
        uint8_t digest[16];
        RZ_MD5::digest(key.data(), key.size(), digest);
        for (int word = 0; word < 4; ++word)
            points_.emplace_back(static_cast<int32_t>(loadLe32(digest + 4 * word)), index);
    }
    return 0;
}

void RZ_HashRing::sortNode() {
    std::sort(points_.begin(), points_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
}

int RZ_HashRing::findNode(int32_t value, uint32_t& index) const {
    index = 0;
    if (!algorithm_ || points_.empty()) return -1;
    // With points -5, 10 and 20, a value of 10 reaches the owner of 20, while 20 wraps to the
    // owner of -5. Past this test upper_bound cannot return end().
    if (value <= points_.front().first || value >= points_.back().first) {
        index = points_.front().second;
        return 0;
    }
    const auto next =
        std::upper_bound(points_.begin(), points_.end(), value,
                         [](int32_t v, const auto& point) { return v < point.first; });
    index = next->second;
    return 0;
}

}  // namespace kiv
