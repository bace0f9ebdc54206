// Arbitrary "metainfo" text into the factor tool under each layout kind: the tool is always built
// (a bad factor loses only its table), and no layout has more than the value-column cap.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/cache/factor_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string metainfo(reinterpret_cast<const char*>(data), size);
    std::vector<algo::Factor> factors;
    for (int32_t ftype : {1, 4, 5, 6, 10, 11, 13}) {
        for (int32_t dtype : {0, 2, 3, 9}) {
            algo::Factor factor;
            factor.name = std::to_string(ftype) + "_" + std::to_string(dtype);
            factor.ftype = ftype;
            factor.dtype = dtype;
            factor.fsrc = dtype == 9 ? 1 : 0;
            factor.tableFieldInfo = metainfo;
            factors.push_back(factor);
        }
    }
    const Tavrin::FactorTool tool(factors);
    for (const algo::Factor& factor : factors) {
        tsb::TableInfo info;
        if (tool.get_table_info(factor.name, info) == 0 &&
            info.columns.size() > static_cast<size_t>(Tavrin::kMaxFactorValueColumns)) {
            std::abort();
        }
    }
    return 0;
}
