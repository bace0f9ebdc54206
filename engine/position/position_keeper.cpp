#include "engine/position/position_keeper.h"

namespace algo {

OverallPositionList PositionKeeper::getAccountOverallPositions(const std::string&) { return {}; }

std::map<std::string, OverallPosition> PositionKeeper::queryAccountSymbolOverallPositions(const std::string&,
                                                                                          const std::string&) {
    return {};
}

}  // namespace algo
