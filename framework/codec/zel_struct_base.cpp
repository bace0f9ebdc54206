/*
 * Defines the base struct's two virtual members out of line.
 */
#include "framework/codec/zel_struct_base.h"

namespace kiv {

std::string ZelStructBase::className() const {
    return "kiv::ZelStructBase";
}

ZelStructBase::~ZelStructBase() = default;

}  // namespace kiv
