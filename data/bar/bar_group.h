#pragma once
// The compact bar-group form: a KBarGroupBin whose entries carry each bar encoded as a top-level
// KBar, encoded as a top-level struct and compressed as one raw LZ4 block (no length stored).

#include <cstdint>
#include <string>

#include "protocol/bar.h"

namespace Tavrin {

// Empty bytes leave the group untouched; otherwise it is reset and read. Decode errors raise
// the codec's exceptions.
void decodeKBarGroupBin(const std::string& bytes, algo::KBarGroupBin& group);
std::string encodeKBarGroupBin(const algo::KBarGroupBin& group);

// The bar as a top-level KBar: fields at their defaults (doubles within 1e-6 of 0) left out, so
// a default bar gives no bytes.
std::string encodeKBar(const algo::KBar& bar);
algo::TimeStampKBar packKBar(const algo::KBar& bar);
algo::KBarGroupBin packKBarGroup(const algo::KBarGroup& group);
// The bar comes from barBin alone (a default bar when it is empty).
algo::KBar unpackKBar(const algo::TimeStampKBar& entry);
algo::KBarGroup unpackKBarGroup(const algo::KBarGroupBin& group);
// The same two under the names the bar stores' decoders use.
inline algo::KBar barFromTimeStampKBar(const algo::TimeStampKBar& entry) { return unpackKBar(entry); }
inline algo::KBarGroup barGroupFromBin(const algo::KBarGroupBin& group) { return unpackKBarGroup(group); }

// One LZ4 block of the encoded group; false when compression fails.
bool compressKBarGroup(const algo::KBarGroup& group, std::string& out);

// A compressed group back to its bin form. False, with the ERROR line
// "kbar proxy uncompree failed!|bin=<compressed length>" and `out` untouched, when the block does
// not decompress. Bytes that decompress but do not decode raise the codec's exception; `out` is
// untouched then too.
bool binToBarGroupBin(const std::string& bin, algo::KBarGroupBin& out);
// The same, unpacked into bars (unpackKBarGroup); `out` changes only on true.
bool binToBarGroup(const std::string& bin, algo::KBarGroup& out);

// Raw LZ4 block decompression guessing the output size: 16 times the input (8 times from 2048
// bytes on), doubled over at most five attempts, never above 100 MiB. False for an empty input
// or when no attempt yields a byte; `out` then keeps what it held.
bool lz4UncompressRetry(const char* data, uint64_t length, std::string& out);

}  // namespace Tavrin
