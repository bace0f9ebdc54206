/*
 * Checks how RZ_Endpoint turns text into an address with routing options and back again, and how
 * it settles weights. The table tests parse each text into a new endpoint, because parse starts
 * from what the object already holds: host, port and timeout survive when their option is missing,
 * while the routing options fall back to their defaults. Refused texts must raise an exception
 * that names the option at fault and repeats the input. The remaining tests cover printing and the
 * rule that ties the weight to the weight type, both when an endpoint is constructed and when its
 * fields are set again.
 */
#include "framework/net/rz_endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv {
namespace {

TEST(EndpointParseTest, AcceptedTexts) {
    struct Case {
        std::string text;
        int type;
        std::string host;
        int port;
        int timeout;
        int weight;
        unsigned weightType;
        int authType;
        bool ipv6;
    };
    const Case cases[] = {
        {"tcp -h 10.0.0.1 -p 80", 1, "10.0.0.1", 80, 3000, -1, 0, 0, false},
        {"  udp   -h a  -p 1 \t-t 5", 0, "a", 1, 5, -1, 0, 0, false},
        {"ssl -h a -p 65535", 2, "a", 65535, 3000, -1, 0, 0, false},
        {"tcp -h a -p 1 -s 5", 1, "a", 1, 3000, -1, 0, 0, false},
        {"tcp -h a -p 1 -v 1", 1, "a", 1, 3000, 100, 1, 0, false},
        {"tcp -h a -p 1 -v 1 -w 250", 1, "a", 1, 3000, 100, 1, 0, false},
        {"tcp -h a -p 1 -w 250", 1, "a", 1, 3000, 250, 0, 0, false},
        {"tcp -h a -p 1 -e 1", 1, "a", 1, 3000, -1, 0, 1, false},
        {"tcp -h * -p 1", 1, "0.0.0.0", 1, 3000, -1, 0, 0, false},
        {"tcp -h ::1 -p 1", 1, "::1", 1, 3000, -1, 0, 0, true},
        {"tcp -h " + std::string(255, 'n') + " -p 1", 1, std::string(255, 'n'), 1, 3000, -1, 0, 0, false},
        {"tcp -h a -p 1 -h b", 1, "b", 1, 3000, -1, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RZ_Endpoint endpoint;
        endpoint.parse(c.text);
        EXPECT_EQ(endpoint.getType(), c.type);
        EXPECT_EQ(endpoint.getHost(), c.host);
        EXPECT_EQ(endpoint.getPort(), c.port);
        EXPECT_EQ(endpoint.getTimeout(), c.timeout);
        EXPECT_EQ(endpoint.getWeight(), c.weight);
        EXPECT_EQ(endpoint.getWeightType(), c.weightType);
        EXPECT_EQ(endpoint.getAuthType(), c.authType);
        EXPECT_EQ(endpoint.isIPv6(), c.ipv6);
    }
}

TEST(EndpointParseTest, RefusedTextsNameTheirOption) {
    struct Case {
        std::string text;
        std::string prefix;
    };
    // Several cases sit just past a limit: port 65536 is one above the highest port, 4294967296 is
    // 2 to the power of 32 and so one too large for 32 unsigned bits, and a host of 256 characters
    // is one longer than the longest accepted. The protocol name is case-sensitive, and an unknown
    // option such as -hx gets the general prefix.
    const Case cases[] = {
        {"   ", "RZ_Endpoint::parse error : "},
        {"TCP -h a -p 1", "RZ_Endpoint::parse tcp or udp or ssl error : "},
        {"tcp -h a -p 65536", "RZ_Endpoint::parse -p error : "},
        {"tcp -h a -p -1", "RZ_Endpoint::parse -p error : "},
        {"tcp -h a -p \v-5", "RZ_Endpoint::parse -p error : "},  // would be written as an option
        {"tcp -h a -p 1 -t \v-5", "RZ_Endpoint::parse -t error : "},
        {"tcp -h a -p 1 -v \v-5", "RZ_Endpoint::parse -v error : "},
        {"tcp -h a -p 80x", "RZ_Endpoint::parse -p error : "},
        {"tcp -h a -p 1 -t", "RZ_Endpoint::parse -t error : "},
        {"tcp -h -p 80", "RZ_Endpoint::parse -h error : "},
        {"tcp -h a -p 1 -hx 2", "RZ_Endpoint::parse error : "},
        {"tcp -h a -p 1 -e 2", "RZ_Endpoint::parse -e error : "},
        {"tcp -h a -p 1 -v 4294967296", "RZ_Endpoint::parse -v error : "},
        {"tcp -h a -p 1 -g 99999999999", "RZ_Endpoint::parse -g error : "},
        // Hosts no name or address can be: too long for a DNS name, or with a control byte.
        {"tcp -h " + std::string(256, 'n') + " -p 1", "RZ_Endpoint::parse -h error : "},
        {"tcp -h a\x01b -p 1", "RZ_Endpoint::parse -h error : "},
        {"tcp -h a\x7f -p 1", "RZ_Endpoint::parse -h error : "},
    };
    for (const Case& c : cases) {
        RZ_Endpoint endpoint;
        try {
            endpoint.parse(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const RZ_EndpointParse_Exception& e) {
            // Compared as a whole: the message ends with the complete input, leading blanks
            // included, not just with the part that failed.
            EXPECT_EQ(std::string(e.what()), c.prefix + c.text);
            EXPECT_EQ(e.getErrCode(), 0);
        }
    }
}

TEST(EndpointParseTest, MissingHostDependsOnStartingValue) {
    try {
        RZ_Endpoint fresh("tcp -p 80");
        ADD_FAILURE() << "a text without -h was accepted by the text constructor";
    } catch (const RZ_EndpointParse_Exception& e) {
        EXPECT_STREQ(e.what(), "RZ_Endpoint::parse error : host must not be empty: tcp -p 80");
    }
    RZ_Endpoint endpoint;
    endpoint.parse("tcp -p 80");
    EXPECT_EQ(endpoint.getHost(), "0.0.0.0");
}

TEST(EndpointParseTest, RoutingOptionsResetButAddressKept) {
    RZ_Endpoint endpoint("tcp -h a -p 1 -t 7 -g 2 -q 3 -w 4 -v 5 -e 1");
    endpoint.parse("udp");
    EXPECT_EQ(endpoint.getHost(), "a");
    EXPECT_EQ(endpoint.getPort(), 1);
    EXPECT_EQ(endpoint.getTimeout(), 7);
    EXPECT_EQ(endpoint.getGrid(), 0);
    EXPECT_EQ(endpoint.getQos(), 0);
    EXPECT_EQ(endpoint.getWeight(), -1);
    EXPECT_EQ(endpoint.getWeightType(), 0u);
    EXPECT_EQ(endpoint.getAuthType(), 0);
}

TEST(EndpointTextTest, ToStringOmitsUnsetOptionsAndRoundTrips) {
    RZ_Endpoint endpoint;
    endpoint.setHost("127.0.0.1");
    endpoint.setPort(10260);
    EXPECT_EQ(endpoint.toString(), "tcp -h 127.0.0.1 -p 10260 -t 3000");

    // A timeout of 0 is left out of the text, and a text without -t is read as 3000, so this one
    // value does not survive the way through text.
    endpoint.setTimeout(0);
    EXPECT_EQ(endpoint.toString(), "tcp -h 127.0.0.1 -p 10260");
    EXPECT_EQ(RZ_Endpoint(endpoint.toString()).getTimeout(), 3000);

    RZ_Endpoint full("ssl -h h -p 2 -t 9 -g 1 -q 2 -w 30 -v 1 -e 1");
    EXPECT_EQ(full.toString(), "ssl -h h -p 2 -t 9 -g 1 -q 2 -w 30 -v 1 -e 1");
    // The last argument is the type. 7 is none of the known values 0 (udp), 1 (tcp) and 2 (ssl).
    RZ_Endpoint odd("h", 2, 9, 7);
    EXPECT_EQ(odd.toString(), "ssl -h h -p 2 -t 9") << "any unknown type prints as ssl";
}

TEST(EndpointTextTest, InitNormalisesWeight) {
    struct Case {
        int weight;
        unsigned weightType;
        int expected;
    };
    // Weight type 0 discards the weight, so 50 becomes -1. This differs from parse, which keeps
    // the weight of "-w 250" without -v. With type 1 a weight of -1 becomes 100, 250 is cut to
    // 100, and 30 is in range and stays.
    const Case cases[] = {{50, 0, -1}, {-1, 1, 100}, {250, 1, 100}, {30, 1, 30}};
    for (const Case& c : cases) {
        RZ_Endpoint endpoint("::1", 1, 3000, 1, 0, 0, c.weight, c.weightType, 0);
        EXPECT_EQ(endpoint.getWeight(), c.expected) << c.weight << "/" << c.weightType;
        EXPECT_TRUE(endpoint.isIPv6());
    }
}

}  // namespace
}  // namespace kiv

// Reuses one endpoint on purpose: weight and IPv6 flag must be worked out anew by each call, so
// nothing of the "::1" address may linger once an IPv4 host is set.
TEST(EndpointSetFieldsTest, WeightFollowsTheWeightTypeAndIPv6TheHost) {
    kiv::RZ_Endpoint ep;
    ep.setFields("::1", 9000, 500, 2, 1, 3, 40, 0, 1);
    EXPECT_EQ(ep.getWeight(), -1);
    EXPECT_TRUE(ep.isIPv6());
    // The weight 40 was dropped for weight type 0, so neither -w nor -v is printed.
    EXPECT_EQ(ep.toString(), "ssl -h ::1 -p 9000 -t 500 -g 1 -q 3 -e 1");
    ep.setFields("10.0.0.1", 9000, 3000, 1, 0, 0, -1, 1, 0);
    EXPECT_EQ(ep.getWeight(), 100);
    EXPECT_FALSE(ep.isIPv6());
    ep.setFields("10.0.0.1", 9000, 3000, 1, 0, 0, 250, 1, 0);
    EXPECT_EQ(ep.getWeight(), 100);
    ep.setFields("10.0.0.1", 9000, 3000, 1, 0, 0, 30, 1, 0);
    EXPECT_EQ(ep.getWeight(), 30);
}
