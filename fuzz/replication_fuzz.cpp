// Arbitrary bytes on the replication paths of a real temporary store: the first byte picks the
// path, the rest is its input. 0: a getBinLog reply body, decoded and applied as a replica
// would (sequence check on); 1: a shipped batch's raw bytes, applied with the sequence check
// off; 2: a marker blob inside an otherwise valid batch, walked in read and apply mode. Only
// result codes may come back: no crash, no exception.

#include <rocksdb/write_batch.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/codec/zel_exception.h"
#include "store/log_extractor.h"
#include "store/rocks_peer_link.h"
#include "store/rocks_wrapper.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// One store for the whole run. It is never closed: RocksDB's own statics may already be gone
// when exit handlers run; only its folder is removed then.
std::string& storeDir() {
    static std::string dir;
    return dir;
}

tsb::RocksWrapper& store() {
    static tsb::RocksWrapper* instance = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tsb_fuzz_XXXXXX").string();
        storeDir() = mkdtemp(pattern.data());
        std::atexit([] { std::filesystem::remove_all(storeDir()); });
        tsb::RocksConfig config;
        config.write_buffer_size = 1 << 20;
        config.block_cache_size = 1 << 20;
        config.max_open_files = 64;
        auto* opened = new tsb::RocksWrapper();
        require(opened->open(storeDir() + "/db", config) == 0);
        require(opened->createTable("plain") == 0);
        return opened;
    }();
    return *instance;
}

void replyBody(std::string_view bytes) {
    tsb::BinLogRsp rsp;
    try {
        tsb::decodeReplyBody(bytes, rsp);
    } catch (const kiv::ZelException&) {
        return;
    }
    require(store().applyBinLogs(rsp.binLogs, true) <= 0);
}

void rawBatch(std::string_view bytes) {
    tsb::BinLog binLog;
    binLog.preSeqNo = static_cast<int64_t>(store().latestSequenceNumber());
    binLog.data.assign(bytes);
    require(store().applyBinLogs({binLog}, false) <= 0);
}

void markerBlob(std::string_view bytes) {
    rocksdb::WriteBatch batch;
    require(batch.PutLogData(rocksdb::Slice(bytes.data(), bytes.size())).ok());
    require(batch.Put("k", "v").ok());
    tsb::LogExtractor reader;
    require(batch.Iterate(&reader).ok());
    tsb::LogExtractor apply(&store(), 0, false, true);
    require(batch.Iterate(&apply).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: replyBody(bytes); break;
        case 1: rawBatch(bytes); break;
        default: markerBlob(bytes); break;
    }
    return 0;
}
