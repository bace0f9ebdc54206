#pragma once
// The factor data path's two seams: a provider reads factor values (from the factor service or
// the local cache) and hands each one, before it returns, to the caller's receiver.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/factor/table_field.h"
#include "data/cache/factor_tool.h"
#include "tavrin/value_types.h"

namespace Tavrin {

// Arguments are valid only during the call; a receiver that keeps one copies it.
class FactorDataReceiver {
  public:
    virtual ~FactorDataReceiver() = default;
    virtual void on_table_cell(const std::string& factor, const std::string& symbol, const TableCell& cell) = 0;
    virtual void on_value(const std::string& factor, const std::string& symbol, const FactorValue& value) = 0;
    // True asks for the rows of table-stored factors one by one through on_value (with `frame`).
    virtual bool want_frame() = 0;
};

// Every operation returns 0 or a result code and delivers through the receiver before it returns.
class FactorDataProvider {
  public:
    virtual ~FactorDataProvider() = default;
    // Several factors on one trade date.
    virtual int get_data(const std::vector<std::string>& factors, const std::vector<std::string>& symbols,
                         int32_t trade_date, FactorDataReceiver& receiver) = 0;
    // One factor from start_date to end_date.
    virtual int get_data(const std::string& factor, const std::vector<std::string>& symbols, int32_t start_date,
                         int32_t end_date, FactorDataReceiver& receiver) = 0;
    // The latest values at or before `date`: `num` per factor and symbol, of period `report` (0 none).
    virtual int get_data_by_num(const std::vector<std::string>& factors, const std::vector<std::string>& symbols,
                                int32_t date, int32_t report, int32_t num, FactorDataReceiver& receiver) = 0;
    // 0, or 20 for a factor the metadata does not know.
    virtual int get_factor_meta(const std::string& name, FactorMeta& meta) = 0;
};

class FactorAnyValueReceiver : public FactorDataReceiver {
  public:
    using ValueCallback = std::function<void(const std::string&, const std::string&, const FactorValue&)>;
    using CellCallback = std::function<void(const std::string&, const std::string&, const TableCell&)>;

    FactorAnyValueReceiver(ValueCallback onValue, CellCallback onCell, bool wantFrame)
        : valueCallback(std::move(onValue)), cellCallback(std::move(onCell)), wantFrame(wantFrame) {}

    void on_table_cell(const std::string& factor, const std::string& symbol, const TableCell& cell) override {
        if (cellCallback) cellCallback(factor, symbol, cell);
    }
    void on_value(const std::string& factor, const std::string& symbol, const FactorValue& value) override {
        if (valueCallback) valueCallback(factor, symbol, value);
    }
    bool want_frame() override { return wantFrame; }

  private:
    ValueCallback valueCallback;
    CellCallback cellCallback;
    bool wantFrame;
};

// What the factor module asks of the data module: reference data, the trade calendar and the
// current factor metadata. The data module implements it (or hands over ToolFactorDataHost).
class FactorDataHost {
  public:
    virtual ~FactorDataHost() = default;
    virtual RefData get_ref_data(const std::string& symbol) = 0;
    // Both ends included, oldest first; WexException for an unknown market or dates outside it.
    virtual std::vector<int32_t> get_trade_dates(int32_t start, int32_t end, const std::string& market) = 0;
    // Up to `count` trade dates strictly before `date`, oldest first; exceptions as above.
    virtual std::vector<int32_t> get_prev_trade_dates(int32_t date, int32_t count, const std::string& market) = 0;
    // 0, or 20 for an unknown factor (meta untouched).
    virtual int get_factor_meta(const std::string& name, FactorMeta& meta) = 0;
};

// 20 (meta untouched) when the host is gone or does not know the factor.
int lookupFactorMeta(const std::weak_ptr<FactorDataHost>& host, const std::string& name, FactorMeta& meta);

}  // namespace Tavrin
