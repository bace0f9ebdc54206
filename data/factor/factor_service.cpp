/*
 * Fetches factor data from a remote service and replays the decoded answer as receiver callbacks.
 * A provider method bundles its arguments, a free function fills the request, and the proxy
 * encodes it and reads back a result code and a response. The payload is then unpacked and
 * delivered, series values before tables, all before the call returns. The provider's init must
 * come first, as it sets up the proxy, user and context that the requests use.
 */
#include "data/factor/factor_service.h"

#include <exception>
#include <limits>

#include "common/eno_codes.h"
#include "data/factor/factor_local.h"
#include "data/cache/factor_messages.h"
#include "framework/codec/zel_stream.h"
#include "framework/log/rz_log.h"
#include "framework/rpc/communicator.h"
#include "framework/util/compress_util.h"
#include "data/refdata/service_protocol.h"

namespace algo {

// Shared encoding of both remote calls. The numbers are positions on the wire: the result is 0,
// the request 1 and the response 2, so they have to match the service. Transport and decoding
// errors leave as exceptions, which callAndDeliver catches.
template <typename Req>
int32_t FactorDataServerObjProxy::call(const char* function, const Req& req, FactorDataRsp& rsp,
                                       const std::map<std::string, std::string>& context) {
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    os.write(req, 1);
    std::vector<char> body = os.takeBuffer();
    const auto response = proxy_->invokeSyncMove(0, function, body, context);
    // The stream reads from the response's buffer, so `response` has to stay in scope until both
    // reads are done.
    kiv::ZelInputStream is(response->buffer.data(), response->buffer.size());
    int32_t result = 0;
    is.read(result, 0, true);
    is.read(rsp, 2, true);
    return result;
}

int32_t FactorDataServerObjProxy::getFactorData(const FactorDataReq& req, FactorDataRsp& rsp,
                                                const std::map<std::string, std::string>& context) {
    return call("getFactorData", req, rsp, context);
}

int32_t FactorDataServerObjProxy::getFactorDataByNum(const FactorDataByNumReq& req, FactorDataRsp& rsp,
                                                     const std::map<std::string, std::string>& context) {
    return call("getFactorDataByNum", req, rsp, context);
}

}  // namespace algo

namespace Tavrin {

namespace {

#define SERVICE_LOG(level, function) KIV_CLOG("logic", level) << "Tavrin::" << function << "|"

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) text += ' ';
        text += name;
    }
    return text;
}

// 14 with its log line when the limits refuse the request, else 0.
int checkLimits(const std::string& user, const std::vector<std::string>& factors,
                const std::vector<std::string>& symbols, int32_t start, int32_t end) {
    // Logs the reason and yields the code, so each limit below is a single return.
    auto refuse = [&](const std::string& what) {
        SERVICE_LOG(error, "get_factor_data") << what << "|" << start << "~" << end << std::endl;
        return static_cast<int>(ENO_PARAM_UNVALID);
    };
    if (symbols.empty()) return refuse("symbols is empty|" + user);
    if (factors.size() > kMaxRequestFactors) {
        return refuse("factors too many, support up to 20 factors|" + user +
                      "|factors.size=" + std::to_string(factors.size()));
    }
    // More than the allowed number of symbols is accepted for a single factor only, and then the
    // date range is limited below. With 1500 symbols, two factors are refused whatever the dates,
    // while one factor goes on to the range check.
    if (symbols.size() > kMaxRequestSymbols && factors.size() > 1) {
        return refuse("symbols too many, support up to 1000 symbols|" + user +
                      "|symbols.size=" + std::to_string(symbols.size()));
    }
    // Subtracting YYYYMMDD numbers: the same day a year later (10000) still passes.
    if (symbols.size() > kMaxRequestSymbols && static_cast<int64_t>(end) - start > kMaxRequestDateSpan) {
        return refuse("the range is too large, up to one year|" + user +
                      "|symbols.size=" + std::to_string(symbols.size()));
    }
    return 0;
}

// Calls the service, unpacks and delivers under one guard: whatever raises (transport, time-out,
// decoding, a receiver) ends the call with 13; what was delivered before stays delivered.
template <typename Call>
int callAndDeliver(const FactorCallArgs& args, const std::vector<std::string>& factors, const char* function,
                   Call&& call) {
    try {
        algo::FactorDataRsp rsp;
        const int32_t result = call(rsp);
        // The service's own code is returned unchanged and the response is left undecoded.
        if (result != 0) {
            SERVICE_LOG(error, function) << "getFactorData failed|" << result << "|" << joined(factors) << std::endl;
            return result;
        }
        algo::CompactFactorField field;
        const int rc = uncompressRspToObj(rsp, field);
        // Each unpacking failure becomes one code for the caller; the specific one is found only
        // in the log.
        if (rc != 0) {
            SERVICE_LOG(error, function) << "objToBinAndCompress failed|rc=" << rc << std::endl;
            return ENO_DATA_COMPRESS_FAIL;
        }
        // The provider is passed along because table factors need its metadata to be turned into
        // cells.
        on_factor_data(*args.provider, field, *args.receiver);
        return 0;
    } catch (const std::exception& e) {
        SERVICE_LOG(error, function) << "getFactorData exception|" << e.what() << "|" << joined(factors) << std::endl;
    } catch (...) {
        SERVICE_LOG(error, function) << "getFactorData unknown exception|" << joined(factors) << std::endl;
    }
    return ENO_DATA_RD_EXCEPTION;
}

