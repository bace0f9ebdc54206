// The strategy proxy's exchanges with the strategy service at start-up and at the end of a
// back-test.

#include <chrono>
#include <iostream>
#include <thread>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "strategy/data/strategy_exception.h"
#include "strategy/runtime/strategy_proxy.h"

// Runs a strategy's blocking exchanges with its service and spreads the answers over the proxy's
// options, trade date, clock and data manager. syncStrategyInfo drives start-up: a back-test is
// started first, then the strategy record is fetched, then the back-test parameters; any other run
// fetches the record alone. These exchanges share one shape: a missing client counts as
// ENO_STRATEGY_CREATE_FAIL, and the result of the exchange is checked before the answer is read.
// initBackTest subscribes before it sends the start request, and finishBackTest has a local
// replay's data persisted before it asks for the record.
#define PROXY_LOG(level) KIV_CLOG("logic", level)

namespace Tavrin {

namespace {

constexpr const char* kRed = "\033[31m";
constexpr const char* kWhite = "\033[37m";

// Monotonic time, so an elapsed value stays right when the wall clock is adjusted; the number
// means something only as a difference between two calls.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Decimal digits of a date text, 0 for anything else.
int64_t dateNumber(const std::string& text) {
    // Eighteen digits are the most that surely fit in int64_t, so the loop below cannot overflow.
    // "20240105" gives 20240105, while "2024-01-05" gives 0 at its first dash.
    if (text.empty() || text.size() > 18) return 0;
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Empty is 0, "0x..." hexadecimal, anything else decimal; what does not fit or parse is 0.
int32_t tradeDateOf(const std::string& text) {
    if (text.empty()) return 0;
    try {
        size_t used = 0;
        // A bare "0x" is too short to count as hexadecimal; it is parsed as decimal, which stops
        // at the x and gives 0.
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const long long value = std::stoll(text, &used, hex ? 16 : 10);
        // The range is tested on the wide value, before the cast could cut it: "99999999999" fits
        // in a long long but not in int32_t, so it becomes 0. Text beyond long long makes stoll
        // throw and ends in the handler below.
        if (value < INT32_MIN || value > INT32_MAX) return 0;
        return static_cast<int32_t>(value);
    } catch (const std::exception&) {
        return 0;
    }
}

// Reads the service's own verdict, which is separate from the result of the exchange. A null
// answer throws, so that it is never mistaken for a ret of 0.
int32_t retOf(const kiv::EventPtr& response) {
    if (!response) throw kiv::RZ_AutoPtrNull_Exception("no response after a successful exchange");
    return response->getObject<kiv::EVRsp>().ret;
}

}  // namespace

kiv::EventPtr StrategyProxy::makeRequest(int32_t eventId) const {
    return kiv::createReqEvent(eventId, instanceId(), "", "");
}

int32_t StrategyProxy::syncStrategyInfo() {
    // The start must come first: it stores the platform's window and the trade date, and
    // getStrategyInitInfoSync leaves that trade date alone in a back-test. A nonzero code from a
    // step ends the sequence there.
    if (isBackTest()) {
        const int32_t started = startBackTestInfoSync();
        if (started != 0) return started;
    }
    const int32_t info = getStrategyInitInfoSync();
    if (info != 0) return info;
    if (isBackTest()) return getBackTestInfoSync();
    return 0;
}

int32_t StrategyProxy::startBackTestInfoSync() {
    // A reference into the live options, not a copy: it shows the configured dates only until the
    // platform's dates are stored further down.
    const BackTestOption& backtest = option().strategy.backtest;
    algo::BackTestInfo info;
    info.backTestId = instanceId();
    // A configured date of 0 means none was asked for, so its text is left unset in the request;
    // 20240102 goes out as "20240102".
    if (backtest.start_date != 0) info.btParam.startDate = std::to_string(backtest.start_date);
    if (backtest.end_date != 0) info.btParam.endDate = std::to_string(backtest.end_date);
    info.needModifyParam = false;
    kiv::EventPtr request = makeRequest(algo::EN_BACKTEST_CREATE_START_REQ);
    request->setObject(info);
    const std::string failure = "Module [strategy] start backtest[id=" + instanceId() + "] fail, desc: ";
    kiv::EventPtr response;
    // The local shared pointer keeps the client alive until the blocking call returns, even if the
    // proxy drops its own meanwhile.
    const std::shared_ptr<StrategyServiceClient> client = serviceClient();
    const int32_t result = client ? client->sendAndResponse(request, algo::EN_BACKTEST_CREATE_START_RSP, response,
                                                            callTimeoutMs())
                                  : ENO_STRATEGY_CREATE_FAIL;
    // Two failures are told apart by their text, not their code: here the exchange itself failed,
    // below the service answered with a nonzero ret. Both are raised as ENO_BACKTEST_CANNOT_START.
    if (result != 0) throwEno(ENO_BACKTEST_CANNOT_START, failure + eno_message(result));
    const int32_t ret = retOf(response);
    if (ret != 0) throwEno(ENO_BACKTEST_CANNOT_START, failure + eno_message(ret));
    PROXY_LOG(info) << "start backtest succ! backTestId=" << info.backTestId << std::endl;
    const algo::BackTestParam param = response->getObject<algo::BackTestParam>();
    checkBackTestWindow(param);
    // Has to run before the stores below. They overwrite the object that backtest refers to, after
    // which the configured and the platform's dates would always compare equal and the warning
    // would never appear.
    reportReplacedWindow(backtest, param);
    BackTestOption& stored = option().strategy.backtest;
    stored.start_date = static_cast<int32_t>(dateNumber(param.startDate));
    stored.end_date = static_cast<int32_t>(dateNumber(param.endDate));
    stored.param = param;
    // From here the trade date is the first day of the window the platform runs, not of the
    // configured one.
    tradeDate_.store(stored.start_date);
    return 0;
}

// The platform's window is the one that runs; a configuration that asked for other dates is
// told so once, naming both.
void StrategyProxy::reportReplacedWindow(const BackTestOption& configured, const algo::BackTestParam& param) {
    // An unset side never counts as a difference and is printed as "-". With 20240102 and 0
    // configured and a platform window of 20240103 to 20240131, only the start differs, and the
    // line ends in "not the configured 20240102 to -".
    const std::string askedStart = configured.start_date != 0 ? std::to_string(configured.start_date) : "";
    const std::string askedEnd = configured.end_date != 0 ? std::to_string(configured.end_date) : "";
    const bool startDiffers = !askedStart.empty() && dateNumber(param.startDate) != configured.start_date;
    const bool endDiffers = !askedEnd.empty() && dateNumber(param.endDate) != configured.end_date;
    if (!startDiffers && !endDiffers) return;
    const std::string line = "the platform runs back-test " + instanceId() + " from " + param.startDate + " to " +
                             param.endDate + ", not the configured " + (askedStart.empty() ? "-" : askedStart) +
                             " to " + (askedEnd.empty() ? "-" : askedEnd);
    PROXY_LOG(warn) << line << std::endl;
    std::cerr << "warning: " << line << std::endl;
}

// Guards the window before any of it reaches the options or the trade date. Both bounds are
// inclusive: a start on 20050101 and an end on today's date pass.
void StrategyProxy::checkBackTestWindow(const algo::BackTestParam& param) const {
    if (param.startDate.empty()) throwEno(ENO_BACKTEST_CANNOT_START, "Module [strategy] backtest start date empty");
    if (param.endDate.empty()) throwEno(ENO_BACKTEST_CANNOT_START, "Module [strategy] backtest end date empty");
    // A start text with anything but digits is caught here too, because dateNumber turns it into
    // 0.
    if (dateNumber(param.startDate) < 20050101)
        throwEno(ENO_BACKTEST_CANNOT_START, "Module [strategy] backtest start date mast larger than 20050101");
    if (dateNumber(kiv::RZ_Util::formatNow("%Y%m%d")) < dateNumber(param.endDate))
        throwEno(ENO_BACKTEST_CANNOT_START, "Module [strategy] backtest end date mast less than now date");
}

int32_t StrategyProxy::getStrategyInitInfoSync() {
    const int64_t begin = steadyMs();
    // Built directly instead of through makeRequest because this request also carries the router
    // user's id, where makeRequest passes an empty text.
    kiv::EventPtr request = kiv::createReqEvent(algo::EN_STRATEGY_GET_INIT_INFO_BY_ID_REQ, instanceId(),
                                                option().router.user.userId, "");
    if (isBackTest()) request->setResName(backTestId());
    kiv::EventPtr response;
    const std::shared_ptr<StrategyServiceClient> client = serviceClient();
    const int32_t result = client ? client->sendAndResponse(request, algo::EN_STRATEGY_GET_INIT_INFO_BY_ID_RSP,
                                                            response, callTimeoutMs())
                                  : ENO_STRATEGY_CREATE_FAIL;
    if (result != 0)
        throwEno(ENO_STRATEGY_RUN_ANALYZER_EXCEPTION, "get strategy[id=" + instanceId() + "] remote info failed");
    // A refusal (another user's instance, say) carries no strategy to run: it ends the start-up
    // under its own code instead of running on an empty record.
    const int32_t refused = retOf(response);
    if (refused != 0) throwEno(refused, "get strategy[id=" + instanceId() + "] remote info failed");
    const algo::StrategyInitInfo& info = response->getObject<algo::StrategyInitInfo>();
    // In a back-test the trade date already holds the window's start, set by
    // startBackTestInfoSync, and the record's date must not replace it.
    if (!isBackTest()) tradeDate_.store(info.tradeDate);
    if (localRunner_) localRunner_->setStrategyInfo(info.strategyInfo);
    PROXY_LOG(info) << "get strategy init info succ! _tradeDate=" << tradeDate_.load()
                    << "|elapse = " << steadyMs() - begin << std::endl;
    // An exception from the data manager is turned into a return code, so the caller sees
    // ENO_STRATEGY_NOT_EXISTS, whereas a failed exchange or a refusal above goes through throwEno.
    try {
        dataManager_->setStrategyInitInfo(info);
    } catch (const std::exception& e) {
        std::cout << kRed << "init fail!exception:" << e.what() << "\n\n" << kWhite << std::flush;
        return ENO_STRATEGY_NOT_EXISTS;
    } catch (...) {
        std::cout << kRed << "init fail!" << "\n\n" << kWhite << std::flush;
        return ENO_STRATEGY_NOT_EXISTS;
    }
    return 0;
}

int32_t StrategyProxy::getBackTestInfoSync() {
    algo::BackTestInfo info;
    info.backTestId = instanceId();
    kiv::EventPtr request = makeRequest(algo::EN_BACKTEST_GET_PARAM_BY_ID_REQ);
    request->setObject(info);
    kiv::EventPtr response;
    const std::shared_ptr<StrategyServiceClient> client = serviceClient();
    const int32_t result = client ? client->sendAndResponse(request, algo::EN_BACKTEST_GET_PARAM_BY_ID_RSP, response,
                                                            callTimeoutMs())
                                  : ENO_STRATEGY_CREATE_FAIL;
    // A failed exchange is logged, printed and returned as a code; syncStrategyInfo hands that
    // code on to its caller.
    if (result != 0) {
        const std::string text = "get backtest param failed,please configure it on the web first!strategyid=" +
                                 instanceId() + "|ret=" + std::to_string(result) + ", desc: " + eno_message(result);
        PROXY_LOG(error) << text << std::endl;
        std::cout << text << std::endl;
        return result;
    }
    if (!response) throw kiv::RZ_AutoPtrNull_Exception("no back-test parameters after a successful exchange");
    const algo::BackTestParam& param = response->getObject<algo::BackTestParam>();
    option().strategy.applyBackTestParam(param);
    // Puts the strategy's clock at the start of the replayed period.
    clock_->setTime(param.startTimestamp);
    return 0;
}

int32_t StrategyProxy::modifyStrategyStaticConfSync() {
    kiv::EventPtr request = makeRequest(algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ);
    if (isBackTest()) request->setResName(backTestId());
    request->setObject(option().strategy.toStaticConf());
    kiv::EventPtr response;
    const std::shared_ptr<StrategyServiceClient> client = serviceClient();
    int32_t result = client ? client->sendAndResponse(request, algo::EN_STRATEGY_STATIC_CONF_AMEND_RSP, response,
                                                      callTimeoutMs())
                            : ENO_STRATEGY_CREATE_FAIL;
    // A refusal in the answer is reported like a failed exchange; start-up goes on either way.
    if (result == 0 && response) result = retOf(response);
    if (result != 0) {
        const std::string text =
            "modify strategy conf info failed, please configure it on the web first!strategyid = " + instanceId() +
            " | ret = " + std::to_string(result) + ", desc: " + eno_message(result);
        PROXY_LOG(error) << text << std::endl;
        std::cout << text << std::endl;
    }
    // The code tells the caller what went wrong, but this method throws nothing for a nonzero one.
    // A null answer to a successful exchange still throws no exception and gives 0.
    return result;
}

void StrategyProxy::modifyBackTestParam() {
    const algo::BackTestParam param = option().strategy.toBackTestParam();
    // Uses tradeDateOf, so a "0x" text is accepted here, unlike in dateNumber. The trade date is
    // already changed when the check below throws.
    tradeDate_.store(tradeDateOf(param.startDate));
    PROXY_LOG(info) << "backtest param=" << param.writeToJsonString() << std::endl;
    // The dates are compared as text, which matches date order while both are digits of equal
    // width. Equal dates pass, so a one-day back-test is allowed.
    if (param.endDate < param.startDate)
        throw StrategyException("backtest start_date:" + param.startDate + " must less than end_date:" + param.endDate);
    kiv::EventPtr event = makeOutbound(algo::EN_EXTERNAL_IN_MODIFY_BT_PARAM);
    event->setObject(param);
    // A local runner takes the event directly and nothing goes to the service; otherwise a failed
    // send is logged and not passed on to the caller.
    if (localRunner_) {
        localRunner_->sendRunnerEvent(event);
        return;
    }
    const int32_t ret = sendEvent(event, backTestId());
    if (ret != 0) PROXY_LOG(error) << "send backtest param fail|ret=" << ret << std::endl;
}

void StrategyProxy::initBackTest() {
    // Subscriptions and handlers come before the start request, since an answer or a result could
    // otherwise arrive with nobody listening.
    subscribeRemote(algo::EN_BACKTEST_RESULT_UPDATE, instanceId(), false);
    if (const Handler handler = serviceHandler(algo::EN_BACKTEST_RESULT_UPDATE))
        registerHandler(algo::EN_BACKTEST_RESULT_UPDATE, handler);
    subscribeRemote(algo::EN_BACKTEST_START_RSP, instanceId(), false);
    registerHandler(algo::EN_BACKTEST_START_RSP, &StrategyProxy::processBackTestStartRsp);
    algo::BackTestInfo info;
    info.backTestId = instanceId();
    kiv::EventPtr request = makeRequest(algo::EN_BACKTEST_START_REQ);
    request->setObject(info);
    // A local replay does not wait for an answer here; a refusal that comes as an event is dealt
    // with by processBackTestStartRsp.
    if (isLocalReplay()) {
        sendInstruction(request);
        return;
    }
    kiv::EventPtr response;
    const std::shared_ptr<StrategyServiceClient> client = serviceClient();
    const int32_t result =
        client ? client->sendAndResponse(request, algo::EN_BACKTEST_START_RSP, response, callTimeoutMs())
               : ENO_STRATEGY_CREATE_FAIL;
    if (result != 0) {
        const std::string text = "start backtest failed, please check strategy exists! strategyid=" + instanceId() +
                                 "|ret=" + std::to_string(result);
        PROXY_LOG(error) << text << std::endl;
        std::cout << text << std::endl;
        // A failed exchange ends quietly after the message, whereas a refusal in the answer goes
        // through throwEno below.
        return;
    }
    if (refuseBackTestStart(response))
        throwEno(ENO_BACKTEST_CANNOT_START, "Module [strategy] start backtest[id=" + instanceId() +
                                                "] fail, desc: " + eno_message(retOf(response)));
    PROXY_LOG(debug) << "init backtest, send start backtest end!info=" << info.writeToJsonString() << std::endl;
}

// Tells whether the answer refuses the start; a null answer does not count as a refusal. The
// atomic exchange lets only the first sighting write the error line, while later ones still return
// true.
bool StrategyProxy::refuseBackTestStart(const kiv::EventPtr& response) {
    if (!response || retOf(response) == 0) return false;
    // Whichever of the wait and the handler sees the refusal first ends the run; the other is
    // a no-op.
    if (backTestRefused_.exchange(true)) return true;
    PROXY_LOG(error) << "event:" << algo::eventIdToName(response->getEName()) << ", ret:" << retOf(response)
                     << std::endl;
    return true;
}

void StrategyProxy::processBackTestStartRsp(const kiv::EventPtr& event) {
    PROXY_LOG(info) << "event:" << algo::eventIdToName(event->getEName())
                    << ", ret:" << error_code_to_name(retOf(event)) << std::endl;
    if (refuseBackTestStart(event)) stop(0);
}

void StrategyProxy::finishBackTest() {
    // Both conditions matter: the runner is dereferenced right below, and runs that are not local
    // replays have nothing to do here.
    if (!isLocalReplay() || !localRunner_) return;
    // The order is deliberate: the daily data is handed over for persisting and given a second
    // before the service is asked to record the back-test.
    localRunner_->persistDailyData();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    algo::BackTestInfo info;
    info.backTestId = instanceId();
    kiv::EventPtr request = makeRequest(algo::EN_BACKTEST_RECORD_REQ);
    request->setObject(info);
    kiv::EventPtr response;
    // The outcome is ignored, so a missing client, a failure or a time-out after 3000 ms does not
    // disturb the end of the run.
    if (const std::shared_ptr<StrategyServiceClient> client = serviceClient())
        client->sendAndResponse(request, algo::EN_BACKTEST_RECORD_RSP, response, 3000);
}

// ---- the instruction road ------------------------------------------------------------------------

int32_t StrategyProxy::sendInstruction(const kiv::EventPtr& event) {
    // User and tag are stamped before the roads part, so both the runner and the service get them.
    // On the runner's road 0 says only that the event was handed over.
    event->setUserId(option().user);
    event->setTag(instanceId());
    if (isLocalReplay() && localRunner_) {
        localRunner_->sendRunnerEvent(event);
        return 0;
    }
    return sendEvent(event, backTestId());
}

}  // namespace Tavrin
