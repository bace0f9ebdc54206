/*
 * Compresses back-test results for transport and restores snapshots from that form. The three
 * daily page types share one template that joins JSON texts and gzips them, while snapshots go
 * through the binary stream encoder and LZ4. Source data is cleared only after compression
 * succeeds, and a decoded snapshot replaces the caller's only once decoding is complete.
 */
#include "protocol/backtest_pack.h"

#include <utility>

#include "framework/codec/struct_json.h"
#include "framework/codec/zel_exception.h"
#include "framework/codec/zel_stream.h"
#include "framework/util/compress_util.h"

namespace algo {

namespace {

template <typename Page>
bool packRecords(Page& page) {
    const std::string text = kiv::idl::joinJsonTexts(page.data, "|");
    // Compressing into a local keeps partial output out of the page; the swap then hands the
    // buffer over without copying it.
    std::string packed;
    if (!kiv::CompressUtil::compress(kiv::CompressUtil::kGzip, text.data(), text.size(), packed)) {
        page.binData.clear();
        return false;
    }
    page.binData.swap(packed);
    page.data.clear();
    return true;
}

}  // namespace

bool packDailyRecords(BackTestPositionDailyRsp& page) { return packRecords(page); }
bool packDailyRecords(BackTestOrderDailyRsp& page) { return packRecords(page); }
bool packDailyRecords(BackTestClosedPositionDailyRsp& page) { return packRecords(page); }

bool unpackDailyRecords(const std::string& binData, std::string& text) {
    return kiv::CompressUtil::uncompress(kiv::CompressUtil::kGzip, binData.data(), binData.size(), text);
}

bool packSnapshot(const BackTestResultSnap& snap, BackTestResultSnapBin& bin) {
    kiv::ZelOutputStream<kiv::BufferWriterString> os;
    snap.writeTo(os);
    if (!kiv::CompressUtil::compress(kiv::CompressUtil::kLz4, os.buffer, os.length, bin.binBuf)) return false;
    bin.binBytes.clear();
    return true;
}

bool unpackSnapshot(const BackTestResultSnapBin& bin, BackTestResultSnap& snap, std::string& error) {
    // Also selects the wording of the error: with an empty binBuf and 512 bytes in binBytes, a
    // failure reports the vector text and size=512.
    const bool fromText = !bin.binBuf.empty();
    const char* packed = fromText ? bin.binBuf.data() : bin.binBytes.data();
    const size_t size = fromText ? bin.binBuf.size() : bin.binBytes.size();
    std::string body;
    if (!kiv::CompressUtil::uncompress(kiv::CompressUtil::kLz4, packed, size, body)) {
        error = fromText ? "uncompress data failed!!|binBuf size=" : "uncompress vector data failed!!|bufTmp size=";
        error += std::to_string(size);
        return false;
    }
    // A fresh object, so that nothing of what `snap` held survives in absent nested parts.
    BackTestResultSnap decoded;
    // An empty body has nothing to decode, so `decoded` keeps its defaults and still replaces the
    // caller's snapshot.
    if (!body.empty()) {
        // Only ZelException becomes a false result; another exception type passes through to the
        // caller, with `snap` still untouched.
        try {
            kiv::ZelInputStream is(body.data(), body.size());
            decoded.readFrom(is);
        } catch (const kiv::ZelException& failure) {
            error = std::string("decode snapshot failed|") + failure.what();
            return false;
        }
    }
    snap = std::move(decoded);
    return true;
}

}  // namespace algo
