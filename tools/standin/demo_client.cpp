// A small data client on the public interface only: starts from a JSON configuration file,
// prints the trade dates of a week and the trading session of one instrument, and releases.
//
//   tavrin_demo_client CONFIG.json

#include <iostream>
#include <string>

#include "tavrin/tavrin.h"

namespace {

void printSession(Tavrin::DataApi& api, const std::string& symbol, int date) {
    const Tavrin::RefData ref = api.get_ref_data(symbol);
    const int64_t dayStart = Tavrin::TimeUtil::date_to_ms(std::to_string(date));
    std::cout << "session " << symbol << " (" << ref.trade_market << ") on " << date << ":";
    for (int minute = 9 * 60; minute <= 15 * 60; minute += 30) {
        const int64_t at = dayStart + minute * 60000LL;
        if (api.is_trade_now(at, symbol)) {
            std::cout << " " << minute / 60 << ":" << (minute % 60 == 0 ? "00" : "30");
        }
    }
    std::cout << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tavrin_demo_client CONFIG.json" << std::endl;
        return 2;
    }
    try {
        std::shared_ptr<Tavrin::DataApi> api = Tavrin::DataApi::create_api_by_file(argv[1]);
        if (!api) return 1;
        std::cout << "version " << Tavrin::DataApi::get_version() << std::endl;
        std::cout << "trade dates CS 20201228..20210108:";
        for (int date : api->get_trade_dates(20201228, 20210108, "CS", "D", 1)) std::cout << " " << date;
        std::cout << std::endl;
        std::cout << "next trade date after 20201231: " << api->get_next_trade_date(20201231, "CS") << std::endl;
        printSession(*api, "600000.CS", 20210104);
    } catch (const std::exception& e) {
        std::cerr << "demo failed: " << e.what() << std::endl;
        Tavrin::release();
        return 1;
    }
    Tavrin::release();
    return 0;
}
