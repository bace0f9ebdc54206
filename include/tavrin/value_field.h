#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "tavrin/export.h"

namespace Tavrin {

// One factor value.
struct TAVRIN_API ValueField {
    ValueField();
    ValueField(const ValueField&) = default;
    ValueField& operator=(const ValueField& other);
    ValueField& operator=(ValueField&& other) noexcept;

    // Equal dates and reports, values within the price tolerance; `extra` is not compared.
    bool operator==(const ValueField& other) const;
    std::string print() const;

    int32_t date = 0;    // trade date YYYYMMDD
    int32_t report = 0;  // report period; 0 when the factor has none
    double value = std::numeric_limits<double>::quiet_NaN();
    double extra = 0;  // carried along; the factor data leaves it 0
};

// Receiver of factor values; implemented by callers, never deleted through this interface.
class TAVRIN_API ValueFieldReceiver {
public:
    virtual void on_value(const std::string& symbol, const ValueField& value) = 0;
};

}  // namespace Tavrin
