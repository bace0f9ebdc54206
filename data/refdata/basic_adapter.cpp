/*
 * Loads the base reference data from a service and keeps a copy on disk for the next start.
 * load_basic steers: it reads the cache file, asks the service with one call whether the held
 * version is current, and fetches the full set of batches only when there is newer data or no
 * usable copy. Calls go through callOnce, which turns exceptions into a result, and decodeReply,
 * which unpacks the answer. New data gathers in a scratch object and replaces the caller's data,
 * the cache files and the held version only once all batches are in.
 */
#include "data/refdata/basic_adapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "data/refdata/basic_rpc_source.h"
#include "framework/base/rz_time_provider.h"
#include "framework/codec/zel_stream.h"
#include "framework/log/rz_log.h"
#include "framework/util/compress_util.h"
#include "framework/util/rz_file.h"

namespace Tavrin {
namespace {

constexpr int32_t kSucc = 0;
// The one service code that load_basic_by_fields answers with another try.
constexpr int32_t kNotReady = 8;
constexpr int32_t kUncompressFail = 11;
// Also the result for a cache file that is too large or raises while being read or decoded.
constexpr int32_t kFileNotExist = 12;
constexpr int32_t kNoInstruments = 13;
constexpr int32_t kNoChange = 16;
// Stands for a load in which no attempt returned at all, so there is no service code to pass on.
constexpr int32_t kCallsFailed = 57;
constexpr uint64_t kMaxVersionFileBytes = 4096;

// `function` has to be a string literal, because it is joined to the literals on both sides of it.
#define BASIC_LOG(level, function) KIV_CLOG("logic", level) << "Tavrin::BasicZelProxyAdapter::" function "|"

int64_t nowMs() { return kiv::RZ_TimeProvider::getInstance()->nowMs(); }

// -1 when the path is not a regular file.
int64_t regularFileSize(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return info.st_size;
}

std::string sizes(const algo::DataBase& data) {
    return "refDatas.size=" + std::to_string(data.refDatas.size()) + "|factors.size=" +
           std::to_string(data.factors.size()) + "|exFactors.size=" + std::to_string(data.exFactors.size()) +
           "|tradingDays.size=" + std::to_string(data.tradingDays.size()) + "|mST.size=" +
           std::to_string(data.mST.size()) + "|mStop.size=" + std::to_string(data.mStop.size()) +
           "|constIndex.size=" + std::to_string(data.constIndex.constIndexInfos.size()) +
           "|marketSessions.size=" + std::to_string(data.marketSessions.size());
}

// Writes the whole text beside `path`, flushes it to disk and renames it over `path`, so a
// reader sees the old file or the new one, never a torn one. False (errno set) on failure.
bool replaceFile(const std::string& path, const std::string& text) {
    // The temporary file lies in the target's directory, since rename replaces a file atomically
    // only within one file system. The process id keeps two processes from writing into the same
    // temporary file.
    const std::string temp = path + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from `done`; an interrupted call
    // is simply repeated.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The flush comes before the rename: otherwise a crash could leave the new name pointing at
    // contents that never reached the disk.
    const bool written = done == text.size() && ::fsync(fd) == 0;
    // close and unlink can overwrite errno, so the cause is saved first and put back at the end
    // for the caller's log line.
    const int savedErrno = errno;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        // With `written` true it was the rename that failed and errno is fresh; otherwise the
        // saved value tells why the write or the flush failed.
        const int failure = written ? errno : savedErrno;
        ::unlink(temp.c_str());
        errno = failure;
        return false;
    }
    return true;
}

// A rename is an entry in the directory, so the directory needs its own flush to make it last
// through a crash. Failures are ignored; the files are already in place by then.
void syncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string encodeDataBase(const algo::DataBase& data) {
    kiv::ZelOutputStream<kiv::BufferWriterString> os;
    data.writeTo(os);
    return os.takeBuffer();
}

// Malformed bytes raise, possibly with `data` half filled, so both callers in this adapter catch
// and reset it.
void decodeDataBase(const std::string& bytes, algo::DataBase& data) {
    kiv::ZelInputStream is(bytes.data(), bytes.size());
    data.readFrom(is);
}

void BasicAdapter::add_listener(const std::weak_ptr<BasicListener>& listener) {
    std::lock_guard<std::mutex> lock(listenersMutex);
    listeners.push_back(listener);
}

// Listeners are held weakly, so registering does not keep one alive. The live ones are collected
// under the lock and called after it is released, which lets a listener call add_listener from its
// callback without a deadlock. The strong copies keep each listener alive until its call is done.
void BasicAdapter::notify_listeners(int32_t what) {
    std::vector<std::shared_ptr<BasicListener>> alive;
    {
        std::lock_guard<std::mutex> lock(listenersMutex);
        // Dropping expired entries here keeps the list from growing; an owner may still let go
        // right after this, so lock() is tested as well.
        std::erase_if(listeners, [](const std::weak_ptr<BasicListener>& l) { return l.expired(); });
        for (const auto& listener : listeners)
            if (auto held = listener.lock()) alive.push_back(std::move(held));
    }
    for (const auto& listener : alive) listener->on_basic_notify(what);
}

// Each string is one request, with the comma inside it. The order is a contract: checkFreshness
// asks for the first entry, and loadRemaining picks the members to take by position, so a change
// here needs one there.
const std::vector<std::string>& BasicZelProxyAdapter::batchFields() {
    static const std::vector<std::string> fields{"marketSessions,tradingDays", "constIndex", "mST,mStop",
                                                 "exFactors", "refDatas,factors"};
    return fields;
}

BasicZelProxyAdapter::BasicZelProxyAdapter(const ServiceEndpoint& slot, const std::string& cacheDir,
                                           std::shared_ptr<BaseDataSource> dataSource, uint32_t freshnessTimeout)
    : source(std::move(dataSource)),
      freshnessTimeoutMs(freshnessTimeout),
      sleep([](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }) {
    // Checked before the directory is made, so a missing source leaves nothing behind on disk.
    if (!source)
        throw std::logic_error("[ENO_DATA_NOT_READY]Module [data] basic info proxy[" + slot.endpoint.toString() +
                               "] connect fail");
    kiv::RZ_File::makeDirs(cacheDir);
    cache_path = cacheDir;
}

BasicZelProxyAdapter::BasicZelProxyAdapter(const ServiceEndpoint& slot, const std::string& cacheDir,
                                           const std::map<std::string, std::string>& headers,
                                           uint32_t freshnessTimeout)
    : BasicZelProxyAdapter(slot, cacheDir, makeRpcBaseDataSource(slot, headers), freshnessTimeout) {}

std::string BasicZelProxyAdapter::cacheFile() const { return cache_path + "/" + kCacheFileName; }
std::string BasicZelProxyAdapter::versionFile() const { return cache_path + "/" + kVersionFileName; }

BasicZelProxyAdapter::Attempt BasicZelProxyAdapter::callOnce(const algo::DataBaseReq& request,
                                                             algo::DataBaseRspBin& reply, int64_t timeoutMs,
                                                             int32_t& rc) {
    try {
        // The reply is cleared for each try, so nothing from an earlier attempt can mix with this
        // one. `rc` has a meaning only when the result is kReturned.
        reply = algo::DataBaseRspBin();
        rc = source->getDataBaseBin(request, reply, timeoutMs);
        return Attempt::kReturned;
    } catch (const std::exception& e) {
        BASIC_LOG(error, "load_basic_by_fields") << "load base data failed|" << request.fields << "|" << e.what() << std::endl;
    } catch (...) {
        BASIC_LOG(error, "load_basic_by_fields") << "load base data failed|" << request.fields << "|unknown exception" << std::endl;
    }
    return Attempt::kRaised;
}

int32_t BasicZelProxyAdapter::decodeReply(const std::string& fields, const algo::DataBaseRspBin& reply,
                                          int64_t startMs, std::string& outVersion, algo::DataBase& data) {
    BASIC_LOG(debug, "load_basic_by_fields") << "load base data finished|" << fields << "|size="
                                             << reply.binData.size() << "|elapse=" << (nowMs() - startMs) << std::endl;
    // `data` is emptied first and again when decoding raises, so a failure leaves no partial
    // records. `outVersion` changes only on success, so a failed batch cannot pass off old data as
    // the new version.
    data = algo::DataBase();
    std::string bytes;
    if (!kiv::CompressUtil::lz4Uncompress(reply.binData.data(), reply.binData.size(), bytes)) return kUncompressFail;
    try {
        decodeDataBase(bytes, data);
    } catch (const std::exception& e) {
        // A malformed record is a failed batch, not a failed start-up.
        BASIC_LOG(error, "load_basic_by_fields") << "load base data failed|" << fields << "|" << e.what() << std::endl;
        data = algo::DataBase();
        return kUncompressFail;
    }
    outVersion = reply.version;
    return kSucc;
}

int32_t BasicZelProxyAdapter::load_basic_by_fields(const std::string& fields, std::string& inOutVersion,
                                                   algo::DataBase& data) {
    const int64_t start = nowMs();
    algo::DataBaseReq request;
    request.version = inOutVersion;
    request.fields = fields;
    algo::DataBaseRspBin reply;
    int32_t rc = kSucc;
    bool returned = false;
    // The bound is inclusive, so there are kRetries + 1 calls; a limit of 2 would mean attempts 0,
    // 1 and 2. Exceptions and "not ready" lead to another try, each with its own pause, while
    // success, "no change" and other codes end the loop at once.
    for (int32_t attempt = 0; attempt <= kRetries; ++attempt) {
        int32_t code = kSucc;
        if (callOnce(request, reply, kCallTimeoutMs, code) == Attempt::kRaised) {
            sleep(kFailurePauseMs);
            continue;
        }
        returned = true;
        rc = code;
        if (rc == kNoChange) return kNoChange;
        if (rc == kSucc) return decodeReply(fields, reply, start, inOutVersion, data);
        if (rc != kNotReady) {
            const std::string line = "load base data failed|" + fields + "|rc=" + std::to_string(rc);
            BASIC_LOG(error, "load_basic_by_fields") << line << std::endl;
            std::cout << line << std::endl;
            return rc;
        }
        sleep(kNotReadyPauseMs);
    }
    // After the loop `rc` can only be 8, as other codes have returned already. Attempts that go
    // raised, 8, raised therefore end with 8, and only a run in which every call raised gives 57.
    if (!returned) {
        BASIC_LOG(error, "load_basic_by_fields") << "load base data failed|" << fields << "|attempts exhausted" << std::endl;
        return kCallsFailed;
    }
    BASIC_LOG(error, "load_basic_by_fields") << "load base data failed|" << fields << "|rc=" << rc << std::endl;
    return rc;
}

int32_t BasicZelProxyAdapter::load_basic_data_from_local(const std::string& path, std::string& outVersion,
                                                         algo::DataBase& data) {
    const int64_t size = regularFileSize(path);
    if (size < 0) return kFileNotExist;
    // The size is tested before reading, so an oversized file is never pulled into memory.
    if (static_cast<uint64_t>(size) > kMaxCacheFileBytes) {
        BASIC_LOG(error, "load_basic") << "basedata cache file too large|" << path << "|size=" << size << std::endl;
        return kFileNotExist;
    }
    std::string stored;
    try {
        const std::string bytes = kiv::RZ_File::readAll(path);
        // The file has the shape of a service reply, but its binData is the plain encoding that
        // writeCacheFiles stored, not an LZ4 block, so it is decoded directly.
        algo::DataBaseRspBin file;
        if (!bytes.empty()) {
            kiv::ZelInputStream is(bytes.data(), bytes.size());
            file.readFrom(is);
        }
        data = algo::DataBase();
        if (!file.binData.empty()) decodeDataBase(file.binData, data);
        stored = file.version;
    } catch (const std::exception& e) {
        std::cout << "execption:" << e.what() << std::endl;
        data = algo::DataBase();
        return kFileNotExist;
    } catch (...) {
        std::cout << "unknown execption" << std::endl;
        data = algo::DataBase();
        return kFileNotExist;
    }
    // An empty file or an empty record also ends here. The version is handed out only below, so
    // unusable data never brings its version along.
    if (data.refDatas.empty()) return kNoInstruments;
    outVersion = stored;
    return kSucc;
}

// One call with the held version. `changed` tells whether the service sent newer data (then in
// `batchOne`); false on any failure, which keeps the local data.
bool BasicZelProxyAdapter::checkFreshness(algo::DataBase& batchOne, std::string& newVersion, bool& changed) {
    const int64_t start = nowMs();
    const std::string& fields = batchFields().front();
    algo::DataBaseReq request;
    request.version = version;
    request.fields = fields;
    algo::DataBaseRspBin reply;
    int32_t rc = kSucc;
    changed = false;
    // A single try with its own time-out, unlike the retried batches, because local data is
    // already at hand to fall back on.
    if (callOnce(request, reply, freshnessTimeoutMs, rc) == Attempt::kRaised) return false;
    if (rc != kSucc) {
        if (rc != kNoChange) BASIC_LOG(error, "load_basic") << "basedata freshness check failed|rc=" << rc << std::endl;
        // "No change" is a successful check with `changed` still false; other codes count as a
        // failed one.
        return rc == kNoChange;
    }
    newVersion = version;
    if (decodeReply(fields, reply, start, newVersion, batchOne) != kSucc) return false;
    changed = true;
    return true;
}

// Batches 2 to 5 into `scratch`, each with an empty version so that the service sends data.
bool BasicZelProxyAdapter::loadRemaining(algo::DataBase& scratch) {
    const auto& fields = batchFields();
    // Starts at 1 because the caller already has the first batch in `scratch`. Only the members a
    // batch asked for are moved, so the others are not overwritten with empty ones. On failure
    // `scratch` is left partly filled and must be dropped.
    for (size_t i = 1; i < fields.size(); ++i) {
        std::string none;
        algo::DataBase batch;
        // The version that comes back in `none` is discarded; the first batch's version stands for
        // the whole set. Even "no change" counts as a failure here, since it brings no data.
        if (load_basic_by_fields(fields[i], none, batch) != kSucc) return false;
        if (i == 1) scratch.constIndex = std::move(batch.constIndex);
        if (i == 2) {
            scratch.mST = std::move(batch.mST);
            scratch.mStop = std::move(batch.mStop);
        }
        if (i == 3) scratch.exFactors = std::move(batch.exFactors);
        if (i == 4) {
            scratch.refDatas = std::move(batch.refDatas);
            scratch.factors = std::move(batch.factors);
        }
    }
    return true;
}

void BasicZelProxyAdapter::writeCacheFiles(const algo::DataBase& data, const std::string& newVersion) {
    try {
        algo::DataBaseRspBin file;
        file.version = newVersion;
        file.binData = encodeDataBase(data);
        kiv::ZelOutputStream<kiv::BufferWriterString> os;
        file.writeTo(os);
        // The data goes first and the version file second: if the data cannot be written, the
        // version file keeps its old value and does not run ahead of it. A failure is logged only,
        // as the loaded data can be used without the files.
        if (!replaceFile(cacheFile(), os.takeBuffer())) {
            BASIC_LOG(error, "load_basic") << "write basedata cache failed|" << cacheFile() << "|" << std::strerror(errno) << std::endl;
            return;
        }
        if (!replaceFile(versionFile(), newVersion))
            BASIC_LOG(error, "load_basic") << "write version failed|" << versionFile() << "|" << std::strerror(errno) << std::endl;
        syncDirectory(cache_path);
    } catch (const std::exception& e) {
        BASIC_LOG(error, "load_basic") << "write basedata cache failed|" << e.what() << std::endl;
    }
}

bool BasicZelProxyAdapter::load_basic(bool useLocal, algo::DataBase& data) {
    const int64_t start = nowMs();
    const std::string cache = cacheFile();
    if (version.empty()) {
        // The version file is read only while no version is held, and only up to 4096 bytes, so a
        // stray large file is ignored.
        const int64_t size = regularFileSize(versionFile());
        if (size >= 0 && static_cast<uint64_t>(size) <= kMaxVersionFileBytes) version = kiv::RZ_File::readAll(versionFile());
    }
    BASIC_LOG(debug, "load_basic") << "basedata_cache_file=" << cache << "|version=" << version
                                   << "|elapse=" << (nowMs() - start) << std::endl;
    algo::DataBase scratch;
    std::string newVersion;
    bool haveBatchOne = false;
    // Without useLocal the cache is not read, but a full load still rewrites it at the end.
    if (useLocal) {
        algo::DataBase local;
        std::string stored = version;
        const int32_t rc = load_basic_data_from_local(cache, stored, local);
        if (rc == kSucc) {
            // The version inside the cache file wins over the version file, since it was stored
            // together with the data. If the files say 7 and 5, the check below sends 7.
            version = stored;
            BASIC_LOG(debug, "load_basic") << "load_basic_data_from_local success|basedata_cache_file=" << cache
                                           << "|version=" << version << "|rc=0" << std::endl;
            bool changed = false;
            if (checkFreshness(scratch, newVersion, changed) && !changed)
                BASIC_LOG(debug, "load_basic") << "basedata no change,version=" << version << sizes(local) << std::endl;
            // Covers both an unchanged version and a failed check, so an unreachable service does
            // not stop a start that has local data.
            if (!changed) {
                data = std::move(local);
                return true;
            }
            // The check has already put the first batch into `scratch`, so the full load below is
            // skipped. If the rest fails, the held version stays that of the local data, and a
            // later load will ask with it again.
            haveBatchOne = true;
            if (!loadRemaining(scratch)) {
                // The service's newer data did not arrive whole: the cache file's data stands.
                data = std::move(local);
                return true;
            }
        } else if (::access(cache.c_str(), F_OK) != 0) {
            // A new cache: nothing is wrong, the service's data fills it.
            BASIC_LOG(info, "load_basic") << "no basedata cache file yet|basedata_cache_file=" << cache << std::endl;
        } else {
            BASIC_LOG(error, "load_basic") << "load_basic_data_from_local failed|basedata_cache_file=" << cache
                                           << "|version=" << version << "|rc=" << rc << std::endl;
        }
    }
    if (!haveBatchOne) {
        // Without local data the held version is not sent: a "no change" would leave us empty.
        const int32_t rc = load_basic_by_fields(batchFields().front(), newVersion, scratch);
        if (rc != kSucc) {
            BASIC_LOG(error, "load_basic") << "load base data failed" << std::endl;
            std::cout << "load base data failed" << std::endl;
            return false;
        }
        BASIC_LOG(debug, "load_basic") << "basedata_cache_file=" << cache << "|local_version=" << version
                                       << "|version=" << newVersion << std::endl;
        // Returns with the caller's `data` untouched and nothing written to disk.
        if (!loadRemaining(scratch)) return false;
    }
    // The files are written before the move below, which empties `scratch`. The new version is
    // adopted only here, when the whole set has arrived.
    writeCacheFiles(scratch, newVersion);
    version = newVersion;
    data = std::move(scratch);
    BASIC_LOG(debug, "load_basic") << "basedata version=" << version << sizes(data) << std::endl;
    return true;
}

}  // namespace Tavrin
