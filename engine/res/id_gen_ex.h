#pragma once
// The engine's ids: a fresh kiv::IdGen text (time of creation and a per-millisecond counter,
// unique within the process) followed by a suffix that names the kind of object.
//
//   order.id = algo::IdGenEx::getInstance()->nextOrderId();   // "20261218-093000-125-001O"
//
// No state of its own; kiv::IdGen serialises, so any thread may call.

#include <string>
#include <string_view>

#include "framework/base/rz_singleton.h"

namespace algo {

class IdGenEx : public kiv::RZ_Singleton<IdGenEx, kiv::CreateUsingNew, kiv::DefaultLifetime> {
  public:
    std::string nextId() const;
    std::string nextId(std::string_view suffix) const;
    std::string nextTradeAccountId() const { return nextId("TA"); }
    std::string nextOrderId() const { return nextId("O"); }
    std::string nextExecId() const { return nextId("E"); }
    std::string nextPositionId() const { return nextId("P"); }
    // A strategy instance created without a given id, and every instance in run mode 3.
    std::string nextStrategyId() const { return nextId("S"); }
    std::string nextReplayStrategyId() const { return nextId("SR"); }
    std::string nextStrategyTemplateId() const { return nextId("ST"); }

  private:
    friend class kiv::CreateUsingNew<IdGenEx>;
    IdGenEx() = default;
};

}  // namespace algo
