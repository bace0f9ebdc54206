#pragma once
// The order checks of one engine resource: the rule interface (IOrderValidator), the eleven rules
// created by class name, and OrderValidator, which owns the chains and runs them.
//
//   algo::registerOrderValidators();                       // once; idempotent
//   algo::OrderValidator checks(resName, services);
//   checks.init();                                         // the seven-member new-order chain
//   int32_t code = checks.validate(order, algo::OrderValidator::kNewOrder);   // 0 or a refusal
//
// New orders pass, in order: "BasicOrderValidator", "InstrumentValidator",
// "TradeSuspensionValidator", "CeilFloorValidator", "LotSizeValidator", "PositionValidator",
// "AccountCreditValidator"; the first refusal decides. Cancels have no rule (only their symbol's
// reference data is needed); type 2 is the credit check alone. Force-settle orders (type 20)
// pass at once. Amendments are not put to the chain.
//
// Threads and locks: init runs once before orders flow; the chains are only read afterwards.
// validate runs under the order router's mutex, one request at a time per resource; the throttle
// keeps its own mutex all the same. The rules reach the position and account keepers and the
// order store through the services handed in (OrderServices), each guarding itself.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/res_interface.h"
#include "engine/order/order_services.h"
#include "engine/order/order_wrapper.h"
#include "framework/event/object_factory_mgr.h"
#include "protocol/refdata.h"

namespace algo {

// One rule: 0 when the order obeys it, else the code of the rule it breaks.
class IOrderValidator {
  public:
    explicit IOrderValidator(std::string name) : name_(std::move(name)) {}
    virtual ~IOrderValidator() = default;
    virtual int32_t validate(const OrderWrapperPtr& order, const RefData& refData, const std::string& resName) = 0;
    const std::string& getName() const { return name_; }
    // The resource's components; null reads as empty ones (no position, no account, no order).
    void setServices(const OrderServices* services) { services_ = services; }

  protected:
    const OrderServices& services() const;

  private:
    std::string name_;
    const OrderServices* services_ = nullptr;
};

class AccountCreditValidator;

class OrderValidator : public ResInterface {
  public:
    static constexpr int32_t kNewOrder = 0;
    static constexpr int32_t kCancel = 1;
    static constexpr int32_t kCredit = 2;

    explicit OrderValidator(const std::string& resName);
    OrderValidator(const std::string& resName, OrderServices services);
    ~OrderValidator() override;

    // Builds the chains and sets the class-wide limits; a name without a creator is skipped with
    // one line. False (logged) after an exception.
    bool init();
    // 0, or the first refusal's code; 50 when the symbol has no reference data.
    int32_t validate(const OrderWrapperPtr& order, int32_t type);

    // The chains' class names, in order.
    static const std::vector<std::string>& newOrderChain();

    std::vector<std::shared_ptr<IOrderValidator>> newOrderValidators;
    std::vector<std::shared_ptr<IOrderValidator>> cancelOrderValidators;
    std::shared_ptr<AccountCreditValidator> creditValidator;

    const OrderServices& services() const { return _services; }
    void setServices(OrderServices services) { _services = std::move(services); }

  private:
    int32_t runOne(IOrderValidator& validator, const OrderWrapperPtr& order, const RefData& refData,
                   bool logFailureAlways);

    OrderServices _services;
};

// Enters the eleven rules into their factory under their class names; idempotent.
void registerOrderValidators();

}  // namespace algo

KIV_DECLARE_OBJECT_FACTORY(algo::IOrderValidator)
