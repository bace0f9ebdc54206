// The instruments a strategy may trade: the configured symbols and symbol sets, registered with
// the strategy service, expanded by date or grouped by market; and the appointed contract codes
// (main contracts of "MI.SET", the month contracts Y1 to Y12 of every futures product).

#include <algorithm>
#include <iostream>

#include "api/eno_registry.h"
#include "common/eno_codes.h"
#include "common/global_option.h"
#include "framework/log/rz_log.h"
#include "strategy/data/data_manager.h"

namespace Tavrin {

namespace {

// Checks, registers and expands the instruments of a strategy. setSymbolPool sends the configured
// symbols and sets to the strategy service and writes its answer back into the shared strategy
// options, which getSymbolPool, getSymbolPoolByMarket and getMarkets then read; called earlier,
// they see the configured values. getSymbolsOfSets does the expansion of sets for both pool views
// and for the main contracts. getAppointedSymbols works apart from the pool, resolving a code and
// a date to contracts through the reference data.
const char* const kMainContractSet = "MI.SET";

// Codes are matched exactly and in upper case; a code outside this list is tried as a month code
// by getAppointedSymbols.
bool isMainContractCode(const std::string& code) {
    static const std::set<std::string> codes{"Z0", "Z1", "M0", "M1", "M3", "M6"};
    return codes.count(code) != 0;
}

// The month of "Y1" to "Y12" as two digits; empty for any other code.
std::string appointedMonth(const std::string& code) {
    // The size test comes first so that code[1] exists. A leading zero is refused: Y7 gives 07 and
    // Y12 gives 12, but Y07 gives an empty text.
    if (code.size() < 2 || code.size() > 3 || code[0] != 'Y' || code[1] == '0') return {};
    // With one or two digits ensured here, std::stoi can neither throw nor overflow. Y13 gets past
    // this line and is refused by the range test below.
    if (!std::all_of(code.begin() + 1, code.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
    const int month = std::stoi(code.substr(1));
    if (month < 1 || month > 12) return {};
    return month < 10 ? "0" + std::to_string(month) : std::to_string(month);
}

// A linear search instead of a set, so the symbols keep the order in which they were first added.
void appendOnce(std::vector<std::string>& list, const std::string& symbol) {
    if (std::find(list.begin(), list.end(), symbol) == list.end()) list.push_back(symbol);
}

}  // namespace

// The std::set copies drop duplicates before the request. The options are overwritten only after
// code 0, so a refused registration throws and leaves the configured pool as it was.
void DataManager::setSymbolPool() {
    StrategyOption& option = strategy();
    const std::set<std::string> symbols(option.symbols.begin(), option.symbols.end());
    const std::set<std::string> sets(option.symbol_sets.begin(), option.symbol_sets.end());
    if (symbols.empty() && sets.empty()) throw StrategyException("Please set right symbol pool to prepare data!");
    algo::StrategyDataSetRsp answer;
    const int32_t code = parts_.runtime->setStrategyData(sets, symbols, answer);
    if (code != 0) throw StrategyException("set symbol pool failed!msg=" + eno_message(code), code);
    option.symbol_sets = answer.instset;
    option.symbols = answer.symbols;
    option.market_symbols = answer.markets;
}

void DataManager::checkSymbolPool(const std::vector<std::string>& symbolSets, const std::vector<std::string>& symbols) {
    if (symbolSets.empty() && symbols.empty()) {
        throw StrategyException("'symbols' and 'symbol_sets' can not be blank at the same time!");
    }
    // A symbol without reference data would fail the first download without its name.
    std::string unknown;
    // All unknown symbols are collected before throwing, so one error names every one of them.
    for (const std::string& symbol : symbols) {
        if (parts_.dataApi->get_ref_data(symbol).symbol.empty()) unknown += (unknown.empty() ? "" : ", ") + symbol;
    }
    if (!unknown.empty()) {
        throw StrategyException("unknown symbol: " + unknown + " (no reference data; check initialize.symbols)",
                                kiv::KitCode{ENO_PARAM_UNVALID});
    }
    // A set the platform does not have would leave the pool empty without a word.
    for (const std::string& code : symbolSets) {
        // Reference data is asked first, and the member lookup runs only if that has no entry. A
        // set passes with either one, so a set with members but no reference data of its own is
        // accepted.
        const bool known = !parts_.dataApi->get_ref_data(code).symbol.empty() ||
                           !parts_.dataApi->get_symbols_by_set(code, 0, true).empty();
        if (!known) unknown += (unknown.empty() ? "" : ", ") + code;
    }
    if (!unknown.empty()) {
        throw StrategyException("unknown symbol set: " + unknown + " (the platform has no such set; check " +
                                    "initialize.symbol_sets)",
                                kiv::KitCode{ENO_PARAM_UNVALID});
    }
    bool futures = false;
    for (const std::string& code : symbolSets) {
        const RefData ref = parts_.dataApi->get_ref_data(code);
        futures = futures || ref.market == "PRD" || ref.market == "CF" || ref.symbol == "CF.SET";
    }
    for (const std::string& symbol : symbols) futures = futures || parts_.dataApi->get_ref_data(symbol).market == "CF";
    const StrategyOption& option = strategy();
    // The times are compared as text, which matches clock order for zero-padded hours: 08:30 sorts
    // before 20:00 and brings the warning, 20:30 does not. It is a warning only, and the check
    // still passes.
    if (!option.isBackTest() && futures && option.realtime.pre_market_time < "20:00") {
        std::cout << "\033[31m" << "WARNING! future has night trading, please check your before open time setting!!!"
                  << "\n\n" << "\033[37m" << std::flush;
    }
}

// A set without members gets no entry in out, and entries already there under other codes stay.
// The result is true in either case, so callers have to look at the map to see what was found.
bool DataManager::getSymbolsOfSets(const std::vector<std::string>& codes, int32_t date,
                                   std::map<std::string, std::vector<std::string>>& out, bool all) const {
    for (const std::string& code : codes) {
        std::vector<std::string> members = parts_.dataApi->get_symbols_by_set(code, date, all);
        if (!members.empty()) out[code] = std::move(members);
    }
    return true;
}

// Takes the set members for the given date and merges them with the configured symbols; a symbol
// found in both appears once, in sorted order.
std::vector<std::string> DataManager::getSymbolPool(int32_t date) const {
    const StrategyOption& option = strategy();
    std::set<std::string> pool(option.symbols.begin(), option.symbols.end());
    std::map<std::string, std::vector<std::string>> sets;
    getSymbolsOfSets(option.symbol_sets, date, sets, false);
    for (const auto& [code, members] : sets) pool.insert(members.begin(), members.end());
    return {pool.begin(), pool.end()};
}

// Unlike getSymbolPool this takes no date: it passes 0 and all as true to the expansion. Symbols
// are grouped by the trade_market of their reference data, and appendOnce keeps one that is both
// configured and in a set from being listed twice.
std::unordered_map<std::string, std::vector<std::string>> DataManager::getSymbolPoolByMarket() const {
    std::unordered_map<std::string, std::vector<std::string>> out;
    auto add = [&](const std::string& symbol) {
        appendOnce(out[parts_.dataApi->get_ref_data(symbol).trade_market], symbol);
    };
    const StrategyOption& option = strategy();
    for (const std::string& symbol : option.symbols) add(symbol);
    std::map<std::string, std::vector<std::string>> sets;
    getSymbolsOfSets(option.symbol_sets, 0, sets, true);
    for (const auto& [code, members] : sets) {
        for (const std::string& member : members) add(member);
    }
    return out;
}

const std::vector<std::string>& DataManager::getMarkets() const { return strategy().market_symbols; }

std::vector<std::string> DataManager::getAppointedSymbols(const std::string& code, int32_t date) {
    std::vector<std::string> out;
    if (isMainContractCode(code)) {
        std::map<std::string, std::vector<std::string>> sets;
        getSymbolsOfSets({kMainContractSet}, date, sets, false);
        // The index operator creates an empty list if the set had no members, so the loop does
        // nothing and the result is empty. Members are picked by finding the code anywhere in
        // their name.
        for (const std::string& member : sets[kMainContractSet]) {
            if (member.find(code) != std::string::npos) out.push_back(member);
        }
        return out;
    }
    const std::string month = appointedMonth(code);
    if (month.empty()) throw StrategyException("appointed contract set not exist: '" + code + "'");
    // The last two digits of the year: 20240620 / 10000 is 2024, and % 100 leaves 24.
    const int32_t year = (date / 10000) % 100;
    for (const RefData& product : parts_.dataApi->get_ref_data_by_market("PRD")) {
        // The last four characters, the length of ".PRD", are cut off to get the product root, so
        // a shorter or equal name would leave no root at all.
        if (product.symbol.size() <= 4) continue;
        const std::string root = product.symbol.substr(0, product.symbol.size() - 4);
        RefData ref;
        const std::string current = root + std::to_string(year) + month + ".CF";
        // This year's contract counts while its last trade date has not passed. For Y5 on 20240620
        // and a root of rb, rb2405.CF has expired, so rb2505.CF is tried.
        if (tryGetRefData(current, ref) && ref.last_trade_date >= date) {
            out.push_back(current);
            continue;
        }
        const std::string next = root + std::to_string(year + 1) + month + ".CF";
        // Next year's contract must also be listed by the date, so one that is not yet trading is
        // left out. A product then adds nothing, and no product adds more than one contract.
        if (tryGetRefData(next, ref) && ref.last_trade_date >= date && ref.list_date <= date) out.push_back(next);
    }
    return out;
}

}  // namespace Tavrin
