/*
 * Answers factor requests from data held in memory, through a script callback on an RPC servant. A
 * call takes its script, decodes the request, selects the matching entries and packs them; then
 * the call is logged and the script's mode decides whether that reply, a failure or silence goes
 * back. The data and metadata are set at construction and read without a lock, while the scripts
 * and the call log are shared with the test thread under mutex_.
 */
#include "support/factor/factor_stand_in.h"

#include <algorithm>
#include <set>

#include "framework/codec/zel_stream.h"
#include "framework/util/compress_util.h"

namespace factor_fixture {

namespace {

// The int goes at tag 0 and the reply at tag 2, while decodeRequest reads at tag 1; the caller's
// codec must use the same tags.
template <typename T>
std::vector<char> encodeReply(int32_t result, const T& reply) {
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    os.write(result, 0);
    os.write(reply, 2);
    return os.takeBuffer();
}

template <typename T>
void decodeRequest(const std::vector<char>& body, T& request) {
    kiv::ZelInputStream is(body.data(), body.size());
    is.read(request, 1, true);
}

// How a factor's entries are matched: storage 1 by their own date, other storages up to a bound,
// and storage 2 with the report period as the key.
struct Selection {
    int32_t storage = 0;
    bool reportKeyed = false;
};

int32_t keyDate(const Selection& s, int32_t date, int32_t report) { return s.reportKeyed ? report : date; }

// Walks the requested factors through both the series and the table data and lets `keep` filter
// each symbol's entries. A factor without metadata is skipped, not reported as an error. A symbol
// with nothing kept gets no entry at all, so a request that matches nothing yields an empty
// result, the case pack treats specially.
template <typename Keep>
algo::CompactFactorField select(const algo::CompactFactorField& data, const Tavrin::FactorTool& tool,
                                const std::vector<std::string>& factors, const std::set<std::string>& symbols,
                                bool allSymbols, Keep keep) {
    algo::CompactFactorField out;
    for (const std::string& factor : factors) {
        Tavrin::FactorMeta meta;
        if (tool.get_factor_meta(factor, meta) != 0) continue;
        const Selection s{meta.storage, meta.storage == 2};
        auto series = data.seriesFields.find(factor);
        if (series != data.seriesFields.end()) {
            for (const auto& [symbol, field] : series->second) {
                if (!allSymbols && symbols.count(symbol) == 0) continue;
                std::vector<algo::SeriesFieldValue> kept;
                for (const auto& v : field.values) kept.push_back(v);
                kept = keep(s, kept);
                if (!kept.empty()) out.seriesFields[factor][symbol].values = kept;
            }
        }
        auto table = data.tableFields.find(factor);
        if (table != data.tableFields.end()) {
            for (const auto& [symbol, field] : table->second) {
                if (!allSymbols && symbols.count(symbol) == 0) continue;
                std::vector<algo::FieldFrame> kept = keep(s, field.frames);
                if (!kept.empty()) out.tableFields[factor][symbol].frames = kept;
            }
        }
    }
    return out;
}

}  // namespace

FactorStandIn::FactorStandIn(algo::CompactFactorField data, const std::vector<algo::Factor>& factors)
    : data_(std::move(data)), tool_(factors) {
    kiv::test::RpcTestServant::Options options;
    options.bothForms = true;
    options.script = [this](const kiv::BasePacket& request, kiv::BasePacket& response) {
        return answer(request, response);
    };
    // The script captures `this` and reads the data, metadata and mutex, so the servant starts
    // last, once they are all constructed.
    servant_ = std::make_unique<kiv::test::RpcTestServant>(options);
    servant_->start();
}

// Stopped before any member is destroyed, because the script uses them.
FactorStandIn::~FactorStandIn() { servant_->stop(); }

void FactorStandIn::setScript(const Script& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = script;
}

void FactorStandIn::queueScripts(const std::vector<Script>& scripts) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces whatever is still queued from an earlier call. setScript leaves the queue alone, so
    // queued scripts still go first.
    queued_.assign(scripts.begin(), scripts.end());
}

std::vector<FactorStandIn::Call> FactorStandIn::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void FactorStandIn::clearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

// Type 2 is compressed with LZ4; any other type is sent as plain bytes and keeps its number in the
// reply.
algo::FactorDataRsp FactorStandIn::pack(const algo::CompactFactorField& field, int32_t compressType) {
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    field.writeTo(os);
    std::vector<char> bytes = os.takeBuffer();
    algo::FactorDataRsp rsp;
    rsp.compressType = compressType;
    // Nothing found goes out plain: an empty LZ4 block does not exist.
    if (bytes.empty() && compressType == 2) rsp.compressType = 1;
    if (rsp.compressType == 2) {
        std::string packed;
        kiv::CompressUtil::lz4Compress(bytes.data(), bytes.size(), packed);
        rsp.data.assign(packed.begin(), packed.end());
    } else {
        rsp.data = std::move(bytes);
    }
    return rsp;
}

