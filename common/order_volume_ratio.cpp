#include "common/order_volume_ratio.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace Tavrin {

bool isOrderVolumeRatio(double ratio) { return ratio == kNoVolumeLimit || (std::isfinite(ratio) && ratio > 0); }

std::optional<double> readOrderVolumeRatio(std::string_view text) {
    // strtod needs a terminated text; the limit keeps a hostile parameter from sizing the copy.
    constexpr size_t kLongestNumber = 64;
    // strtod would skip leading blanks; the text is the number or it is refused.
    if (text.empty() || text.size() > kLongestNumber || std::isspace(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || errno == ERANGE || !isOrderVolumeRatio(value)) return std::nullopt;
    return value;
}

std::string orderVolumeRatioText(double ratio) {
    char text[64];
    // "%f" is the form peers have always been sent; a share below a millionth would print as 0.
    std::snprintf(text, sizeof text, "%f", ratio);
    for (int digits = 1; std::strtod(text, nullptr) != ratio && digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, ratio);
    }
    return text;
}

std::string orderVolumeRatioRefusal(std::string_view key, std::string_view value) {
    // The line names what was given; it does not echo a long text.
    constexpr size_t kLongestShown = 40;
    std::string line = std::string(key).append(" takes ").append(kOrderVolumeRatioValues).append(", not \"");
    line.append(value.substr(0, kLongestShown)).append(value.size() > kLongestShown ? "...\"" : "\"");
    return line;
}

}  // namespace Tavrin