// Returns a reference, so the fallback for a null context must outlive the call; hence the static
// empty map.
const std::map<std::string, std::string>& contextOf(const FactorCallArgs& args) {
    static const std::map<std::string, std::string> none;
    return args.context != nullptr ? *args.context : none;
}

}  // namespace

int get_factor_data(const FactorCallArgs& args, const std::string& user, const std::vector<std::string>& factors,
                    const std::vector<std::string>& symbols) {
    // Checked before the request is built, so a refused request never reaches the service.
    const int refused = checkLimits(user, factors, symbols, args.start_date, args.end_date);
    if (refused != 0) return refused;
    algo::FactorDataReq req;
    req.clientInfo.user = user;
    req.startDate = args.start_date;
    req.endDate = args.end_date;
    req.symbols = symbols;
    req.factors = factors;
    // This only asks for a compression; unpacking goes by the type stated in the response.
    req.compressType = kiv::CompressUtil::kLz4;
    // Capturing by reference works because callAndDeliver runs the lambda before it returns, while
    // `req` is still alive.
    return callAndDeliver(args, factors, "get_factor_data", [&](algo::FactorDataRsp& rsp) {
        return args.proxy->getFactorData(req, rsp, contextOf(args));
    });
}

// Unlike get_factor_data, this applies no limits, and an empty symbol list is a valid request.
int get_factor_data_by_num(const FactorCallArgs& args, const std::string& user,
                           const std::vector<std::string>& factors, const std::vector<std::string>& symbols) {
    algo::FactorDataByNumReq req;
    req.clientInfo.user = user;
    req.compressType = kiv::CompressUtil::kLz4;
    // The anchor date is taken from end_date; start_date is not sent.
    req.date = args.end_date;
    req.num = args.num;
    req.report = args.report;
    req.factors = factors;
    // Without symbols the request names a symbol set in place of a list, so exactly one of the two
    // fields is filled.
    if (symbols.empty()) req.symbolSets = {{"CS.SET", 0}};
    else req.symbols = symbols;
    return callAndDeliver(args, factors, "get_factor_data_by_num", [&](algo::FactorDataRsp& rsp) {
        return args.proxy->getFactorDataByNum(req, rsp, contextOf(args));
    });
}

// Decodes the payload according to the response's compression type. Failures it detects come back
// as codes, while an exception from the decoder goes on to the guard in callAndDeliver.
int uncompressRspToObj(const algo::FactorDataRsp& rsp, algo::CompactFactorField& field) {
    switch (rsp.compressType) {
        // Type 1 carries the encoded object as it is, so it is decoded without a decompression
        // step.
        case 1:
            binToObj(rsp.data, field);
            return 0;
        case kiv::CompressUtil::kLz4: {
            std::string bytes;
            if (!kiv::CompressUtil::lz4Uncompress(rsp.data.data(), rsp.data.size(), bytes)) {
                KIV_CLOG("logic", debug) << "uncompressAndBinToObj failed" << std::endl;
                return ENO_DATA_UNCOMPRESS_FAIL;
            }
            // The stream reads from `bytes`, which therefore has to live until readFrom has
            // finished.
            kiv::ZelInputStream is(bytes.data(), bytes.size());
            field.readFrom(is);
            return 0;
        }
        default:
            KIV_CLOG("logic", debug) << "BAD DATA" << std::endl;
            return ENO_DATA_NOT_EXSIT;
    }
}

