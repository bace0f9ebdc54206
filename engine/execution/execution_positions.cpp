// Position instructions: a target or an exit of a (symbol, side) becomes the side's cancel list
// and at most one new order, run through the step machine.
#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <sstream>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "engine/execution/execution_log.h"
#include "engine/execution/paced_execution_manager.h"
#include "engine/market/market_session_manager.h"
#include "engine/order/down_stream_manager.h"
#include "engine/refdata/ref_data.h"
#include "tavrin/price_util.h"
#include "tavrin/time_util.h"

namespace algo {
namespace {

using Tavrin::PriceUtil;

std::string sideText(int32_t side) { return toString(static_cast<PositionSide>(side)); }

// A process where no run-mode source was set has mode 0 and so counts as a local back-test.
bool isLocalBackTest() { return runMode() < 2; }

// The symbol's marketName and tradeMarket into out; the code getRefData gives.
int32_t readMarketNames(const std::string& symbol, RefData& out) {
    const bool found = RefDataManager::getInstance()->readRefData(symbol, [&out](const RefData& record) {
        out.marketName = record.marketName;
        out.tradeMarket = record.tradeMarket;
    });
    return found ? static_cast<int32_t>(Tavrin::ENO_SUCC) : static_cast<int32_t>(Tavrin::ENO_REFDATA_SYMBOL_NOTFOUND);
}

}  // namespace

std::string instructionsToText(const std::vector<PositionInstruction>& instructions) {
    std::string text;
    for (const PositionInstruction& instruction : instructions) text += instruction.writeToJsonString() + " ";
    return text;
}

// Writes one instruction as a single line of fields for createNewOrder's log lines. The casts make
// tif and priceList print as numbers.
std::string instructionPipeText(const PositionInstruction& i) {
    std::ostringstream text;
    text << i.symbol << "|" << i.piType << "|" << i.positionSide << "|" << i.qty << "|" << i.price << "|" << i.remarks
         << "|" << i.externalOrderId << "|" << i.subStrategyName << "|" << static_cast<int32_t>(i.tif) << "|"
         << static_cast<int32_t>(i.priceList);
    return text.str();
}

// ---- the batch ----

namespace {

std::string symbolSideKey(const PositionInstruction& instruction) {
    return instruction.symbol + "_" + sideText(instruction.positionSide);
}

// The first instruction whose "<symbol>_<side text>" key an earlier one has; npos when none. A
// small batch is compared pairwise, which builds no key for a batch that passes.
size_t firstConflict(const std::vector<PositionInstruction>& instructions) {
    // At 16 instructions the pairwise way makes at most 16 * 15 / 2 = 120 comparisons; beyond that
    // the count grows with the square, so a set of keys takes over. Both ways must report the same
    // index, the first instruction that repeats an earlier one.
    constexpr size_t kPairwiseUpTo = 16;
    if (instructions.size() <= kPairwiseUpTo) {
        for (size_t i = 1; i < instructions.size(); ++i) {
            const PositionInstruction& later = instructions[i];
            for (size_t j = 0; j < i; ++j) {
                const PositionInstruction& earlier = instructions[j];
                if (later.symbol != earlier.symbol) continue;
                // The numbers are compared first because that is cheap. The texts are compared as
                // well because the keys are made of texts, and two different numbers with one text
                // would collide in the set below.
                if (later.positionSide == earlier.positionSide ||
                    sideText(later.positionSide) == sideText(earlier.positionSide)) {
                    return i;
                }
            }
        }
        return std::string::npos;
    }
    std::set<std::string> keys;
    for (size_t i = 0; i < instructions.size(); ++i) {
        if (!keys.insert(symbolSideKey(instructions[i])).second) return i;
    }
    return std::string::npos;
}

}  // namespace

// Looks at the batch as a whole before any of it runs, since two instructions for one symbol and
// side would contradict each other. A long and a short instruction of the same symbol do not
// conflict.
bool ExecutionManager::checkInstructions(const std::vector<PositionInstruction>& instructions) {
    const size_t conflict = firstConflict(instructions);
    if (conflict == std::string::npos) return true;
    EXEC_FAILURE("|PositionInstructions symbol conflict!symbol_side=" << symbolSideKey(instructions[conflict]));
    return false;
}

// Keeps one instruction per symbol and side, so a newer one replaces the one waiting there.
void ExecutionManager::cacheInstruction(const PositionInstruction& instruction) {
    cachedInstructions[instruction.symbol][instruction.positionSide] = instruction;
}

// False has two causes, which refDataFound tells apart: the symbol has no reference data, or its
// market is not in an open session on a trading day. The caller caches the instruction only in the
// second case.
bool ExecutionManager::isTradingNow(const PositionInstruction& instruction, bool& refDataFound) {
    RefData refData;
    refDataFound = RefDataManager::getInstance()->getRefData(instruction.symbol, refData) == 0;
    if (!refDataFound) return false;
    const MarketSessionInfo session =
        MarketSessionManager::getInstance()->getMarketSession(bound().currentTime(), refData);
    return session.isTradingDay && session.status == MST_OPEN;
}

// Entry point for a batch. A conflict refuses all of it and puts the strategy in error; otherwise
// each instruction passes the pending test and, outside a local back-test, the session test before
// it becomes orders. A return of 0 means the batch was accepted, not that orders were made:
// caching an instruction also gives 0.
int32_t ExecutionManager::executePositionInstructions(const std::vector<PositionInstruction>& instructions) {
    if (!checkInstructions(instructions)) {
        bound().setError("PositionInstructions conflict!");
        return Tavrin::ENO_EXECUTION_ILLEGAL_POSITION_INSTRUCTION;
    }
    EXEC_LOG(info, "|*******************************************************");
    EXEC_LOG(info, "|executePositionInstructions begin!clock="
                       << Tavrin::TimeUtil::ms_to_time_string(getCurrentTime())
                       << "|instrs=" << instructionsToText(instructions));
    for (const PositionInstruction& instruction : instructions) {
        // A side with an order still pending takes no new one, so the instruction is kept for
        // later instead of being placed on top of it.
        if (hasPendingOrder(instruction.symbol, instruction.positionSide)) {
            cacheInstruction(instruction);
            const std::string text = "there is an order pending!symbol=" + instruction.symbol + "|positionSide=" +
                                     sideText(instruction.positionSide) +
                                     "|cache instr:" + instruction.writeToJsonString();
            EXEC_LOG(any, text);
            EXEC_LOG(info, "|executePositionInstructions end! " << text);
            return 0;
        }
        // A local back-test skips the session test and goes straight to the order.
        if (!isLocalBackTest()) {
            bool refDataFound = false;
            const bool trading = isTradingNow(instruction, refDataFound);
            if (!refDataFound) return 0;
            if (!trading) {
                cacheInstruction(instruction);
                EXEC_LOG(info, "|executePositionInstructions end!"
                                   << "cache order instr in non trading time!instr:"
                                   << instruction.writeToJsonString());
                return 0;
            }
        }
        executePositionInstruction(instruction);
    }
    EXEC_LOG(info, "|executePositionInstructions end succ! instrs=" << instructionsToText(instructions));
    return 0;
}

// Queues the side's working orders for cancelling, works out the one new order, and then runs the
// side. The caller has already turned away a side that is pending, which is why
// buildSymbolCancelOrders need not test for it.
int32_t ExecutionManager::executePositionInstruction(const PositionInstruction& instruction) {
    const std::string& symbol = instruction.symbol;
    const int32_t side = instruction.positionSide;
    // The cancels are queued before the new order is known, so each later exit that leaves some
    // queued has to call execute.
    const int64_t toCancel = buildSymbolCancelOrders(symbol, side);
    int32_t tif = instruction.tif;
    if (tif == TIF_NONE) {
        // With no time in force given, an order with a price or a price level may rest for the
        // day, while a market order fills at once or is cancelled.
        const bool priced = !PriceUtil::is_zero(instruction.price) || instruction.priceList != PL_NONE;
        tif = priced ? TIF_DAY : TIF_IMMEDIATE_OR_CANCEL;
    }
    OrderWrapperPtr order;
    const int32_t rc = createNewOrder(instruction, tif, order);
    if (rc == Tavrin::ENO_EXECUTION_TARGET_POSITION_FILLED) {
        // The position is already right. With nothing to cancel the filled code is returned; with
        // cancels queued the side is run and the result is 0, because work was started.
        if (toCancel == 0) return rc;
        EXEC_LOG(info, "|position is filled!but have day orders to be canceled!instr="
                           << instruction.writeToJsonString() << "|canBeCanceldSize=" << toCancel);
        execute(symbol, side);
        return 0;
    }
    if (rc != 0) {
        KIV_CLOG("logic", error) << getStrategyId() << "create order failed!ret=" << rc
                                 << "|instr=" << instruction.writeToJsonString() << std::endl;
        // The side's working orders are cancelled all the same: left queued they would keep
        // the side busy until a reset.
        if (toCancel > 0) execute(symbol, side);
        return rc;
    }
    // The order is queued and its timer restarted before execute, so that the side's run finds
    // both in place.
    queueNewOrder(order);
    restartPendingTimer(symbol, side);
    execute(symbol, side);
    return 0;
}

// ---- what to trade ----

int32_t ExecutionManager::calcOrderInfo(const PositionInstruction& instruction, int32_t& orderSide,
                                        int32_t& positionEffect, double& qty) {
    const int32_t side = instruction.positionSide;
    const ExecutionOwner::Position position = bound().position(instruction.symbol, side);
    const bool isLong = side == PS_LONG;
    if (instruction.piType == PI_TARGET) {
        const double target = instruction.qty;
        // NaN compares false with every number and would slip past the sign test alone, so
        // finiteness is tested first.
        if (!std::isfinite(target) || PriceUtil::less_than(target, 0)) {
            // A negative target would close more than the position holds.
            EXEC_FAILURE("|invalid target qty|instr=" << instruction.writeToJsonString());
            return Tavrin::ENO_EXECUTION_ILLEGAL_POSITION_INSTRUCTION;
        }
        if (PriceUtil::less_than(position.posQty, 0)) return Tavrin::ENO_EXECUTION_INVALID_POSITION_QTY;
        EXEC_LOG(info, "|current position qty=" << position.posQty << "|require qty=" << target);
        // The order covers only the difference: a long target of 1000 with 400 held buys 600 to
        // open.
        const double d = target - position.posQty;
        if (PriceUtil::greater_than(d, 0)) {
            orderSide = isLong ? OS_BUY : OS_SELL;
            positionEffect = PE_OPEN;
            qty = d;
            EXEC_LOG(info, instruction.symbol << (isLong ? "|long|open|targetPosition qty=" : "|short|open|targetPosition qty=")
                                              << target << (isLong ? "|buy orderQty =" : "|sell orderQty =") << qty);
            return 0;
        }
        if (PriceUtil::less_than(d, 0)) {
            // Never close more than may be sold now (T+1 buys of today are not available).
            if (!PriceUtil::greater_than(position.availableQty, 0)) return Tavrin::ENO_EXECUTION_EMPTY_POSITION;
            orderSide = isLong ? OS_SELL : OS_BUY;
            positionEffect = PE_CLOSE;
            // With 500 held, 100 available and a target of 200, the difference is 300 but only 100
            // is closed. The remaining 200 needs a later instruction.
            qty = std::min(-d, position.availableQty);
            EXEC_LOG(info, instruction.symbol << (isLong ? "|long|close|targetPosition qty=" : "|short|close|targetPosition qty=")
                                              << target << (isLong ? "|sell orderQty =" : "|buy orderQty =") << qty);
            return 0;
        }
        // The difference is neither above nor below zero by PriceUtil's comparison, so the target
        // counts as reached.
        qty = 0;
        return Tavrin::ENO_EXECUTION_TARGET_POSITION_FILLED;
    }
    if (instruction.piType == PI_EXIT) {
        if (!PriceUtil::greater_than(position.availableQty, 0)) {
            qty = 0;
            return Tavrin::ENO_EXECUTION_EMPTY_POSITION;
        }
        // A side that is not long is read from the short record, so an unknown side could get this
        // far with a quantity; it is refused before an order side is chosen for it.
        if (side != PS_LONG && side != PS_SHORT) return Tavrin::ENO_EXECUTION_ILLEGAL_POSITION_INSTRUCTION;
        orderSide = isLong ? OS_SELL : OS_BUY;
        positionEffect = PE_CLOSE;
        qty = position.availableQty;
        EXEC_LOG(info, instruction.symbol << (isLong ? "|long|close|targetPosition qty=" : "|short|close|targetPosition qty=")
                                          << (isLong ? "|sell orderQty =" : "|buy orderQty =") << qty);
        return 0;
    }
    return Tavrin::ENO_EXECUTION_ILLEGAL_POSITION_INSTRUCTION;
}

// Builds the order without queueing or sending it; executePositionInstruction and
// forceSettlePosition do that. The time in force is a parameter because those callers settle it
// themselves, so instruction.tif is not read here.
int32_t ExecutionManager::createNewOrder(const PositionInstruction& instruction, int32_t tif, OrderWrapperPtr& out) {
    // Cleared first so that after any failure the caller holds an empty pointer and not an earlier
    // order.
    out.reset();
    int32_t orderSide = OS_NONE;
    int32_t positionEffect = PE_NONE;
    double qty = 0;
    const int32_t code = calcOrderInfo(instruction, orderSide, positionEffect, qty);
    if (code == Tavrin::ENO_EXECUTION_TARGET_POSITION_FILLED) {
        // The target is held already: nothing to order, and nothing failed.
        EXEC_LOG(debug, "|target position reached|" << instructionPipeText(instruction));
        return code;
    }
    if (code != 0) {
        EXEC_LOG(warn, "|create order failed|" << Tavrin::eno_message(code) << "|ret=" << code << "|"
                                               << instructionPipeText(instruction));
        return code;
    }
    // Only a price level reads more of the record than its two market names; those two are read
    // in place rather than the whole record copied.
    const bool priceLevel = PriceUtil::is_zero(instruction.price) && instruction.priceList != PL_NONE;
    // Unless a price level is used, just marketName and tradeMarket get filled. Code added below
    // must not read another field, such as priceTick or lotSize, without loading the whole record.
    RefData refData;
    const int32_t found = priceLevel ? RefDataManager::getInstance()->getRefData(instruction.symbol, refData)
                                     : readMarketNames(instruction.symbol, refData);
    if (found != 0) {
        EXEC_FAILURE(" refdata not found!!!");
        return found;
    }
    // A price in the instruction wins over a price level, and with neither the order stays a
    // market order at price 0.
    int32_t orderType = OT_MARKET;
    double price = 0;
    if (!PriceUtil::is_zero(instruction.price)) {
        orderType = OT_LIMIT;
        price = instruction.price;
    } else if (instruction.priceList != PL_NONE) {
        const int32_t levelCode = getPriceListValue(refData, instruction.priceList, price);
        if (levelCode != 0) {
            EXEC_LOG(error, " price not found!" << instruction.symbol);
            EXEC_ERROR_LOG(" price list not found!" << instruction.symbol);
            return levelCode;
        }
        // getPriceListValue can succeed and still give a price no order may carry, for instance
        // when the quote has no usable bid or ask.
        if (!PriceUtil::valid_price(price)) {
            EXEC_LOG(error, " price not found!" << instruction.symbol);
            EXEC_ERROR_LOG(" unvalid price!" << instruction.symbol);
            return Tavrin::ENO_ORDER_INVALID_PRICE;
        }
        EXEC_LOG(info, "set order price,externalOrderId=" << instruction.externalOrderId << "|priceList="
                                                          << toString(static_cast<PriceList>(instruction.priceList))
                                                          << "|price=" << price);
        orderType = OT_LIMIT;
    }
    const int64_t now = getCurrentTime();
    const int32_t tradeDate = MarketSessionManager::getInstance()->getTradeDateByTime(now, refData.tradeMarket);
    ExecutionOwner& owner = bound();
    out = makeOrderWrapper(instruction.symbol, orderSide, instruction.positionSide, positionEffect, orderType, qty,
                           price, owner.userId(), owner.symbolAccountId(instruction.symbol), owner.strategyId(), now,
                           tradeDate, instruction.externalOrderId);
    out->order.tif = static_cast<TimeInForce>(tif);
    out->order.message = instruction.remarks;
    out->order.baseOrder.subStrategyName = instruction.subStrategyName;
    out->order.baseOrder.marketName = refData.marketName;
    return 0;
}

// Turns a price level into a price by stepping ticks away from the best bid or ask of the last
// quote. It reads symbol and priceTick, so the record must be a full one.
int32_t ExecutionManager::getPriceListValue(const RefData& refData, int32_t level, double& price) {
    price = 0;
    Quote quote;
    if (!bound().quote(refData.symbol, quote)) {
        EXEC_FAILURE("|order get quote failed!" << refData.symbol);
        return Tavrin::ENO_QUOTE_NOT_FOUND;
    }
    if (isLocalBackTest() && quote.timeSpan != 0) {
        price = quote.close;  // a bar: its close stands for every level
    } else if (level >= PL_BID1 && level <= PL_BID10) {
        // The first bid level is the bid itself and each further one lies a tick lower, away from
        // the market.
        price = quote.bid - (level - 1) * refData.priceTick;
    } else if (level >= PL_ASK1) {
        // The ask levels climb: with an ask of 10.01 and a tick of 0.01, the level two above
        // PL_ASK1 gives 10.03. A level in neither range leaves the price at 0 with a return of 0,
        // so the caller has to check the price.
        price = quote.ask + (level - PL_ASK1) * refData.priceTick;
    }
    EXEC_LOG(info, "|ask:" << quote.ask << "|bid:" << quote.bid << "|priceList:"
                           << toString(static_cast<PriceList>(level)) << "|priceTick:" << refData.priceTick
                           << "|value:" << price);
    return 0;
}

// Gives the quantity, in whole lots, that a value buys at a price. Zero stands both for failure
// and for a value below one lot, so callers treat it as nothing to order.
double ExecutionManager::getQtybyValue(const std::string& symbol, double value, double price) {
    if (PriceUtil::is_zero(price)) return 0;
    RefData refData;
    if (RefDataManager::getInstance()->getRefData(symbol, refData) != 0) {
        EXEC_FAILURE("|refdata invalid, symbol = " << symbol);
        return 0;
    }
    // A lot size of zero would make the divisor below zero.
    if (PriceUtil::is_zero(refData.lotSize)) return 0;
    if (!std::isfinite(value) || !std::isfinite(price)) {
        EXEC_FAILURE("|refdata invalid, symbol = " << symbol << "|value=" << value << "|price=" << price);
        return 0;
    }
    // Cut toward zero, so the value is not exceeded: 12000 at 12.5 with lots of 100 gives 12000 /
    // 1250 = 9.6, hence 9 lots and a quantity of 900. A negative value keeps its sign and is cut
    // toward zero as well.
    const double lots = std::trunc(Tavrin::safe_divide(value, price * refData.lotSize));
    const double qty = lots * refData.lotSize;
    // Finite inputs can still overflow when multiplied or divided, so the result is tested too.
    if (!std::isfinite(qty)) {
        EXEC_FAILURE("|refdata invalid, symbol = " << symbol << "|qty=" << qty);
        return 0;
    }
    return qty;
}

// Shrinks a value so that the trade and its commission fit in it together. When there is no
// commission manager, or no usable estimate, the value comes back unchanged.
double ExecutionManager::valueLessCommission(double value) const {
    ICommissionManager* commission = downStreamManager ? downStreamManager->getDefaultCommissionManager() : nullptr;
    if (commission == nullptr || !std::isfinite(value) || PriceUtil::is_zero(value)) return value;
    // The estimate is asked for the size of the trade, and the sign returns through value in the
    // last line.
    const double traded = std::fabs(value);
    const double charged = commission->estimate(bound().strategyId(), traded);
    if (!std::isfinite(charged) || charged <= 0) return value;
    // The charge is taken as a fixed rate of the traded value. If 10100 is charged 101, the rate
    // is 1 percent and the result 10100 / 1.01 = 10000, which with its own charge of 100 makes
    // 10100 again.
    return value / (1 + charged / traded);
}

// Sizes a target position as a share of the account's equity and runs it as a batch of one, so the
// pending and session tests apply to it as well. The percentage sets the whole position, not an
// addition to it.
void ExecutionManager::executePositionPercentInstruction(const PositionPercentInstruction& instruction) {
    // The account and position look-ups throw when the strategy keeps no record for the symbol.
    // With no return value to carry a code, the failure is logged here and goes no further.
    try {
        const Account account = bound().symbolAccount(instruction.symbol);
        // Equity is cash plus urLastPnL: with 100000 and 20000, a percent of 0.5 gives 60000, so
        // percent is a fraction and not a number out of 100.
        const double value = (account.cash + account.urLastPnL) * instruction.percent;
        const double qty = getQtybyValue(instruction.symbol, valueLessCommission(value), instruction.price);
        // Also reached when the instruction has no price, since getQtybyValue then returns 0.
        if (PriceUtil::is_zero(qty)) {
            EXEC_FAILURE("|target qty = 0|ins = " << instruction.writeToJsonString());
            return;
        }
        PositionInstruction target;
        target.symbol = instruction.symbol;
        target.piType = PI_TARGET;
        target.positionSide = instruction.positionSide;
        target.qty = qty;
        target.price = instruction.price;
        target.remarks = instruction.remarks;
        target.externalOrderId = instruction.externalOrderId;
        target.subStrategyName = instruction.subStrategyName;
        target.tif = instruction.tif;
        // The price used for sizing is also the limit price of the order, so no price level is
        // wanted.
        target.priceList = PL_NONE;
        executePositionInstructions({target});
    } catch (const std::exception& e) {
        EXEC_FAILURE("|execute order instruction failed|msg = " << e.what());
    } catch (...) {
        EXEC_FAILURE("|execute order instruction failed|msg = unknown");
    }
}

// ---- cancel lists ----

void ExecutionManager::queueCancel(const OrderWrapperPtr& order) {
    // Filed by order id, so queueing the same order twice leaves one entry.
    pendingCancelOrders[order->order.baseOrder.symbol][order->order.baseOrder.id] = order;
    restartPendingTimer(order->order.baseOrder.symbol, order->order.baseOrder.positionSide);
}

int64_t ExecutionManager::buildSymbolCancelOrders(const std::string& symbol, int32_t side) {
    std::vector<OrderWrapperPtr> orders;
    // The strategy keeps its orders by symbol: only the symbol's are walked, in the same order.
    bound().collectSymbolOrders(symbol, side, orders);
    int64_t count = 0;
    for (const OrderWrapperPtr& order : orders) {
        // Checked again although the owner was asked for this side alone: an order of another side
        // queued here would not be covered by the caller's execute for this one.
        if (order->order.baseOrder.symbol != symbol || order->order.baseOrder.positionSide != side) continue;
        EXEC_LOG(info, "to be canceled order|" << order->toString());
        queueCancel(order);
        ++count;
    }
    EXEC_LOG(debug, "build symbol cancel orders, symbol = " << symbol << ",position side = " << sideText(side)
                                                            << "|tobeCancelSize=" << count);
    return count;
}

// Lists each symbol and side once, in the order they first appear, so callers run the sides in the
// sequence of the orders. Orders for A long, B long and A long give A long, then B long.
std::vector<std::pair<std::string, int32_t>> ExecutionManager::sidesOf(const std::vector<OrderWrapperPtr>& orders) const {
    std::vector<std::pair<std::string, int32_t>> sides;
    for (const OrderWrapperPtr& order : orders) {
        const std::pair<std::string, int32_t> key{order->order.baseOrder.symbol, order->order.baseOrder.positionSide};
        if (std::find(sides.begin(), sides.end(), key) == sides.end()) sides.push_back(key);
    }
    return sides;
}

// Queues the orders whose side is free and returns how many, which may be fewer than were passed
// in. It only fills the cancel lists; the caller must still call execute for the sides.
int64_t ExecutionManager::buildCancelOrders(const std::vector<OrderWrapperPtr>& orders) {
    // The busy test is made once per side before the list, so every working order of a free
    // side is queued, not only its first.
    std::set<std::pair<std::string, int32_t>> busy;
    for (const auto& key : sidesOf(orders)) {
        // Queueing an order can itself make its side pending, so this answer must not be asked for
        // again inside the loop below.
        if (hasPendingOrder(key.first, key.second)) busy.insert(key);
    }
    int64_t count = 0;
    for (const OrderWrapperPtr& order : orders) {
        const std::string& symbol = order->order.baseOrder.symbol;
        if (busy.count({symbol, order->order.baseOrder.positionSide}) != 0) {
            EXEC_FAILURE("|Execution is still pending: " << getStrategyId() << "|" << pendingOrdersToString(symbol));
            continue;
        }
        queueCancel(order);
        ++count;
    }
    return count;
}

// Cancels the working orders of one side, first putting the message, if there is one, on the
// strategy's live orders.
void ExecutionManager::cancelOrderBySymbol(const std::string& symbol, int32_t side, const std::string& message) {
    std::vector<OrderWrapperPtr> orders;
    bound().collectSymbolOrders(symbol, side, orders);
    if (!message.empty()) {
        for (const OrderWrapperPtr& order : orders) order->order.message = message;
    }
    const int64_t queued = buildCancelOrders(orders);
    if (!orders.empty() && queued > 0) {
        execute(symbol, side);
        return;
    }
    // Reached when the side has no working orders, and also when it has some but is still pending,
    // so that none was queued.
    EXEC_FAILURE("|cancel order but order not found!symbol:" << symbol << ",positionSide:" << sideText(side));
}

// Sets the side's start time to now, creating the entry if there is none. It is called for each
// queued cancel and each new order, so the time counts from the latest of them.
void ExecutionManager::restartPendingTimer(const std::string& symbol, int32_t side) {
    pendingTimers[symbol][side].startTime = getCurrentTime();
}

}  // namespace algo
