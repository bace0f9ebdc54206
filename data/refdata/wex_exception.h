#pragma once
// The data side's exception for bad calendar, period and set arguments (error code 0), and for
// the data module's refusals. Its codes are the kit's result codes, never errno values, so the
// coded form carries the message alone.

#include "framework/base/rz_exception.h"

class KIV_EXCEPTION_VISIBLE WexException : public kiv::RZ_Exception {
  public:
    explicit WexException(const std::string& message) : RZ_Exception(message) {}
    WexException(const std::string& message, int32_t code) : RZ_Exception(message, kiv::KitCode{code}) {}
};
