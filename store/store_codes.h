#pragma once
// Result codes of the store (0 success, negative failures) and the operation codes of the
// bin-log markers. Store codes have no ENO_ name and no message: callers log them as numbers.

#include <cstdint>

namespace tsb {

// X(name, code)
#define TSB_STORE_CODES(X)     \
    X(kStoreOk, 0)             \
    X(kKeyNotFound, -100)      \
    X(kNoTable, -101)          \
    X(kCountMismatch, -102)    \
    X(kNotOpen, -103)          \
    X(kReadOnly, -104)         \
    X(kEmptyTableName, -105)   \
    X(kDropRefused, -106)      \
    X(kMkdirFailed, -107)      \
    X(kOpenFailed, -108)       \
    X(kCreateCfFailed, -109)   \
    X(kMarkerFailed, -110)     \
    X(kBadKey, -111)           \
    X(kSeqMismatch, -112)      \
    X(kWalMarkerFailed, -113)  \
    X(kNoMasterPeer, -114)     \
    X(kValueTooLarge, -116)    \
    X(kWriteInScan, -117)      \
    X(kReadFailed, -120)       \
    X(kWriteFailed, -121)      \
    X(kDeleteFailed, -122)     \
    X(kDropCfFailed, -123)     \
    X(kWalReaderFailed, -125)  \
    X(kApplyBinLogFailed, -126) \
    X(kFlushFailed, -130)      \
    X(kTableExists, -135)

enum StoreCode : int32_t {
#define TSB_STORE_CODE_ENUMERATOR(name, code) name = code,
    TSB_STORE_CODES(TSB_STORE_CODE_ENUMERATOR)
#undef TSB_STORE_CODE_ENUMERATOR
};

// Operation codes of tsb::SelfCmd::opCmd.
enum OpCmd : int32_t {
    OP_NONE = 0,
    OP_SET = 1,
    OP_SET_BAT = 2,
    OP_DEL = 3,
    OP_CREATE_TBL = 4,
    OP_DROP_TBL = 5,
    OP_DEL_RANGE = 6,
    OP_DEL_BAT = 7,
    OP_MERGE = 8,
};

// Replication states of a peer (tsb::RocksPeerState::state).
enum RocksState : int32_t {
    ROCKS_STATE_NONE = 0,
    ROCKS_STATE_INIT = 1,
    ROCKS_STATE_SYNCING = 2,
    ROCKS_STATE_DELAY = 3,
    ROCKS_STATE_ERROR = 4,
};

// Longest key the store accepts; longer keys are refused with kBadKey.
inline constexpr size_t kMaxKeySize = 65536;

}  // namespace tsb
