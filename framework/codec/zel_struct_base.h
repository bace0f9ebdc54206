#pragma once
// Base of every struct the codec reads and writes. Reading, writing and resetting are
// non-virtual members of each struct, called with the concrete stream type.

#include <cstdint>
#include <string>

namespace kiv {

struct ZelStructBase {
    ZelStructBase() = default;
    ZelStructBase(const ZelStructBase&) = default;
    ZelStructBase(ZelStructBase&&) = default;
    ZelStructBase& operator=(const ZelStructBase&) = default;
    ZelStructBase& operator=(ZelStructBase&&) = default;

    // Qualified name, e.g. "algo::Quote"; the base answers "kiv::ZelStructBase".
    virtual std::string className() const;
    virtual ~ZelStructBase();

    // Decimal places kept for this struct's float and double fields when written; 255 = none.
    // readFrom sets it to the largest precision among the struct's own compressed fields.
    uint8_t precision = 255;
};

}  // namespace kiv
