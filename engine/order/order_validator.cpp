/*
 * Checks an order against a chain of rules and returns the first non-zero code. init registers the
 * rule creators, sets shared limits and builds the chain by name, plus a separate credit rule;
 * validate then picks the rules for the request type, loads the symbol's reference data and hands
 * both to runOne. The rules hold a pointer to the validator's own services, so they must not be
 * used after it is gone.
 */
#include "engine/order/order_validator.h"

#include <exception>
#include <mutex>

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/base/request_payload.h"
#include "engine/order/validators.h"
#include "engine/refdata/ref_data.h"
#include "framework/log/rz_log.h"

KIV_DEFINE_OBJECT_FACTORY(algo::IOrderValidator)

namespace algo {

namespace {

// The creator returns a bare new object, and init takes ownership by wrapping it in a shared_ptr.
// The name given here must match the chain's spelling exactly, or the rule is not found.
template <typename Rule>
void enter(const char* name) {
    kiv::ObjectFactoryMgr<IOrderValidator>::getInstance()->registerCreator(name, [] { return new Rule; });
}

// Built once on first use and kept until the program ends, so the returned reference stays valid.
const OrderServices& noServices() {
    static const OrderServices none;
    return none;
}

}  // namespace

// Lets rules call their services without a null test, even when setServices was never called.
const OrderServices& IOrderValidator::services() const { return services_ != nullptr ? *services_ : noServices(); }

void registerOrderValidators() {
    // Shared by all resources: the first caller registers, and others arriving meanwhile wait for
    // it to finish. If registration throws, the next call tries again.
    static std::once_flag once;
    std::call_once(once, [] {
        enter<AccountCreditValidator>("AccountCreditValidator");
        enter<BasicOrderValidator>("BasicOrderValidator");
        enter<CeilFloorValidator>("CeilFloorValidator");
        enter<InstrumentValidator>("InstrumentValidator");
        enter<LotSizeValidator>("LotSizeValidator");
        enter<MarketSessionValidator>("MarketSessionValidator");
        enter<MaxQuantityValidator>("MaxQuantityValidator");
        enter<OrderCountValidator>("OrderCountValidator");
        enter<OrderThrottleValidator>("OrderThrottleValidator");
        enter<PositionValidator>("PositionValidator");
        enter<TradeSuspensionValidator>("TradeSuspensionValidator");
    });
}

OrderValidator::OrderValidator(const std::string& resName) : ResInterface(resName) {}

OrderValidator::OrderValidator(const std::string& resName, OrderServices services)
    : ResInterface(resName), _services(std::move(services)) {}

OrderValidator::~OrderValidator() = default;

// The order decides which code the sender sees: an order breaking both the lot and the credit rule
// gets the lot rule's code, as the credit rule is not reached.
const std::vector<std::string>& OrderValidator::newOrderChain() {
    // The position rule follows the lot rule: a T+1 sell of today's buy or a close above the
    // holding never reaches matching.
    static const std::vector<std::string> chain = {
        "BasicOrderValidator", "InstrumentValidator", "TradeSuspensionValidator", "CeilFloorValidator",
        "LotSizeValidator",    "PositionValidator",   "AccountCreditValidator"};
    return chain;
}

bool OrderValidator::init() {
    try {
        // Must come before the loop below, which can create only registered names.
        registerOrderValidators();
        // These limits are static members, so they hold for every resource in the process and each
        // init writes them again.
        OrderCountValidator::maxOrderCount = 3000;
        OrderThrottleValidator::newOrdersPerSecond = 1;
        OrderThrottleValidator::newOrdersPerMinute = 20;
        OrderThrottleValidator::cancelOrdersPerSecond = 0;
        OrderThrottleValidator::cancelOrdersPerMinute = 0;
        auto* factory = kiv::ObjectFactoryMgr<IOrderValidator>::getInstance();
        for (const std::string& name : newOrderChain()) {
            std::shared_ptr<IOrderValidator> rule(factory->createObject(name));
            if (!rule) {
                KIV_CLOG("logic", error) << "order validator not registered, skipped: " << name << std::endl;
                // The chain is then one rule shorter, and init still returns true.
                continue;
            }
            // Points at the member rather than a copy, so services replaced later through
            // setServices reach the existing rules.
            rule->setServices(&_services);
            // Appends without clearing, so init is to run once per validator; a second run would
            // enter each rule twice.
            newOrderValidators.push_back(std::move(rule));
        }
        // A second instance beside the one that ends the chain, so that the credit check can run
        // alone for kCredit.
        creditValidator = std::make_shared<AccountCreditValidator>();
        creditValidator->setServices(&_services);
        return true;
    } catch (const std::exception& e) {
        ALGO_LOG_FAILURE("exception:" << e.what());
    } catch (...) {
        ALGO_LOG_FAILURE("unknown exception.");
    }
    return false;
}

int32_t OrderValidator::runOne(IOrderValidator& validator, const OrderWrapperPtr& order, const RefData& refData,
                               bool logFailureAlways) {
    const int32_t code = validator.validate(order, refData, getResName());
    if (code == 0) {
        if (logicWrites(kiv::kLogDebug)) {
            KIV_CLOG("logic", debug) << "resName = " << getResName() << "|" << validator.getName() << " succ"
                                     << std::endl;
        }
        return 0;
    }
    // A refused credit check is written to the error log in every run mode, a chain refusal only
    // from mode 2 up; in mode 1 it leaves just the debug line.
    if (logFailureAlways || runMode() >= 2) {
        KIV_CLOG("error", any) << "order validate failed, resName = " << getResName() << "|" << validator.getName()
                               << " failed" << std::endl;
    }
    KIV_CLOG("logic", debug) << "resName = " << getResName() << "|" << validator.getName() << " failed" << std::endl;
    return code;
}

int32_t OrderValidator::validate(const OrderWrapperPtr& order, int32_t type) {
    // Tested before any lookup, so such an order passes even when its symbol has no reference
    // data.
    if (order->order.orderType == OT_FORCE_SETTLE) return 0;
    if (logicWrites(kiv::kLogDebug)) {
        KIV_CLOG("logic", debug) << "OrderValidate|order = " << order->toString() << "|resName = " << getResName()
                                 << std::endl;
    }
    // kCredit also gets null here, which is why the next test exempts it. init adds no cancel
    // rules, so a cancel normally ends in that branch, as does an unknown type.
    const auto* chain = type == kNewOrder ? &newOrderValidators : type == kCancel ? &cancelOrderValidators : nullptr;
    if (type != kCredit && (chain == nullptr || chain->empty())) {
        // No rule to hand the record to: only whether the symbol has one decides.
        const bool known =
            RefDataManager::getInstance()->readRefData(order->order.baseOrder.symbol, [](const RefData&) {});
        return known ? 0 : static_cast<int32_t>(Tavrin::ENO_REFDATA_SYMBOL_NOTFOUND);
    }
    // Per thread, so that each order reuses the record's strings.
    thread_local RefData refData;
    const int32_t found = RefDataManager::getInstance()->getRefData(order->order.baseOrder.symbol, refData);
    if (found != 0) return found;
    if (type == kCredit) return creditValidator ? runOne(*creditValidator, order, refData, true) : 0;
    // chain is not null here: the branch above returned for a null or empty chain, and the credit
    // type has just returned.
    for (const auto& validator : *chain) {
        const int32_t code = runOne(*validator, order, refData, false);
        if (code != 0) return code;
    }
    return 0;
}

}  // namespace algo
