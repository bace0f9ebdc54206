#pragma once
// Ex-rights price adjustment of bar frames (dividends, bonus shares, splits), in place. Built
// once from the reference data's ex-rights factors; immutable afterwards, so frames may be
// adjusted on several threads at once (one frame by one thread at a time).
//
// Modes: 0 none, 1 pre (rows before an ex-date divided by its factor), 2 post (rows from an
// ex-date on multiplied by it); any other mode changes nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "protocol/basedata.h"
#include "tavrin/data_frame.h"

namespace Tavrin {

// The state of one adjustment walk, handed to the row callback.
struct CheckValid {
    using Position = std::map<int32_t, double>::const_iterator;

    bool valid = false;
    bool done = false;
    Position current;
    Position first;
    Position end;
    double previousFactor = 1.0;  // the factor before its most recent change
    double factor = 1.0;
};

class ExFactorTool {
  public:
    using RowCallback = std::function<void(size_t, CheckValid&)>;
    using FrameMap = std::map<std::string, std::shared_ptr<FactorDataFrame>>;

    // Factors that are 0, negative or not finite are dropped (logged once).
    explicit ExFactorTool(const algo::DataBase& data);

    // Every check runs before anything is scaled, so a rejected frame is left as it was.
    void adjust_frame(const std::shared_ptr<FactorDataFrame>& frame, int32_t mode) const;
    void adjust_field_frames(const FrameMap& frames, int32_t mode) const;
    void adjust_series(const std::vector<int64_t>& tradeDates, const std::string& symbol, int32_t mode,
                       const RowCallback& callback) const;

  private:
    std::unordered_set<std::string> priceFields;
    std::unordered_set<std::string> prePriceFields;
    std::unordered_map<std::string, std::map<int32_t, double>> exFactorsBySymbol;
};

}  // namespace Tavrin
