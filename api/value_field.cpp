/*
 * Compares and prints a dated value: equality leaves the value to PriceUtil::equal but needs date
 * and report to match exactly.
 */
#include "tavrin/value_field.h"

#include <sstream>

#include "tavrin/price_util.h"

namespace Tavrin {

ValueField::ValueField() = default;
ValueField& ValueField::operator=(const ValueField& other) = default;
ValueField& ValueField::operator=(ValueField&& other) noexcept = default;

bool ValueField::operator==(const ValueField& other) const {
    return date == other.date && report == other.report && PriceUtil::equal(value, other.value);
}

std::string ValueField::print() const {
    std::ostringstream text;
    text << '{';
    // A zero report is left out, so the text then starts with the date.
    if (report != 0) text << "report:" << report << ", ";
    text << "date:" << date << ", value:" << value << '}';
    return text.str();
}

}  // namespace Tavrin
