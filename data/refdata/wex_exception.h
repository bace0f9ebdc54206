#pragma once
// The data side's exception for bad calendar, period and set arguments (error code 0).

#include "framework/base/rz_exception.h"

KIV_DECLARE_EXCEPTION(WexException, kiv::RZ_Exception);
