/*
 * Supplies the adaptor base class's default answers and the loops that pass a report to the
 * registered listeners, one after another, returning once the last listener has.
 */
#include "engine/order/down_stream_adaptor.h"

#include "common/eno_codes.h"

KIV_DEFINE_OBJECT_FACTORY(algo::IDownStreamAdaptor)

namespace algo {

int32_t IDownStreamAdaptor::login(const TradeAccount&, std::string&) { return Tavrin::ENO_DO_NOT_SUPPORT; }

int32_t IDownStreamAdaptor::logout(const TradeAccount&, std::string&) { return Tavrin::ENO_DO_NOT_SUPPORT; }

bool IDownStreamAdaptor::addOrder(const OrderWrapperPtr&) { return true; }

void IDownStreamAdaptor::notifyOrder(int32_t execType, const OrderWrapperPtr& order,
                                     const ExecutionWrapperPtr& execution, const std::string& message) {
    // A listener must not take itself out of the set from inside its callback: erasing the element
    // the loop stands on invalidates its iterator.
    for (IDownStreamListener* listener : listeners) listener->onOrder(execType, order, execution, message, 0);
}

void IDownStreamAdaptor::notifyRefusal(const OrderWrapperPtr& request, int32_t code, const std::string& message) {
    for (IDownStreamListener* listener : listeners) listener->onRequestRefused(request, code, message);
}

void IDownStreamAdaptor::notifyState() {
    for (IDownStreamListener* listener : listeners) listener->onState(state, this);
}

void registerTradingAdaptors() {}

}  // namespace algo
