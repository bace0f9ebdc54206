// Order entry: target positions, target percents and cancels become instruction events on the
// instruction road.

#include <cmath>
#include <sstream>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "data/startup/id_gen_ex.h"
#include "framework/event/event_req_rsp.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "protocol/order.h"
#include "strategy/data/strategy_exception.h"
#include "strategy/runtime/order_quantity.h"
#include "strategy/runtime/strategy_proxy.h"

// Turns a strategy's order wishes into events handed to sendInstruction. A percent target is first
// worked out as a quantity and then takes the same path as a plain target, so the checks in
// targetPosition hold for both. A target call ends in one of three ways: it throws for a symbol it
// can't accept, returns an empty string when nothing was sent, or returns the id that the sent
// instruction carries. A cancel returns nothing and reports a failed send in the log alone.
#define PROXY_LOG(level) KIV_CLOG("logic", level)

namespace Tavrin {

namespace {

// A value outside PS_NONE to PS_SHORT gives an empty string, so an odd side from the caller is
// logged as blank instead of being cast to the enum.
std::string sideText(int32_t side) {
    return side >= algo::PS_NONE && side <= algo::PS_SHORT ? algo::toString(static_cast<algo::PositionSide>(side))
                                                           : std::string();
}

std::string tifText(int32_t tif) { return algo::toString(static_cast<algo::TimeInForce>(tif)); }

// Stream formatting keeps six significant digits, which suits a message but not a calculation: 100
// gives "100", 1234567 gives "1.23457e+06".
std::string quantityText(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

// The "nothing sent" answer of an order call, counted for the run's end.
std::string StrategyProxy::nothingSent(const std::string& cause) {
    activity_.onNothingSent(cause);
    return "";
}

std::string StrategyProxy::nextInstructionId() { return IdGenEx::instance().next_id() + "EOI"; }

std::string StrategyProxy::targetPosition(const std::string& symbol, double qty, double price, int32_t side,
                                          int32_t tif, const std::string& remark, int32_t priceList) {
    if (!dataManager_ || !dataManager_->isFocusOrHeld(symbol)) {
        PROXY_LOG(error) << "symbol not focus and position: '" << symbol << "'" << std::endl;
        throwEno(ENO_PARAM_UNVALID, "interface[target position] symbol not focus and position: '" + symbol + "'");
    }
    PROXY_LOG(info) << "targetPosition symbol=" << symbol << "|qty=" << qty << "|price=" << price
                    << "|side=" << sideText(side) << "|tif=" << tifText(tif) << "|remark=" << remark << std::endl;
    // Price 0 means a market target. With tif DAY it is refused here; with another tif it goes on.
    if (price == 0 && tif == algo::TIF_DAY) {
        PROXY_LOG(error) << "market price onlu support FAK and FOK instruction" << std::endl;
        return nothingSent("a market target (price 0) with tif DAY");
    }
    // A target is a number of shares: the engine would refuse anything else after the id left.
    if (!std::isfinite(qty) || qty < 0) {
        // NaN is caught by isfinite, because NaN < 0 is false. A quantity of 0 passes, as it asks
        // for no position at all.
        PROXY_LOG(error) << "invalid target qty, nothing sent|symbol=" << symbol << "|qty=" << qty << std::endl;
        return nothingSent("target quantity " + quantityText(qty) + " is not a number of shares (0 or more)");
    }
    algo::PositionInstruction instruction;
    instruction.symbol = symbol;
    instruction.piType = 1;  // a target
    instruction.qty = qty;
    instruction.price = price;
    instruction.positionSide = side;
    instruction.remarks = remark;
    // Drawn after the refusals above, so a refused target uses up no id, while a failed send does.
    instruction.externalOrderId = nextInstructionId();
    instruction.tif = static_cast<algo::TimeInForce>(tif);
    instruction.priceList = static_cast<algo::PriceList>(priceList);
    kiv::EventPtr event = kiv::createEvent(algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION, "", "");
    event->setObject(instruction);
    const int32_t ret = sendInstruction(event);
    if (ret != 0) {
        // The caller must not hold the id of an instruction that never left.
        PROXY_LOG(error) << "send position instruction fail|ret=" << ret << "|id=" << instruction.externalOrderId
                         << std::endl;
        return nothingSent("the instruction could not be sent: " + eno_message(ret));
    }
    return instruction.externalOrderId;
}

std::string StrategyProxy::targetPercent(const std::string& symbol, double percent, double price, int32_t side,
                                         int32_t tif, const std::string& remark) {
    // Without a data API the default RefData has an empty symbol, so both cases end in the same
    // exception below.
    const RefData ref = parts_.data.dataApi ? parts_.data.dataApi->get_ref_data(symbol) : RefData();
    if (ref.symbol.empty()) {
        PROXY_LOG(error) << "getRefData failed|" << symbol << std::endl;
        throw StrategyException("symbol not found ref data: '" + symbol + "'");
    }
    // A percent this close to zero becomes a target of 0 shares directly, with no need for an
    // account value or a bar price.
    if (std::fabs(percent) < 1e-6) {
        const std::string id = targetPosition(symbol, 0, price, side, tif, remark, 0);
        PROXY_LOG(info) << "targetPercent zero!, symbol=" << symbol << "|percent=" << percent << "|id=" << id
                        << std::endl;
        return id;
    }
    // Checked before the account and bar lookups below, which work by symbol.
    if (!dataManager_->isFocusOrHeld(symbol))
        throw StrategyException("symbol not focus and position: '" + symbol + "'");
    const Account& account = dataManager_->getAccountBySymbol(symbol);
    PercentOrder order;
    // Cash 100000, ur_last_pnl 500 and total_commission 30 give a value of 100470 for the percent
    // to apply to.
    order.accountValue = account.cash + account.ur_last_pnl - account.total_commission;
    order.percent = percent;
    // A market target has no price to size by, so the close of the symbol's bar is used: price 0
    // and close 12.5 size the order at 12.5.
    order.unitPrice = std::fabs(price) < 1e-6 ? dataManager_->getBar(symbol).close : price;
    // The rate the fills are charged at, so that target and commission make the share.
    order.commissionRate = option().strategy.commissionInForce();
    double qty = 0;
    // qty may be used only when this returns true.
    if (!percentQuantity(order, ref, qty)) {
        PROXY_LOG(error) << "targetPercent quantity not defined, nothing sent|symbol=" << symbol
                         << "|percent=" << percent << "|price=" << order.unitPrice << std::endl;
        return nothingSent("target_percent has no quantity at price " + quantityText(order.unitPrice));
    }
    // Passes the caller's price, not order.unitPrice, so a market target stays one. A market
    // target with tif DAY is therefore still refused there, after the sizing.
    return targetPosition(symbol, qty, price, side, tif, remark, 0);
}

void StrategyProxy::cancelOrder(const std::string& symbol, int32_t side, const std::string& remark) {
    PROXY_LOG(info) << "cancel order symbol=" << symbol << "|side=" << sideText(side) << "|remark=" << remark
                    << std::endl;
    algo::OrderCancelInstruction cancel;
    cancel.cancelType = 1;  // by symbol and side
    cancel.symbol = symbol;
    cancel.positionSide = static_cast<algo::PositionSide>(side);
    cancel.remarks = remark;
    kiv::EventPtr event = kiv::createEvent(algo::EN_EXTERNAL_IN_ORDER_CANCEL_INSTRUCTION, "", "");
    event->setObject(cancel);
    const int32_t ret = sendInstruction(event);
    if (ret != 0) PROXY_LOG(error) << "send cancel instruction fail|ret=" << ret << "|symbol=" << symbol << std::endl;
}

}  // namespace Tavrin
