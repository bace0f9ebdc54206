/*
 * Supplies the out-of-line special members of the value types by expanding one macro per name in a
 * list, so a type joins by being added to the lists it needs. BarOptions stands apart: its
 * constructors are written by hand, and two of them start from the same built-in field list.
 */
#include "tavrin/value_types.h"

#include <utility>

namespace Tavrin {
namespace {

std::vector<std::string> default_bar_fields() {
    return {"high",   "low",      "open",         "close",          "pre_close", "settle",
            "pre_settle", "volume", "turnover", "total_volume", "total_turnover", "position"};
}

}  // namespace

// Every value type with owned members gets the same six out-of-line special members.
#define TAVRIN_VALUE_TYPES(X)                                                                     \
    X(Bar) X(BarOptions) X(RegistBarParam) X(Quote) X(RefData) X(OrderUpdate) X(OrderExecReport) \
    X(OrderStatusUpdate) X(SymbolPosition) X(SymbolPositionList) X(OverallPosition) X(Account)   \
    X(StrategyPnL) X(StrategyInfo) X(Instrument) X(BackTestResult) X(StrategyExitInfo)           \
    X(SubTrans) X(TradeOrder) X(SubOrder) X(TradeTrans)

// The header has to declare all five members for a listed type, or its expansion does not compile.
// A noexcept move lets std::vector move elements instead of copying them when it grows.
#define TAVRIN_DEFAULT_SPECIAL_MEMBERS(T)               \
    T::T(const T&) = default;                           \
    T::T(T&&) noexcept = default;                       \
    T& T::operator=(const T&) = default;                \
    T& T::operator=(T&&) noexcept = default;            \
    T::~T() = default;

// QtyPrice and BackTestParam are missing from this list and appear only in the constructor list
// below.
TAVRIN_VALUE_TYPES(TAVRIN_DEFAULT_SPECIAL_MEMBERS)
#undef TAVRIN_DEFAULT_SPECIAL_MEMBERS

#undef TAVRIN_VALUE_TYPES

// Default constructors: the member initialisers of the header, except BarOptions' field list.
#define TAVRIN_DEFAULT_CONSTRUCTED_TYPES(X)                                                     \
    X(Bar) X(RegistBarParam) X(QtyPrice) X(Quote) X(RefData) X(OrderUpdate) X(OrderExecReport) \
    X(OrderStatusUpdate) X(SymbolPosition) X(SymbolPositionList) X(OverallPosition) X(Account) \
    X(StrategyPnL) X(StrategyInfo) X(Instrument) X(BackTestResult) X(StrategyExitInfo)         \
    X(BackTestParam) X(SubTrans) X(TradeOrder) X(SubOrder) X(TradeTrans)

#define TAVRIN_DEFAULT_CONSTRUCTOR(T) T::T() = default;
TAVRIN_DEFAULT_CONSTRUCTED_TYPES(TAVRIN_DEFAULT_CONSTRUCTOR)
#undef TAVRIN_DEFAULT_CONSTRUCTOR
#undef TAVRIN_DEFAULT_CONSTRUCTED_TYPES

BarOptions::BarOptions() : fields(default_bar_fields()) {}

BarOptions::BarOptions(std::string price_mode, bool pre_fill)
    : BarOptions(std::move(price_mode), pre_fill, default_bar_fields(), std::string()) {}

// In each initialiser the inner name is the parameter, not the member. An empty field list passed
// here stays empty; the defaults are not put in its place.
BarOptions::BarOptions(std::string price_mode, bool pre_fill, std::vector<std::string> fields,
                       std::string alignment)
    : price_mode(std::move(price_mode)),
      pre_fill(pre_fill),
      fields(std::move(fields)),
      alignment(std::move(alignment)) {}

}  // namespace Tavrin
