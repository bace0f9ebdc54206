// The second half of the demo on the public interface only: starts from a JSON configuration
// file whose cache is a fresh local directory, synchronises a few days of 1-minute bars and a
// daily factor into it (with the download manager's progress line), then reads a bar frame and
// a factor frame back from the cache and prints them, with their figures one to a line (each
// symbol's first and last 1-minute close of the day, every factor value) for checking.
//
//   tavrin_demo_sync CONFIG.json

#include <iostream>
#include <string>
#include <vector>

#include "tavrin/tavrin.h"

namespace {

constexpr int kFirstDay = 20240102;
constexpr int kLastDay = 20240105;
const std::vector<std::string> kSymbols{"600000.SH", "600001.SH"};

bool sync(Tavrin::DownloadApi& downloader, const std::string& table, const std::vector<std::string>& symbols) {
    std::cout << "sync " << table << " " << kFirstDay << ".." << kLastDay << std::endl;
    const int rc = downloader.sync_data(table, kFirstDay, kLastDay, symbols, false);
    if (rc != 0) {
        std::cerr << "sync " << table << " failed: " << rc << std::endl;
        return false;
    }
    return true;
}

void printCachedDays(Tavrin::DownloadApi& downloader, const std::string& record) {
    std::cout << "held in the cache, " << record << ":";
    for (int day : downloader.get_cache_dates(record)) std::cout << " " << day;
    std::cout << std::endl;
}

// "1min close SYMBOL first|last STAMP VALUE": the first and last bar of the day per symbol.
void printFirstAndLastClose(Tavrin::FactorDataFrame& close) {
    const std::vector<int64_t>& stops = close.get_int_column("time_stop");
    if (stops.empty()) return;
    for (const std::string& symbol : kSymbols) {
        const std::vector<double>& values = close.get_double_column(symbol);
        const std::pair<const char*, size_t> ends[] = {{"first", 0}, {"last", stops.size() - 1}};
        for (const auto& [which, row] : ends) {
            std::cout << "1min close " << symbol << " " << which << " "
                      << Tavrin::TimeUtil::ms_to_time_string(stops[row]) << " " << values.at(row)
                      << "\n";
        }
    }
}

// "pe_daily SYMBOL DATE VALUE" for every value the frame holds.
void printFactorValues(Tavrin::FactorDataFrame& frame, const std::string& name) {
    const std::vector<int64_t>& dates = frame.get_int_column(frame.get_index_name());
    for (const std::string& symbol : kSymbols) {
        const std::vector<double>& values = frame.get_double_column(symbol);
        for (size_t row = 0; row < dates.size() && row < values.size(); ++row) {
            if (values[row] == values[row]) {  // NaN: no value that day
                std::cout << name << " " << symbol << " " << dates[row] << " " << values[row] << "\n";
            }
        }
    }
}

int run(Tavrin::DataApi& api) {
    if (!api.downloader || !api.kbar || !api.factor) {
        std::cerr << "the configuration has no local cache to fill" << std::endl;
        return 1;
    }
    if (!sync(*api.downloader, "BAR_MIN_1_SH", kSymbols) || !sync(*api.downloader, "pe_daily", {})) return 1;
    printCachedDays(*api.downloader, "BAR_MIN_1_600000_SH");
    printCachedDays(*api.downloader, "pe_daily");

    Tavrin::FactorDataFrame::PRINT_LINE_SIZE = 6;
    const Tavrin::FrameMap bars = api.kbar->get_bars(kFirstDay, kFirstDay, kSymbols, "1min", {"real", true});
    const auto close = bars.find("close");
    if (close == bars.end() || !close->second) {
        std::cerr << "no bar frame read from the cache" << std::endl;
        return 1;
    }
    std::cout << "bar frame (1min close, " << kFirstDay << ", from the cache):\n" << close->second->print() << std::endl;
    printFirstAndLastClose(*close->second);
    const auto factor = api.factor->get_one_field("pe_daily", kSymbols, kFirstDay, kLastDay, 0, true);
    if (!factor) {
        std::cerr << "no factor frame read from the cache" << std::endl;
        return 1;
    }
    std::cout << "factor frame (pe_daily, from the cache):\n" << factor->print() << std::endl;
    printFactorValues(*factor, "pe_daily");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tavrin_demo_sync CONFIG.json" << std::endl;
        return 2;
    }
    int rc = 1;
    try {
        std::shared_ptr<Tavrin::DataApi> api = Tavrin::DataApi::create_api_by_file(argv[1]);
        if (api) rc = run(*api);
    } catch (const std::exception& e) {
        std::cerr << "demo sync failed: " << e.what() << std::endl;
    }
    Tavrin::release();
    return rc;
}
