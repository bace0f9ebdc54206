// Direct instructions: naked orders by quantity or value, cancels, and the force settlement of
// a side on its last trade date.
#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "engine/execution/execution_log.h"
#include "engine/execution/paced_execution_manager.h"
#include "engine/market/market_session_manager.h"
#include "engine/order/down_stream_manager.h"
#include "engine/refdata/ref_data.h"
#include "tavrin/price_util.h"

namespace algo {

using Tavrin::PriceUtil;

// Checks the order side alone and leaves every other check to excuteNakedOrder. The method returns
// nothing, so a refused instruction shows only in the log.
void ExecutionManager::excuteOrderQtyInstruction(const OrderQtyInstruction& instruction) {
    EXEC_LOG(info, "|placeOrderInstruction: " << instruction.writeToJsonString());
    if (instruction.orderSide == OS_BUY || instruction.orderSide == OS_SELL) {
        excuteNakedOrder(instruction);
        return;
    }
    EXEC_FAILURE("invalid instruction." << instruction.writeToJsonString());
}

// Sends one order straight to the down-stream manager: it queues no cancels and does not call
// execute, unlike the position instructions. A price of zero makes it a market order, any other
// price a limit order.
void ExecutionManager::excuteNakedOrder(const OrderQtyInstruction& instruction) {
    EXEC_LOG(info, "place nakedorder!" << instruction.writeToJsonString());
    const bool market = PriceUtil::is_zero(instruction.price);
    // The order side alone does not name the position: buying to open and selling to close both
    // belong to the long side, so the effect is needed too.
    const int32_t side = toPositionSide(instruction.orderSide, instruction.positionEffect);
    if (side != PS_LONG && side != PS_SHORT) {
        EXEC_FAILURE("|invalid instruction." << instruction.writeToJsonString());
        return;
    }
    RefData refData;
    if (RefDataManager::getInstance()->getRefData(instruction.symbol, refData) != 0) {
        EXEC_LOG(error, "|refdata not found! symbol = " << instruction.symbol);
        EXEC_ERROR_LOG("|refdata not found!" << instruction.symbol);
        return;
    }
    const int64_t now = getCurrentTime();
    // The trade date depends on the symbol's market, which is why the reference data must be found
    // before an order can be built.
    const int32_t tradeDate = MarketSessionManager::getInstance()->getTradeDateByTime(now, refData.tradeMarket);
    ExecutionOwner& owner = bound();
    OrderWrapperPtr order = makeOrderWrapper(
        instruction.symbol, instruction.orderSide, side, instruction.positionEffect, market ? OT_MARKET : OT_LIMIT,
        instruction.qty, instruction.price, owner.userId(), owner.symbolAccountId(instruction.symbol),
        owner.strategyId(), now, tradeDate, instruction.externalOrderID);
    // makeOrderWrapper takes none of these four values, so they are filled in before the order is
    // filed and sent.
    order->order.tif = instruction.tif;
    order->order.message = instruction.remarks;
    order->order.baseOrder.subStrategyName = instruction.subStrategyName;
    order->order.baseOrder.marketName = refData.marketName;
    // Filed before the send: the router may answer before newOrder returns.
    pendingNewOrders[order->order.baseOrder.symbol][order->order.baseOrder.id] = order;
    const int32_t rc = downStreamManager->newOrder(order, kiv::EventPtr());
    if (rc != 0) EXEC_FAILURE("|new order failed:order=" << order->order.writeToJsonString() << "|eno=" << rc);
}

// Turns a money value into whole lots and passes the result on as a quantity order.
void ExecutionManager::excuteValueInstruction(const OrderValueInstruction& instruction) {
    // Without a price there is nothing to divide the value by; the instruction is dropped with no
    // log line.
    if (PriceUtil::is_zero(instruction.price)) return;
    const double qty = getQtybyValue(instruction.symbol, instruction.value, instruction.price);
    if (PriceUtil::is_zero(qty)) {
        EXEC_LOG(info, "|quantity is 0,ins = " << instruction.writeToJsonString());
        EXEC_ERROR_LOG("|quantity is 0,ins = " << instruction.writeToJsonString());
        return;
    }
    OrderQtyInstruction order;
    order.symbol = instruction.symbol;
    order.qty = qty;
    // The instruction's price only sizes the order, which then goes out at market. A value of
    // 50000 at 24 with lots of 100 gives 50000 / 2400 = 20.83, cut to 20 lots, so 2000 is ordered.
    order.price = 0;
    order.orderSide = instruction.orderSide;
    order.positionEffect = instruction.positionEffect;
    order.tif = instruction.tif;
    order.remarks = instruction.remarks;
    order.externalOrderID = instruction.externalOrderID;
    order.subStrategyName = instruction.subStrategyName;
    excuteOrderQtyInstruction(order);
}

void ExecutionManager::executeOrderCancelInstruction(const OrderCancelInstruction& instruction) {
    EXEC_LOG(info, "recv cancel order instruction|orderCancelInstruction=" << instruction.writeToJsonString());
    switch (instruction.cancelType) {
        case 1:
            cancelOrderBySymbol(instruction.symbol, instruction.positionSide, instruction.remarks);
            break;
        case 2:
            cancelOrderByExOrderID(instruction.externalOrderID, instruction.remarks);
            break;
        case 3:
            // The empty message leaves the message already on each order as it is.
            cancelAllOrders("");
            break;
        default:
            EXEC_FAILURE("|order cancel instruction illegal!" << instruction.writeToJsonString());
            break;
    }
}

// One external id may match several orders on different symbols and sides. No match ends quietly
// here, whereas cancelOrderBySymbol logs a failure.
void ExecutionManager::cancelOrderByExOrderID(const std::string& externalOrderId, const std::string& message) {
    std::vector<OrderWrapperPtr> orders;
    bound().orderByExOrderId(externalOrderId, orders);
    if (orders.empty()) return;
    if (!message.empty()) {
        // These are the strategy's own live orders, so the new message is seen by whatever else
        // holds them.
        for (const OrderWrapperPtr& order : orders) order->order.message = message;
    }
    // Zero means every matched order belongs to a side that is still pending, so there is nothing
    // new to run.
    if (buildCancelOrders(orders) <= 0) return;
    // Runs each side once however many of its orders were queued: three orders on two sides give
    // two calls.
    for (const auto& [symbol, side] : sidesOf(orders)) execute(symbol, side);
}

void ExecutionManager::cancelAllOrders(const std::string& message) {
    std::vector<OrderWrapperPtr> orders;
    bound().collectOrders(orders);
    if (!message.empty()) {
        for (const OrderWrapperPtr& order : orders) order->order.message = message;
    }
    // Orders of a side that is still pending are left out and logged there.
    buildCancelOrders(orders);
    for (const auto& [symbol, side] : sidesOf(orders)) execute(symbol, side);
}

// Closes what is available of a side as an exit instruction, built by createNewOrder and then
// marked as a force settlement. Unlike executePositionInstruction it queues no cancels for the
// side's working orders. The code of a failed step goes back to the caller.
int32_t ExecutionManager::forceSettlePosition(const ForceSettlePosition& settle) {
    PositionInstruction instruction;
    instruction.symbol = settle.symbol;
    instruction.positionSide = settle.positionSide;
    instruction.price = settle.qty;  // the record's third field carries the price
    instruction.remarks = settle.remarks;
    instruction.piType = PI_EXIT;
    // createNewOrder validates a price only when it comes from a price level, so a price given
    // directly has to be checked here.
    if (!PriceUtil::valid_price(instruction.price)) {
        EXEC_ERROR_LOG("unvalid order price!|instr=" << instruction.writeToJsonString());
        EXEC_LOG(error, "unvalid order price!|instr=" << instruction.writeToJsonString());
        return Tavrin::ENO_ORDER_INVALID_PRICE;
    }
    OrderWrapperPtr order;
    // An exit takes the available quantity, not the held one: with 500 held and 300 available, 300
    // is settled.
    const int32_t rc = createNewOrder(instruction, TIF_IMMEDIATE_OR_CANCEL, order);
    if (rc != 0) {
        EXEC_ERROR_LOG("create order failed!ret=" << rc << "|instr=" << instruction.writeToJsonString());
        EXEC_LOG(error, "create order failed!ret=" << rc << "|instr=" << instruction.writeToJsonString());
        return rc;
    }
    // createNewOrder chooses between market and limit only, so the type is replaced afterwards,
    // before the order is queued.
    order->order.orderType = OT_FORCE_SETTLE;
    order->order.message = settle.remarks;
    queueNewOrder(order);
    restartPendingTimer(settle.symbol, settle.positionSide);
    execute(settle.symbol, settle.positionSide);
    return 0;
}

// Packs loose arguments into the record that forceSettlePosition reads, with the price going into
// qty, where that method looks for it.
int32_t ExecutionManager::forceSettleSymbolPosition(const std::string& symbol, int32_t positionSide, double price,
                                                    const std::string& remark) {
    ForceSettlePosition settle;
    settle.symbol = symbol;
    settle.positionSide = static_cast<PositionSide>(positionSide);
    settle.qty = price;
    settle.remarks = remark;
    return forceSettlePosition(settle);
}

}  // namespace algo
