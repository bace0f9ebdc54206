#pragma once
// The exception family of the RPC layer.

#include "framework/base/rz_exception.h"

namespace kiv {

// Base of the RPC layer's exceptions.
KIV_DECLARE_EXCEPTION(KivException, RZ_Exception);

// A connect that failed for any reason other than would-block (NetworkUtil::doConnect).
KIV_DECLARE_EXCEPTION(KivNetConnectException, KivException);

}  // namespace kiv
