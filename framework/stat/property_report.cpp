/*
 * Accumulates property values between reports and renders them as text. The add and take steps
 * hold no lock themselves: PropertyReportImp calls them under its mutex, so a value lands wholly
 * before or after a reset.
 */
#include "framework/stat/property_report.h"

#include <ostream>
#include <tuple>

#include "framework/util/rz_util.h"

namespace kiv {

using stat_detail::wrappingAdd;

void PropertyReport::sum::add(int32_t value) {
    sum_ = wrappingAdd(sum_, value);
}

std::string PropertyReport::sum::take() {
    std::string text = RZ_Util::toString<int>(sum_);
    sum_ = 0;
    return text;
}

void PropertyReport::avg::add(int32_t value) {
    sum_ = wrappingAdd(sum_, value);
    count_ = wrappingAdd(count_, 1);
}

// The zero check avoids a division by zero when nothing was added. Casting before dividing keeps
// the fraction: 2 and 3 give 5 / 2 = "2.5", not 2.
std::string PropertyReport::avg::take() {
    if (count_ == 0) return "0";
    std::string text = RZ_Util::toString<double>(static_cast<double>(sum_) / count_);
    sum_ = 0;
    count_ = 0;
    return text;
}

// Heads differing only in setId stay separate keys in StatPropMsg.
bool operator<(const StatPropMsgHead& left, const StatPropMsgHead& right) {
    return std::tie(left.moduleName, left.ip, left.propertyName, left.setName, left.setArea,
                    left.setId) < std::tie(right.moduleName, right.ip, right.propertyName,
                                           right.setName, right.setArea, right.setId);
}

void displaySimple(std::ostream& out, const StatPropMsgHead& head) {
    out << head.moduleName << '|' << head.ip << '|' << head.propertyName << '|' << head.setName
        << '|' << head.setArea << '|' << head.setId;
}

// An empty list prints 0{}, two infos 2{{Sum|12}|{Avg|2.5}}.
void displaySimple(std::ostream& out, const StatPropMsgBody& body) {
    const auto& infos = body.propertyInfos;
    out << infos.size() << '{';
    for (std::size_t i = 0; i < infos.size(); ++i) {
        if (i > 0) out << '|';
        out << '{' << infos[i].policy << '|' << infos[i].value << '}';
    }
    out << '}';
}

}  // namespace kiv
