#pragma once
// Log statements. End every statement with std::endl: it is the line's only real line feed
// (CR and LF inside values are written as \r and \n).
//
// Category loggers, the SDK's line shape:
//   KIV_CLOG("logic", info) << "order placed|symbol=" << symbol << "|qty=" << qty << std::endl;
//   2024-01-02 09:30:05|INFO|[order_book.cpp::algo::OrderBook::place::120]|order placed|symbol=...
// `method` is kiv, info, debug, warn, error or any; `name` a literal. After its first line a
// statement finds its logger without taking any lock; a line below the logger's level costs a
// few loads and one comparison, allocates nothing and evaluates none of its values (so a value
// must not be an expression whose side effect the code relies on).
//
// Framework log, free text with the level tested first:
//   KIV_FLOG(kiv::kLogError) << "[StatReport::report] queue full]" << std::endl;

#include "framework/log/local_roll_logger.h"
#include "framework/log/remote_time_logger.h"
#include "framework/log/rz_log_function.h"

namespace kiv::log_detail {
// The logger when a line of `level` passes it, else null (the statement then runs no part of it).
inline RemoteTimeLogger::TimeLogger* passing(RemoteTimeLogger::TimeLogger& logger, int32_t level) {
    return logger.getLevel() >= level ? &logger : nullptr;
}
}  // namespace kiv::log_detail

// clang-format off
#define KIV_CLOG(name, method)                                                                   \
    for (::kiv::RemoteTimeLogger::TimeLogger* kivCategoryLog = ::kiv::log_detail::passing(         \
             KIV_CATEGORY_SITE(name).logger(), ::kiv::log_detail::kLevelOf_##method);              \
         kivCategoryLog != nullptr; kivCategoryLog = nullptr)                                     \
        kivCategoryLog->method() << KIV_LOG_PREFIX

// The statement's own CategorySite, constant-initialised.
#define KIV_CATEGORY_SITE(name)                                   \
    ([]() -> ::kiv::CategorySite& {                               \
        static constinit ::kiv::CategorySite kivSite(name);       \
        return kivSite;                                           \
    }())

#define KIV_FLOG(level)                                                                         \
    if (::kiv::LocalRollLogger::RollLogger& kivFrameworkLog =                                   \
            ::kiv::LocalRollLogger::getInstance()->logger();                                    \
        kivFrameworkLog.getLevel() < (level)) {                                                 \
    } else                                                                                      \
        kivFrameworkLog.stream(level)
// clang-format on
