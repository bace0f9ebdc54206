#pragma once
// Consistent hashing: a ring of points, each owned by a node index, so that a hash value keeps
// reaching the same node while other nodes come and go. Points come from MD5 digests of
// "<name>_<replica>".

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/base/rz_handle.h"

namespace kiv {

class RZ_HashAlgorithm : public RZ_HandleBase {
  public:
    ~RZ_HashAlgorithm() override = default;
    virtual uint32_t hash(const char* data, size_t length) = 0;
    virtual int getHashType() = 0;
};

using RZ_HashAlgorithmPtr = RZ_AutoPtr<RZ_HashAlgorithm>;

// XOR of the four little-endian words of the MD5 digest; one point per replica.
class RZ_DefaultHashAlg : public RZ_HashAlgorithm {
  public:
    uint32_t hash(const char* data, size_t length) override;
    int getHashType() override { return 1; }
};

// The first little-endian word of the MD5 digest; a ring places four points per replica.
class RZ_KetamaHashAlg : public RZ_HashAlgorithm {
  public:
    uint32_t hash(const char* data, size_t length) override;
    int getHashType() override { return 0; }
};

class RZ_HashRing {
  public:
    // Hash type 0 selects the ketama algorithm, anything else the default one.
    explicit RZ_HashRing(int hashType);

    // Appends the node's points (unsorted); 0, or -1 without an algorithm.
    int addNode(const std::string& name, uint32_t index, int replicas);
    // Appends one point as it is, for owners that place nodes by their own hash.
    void addPoint(int32_t point, uint32_t index) { points_.emplace_back(point, index); }
    // Ascending by point, compared as signed 32-bit values.
    void sortNode();
    // 0 with the owner of the first point above `value` (wrapping to the smallest point);
    // -1 with index 0 when the ring is empty or has no algorithm.
    int findNode(int32_t value, uint32_t& index) const;
    void clear() { points_.clear(); }
    size_t size() const { return points_.size(); }

    // (point, node index)
    const std::vector<std::pair<int32_t, uint32_t>>& points() const { return points_; }

  private:
    std::vector<std::pair<int32_t, uint32_t>> points_;
    RZ_HashAlgorithmPtr algorithm_;
};

}  // namespace kiv
