#include "engine/matching/match_common.h"

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/market/market_session_manager.h"
#include "engine/refdata/ref_data.h"
#include "framework/log/rz_log.h"
#include "tavrin/price_util.h"
#include "tavrin/time_util.h"

namespace algo {

void stampOrderStatus(const OrderWrapperPtr& order, int32_t status, int64_t time) {
    if (order->order.ordStatus != status) {
        order->statusTime = time;
        order->order.ordStatus = status;
    }
    order->order.modified = time;
}

int32_t moneyRefusalStatus(const Order& order) {
    return order.cumQty != 0 && order.cumQty != order.baseOrder.qty ? OST_CANCELED : OST_REJECTED;
}

double slippedPrice(const std::string& symbol, int32_t side, int64_t ticks, double price, SlippageFailure& failure) {
    failure = SlippageFailure::kNone;
    RefData refData;
    if (RefDataManager::getInstance()->getRefData(symbol, refData) != 0) {
        failure = SlippageFailure::kNoRefData;
        return price;
    }
    if (!Tavrin::PriceUtil::valid_price(refData.priceTick)) {
        failure = SlippageFailure::kInvalidTick;
        return price;
    }
    const double slip = static_cast<double>(ticks) * refData.priceTick;
    return side == OS_BUY ? price + slip : price - slip;
}

double priceAfterSlippage(const std::string& resName, const std::string& symbol, int32_t side, int64_t ticks,
                          double price) {
    SlippageFailure failure = SlippageFailure::kNone;
    const double slipped = slippedPrice(symbol, side, ticks, price, failure);
    if (failure == SlippageFailure::kNoRefData) {
        ALGO_LOG_FAILURE(resName << "|symbol: " << symbol << "no refdata");
    } else if (failure == SlippageFailure::kInvalidTick) {
        KIV_CLOG("logic", error) << resName << "|symbol: " << symbol << "|priceTick invalid" << std::endl;
        KIV_CLOG("error", any) << resName << "|symbol: " << symbol << " |priceTick invalid" << std::endl;
    }
    return slipped;
}

int64_t symbolOpenTime(const std::string& symbol, int32_t tradeDate, bool& failed, std::string& failure) {
    failed = false;
    failure.clear();
    RefData refData;
    if (RefDataManager::getInstance()->getRefData(symbol, refData) != 0) {
        failed = true;
        return 0;
    }
    try {
        const int64_t day = Tavrin::TimeUtil::date_to_ms(std::to_string(tradeDate));
        return MarketSessionManager::getInstance()->getAbsoluteOpenDateInfo(day, refData).openTime;
    } catch (const MarketSessionException& e) {
        failed = true;
        failure = e.what();
        return 0;
    }
}

int32_t RefMarketMemo::marketOf(const std::string& symbol, std::string_view& market) {
    if (steps_ == 0 || !remembered_ || symbol_ != symbol) {
        code_ = read(symbol);
        symbol_ = symbol;
        remembered_ = steps_ > 0;
    }
    market = market_;
    return code_;
}

int32_t RefMarketMemo::read(const std::string& symbol) {
    market_.clear();
    const bool known = RefDataManager::getInstance()->readRefData(
        symbol, [this](const RefData& refData) { market_ = refData.marketName; });
    return known ? Tavrin::ENO_SUCC : Tavrin::ENO_REFDATA_SYMBOL_NOTFOUND;
}

bool readCapFields(const std::string& symbol, RefData& out) {
    return RefDataManager::getInstance()->readRefData(symbol, [&out](const RefData& stored) {
        out.minOrderVolume = stored.minOrderVolume;
        out.lotSize = stored.lotSize;
        out.maxOrderVolume = stored.maxOrderVolume;
    });
}

const RefData& unreadRefData() {
    static const RefData empty;
    return empty;
}

void EnteringOrder::note(int32_t execType, const OrderWrapperPtr& order) {
    if (id != nullptr && order->order.baseOrder.id == *id && isFinalOrderStatus(execType)) finished = true;
}

}  // namespace algo
