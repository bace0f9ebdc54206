#pragma once
// What the factor tests share: the data module's tools over the factor fixture, caches in
// temporary directories (empty or holding the stand-in's data), a receiver that records every
// delivery, and frame comparison.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/factor/factor_proxy.h"
#include "data/factor/table_field.h"
#include "data/cache/local_cache.h"
#include "protocol/factor.h"
#include "support/factor/factor_fixture.h"
#include "support/market/market_fixture.h"

namespace factor_test {

using market_fixture::kStockA;
using market_fixture::kStockB;

struct Delivery {
    std::string kind;  // "value" or "cell"
    std::string factor;
    std::string symbol;
    int32_t date = 0;
    int32_t report = 0;
    double value = 0;
    bool framed = false;
    Tavrin::TableCell cell;
};

class RecordingReceiver : public Tavrin::FactorDataReceiver {
  public:
    explicit RecordingReceiver(bool wantFrame = false) : wantFrame(wantFrame) {}
    void on_table_cell(const std::string& f, const std::string& s, const Tavrin::TableCell& cell) override {
        deliveries.push_back({"cell", f, s, cell.date, cell.report, 0, false, cell});
    }
    void on_value(const std::string& f, const std::string& s, const Tavrin::FactorValue& v) override {
        deliveries.push_back({"value", f, s, v.date, v.report, v.value, v.frame != nullptr, {}});
    }
    bool want_frame() override { return wantFrame; }

    std::vector<Delivery> deliveries;
    bool wantFrame;
};

// The holders rows of kStockA in the window, asked with want_frame: each one through on_value,
// pointing at its frame row. Returns the deliveries.
template <typename Provider>
std::vector<Delivery> framedHolders(Provider& provider) {
    RecordingReceiver frames(true);
    EXPECT_EQ(provider.get_data("holders", {kStockA}, 20240102, 20240105, frames), 0);
    EXPECT_EQ(frames.deliveries.size(), 2u);
    for (const auto& d : frames.deliveries) {
        EXPECT_EQ(d.kind, "value");
        EXPECT_TRUE(d.framed);
    }
    return frames.deliveries;
}

// The data module's answers over the fixture: reference data, calendar, factor tool.
struct Host {
    explicit Host(const std::vector<algo::Factor>& factors = factor_fixture::factors()) {
        const algo::DataBase db = factor_fixture::dataBase();
        calendar = std::make_shared<Tavrin::MarketSessionTool>(db);
        refData = std::make_shared<Tavrin::RefDataTool>(db, calendar);
        tool = std::make_shared<Tavrin::FactorTool>(factors);
        host = std::make_shared<Tavrin::ToolFactorDataHost>(refData, calendar, [t = tool] { return t; });
    }
    std::shared_ptr<Tavrin::MarketSessionTool> calendar;
    std::shared_ptr<Tavrin::RefDataTool> refData;
    std::shared_ptr<const Tavrin::FactorTool> tool;
    std::shared_ptr<Tavrin::ToolFactorDataHost> host;
};

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "factor_test_XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string path;
};

inline CacheOption cacheOption(const std::string& dir) {
    CacheOption option;
    option.path = dir;
    option.db.write_buffer_size = 1 << 20;
    option.db.block_cache_size = 1 << 20;
    option.db.max_open_files = 256;
    return option;
}

// A cache holding every value of the stand-in's data.
inline std::shared_ptr<Tavrin::LocalCacheProxy> filledCache(const std::string& dir,
                                                            const algo::CompactFactorField& data =
                                                                factor_fixture::serviceData()) {
    auto cache = std::make_shared<Tavrin::LocalCacheProxy>(factor_fixture::factors(), cacheOption(dir));
    EXPECT_EQ(cache->open(), 0);
    for (const auto& [factor, series] : data.seriesFields) EXPECT_EQ(cache->save_data(factor, series), 0) << factor;
    for (const auto& [factor, tables] : data.tableFields) EXPECT_EQ(cache->save_data(factor, tables), 0) << factor;
    return cache;
}

inline std::string cellText(Tavrin::FactorDataFrame& frame, const std::string& column, size_t row) {
    std::ostringstream out;
    switch (frame.get_column_type(column)) {
        case 2: {
            const double v = frame.get_double_column(column).at(row);
            if (std::isnan(v)) out << "nan";
            else out << v;
            break;
        }
        case 3:
        case 6: out << frame.get_int_column(column).at(row); break;
        case 4: out << '"' << frame.get_string_column(column).at(row) << '"'; break;
        default: break;
    }
    return out.str();
}

// The frame as sorted row texts over its columns in name order, after the index name and the
// column list: two providers may fill their maps in different orders.
inline std::vector<std::string> canonical(const std::shared_ptr<Tavrin::FactorDataFrame>& frame) {
    if (!frame) return {"<null>"};
    std::vector<std::string> columns = frame->get_columns();
    std::sort(columns.begin(), columns.end());
    std::vector<std::string> rows;
    const size_t count = columns.empty() ? 0 : std::max({frame->get_double_column(columns[0]).size(),
                                                         frame->get_int_column(columns[0]).size(),
                                                         frame->get_string_column(columns[0]).size()});
    for (size_t r = 0; r < count; ++r) {
        std::string row;
        for (const auto& c : columns) row += c + "=" + cellText(*frame, c, r) + " ";
        rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    std::string head = "index=" + frame->get_index_name() + " columns=";
    for (const auto& c : columns) head += c + ",";
    rows.insert(rows.begin(), head);
    return rows;
}

}  // namespace factor_test
