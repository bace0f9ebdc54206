// Event names to ids, as the log set-up hands them to the event factory.

#include <gtest/gtest.h>

#include "protocol/event_ids.h"

namespace {

// Expands the event catalogue into pairs of id and name and checks the lookup in both directions.
// Known names must give their ids, unknown ones must return -1 and leave the output untouched, and
// each catalogue entry must survive the trip from id to name and back.
struct CatalogueEntry {
    int id;
    const char* name;
};

const CatalogueEntry kCatalogue[] = {
#define ALGO_EVENT(id, NAME, Payload, base) {id, #NAME},
#define ALGO_EVENT_NAME_ONLY(id, NAME) {id, #NAME},
#include "protocol/events.def"
#undef ALGO_EVENT
#undef ALGO_EVENT_NAME_ONLY
};

}  // namespace

TEST(EventNames, KnownNames) {
    const std::pair<const char*, int> cases[] = {
        {"EN_ACCOUNT", 100}, {"EN_BACKTEST_START_REQ", 2004}, {"EN_TEST_DEMO", 9999}};
    for (const auto& [name, expected] : cases) {
        // A start value that is no expected id, so a lookup that returns 0 without writing is
        // noticed.
        int id = -7;
        EXPECT_EQ(algo::eventNameToId(name, id), 0) << name;
        EXPECT_EQ(id, expected) << name;
    }
}

TEST(EventNames, UnknownNamesLeaveTheIdAlone) {
    // Matching is exact: case counts, blanks are not trimmed and a bare prefix finds nothing.
    for (const char* name : {"en_account", "EN_ACCOUNT ", " EN_ACCOUNT", "", "EN_SUBSCRIBE", "EN_"}) {
        int id = 42;
        EXPECT_EQ(algo::eventNameToId(name, id), -1) << name;
        EXPECT_EQ(id, 42) << name;
    }
    EXPECT_EQ(algo::eventIdName(421), "");
    EXPECT_EQ(algo::eventIdName(99), "");
}

TEST(EventNames, EveryCatalogueIdRoundTrips) {
    EXPECT_EQ(std::size(kCatalogue), 468u);
    for (const CatalogueEntry& entry : kCatalogue) {
        const std::string name = algo::eventIdName(entry.id);
        // Two entries sharing an id would fail here, since one id can return only one name.
        EXPECT_EQ(name, entry.name);
        int id = -1;
        ASSERT_EQ(algo::eventNameToId(name, id), 0) << name;
        EXPECT_EQ(id, entry.id) << name;
    }
}
