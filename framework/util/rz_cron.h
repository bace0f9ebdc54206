#pragma once
// Six-field cron expressions with second resolution ("sec min hour day-of-month month
// day-of-week"), and the search for the next local time they allow.

#include <bitset>
#include <cstdint>
#include <ctime>
#include <string>

#include "framework/base/rz_exception.h"

namespace kiv {

KIV_DECLARE_EXCEPTION(RZ_CronException, RZ_Exception);

class RZ_Cron {
  public:
    std::bitset<60> seconds;
    std::bitset<60> minutes;
    std::bitset<24> hours;
    std::bitset<7> daysOfWeek;    // 0 = Sunday
    std::bitset<31> daysOfMonth;  // index = day - 1
    std::bitset<12> months;       // index = month - 1
    bool valid = false;

    // Throws RZ_CronException on any syntax or range error.
    static RZ_Cron makecron(const std::string& text);
    // The first allowed time strictly after `time` (seconds since the epoch), or -1 when none
    // lies within four years or the calendar conversion fails.
    static int64_t nextcron(const RZ_Cron& cron, int64_t time);
    static int64_t nextcron(const RZ_Cron& cron);

    // Field identifiers of the date-stepping operations below.
    enum CronField {
        CF_SECOND = 0,
        CF_MINUTE = 1,
        CF_HOUR = 2,
        CF_DAY_OF_WEEK = 3,
        CF_DAY_OF_MONTH = 4,
        CF_MONTH = 5,
        CF_YEAR = 6,
    };
    // Each changes one part of `tm`, then renormalises it through the local-time conversion.
    static void setField(std::tm& tm, int field, int value);
    static void resetField(std::tm& tm, int field);
    static void addToField(std::tm& tm, int field, int value);

    // The unsigned decimal value of `text` under strtoul rules with a 32-bit result.
    static uint32_t to_cron_int(const std::string& text);
};

}  // namespace kiv
