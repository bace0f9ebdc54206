#pragma once
// A bar API that answers every read with no frames: stands for a provider other than the kit's own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/data_api.h"

namespace bar_test {

struct EmptyKBarApi : Tavrin::KBarApi {
    Tavrin::FrameMap get_bar(int, int, const std::string&, const std::string&, const Tavrin::BarOptions&) override {
        return {};
    }
    Tavrin::FrameMap get_bars(int, int, const std::vector<std::string>&, const std::string&,
                              const Tavrin::BarOptions&) override {
        return {};
    }
    Tavrin::FrameMap get_bar_by_count(const int64_t&, const int&, const std::string&, const std::string&,
                                      const Tavrin::BarOptions&) override {
        return {};
    }
    Tavrin::FrameMap get_bars_by_count(const int64_t&, const int&, const std::vector<std::string>&,
                                       const std::string&, const Tavrin::BarOptions&) override {
        return {};
    }
    void register_spi(const Tavrin::RegistBarParam&, std::shared_ptr<Tavrin::KBarSpi>) override {}
};

}  // namespace bar_test
