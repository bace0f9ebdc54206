#pragma once
// The JSON support of generated structs lives in the framework (generated framework code uses
// it too); protocol code may keep naming it algo::idl.

#include "framework/codec/struct_json.h"

namespace algo {
namespace idl = ::kiv::idl;
}  // namespace algo
