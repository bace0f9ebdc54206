#include "tavrin/price_util.h"

#include <algorithm>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>

#include "framework/base/rz_exception.h"
#include "framework/util/rz_util.h"

namespace Tavrin {

// Taking the addresses makes this object carry an out-of-line copy of every inline predicate
// and of the tolerance, which the shared library then exports.
struct PriceUtilExports {
    static const void* const kSymbols[];
};

[[gnu::used]] const void* const PriceUtilExports::kSymbols[] = {
    reinterpret_cast<const void*>(static_cast<bool (*)(double, double)>(&PriceUtil::equal)),
    reinterpret_cast<const void*>(static_cast<bool (*)(double, double, double)>(&PriceUtil::equal)),
    reinterpret_cast<const void*>(&PriceUtil::is_zero),
    reinterpret_cast<const void*>(&PriceUtil::greater_than),
    reinterpret_cast<const void*>(&PriceUtil::less_than),
    reinterpret_cast<const void*>(&PriceUtil::equal_greater_than),
    reinterpret_cast<const void*>(&PriceUtil::equal_less_than),
    reinterpret_cast<const void*>(&PriceUtil::valid_price),
    reinterpret_cast<const void*>(&PriceUtil::same_side),
    reinterpret_cast<const void*>(&PriceUtil::compare),
    &PriceUtil::_EPSILON,
};

double safe_divide(double a, double b) {
    if (PriceUtil::is_zero(b)) {
        // Six decimals as "%f" gives them, but never with the process locale's decimal comma.
        throw kiv::RZ_Exception("can not division zero!" + kiv::RZ_Util::toFixedString(a, 6) +
                                "/0");
    }
    return a / b;
}

double round_to_digits(double x, int digits) {
    // NaN and infinities have no fixed form to read back; they stay what they are.
    if (!std::isfinite(x)) return x;
    // From 1074 decimals on, the fixed form of a double is exact: more only adds zeros.
    constexpr int kExactDecimals = 1074;
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(std::min(digits, kExactDecimals)) << x;
    std::istringstream in(out.str());
    in.imbue(std::locale::classic());
    double rounded = 0;
    in >> rounded;
    return rounded;
}

}  // namespace Tavrin