algo::FactorDataRsp FactorStandIn::serve(const algo::FactorDataReq& request) const {
    const std::set<std::string> symbols(request.symbols.begin(), request.symbols.end());
    // The download asks for the set "CS.SET" instead of symbols: every symbol.
    const bool all = request.symbols.empty() && request.symbolSets.count("CS.SET") != 0;
    // Generic so that it filters both series values and table frames. For storage 1 both range
    // ends are inclusive. Otherwise startDate is ignored and the key is compared with endDate: for
    // a report-keyed factor, an entry dated 20240425 for period 20240331 is kept at endDate
    // 20240331, although its date is later.
    auto keep = [&](const Selection& s, const auto& entries) {
        std::decay_t<decltype(entries)> out;
        for (const auto& e : entries) {
            const bool in = s.storage == 1 ? e.date >= request.startDate && e.date <= request.endDate
                                           : keyDate(s, e.date, e.report) <= request.endDate;
            if (in) out.push_back(e);
        }
        return out;
    };
    return pack(select(data_, tool_, request.factors, symbols, all, keep), 2);
}

algo::FactorDataRsp FactorStandIn::serveByNum(const algo::FactorDataByNumReq& request) const {
    const std::set<std::string> symbols(request.symbols.begin(), request.symbols.end());
    const bool all = request.symbols.empty() && request.symbolSets.count("CS.SET") != 0;
    auto keep = [&](const Selection& s, const auto& entries) {
        std::decay_t<decltype(entries)> out;
        for (const auto& e : entries) {
            // Unlike serve, this also requires the entry's own date to have been reached, so the
            // entry dated 20240425 for period 20240331 is left out at 20240331. Storage 1 needs an
            // exact date match.
            const bool in = s.storage == 1 ? e.date == request.date
                                           : keyDate(s, e.date, e.report) <= request.date && e.date <= request.date;
            // Only report-period factors are picked by period.
            if (in && (request.report == 0 || !s.reportKeyed || e.report == request.report)) out.push_back(e);
        }
        // The latest `num` in key order.
        std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
            // The date breaks ties between entries of one report period, so the later dated one
            // counts as newer.
            return std::pair(keyDate(s, a.date, a.report), a.date) < std::pair(keyDate(s, b.date, b.report), b.date);
        });
        // A negative num counts as 0 and leaves nothing. The size check keeps the erase range
        // inside the vector: with entries dated 20231215 and 20240103 and num 1, the first is
        // erased. The period filter ran earlier, so num counts matching entries.
        const size_t num = static_cast<size_t>(std::max(request.num, 0));
        if (out.size() > num) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(num));
        return out;
    };
    return pack(select(data_, tool_, request.factors, symbols, all, keep), 2);
}

kiv::test::RpcTestServant::Options::ScriptResult FactorStandIn::answer(const kiv::BasePacket& request,
                                                                       kiv::BasePacket& response) {
    using Result = kiv::test::RpcTestServant::Options;
    Call call;
    call.function = request.funcName;
    Script script;
    {
        // One queued script is used up per call, before the function name is looked at; with the
        // queue empty the standing script applies. The lock is released before decoding and
        // selecting.
        std::lock_guard<std::mutex> lock(mutex_);
        script = script_;
        if (!queued_.empty()) {
            script = queued_.front();
            queued_.pop_front();
        }
    }
    algo::FactorDataRsp rsp;
    if (call.function == "getFactorData") {
        decodeRequest(request.buffer, call.request);
        rsp = serve(call.request);
    } else if (call.function == "getFactorDataByNum") {
        decodeRequest(request.buffer, call.byNumRequest);
        rsp = serveByNum(call.byNumRequest);
    } else {
        return Result::kFallThrough;
    }
    {
        // Logged before the mode is applied, so calls answered with a failure or with silence are
        // recorded too. Functions that fall through have already returned and are not.
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    int32_t result = 0;
    switch (script.mode) {
        case Mode::kServe:
            // The reply is already LZ4 from serve or serveByNum, so another type means unpacking
            // it and packing the field again. When nothing was found there are no bytes to read
            // and the field stays empty.
            if (script.compressType != 2) {
                algo::CompactFactorField field;
                std::string plain;
                kiv::CompressUtil::lz4Uncompress(rsp.data.data(), rsp.data.size(), plain);
                kiv::ZelInputStream is(plain.data(), plain.size());
                if (!plain.empty()) field.readFrom(is);
                rsp = pack(field, script.compressType);
            }
            break;
        case Mode::kResult:
            // The code travels in tag 0 beside a default reply, so the selected data is dropped.
            result = script.result;
            rsp = algo::FactorDataRsp();
            break;
        case Mode::kEmptyData:
            rsp = algo::FactorDataRsp();
            rsp.compressType = script.compressType;
            break;
        case Mode::kUndecodable:
            rsp = algo::FactorDataRsp();
            rsp.compressType = 1;
            rsp.data = {'\x0a', '\x7f', '\x01'};
            break;
        case Mode::kSilent:
            return Result::kSilent;
    }
    response.buffer = encodeReply(result, rsp);
    return Result::kReply;
}

}  // namespace factor_fixture
