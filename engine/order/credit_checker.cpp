/*
 * Decides whether an order was created before its market opened, and renders an order as one line
 * of text for the logs. The decision takes two look-ups: the symbol gives the reference data, the
 * trade date gives a midnight in ms, and the session manager turns both into the open time. The
 * midnight comes from a one-entry memo per thread, so there is no state shared between threads to
 * lock. The account credit and last price functions are constant answers that read none of their
 * arguments.
 */
#include "engine/order/credit_checker.h"

#include <sstream>

#include "engine/base/engine_env.h"
#include "engine/base/request_payload.h"
#include "engine/market/market_session_manager.h"
#include "engine/refdata/ref_data.h"
#include "framework/log/rz_log.h"
#include "framework/util/rz_util.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {

// Midnight of a trade date, as Tavrin::TimeUtil::date_to_ms reads its text; the last answer of
// the thread is kept with the zone offset it was made under, since orders come in runs of one day.
int64_t tradeDateStartMs(int32_t tradeDate) {
    // The valid flag tells an unused memo from a filled one: without it, a first call with date 0
    // and zone offset 0 would match these defaults and return ms 0 unconverted.
    struct Last {
        int32_t date = 0;
        int64_t zoneOffset = 0;
        int64_t ms = 0;
        bool valid = false;
    };
    thread_local Last last;
    const int64_t zoneOffset = kiv::RZ_Util::zoneOffset();
    if (!last.valid || last.date != tradeDate || last.zoneOffset != zoneOffset) {
        // The conversion runs before the key fields are written, so if it throws, the memo still
        // holds its previous date together with that date's answer.
        last.ms = Tavrin::TimeUtil::date_to_ms(std::to_string(tradeDate));
        last.date = tradeDate;
        last.zoneOffset = zoneOffset;
        last.valid = true;
    }
    return last.ms;
}

}  // namespace

bool CreditChecker::checkOrderBeforeMarketOpen(const OrderWrapperPtr& order) {
    const BaseOrder& base = order->order.baseOrder;
    RefData refData;
    if (RefDataManager::getInstance()->getRefData(base.symbol, refData) != 0) {
        KIV_CLOG("error", any) << "checkOrderBeforeMarketOpen, no RefData" << base.symbol << std::endl;
        KIV_CLOG("logic", error) << "checkOrderBeforeMarketOpen, no RefData" << base.symbol << std::endl;
        return false;
    }
    const int64_t dayStart = tradeDateStartMs(base.tradeDate);
    const int64_t openTime = MarketSessionManager::getInstance()->getAbsoluteOpenDateInfo(dayStart, refData).openTime;
    // The order's text is built only when the line is written: every entry passes here.
    const bool writes = logicWrites(kiv::kLogDebug);
    // The comparison is strict: an order stamped 1 ms before openTime is early, one stamped
    // exactly at openTime counts as after the open.
    if (base.created < openTime) {
        if (writes)
            KIV_CLOG("logic", debug) << "checkOrderBeforeMarketOpen: order is before market open" << order->order
                                     << std::endl;
        return true;
    }
    if (writes)
        KIV_CLOG("logic", debug) << ":checkOrderBeforeMarketOpen: order is after market open" << order->order
                                 << std::endl;
    return false;
}

int32_t CreditChecker::checkAccountCredit(const std::string&, const OrderWrapperPtr&) { return 0; }

int32_t CreditChecker::getLastPrice(const std::string&, int32_t, double&) { return 0; }

// The fields carry no names, so their position is their meaning: 20 inside the braces, 10 after
// them. A double takes the stream's default six significant digits, so 12345.678 reads 12345.7.
std::string orderSimpleText(const Order& order) {
    const BaseOrder& b = order.baseOrder;
    std::ostringstream out;
    out << "{" << b.symbol << "|" << b.side << "|" << b.positionSide << "|" << b.positionEffect << "|" << b.qty << "|"
        << b.price << "|" << b.userId << "|" << b.accountId << "|" << b.created << "|" << b.id << "|" << b.server << "|"
        << b.marketName << "|" << b.tradeDate << "|" << b.strategyId << "|" << b.route << "|" << b.portfolioId << "|"
        << b.commission << "|" << b.tradeAccount << "|" << b.externalOrderId << "|" << b.subStrategyName << "}"
        << "|" << order.orderType << "|" << order.ordStatus << "|" << order.cumQty << "|" << order.avgPx << "|"
        << order.tif << "|" << order.txId << "|" << order.modified << "|" << order.seqId << "|" << order.message
        << "|" << order.failureReason;
    return out.str();
}

}  // namespace algo
