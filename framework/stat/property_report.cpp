#include "framework/stat/property_report.h"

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

std::string PropertyReport::avg::take() {
    if (count_ == 0) return "0";
    std::string text = RZ_Util::toString<double>(static_cast<double>(sum_) / count_);
    sum_ = 0;
    count_ = 0;
    return text;
}

bool StatPropMsgHead::operator<(const StatPropMsgHead& other) const {
    return std::tie(moduleName, ip, propertyName, setName, setArea, setId) <
           std::tie(other.moduleName, other.ip, other.propertyName, other.setName, other.setArea,
                    other.setId);
}

void StatPropMsgHead::displaySimple(std::ostream& out) const {
    out << moduleName << '|' << ip << '|' << propertyName << '|' << setName << '|' << setArea << '|'
        << setId;
}

void StatPropMsgBody::displaySimple(std::ostream& out) const {
    out << propertyInfos.size() << '{';
    for (std::size_t i = 0; i < propertyInfos.size(); ++i) {
        if (i > 0) out << '|';
        out << '{' << propertyInfos[i].policy << '|' << propertyInfos[i].value << '}';
    }
    out << '}';
}

}  // namespace kiv
