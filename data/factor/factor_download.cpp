// The download side of the factor service client: fills the factor tables of the cache.
#include <chrono>
#include <exception>
#include <set>

#include "common/eno_codes.h"
#include "data/factor/factor_service.h"
#include "data/cache/factor_messages.h"
#include "framework/log/rz_log.h"

namespace Tavrin {
namespace {

// Counts the first call too, so there are at most ten waits of 15 seconds, 150 in all.
constexpr int kMaxFactorCalls = 11;
constexpr int kNotReadyWaitSeconds = 15;
constexpr int32_t kDailyStorage = 1;

// A steady clock does not jump when the system time is set; its readings are useful only as
// differences.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Asks for a single table; both dates are passed on unchanged.
algo::FactorDataReq downloadRequest(const std::string& user, const std::string& table, int start, int end) {
    algo::FactorDataReq request;
    request.clientInfo.user = user;
    request.startDate = start;
    request.endDate = end;
    request.factors = {table};
    request.compressType = 2;
    request.symbolSets = {{"CS.SET", 0}};
    request.extFlag1 = false;
    request.extFlag2 = true;
    request.extValue = 1;
    return request;
}

// The service's result of the last call that returned; 13 when none did.
int fetch(FactorCallArgs& args, const algo::FactorDataReq& request, algo::FactorDataRsp& reply,
          const std::string& names, const BarSleeper& sleeper) {
    // Stands in when the caller gave no context, so the call has a map to refer to.
    static const std::map<std::string, std::string> kNoContext;
    // Remains the result if every call throws.
    int rc = ENO_DATA_RD_EXCEPTION;
    for (int call = 0; call < kMaxFactorCalls; ++call) {
        // Only "not ready" is worth waiting for; other failures are retried at once. An exception
        // leaves rc alone, so a throw after "not ready" is still followed by a wait.
        if (call > 0 && rc == ENO_DATA_NOT_READY) sleeper(kNotReadyWaitSeconds);
        try {
            // Starts each attempt with a clean reply, so nothing from a failed one mixes into the
            // next.
            reply = algo::FactorDataRsp();
            rc = args.proxy->getFactorData(request, reply, args.context ? *args.context : kNoContext);
        } catch (const std::exception& error) {
            KIV_CLOG("logic", error) << "getFactorData exception|" << error.what() << "|" << names << std::endl;
            continue;
        } catch (...) {
            KIV_CLOG("logic", error) << "getFactorData unknown exception|" << names << std::endl;
            continue;
        }
        if (rc == 0) break;
    }
    return rc;
}

}  // namespace

// Fetches one table, decodes the reply and saves every series and table in it to the cache.
// Returns 0 or the code of the step that failed; args.speed is set once a reply has arrived, even
// if a later step fails.
int sync_factor_data(FactorCallArgs& args, const std::string& user, const std::string& table,
                     const std::shared_ptr<DataCacheProxy>& cache, const BarSleeper& sleeper) {
    const algo::FactorDataReq request = downloadRequest(user, table, args.start_date, args.end_date);
    const int64_t began = steadyMs();
    algo::FactorDataRsp reply;
    if (!args.proxy) return ENO_DATA_RD_EXCEPTION;
    const int rc = fetch(args, request, reply, table, sleeper);
    if (rc != 0) {
        KIV_CLOG("logic", error) << "getFactorData failed|" << rc << "|" << table << std::endl;
        return rc;
    }
    const size_t size = reply.data.size();
    // Reply size per millisecond, with retries and waits counted in the time. The added 1 avoids a
    // division by zero: 3000 in 2 ms gives 1000.
    args.speed = static_cast<double>(size) / static_cast<double>(steadyMs() - began + 1);

    algo::CompactFactorField field;
    int decoded = ENO_DATA_UNCOMPRESS_FAIL;
    try {
        decoded = uncompressRspToObj(reply, field);
    } catch (const std::exception&) {
        // A decoder that throws is handled like one that returns a failure code.
        decoded = ENO_DATA_UNCOMPRESS_FAIL;
    }
    if (decoded != 0) {
        KIV_CLOG("logic", error) << "objToBinAndCompress failed|rc=" << decoded << std::endl;
        // The caller gets this one code whatever the decoder returned; the decoder's own code
        // appears only in the log.
        return ENO_DATA_COMPRESS_FAIL;
    }
    // A failed save does not stop the others. With several failures the last code is returned, and
    // entries saved before or after a failure stay in the cache.
    int failedSave = 0;
    for (const auto& [name, symbols] : field.seriesFields) {
        KIV_CLOG("logic", debug) << "save data " << name << std::endl;
        if (const int saved = cache->save_data(name, symbols); saved != 0) failedSave = saved;
    }
    for (const auto& [name, symbols] : field.tableFields) {
        KIV_CLOG("logic", debug) << "save data " << name << std::endl;
        if (const int saved = cache->save_data(name, symbols); saved != 0) failedSave = saved;
    }
    if (failedSave != 0) {
        KIV_CLOG("logic", error) << "save_data failed|table=" << table << "|rc=" << failedSave << std::endl;
        return failedSave;
    }
    // An empty reply is an error only for a table stored daily. For other storage kinds, without a
    // provider, or when the metadata lookup fails, it counts as a finished download.
    if (is_compact_field_empty(field) && args.provider) {
        FactorMeta meta;
        if (args.provider->get_factor_meta(table, meta) == 0 && meta.storage == kDailyStorage) {
            return ENO_DATA_NOT_EXSIT;
        }
    }
    KIV_CLOG("logic", debug) << "download finished|" << table << "|startDate=" << args.start_date
                             << "|endDate=" << args.end_date << "|speed=" << args.speed << "|size=" << size
                             << "|elapse=" << steadyMs() - began << std::endl;
    return 0;
}

int FactorDataZelProvider::download(const std::string& table, int start_date, int end_date) {
    // The locked pointer keeps the cache alive until the download has returned.
    const auto held = cache.lock();
    if (!held) {
        KIV_CLOG("logic", error) << "cache proxy is null" << std::endl;
        return ENO_DATA_NOT_EXIST;
    }
    FactorCallArgs args;
    args.provider = this;
    args.proxy = proxy;
    // Points at the provider's own member, which is enough because args does not outlive this
    // call.
    args.context = &context;
    args.start_date = start_date;
    args.end_date = end_date;
    return sync_factor_data(args, user, table, held, sleeper_);
}

int FactorDataZelProvider::download_one_day(const std::string& table, int date) {
    return download(table, date, date);
}

int FactorDataZelProvider::download_by_range(const std::string& table, int start_date, int end_date) {
    return download(table, start_date, end_date);
}

// Does nothing and reports success.
int FactorDataZelProvider::download_min_kbar(const std::string&, const std::vector<std::string>&, int) { return 0; }

bool FactorDataZelProvider::is_support_table(const std::string& table) {
    FactorMeta meta;
    return get_factor_meta(table, meta) == 0;
}

// An unknown factor gives false, the same answer as one stored daily.
bool FactorDataZelProvider::is_download_by_range(const std::string& table) {
    FactorMeta meta;
    return get_factor_meta(table, meta) == 0 && meta.storage != kDailyStorage;
}

bool FactorDataZelProvider::is_download_by_symbols(const std::string&) { return false; }

// Replaces factor names with the tables they are stored in, sorted and without duplicates: two
// factors with the same source_name leave one entry. A name without metadata is kept as it is.
void FactorDataZelProvider::resolve_tables(std::vector<std::string>& tables) {
    std::set<std::string> resolved;
    for (const std::string& name : tables) {
        FactorMeta meta;
        if (get_factor_meta(name, meta) != 0) {
            resolved.insert(name);
        } else {
            resolved.insert(meta.source_name.empty() ? meta.name : meta.source_name);
        }
    }
    // Assigned only after the loop, which still reads the old names.
    tables.assign(resolved.begin(), resolved.end());
}

}  // namespace Tavrin
