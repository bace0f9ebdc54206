#include "engine/order/commission_manager.h"

KIV_DEFINE_OBJECT_FACTORY(algo::ICommissionManager)

namespace algo {

void registerCommissionManagers() {}

}  // namespace algo
