// Who may act on an owner's object through a request event.

#include <gtest/gtest.h>

#include "engine/res/caller_identity.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

namespace {

// Client id 0 or a PLATFORM value of "1" passes whatever the owner is. Any other caller passes
// only if its user id equals an owner that is not empty.
TEST(CallerIdentityTest, InProcessAndPlatformAreTrustedAndOthersOnlyAsANonEmptyOwner) {
    struct Case {
        const char* name;
        uint32_t clientId;
        const char* userId;
        const char* platform;  // extendParam "PLATFORM"; null: none
        const char* owner;
        bool trusted;
    };
    // The case with neither owner nor user matters most: two empty strings are equal, so a bare
    // comparison would let that session through.
    const Case cases[] = {
        {"in process", 0, "", nullptr, "u1", true},
        {"in process, no owner", 0, "", nullptr, "", true},
        {"the owner's session", 7, "u1", nullptr, "u1", true},
        {"another user's session", 8, "u2", nullptr, "u1", false},
        {"platform session", 9, "svc", "1", "u1", true},
        {"platform session, no owner", 9, "svc", "1", "", true},
        {"no owner, no stamped user", 7, "", nullptr, "", false},
        {"no owner", 7, "u1", nullptr, "", false},
        {"no stamped user", 7, "", nullptr, "u1", false},
        {"platform flag not 1", 7, "u2", "0", "u1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kiv::EventPtr request = kiv::createEvent(algo::EN_ORDER_REQ, "", "");
        request->setUserId(c.userId);
        request->setClientId(c.clientId);
        // Set only when given, so the null cases test a missing parameter and "0" tests one that
        // is present with another value.
        if (c.platform != nullptr) request->getExtendParam()["PLATFORM"] = c.platform;
        EXPECT_EQ(algo::isTrustedCaller(request, c.owner), c.trusted);
    }
}

}  // namespace
