#pragma once
// "order_volume_ratio": the share of a bar's or quote's traded volume that a strategy's orders
// may fill. Every reader of the setting (the configuration document, the back-test parameters,
// a strategy's static configuration in the matching adaptors) goes through this one rule:
//   - a finite number above 0 is the share (1 the whole volume, above 1 more than traded);
//   - -1 is no volume limit (what "disable_volume_check" sets);
//   - anything else, 0 included (no order would ever fill), is refused with
//     orderVolumeRatioRefusal, one line naming the key and the values it takes.
//
//   const std::optional<double> ratio = Tavrin::readOrderVolumeRatio(extendParams.at("order_volume_ratio"));
//   if (!ratio) throw std::invalid_argument(Tavrin::orderVolumeRatioRefusal("order_volume_ratio", text));
//
// Constants and pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>

namespace Tavrin {

constexpr double kNoVolumeLimit = -1;
inline constexpr std::string_view kOrderVolumeRatioValues = "a number above 0, or -1 for no volume limit";

bool isOrderVolumeRatio(double ratio);

// The text form of the extend parameters: the whole text must be a decimal number the rule takes.
std::optional<double> readOrderVolumeRatio(std::string_view text);

// The text form written into the extend parameters; it reads back as the same ratio.
std::string orderVolumeRatioText(double ratio);

// `<key> takes a number above 0, or -1 for no volume limit, not "<value>"` (a long value cut short).
std::string orderVolumeRatioRefusal(std::string_view key, std::string_view value);

}  // namespace Tavrin