// Delivers the decoded field in two passes, series then tables. One value and one cell object are
// reused throughout, so a receiver that keeps data must copy it during the callback.
void on_factor_data(FactorDataProvider& provider, const algo::CompactFactorField& field,
                    FactorDataReceiver& receiver) {
    FactorValue value;
    for (const auto& [factor, symbols] : field.seriesFields) {
        for (const auto& [symbol, series] : symbols) {
            for (const algo::SeriesFieldValue& entry : series.values) {
                // Entries carrying text are passed over: only numeric series values reach
                // on_value.
                if (!entry.text.empty()) continue;
                value.date = entry.date;
                value.report = entry.report;
                value.value = entry.value;
                receiver.on_value(factor, symbol, value);
            }
        }
    }
    TableCell cell;
    // Asked once, so one delivery form holds for all tables: the frame itself through on_value, or
    // a converted cell through on_table_cell.
    const bool wantFrame = receiver.want_frame();
    for (const auto& [factor, symbols] : field.tableFields) {
        FactorMeta meta;
        const int rc = provider.get_factor_meta(factor, meta);
        if (rc != 0) {
            KIV_CLOG("logic", error) << "get_factor exception|" << factor << "|rc=" << rc << std::endl;
            // A factor without metadata loses all its symbols, but the other factors are still
            // delivered and the call still ends with 0.
            continue;
        }
        for (const auto& [symbol, table] : symbols) {
            for (const algo::FieldFrame& frame : table.frames) {
                if (frame.values.empty()) continue;
                if (wantFrame) {
                    // `value` is not set for frame deliveries: it keeps what the series left.
                    value.date = frame.date;
                    value.report = frame.report;
                    // Points into the decoded field, which callAndDeliver holds as a local, so the
                    // pointer must not be kept after the delivery.
                    value.frame = &frame;
                    receiver.on_value(factor, symbol, value);
                    continue;
                }
                // The cell still holds the previous frame's content, which would otherwise mix
                // with this one.
                cell.clear();
                cell.date = frame.date;
                cell.report = frame.report;
                frameToCell(meta, frame, cell, true);
                receiver.on_table_cell(factor, symbol, cell);
            }
        }
    }
}

// ---- provider ----

int FactorDataZelProvider::init(const std::shared_ptr<DataCacheProxy>& newCache, const GlobalOption& option) {
    cache = newCache;
    const ServiceEndpoint& slot = option.endpoints.factor;
    // A configured name wins; otherwise the choice between the two defaults follows the HTTP flag.
    // The endpoint is appended after "@" to form the name to resolve.
    const std::string servant = !slot.servant.empty() ? slot.servant
                                : slot.is_http        ? "quant_fct_server"
                                                      : "algo.FactorTsbReadServer.FDataServerObj";
    const std::string name = servant + "@" + slot.endpoint.toString();
    kiv::ServantProxy* servantProxy = kiv::Communicator::getInstance()->stringToProxy(name, "");
    // On a repeated init the wrapper is kept while it resolves to the same servant and replaced
    // when that changes. A null result keeps an existing wrapper, so the throw below happens only
    // when there has never been one.
    if (servantProxy != nullptr && (!proxy || &proxy->servant() != servantProxy)) {
        proxy = new algo::FactorDataServerObjProxy(kiv::ServantProxyPtr(servantProxy));
    }
    if (!proxy) throwEno(ENO_DATA_RD_EXCEPTION, "Module [data] create factor proxy fail");
    // Set after the check, so an init that throws leaves the earlier user and context in place.
    user = option.user;
    context = option.headers;
    // Protocol and timeouts are applied on each init, even when the wrapper is reused, so changed
    // options take effect.
    setDataServiceProtocol(proxy->servant(), slot.is_http);
    const auto timeout = static_cast<int32_t>(option.endpoints.timeout_ms);
    proxy->servant().timeout(timeout);
    proxy->servant().setAsyncTimeout(timeout);
    proxy->servant().setSyncTimeout(timeout);
    return 0;
}

// Metadata is looked up through the host, not requested from the service.
int FactorDataZelProvider::get_factor_meta(const std::string& name, FactorMeta& meta) {
    return lookupFactorMeta(host, name, meta);
}

// The bundle holds plain pointers to this provider, its context and the receiver, so it is meant
// for one call and must not outlive it. The report and num fields are filled by get_data_by_num
// alone.
FactorCallArgs FactorDataZelProvider::makeArgs(FactorDataReceiver& receiver, int32_t start, int32_t end) {
    FactorCallArgs args;
    args.provider = this;
    args.receiver = &receiver;
    args.proxy = proxy;
    args.context = &context;
    args.start_date = start;
    args.end_date = end;
    return args;
}

int FactorDataZelProvider::get_data(const std::vector<std::string>& factors, const std::vector<std::string>& symbols,
                                    int32_t trade_date, FactorDataReceiver& receiver) {
    // Start and end are the same day, so the range difference is 0 and the date limit cannot
    // refuse the request.
    return get_factor_data(makeArgs(receiver, trade_date, trade_date), user, factors, symbols);
}

int FactorDataZelProvider::get_data(const std::string& factor, const std::vector<std::string>& symbols,
                                    int32_t start_date, int32_t end_date, FactorDataReceiver& receiver) {
    // With a single factor the symbol limit alone does not refuse a long list; only a long list
    // with a wide date range is refused.
    return get_factor_data(makeArgs(receiver, start_date, end_date), user, {factor}, symbols);
}

int FactorDataZelProvider::get_data_by_num(const std::vector<std::string>& factors,
                                           const std::vector<std::string>& symbols, int32_t date, int32_t report,
                                           int32_t num, FactorDataReceiver& receiver) {
    // The date is given as both ends because the request by number reads its anchor from end_date.
    FactorCallArgs args = makeArgs(receiver, date, date);
    args.report = report;
    args.num = num;
    return get_factor_data_by_num(args, user, factors, symbols);
}

}  // namespace Tavrin
