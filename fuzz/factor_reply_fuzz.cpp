// Arbitrary bytes as the factor service's reply: the FactorDataRsp is unpacked by its
// compression type and the compact result delivered with the metadata of the market fixture's
// factors. Bad bytes end in the codec's exceptions or a result code, never a crash or an
// allocation the bytes size without bound. The first byte picks the receiver's frame mode.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "data/factor/factor_proxy.h"
#include "data/factor/factor_service.h"
#include "framework/codec/zel_exception.h"
#include "framework/codec/zel_stream.h"
#include "tests/support/market/market_fixture.h"

namespace {

struct Env {
    Env()
        : tool(std::make_shared<Tavrin::FactorTool>(market_fixture::factors())),
          host(std::make_shared<Tavrin::ToolFactorDataHost>(nullptr, nullptr, [t = tool] { return t; })),
          provider(host) {}
    std::shared_ptr<const Tavrin::FactorTool> tool;
    std::shared_ptr<Tavrin::ToolFactorDataHost> host;
    Tavrin::FactorDataZelProvider provider;
};

// Touches every delivered value and cell so the sanitizers see them.
class CountingReceiver : public Tavrin::FactorDataReceiver {
  public:
    explicit CountingReceiver(bool frames) : frames(frames) {}
    void on_table_cell(const std::string&, const std::string&, const Tavrin::TableCell& cell) override {
        for (const auto& [name, column] : cell.columns) rows += column.size();
    }
    void on_value(const std::string&, const std::string&, const Tavrin::FactorValue& value) override {
        rows += value.frame != nullptr ? value.frame->values.size() : 1;
    }
    bool want_frame() override { return frames; }
    size_t rows = 0;
    bool frames;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size < 1) return 0;
    CountingReceiver receiver((data[0] & 1) != 0);
    try {
        algo::FactorDataRsp rsp;
        kiv::ZelInputStream is(reinterpret_cast<const char*>(data + 1), size - 1);
        rsp.readFrom(is);
        algo::CompactFactorField field;
        if (Tavrin::uncompressRspToObj(rsp, field) != 0) return 0;
        Tavrin::on_factor_data(env.provider, field, receiver);
    } catch (const kiv::ZelException&) {
    }
    return 0;
}
