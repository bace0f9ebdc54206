#pragma once
// The packed forms of back-test results.
//
// Daily records: the JSON texts of a page's records joined by "|", gzip-compressed into
// `binData`. The texts are for people and services; nothing reads records back from them.
//
// Snapshots: the encoded BackTestResultSnap as one LZ4 block, in `binBuf` (text) or `binBytes`
// (byte vector); a reader prefers `binBuf`. A snapshot decompresses to at most 100 MiB.

#include <string>

#include "protocol/backtest_result.h"

namespace algo {

// Packs `data` into `binData` and empties `data`. When compression fails, `data` is kept and
// `binData` is left empty, so the records still travel.
bool packDailyRecords(BackTestPositionDailyRsp& page);
bool packDailyRecords(BackTestOrderDailyRsp& page);
bool packDailyRecords(BackTestClosedPositionDailyRsp& page);

// The "|"-joined JSON texts held in a page's `binData`; false when it is not a packed text.
bool unpackDailyRecords(const std::string& binData, std::string& text);

// Encodes and compresses `snap` into `bin.binBuf`, emptying `bin.binBytes`.
bool packSnapshot(const BackTestResultSnap& snap, BackTestResultSnapBin& bin);

// The snapshot of `bin.binBuf`, or of `bin.binBytes` when `binBuf` is empty; when both are empty
// `snap` becomes a default snapshot. On failure `snap` is unchanged and `error` says what failed.
bool unpackSnapshot(const BackTestResultSnapBin& bin, BackTestResultSnap& snap, std::string& error);

}  // namespace algo
