#pragma once
// The exception family of the RPC layer.

#include "framework/base/rz_exception.h"

namespace kiv {

// Base of the RPC layer's exceptions.
KIV_DECLARE_EXCEPTION(KivException, RZ_Exception);

// A connect that failed for any reason other than would-block (NetworkUtil::doConnect).
KIV_DECLARE_EXCEPTION(KivNetConnectException, KivException);

// A failed call, selected by the response's return code (raiseForReturnCode).
KIV_DECLARE_EXCEPTION(KivServerDecodeException, KivException);
KIV_DECLARE_EXCEPTION(KivServerEncodeException, KivException);
KIV_DECLARE_EXCEPTION(KivServerNoFuncException, KivException);
KIV_DECLARE_EXCEPTION(KivServerNoServantException, KivException);
KIV_DECLARE_EXCEPTION(KivServerQueueTimeoutException, KivException);
KIV_DECLARE_EXCEPTION(KivServerUnknownException, KivException);

// Raised by the call path: a synchronous call that timed out, a full request ring, a coroutine
// call where none is available.
KIV_DECLARE_EXCEPTION(KivSyncCallTimeoutException, KivException);
KIV_DECLARE_EXCEPTION(KivClientQueueException, KivException);
KIV_DECLARE_EXCEPTION(KivUseCoroException, KivException);

// Endpoint look-up through the locator failed.
KIV_DECLARE_EXCEPTION(KivRegistryException, KivException);

}  // namespace kiv
