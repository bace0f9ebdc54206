#pragma once
// The order validator chains of one engine resource. They start empty; its init builds them.

#include <string>

#include "engine/base/res_interface.h"

namespace algo {

class OrderValidator : public ResInterface {
  public:
    explicit OrderValidator(const std::string& resName) : ResInterface(resName) {}
};

}  // namespace algo
