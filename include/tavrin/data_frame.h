#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/export.h"

namespace Tavrin {

// A table of named, typed columns: the result of bar and factor queries.
class TAVRIN_API FactorDataFrame {
public:
    // The most rows print() shows; shared by every frame of the process.
    static uint64_t PRINT_LINE_SIZE;

    virtual ~FactorDataFrame();
    virtual std::string print() = 0;
    virtual int get_column_type(const std::string& name) = 0;  // 2 reals, 3 integers, 4 texts, 6 timestamps
    virtual std::vector<std::string> get_columns() = 0;
    virtual const std::string& get_index_name() = 0;
    virtual const std::vector<double>& get_double_column(const std::string& name) = 0;
    virtual const std::vector<int64_t>& get_int_column(const std::string& name) = 0;
    virtual const std::vector<std::string>& get_string_column(const std::string& name) = 0;
};

}  // namespace Tavrin
