/*
 * Drives the endpoint lookup with a test clock and made-up locator answers. A name with endpoints
 * after "@" is resolved inside init, while a bare name needs a locator: refresh issues a query
 * when one is due, and the test then answers through doEndpoints, the exception callback or
 * onDispatch. The answer decides the active and inactive sets, the weight mode, the failure count
 * and the time of the next query. The tests move the shared `now` by hand, so every interval can
 * be checked to the millisecond.
 */
#include "framework/rpc/query_ep_base.h"

#include <gtest/gtest.h>

#include "framework/net/kiv_exception.h"

namespace kiv {
namespace {

// A lookup whose locator queries are recorded instead of sent; its clock is the test's.
class RecordingLookup : public QueryEpBase {
  public:
    // The clock reads through the pointer on each call, so assigning to the test's variable moves
    // time. That variable must outlive the lookup.
    explicit RecordingLookup(int64_t* now) : QueryEpBase(nullptr, true, [now] { return *now; }) {}
    void onEndpointsChanged(const std::set<EndpointRecord>&,
                            const std::set<EndpointRecord>&) override { ++changes; }
    void onEndpointsReady() override { ++ready; }
    // Nothing is sent and no answer comes by itself, so a query stays outstanding until the test
    // supplies an answer or a failure, or lets it time out.
    void queryLocator(const std::string& operation, std::vector<char> body) override {
        queries.push_back(operation);
        bodies.push_back(std::move(body));
    }
    int changes = 0, ready = 0;
    std::vector<std::string> queries;
    std::vector<std::vector<char>> bodies;
};

// Gives "type:host:port|set id" in the order of the set, for example "1:a:1|s1". Weights are not
// part of the text, so they need checks of their own.
std::vector<std::string> keys(const std::set<EndpointRecord>& set) {
    std::vector<std::string> out;
    for (const auto& record : set) out.push_back(record.key() + "|" + record.setId());
    return out;
}

// Type 1 is TCP, so these records show up in keys() with the prefix "1:".
EndpointF record(const std::string& host, int port, int weight = 0, int weightType = 0) {
    EndpointF f;
    f.host = host;
    f.port = port;
    f.timeout = 3000;
    f.type = 1;
    f.weight = weight;
    f.weightType = weightType;
    return f;
}

TEST(EndpointLookup, EndpointListGrammar) {
    // A colon separates endpoints only when a transport name follows, with blanks allowed between,
    // so the colons in "::1" stay in the host. A piece with an unreadable port is dropped and its
    // neighbours are kept. The part from "#" on does not belong to the object name. UDP sorts
    // before TCP because the transports are numbered 0 for udp, 1 for tcp and 2 for ssl.
    struct Case {
        std::string name;
        std::vector<std::string> active;
    } cases[] = {
        {"Obj@tcp -h 127.0.0.1 -p 1:tcp -h 127.0.0.2 -p 2",
         {"1:127.0.0.1:1|", "1:127.0.0.2:2|"}},
        {"Obj#x@tcp -h a -p 1:  udp -h b -p 2", {"0:b:2|", "1:a:1|"}},
        {"Obj@tcp -h ::1 -p 7", {"1:::1:7|"}},
        {"Obj@tcp -h a -p 1:tcp -h b -p notaport:ssl -h c -p 3", {"1:a:1|", "2:c:3|"}},
        {"Obj@tcp -h a -p 1 -s s1 -t 10", {"1:a:1|"}},  // direct names carry no set id
    };
    int64_t now = 0;
    for (const Case& c : cases) {
        RecordingLookup lookup(&now);
        lookup.init(c.name, "", "");
        EXPECT_TRUE(lookup.direct()) << c.name;
        EXPECT_TRUE(lookup.valid()) << c.name;
        EXPECT_EQ(lookup.objectName(), "Obj") << c.name;
        EXPECT_EQ(keys(lookup.activeSet()), c.active) << c.name;
        EXPECT_TRUE(lookup.inactiveSet().empty());
        lookup.refresh();
        EXPECT_TRUE(lookup.queries.empty());  // direct names never ask the locator
    }
    // Transport names split in any case (parsing then decides on the piece).
    EXPECT_EQ(splitEndpointTexts("tcp -h a -p 1 :  UDP -h b -p 2:tcp -h ::1 -p 3"),
              (std::vector<std::string>{"tcp -h a -p 1", "UDP -h b -p 2", "tcp -h ::1 -p 3"}));
    RecordingLookup located(&now);
    located.init("Obj", "Loc@tcp -h 127.0.0.1 -p 9", "");
    std::set<EndpointRecord> set;
    // With a locator configured, the set id from "-s" is kept, unlike for the direct names above.
    located.setEndpoints("tcp -h a -p 1 -s s1 -t 10", set);
    EXPECT_EQ(keys(set), std::vector<std::string>{"1:a:1|s1"});
    located.setEndpoints("tcp -h a -p 1 -w 10 -v 1:tcp -h b -p 2 -w 10 -v 1", set);
    EXPECT_EQ(located.weightMode(), 1);
    // Weighting needs every endpoint to ask for it. The second one has no "-v", so the mode falls
    // back to 0.
    located.setEndpoints("tcp -h a -p 1 -w 10 -v 1:tcp -h b -p 2", set);
    EXPECT_EQ(located.weightMode(), 0);
}

TEST(EndpointLookup, InvalidLocatorThrows) {
    int64_t now = 0;
    RecordingLookup lookup(&now);
    try {
        lookup.init("Obj", "", "");
        FAIL();
    } catch (const KivRegistryException& e) {
        // Compares just the beginning of the message: rfind with position 0 can match nowhere
        // else.
        EXPECT_EQ(std::string(e.what()).rfind("locator is not valid,_locator:", 0), 0u);
    }
}

TEST(EndpointLookup, GroupOrSetQuery) {
    int64_t now = 0;
    RecordingLookup group(&now), set(&now);
    // The third argument picks the operation: an empty set name asks by group, any other asks by
    // set.
    group.init("Obj", "Loc@tcp -h 127.0.0.1 -p 9", "");
    set.init("Obj", "Loc@tcp -h 127.0.0.1 -p 9", "s1");
    group.refresh();
    set.refresh();
    EXPECT_EQ(group.queries, std::vector<std::string>{"findObjectByIdInSameGroup"});
    EXPECT_EQ(set.queries, std::vector<std::string>{"findObjectByIdInSameSet"});
    // Decodes the recorded request as the locator would: object name under tag 1, set name under
    // tag 2, both required.
    ZelInputStream is(set.bodies[0].data(), set.bodies[0].size());
    std::string object, setName;
    is.read(object, 1, true);
    is.read(setName, 2, true);
    EXPECT_EQ(object, "Obj");
    EXPECT_EQ(setName, "s1");
}

TEST(EndpointLookup, RetryScheduleThroughTheClock) {
    int64_t now = 1000000;
    RecordingLookup lookup(&now);
    lookup.init("Obj", "Loc@tcp -h 127.0.0.1 -p 9", "");
    // Three failures keep it not valid and retry every 2 s; the fourth makes it valid (30 s).
    for (int failure = 1; failure <= 4; ++failure) {
        // With the clock starting at 1000000, queries go out at 1000000, 1002000, 1004000 and
        // 1006000. The fourth failure sets the next one to 1036000. A refresh at exactly the due
        // time already counts as due.
        lookup.refresh();
        ASSERT_EQ(lookup.queries.size(), static_cast<size_t>(failure));
        lookup.callback_findObjectByIdInSameGroup_exception(-1);
        EXPECT_EQ(lookup.valid(), failure == 4);
        EXPECT_EQ(lookup.nextRefresh(), now + (failure == 4 ? 30000 : 2000));
        lookup.refresh();  // not due yet
        EXPECT_EQ(lookup.queries.size(), static_cast<size_t>(failure));
        now = lookup.nextRefresh();
    }
    EXPECT_EQ(lookup.ready, 1);
    // No answer within 5 s counts as a failure at the next refresh.
    lookup.refresh();
    // One millisecond past the 5 s limit. No callback reports this failure, so refresh itself has
    // to notice the overdue query and raise the count from 4 to 5.
    now += 5001;
    lookup.refresh();
    EXPECT_EQ(lookup.failureCount(), 5);
    now = lookup.nextRefresh();
    // An empty answer: old sets kept, retry after 10 s.
    lookup.refresh();
    lookup.doEndpoints(0, {}, {});
    EXPECT_EQ(lookup.failureCount(), 0);
    EXPECT_EQ(lookup.nextRefresh(), now + 10000);
    now = lookup.nextRefresh();
    lookup.refresh();
    lookup.doEndpoints(0, {record("127.0.0.1", 1), record("127.0.0.2", 2)}, {});
    EXPECT_EQ(lookup.nextRefresh(), now + 60000);
    EXPECT_EQ(lookup.activeSet().size(), 2u);
    EXPECT_EQ(lookup.changes, 1);
    // Weight-only change: nothing changes, nothing is notified.
    lookup.doEndpoints(0, {record("127.0.0.1", 1, 50, 1), record("127.0.0.2", 2, 9, 1)}, {});
    EXPECT_EQ(lookup.changes, 1);
    // The weight mode follows the new records even though the same addresses mean no change is
    // notified.
    EXPECT_EQ(lookup.weightMode(), 1);
    lookup.doEndpoints(0, {record("127.0.0.1", 1, 50, 1), record("127.0.0.2", 2, 9, 0)}, {});
    EXPECT_EQ(lookup.weightMode(), 0);
}

TEST(EndpointLookup, HostileRecordsAreBounded) {
    int64_t now = 0;
    RecordingLookup lookup(&now);
    lookup.init("Obj", "Loc@tcp -h 127.0.0.1 -p 9", "");
    lookup.refresh();
    // Weights are clamped to 0..100, so 2000000000 becomes 100 and -7 becomes 0. Ports 70000 and
    // -1 drop their records, while "fe80::1" passes as a host despite its colons. The three usable
    // records are enough to make the lookup valid.
    lookup.doEndpoints(0, {record("h1", 1, 2000000000, 1), record("h2", 2, -7, 1),
                           record("h3", 70000), record("h4", -1), record("fe80::1", 3)}, {});
    std::map<std::string, int> weights;
    for (const auto& r : lookup.activeSet()) weights[r.endpoint().getHost()] = r.endpoint().getWeight();
    EXPECT_EQ(weights, (std::map<std::string, int>{{"h1", 100}, {"h2", 0}, {"fe80::1", 0}}));
    EXPECT_TRUE(lookup.valid());
    EXPECT_EQ(lookup.ready, 1);
}

// Records the locator cannot mean (ports outside 0..65535) are skipped before anything is
// decided: an answer of only such records is an empty answer, and a mixed one is its good part.
TEST(EndpointLookup, AnswerIsDecidedOverTheUsableRecords) {
    int64_t now = 1000000;
    RecordingLookup lookup(&now);
    lookup.init("Obj", "Loc@tcp -h 127.0.0.1 -p 9", "");
    lookup.refresh();
    lookup.doEndpoints(0, {record("127.0.0.1", 1, 10, 1), record("127.0.0.2", 2, 20, 1)},
                       {record("127.0.0.3", 3)});
    const std::vector<std::string> good = {"1:127.0.0.1:1|", "1:127.0.0.2:2|"};
    ASSERT_EQ(keys(lookup.activeSet()), good);
    ASSERT_EQ(lookup.weightMode(), 1);
    ASSERT_EQ(lookup.changes, 1);

    // Only bad ports: old sets, weight mode and validity kept, failures reset, next query in 10 s.
    now = lookup.nextRefresh();
    lookup.refresh();
    // Raises the failure count to 1, so that the 0 expected after the next answer shows a real
    // reset.
    lookup.callback_findObjectByIdInSameGroup_exception(-1);  // one failure before the answer
    now = lookup.nextRefresh();
    lookup.refresh();
    ASSERT_EQ(lookup.queries.size(), 3u);
    // These records reuse the known hosts but carry weight type 0, so the mode would drop to 0 if
    // they were looked at before being skipped.
    lookup.doEndpoints(0, {record("127.0.0.1", 70000, 0, 0), record("127.0.0.2", -1, 0, 0)},
                       {record("127.0.0.4", 65536)});
    EXPECT_EQ(keys(lookup.activeSet()), good);
    EXPECT_EQ(keys(lookup.inactiveSet()), std::vector<std::string>{"1:127.0.0.3:3|"});
    EXPECT_EQ(lookup.weightMode(), 1);
    EXPECT_TRUE(lookup.valid());
    EXPECT_EQ(lookup.changes, 1);
    EXPECT_EQ(lookup.failureCount(), 0);
    EXPECT_FALSE(lookup.requesting());
    EXPECT_EQ(lookup.nextRefresh(), now + 10000);
    // One millisecond short of the 10 s delay, so no query may go out yet. The next millisecond
    // makes it due.
    now += 9999;
    lookup.refresh();
    EXPECT_EQ(lookup.queries.size(), 3u);
    now += 1;
    lookup.refresh();
    EXPECT_EQ(lookup.queries.size(), 4u);

    // Mixed: only the good records, and the skipped weight-0 record does not decide the mode.
    lookup.doEndpoints(0, {record("127.0.0.5", 99999, 0, 0), record("127.0.0.6", 6, 30, 1),
                           record("127.0.0.7", 7, 40, 1)},
                       {record("127.0.0.8", -5)});
    EXPECT_EQ(keys(lookup.activeSet()),
              (std::vector<std::string>{"1:127.0.0.6:6|", "1:127.0.0.7:7|"}));
    // The answer had usable active records, so it replaces both sets. Its one inactive record was
    // skipped, which removes 127.0.0.3.
    EXPECT_TRUE(lookup.inactiveSet().empty());
    EXPECT_EQ(lookup.weightMode(), 1);
    EXPECT_EQ(lookup.changes, 2);
    EXPECT_EQ(lookup.nextRefresh(), now + 60000);
    EXPECT_EQ(lookup.ready, 1);
}

// Records whose text form no endpoint grammar takes never replace the active set; an answer of
// only such records is an empty answer, and one mixed with good records keeps the good ones.
TEST(EndpointLookup, RecordsNoEndpointTakesKeepTheActiveSet) {
    auto typed = [](const std::string& host, int port, int type) {
        EndpointF f = record(host, port);
        f.type = type;
        return f;
    };
    const EndpointF empty = record("", 1), blank = record("a b", 2), lineFeed = record("a\nb", 3),
                    control = record("a\x01", 4), dash = record("-h", 5), huge = record(std::string(10240, 'h'), 6),
                    type99 = typed("127.0.0.1", 7, 99), typeMinus = typed("127.0.0.1", 8, -1),
                    port0 = record("127.0.0.1", 0);
    EndpointF auth2 = record("127.0.0.1", 10), timeoutMinus = record("127.0.0.1", 11);
    auth2.authType = 2;  // no client can authenticate to it
    timeoutMinus.timeout = -5;
    const std::vector<EndpointF> bad = {empty,  blank,     lineFeed, control, dash,        huge,
                                        type99, typeMinus, port0,    auth2,   timeoutMinus};
    // Serves both as the starting set of each case and as the expected result when an answer must
    // be ignored.
    const std::vector<std::string> first = {"1:127.0.0.1:1|", "1:127.0.0.2:2|"};
    struct Case {
        const char* name;
        std::vector<EndpointF> active;
        std::vector<std::string> after;
    };
    const std::vector<Case> cases = {
        {"empty host", {empty}, first},
        {"host with a blank", {blank}, first},
        {"host with a line feed", {lineFeed}, first},
        {"host with a control byte", {control}, first},
        {"host read as an option", {dash}, first},
        {"10 kB host", {huge}, first},
        {"transport 99", {type99}, first},
        {"transport -1", {typeMinus}, first},
        {"port 0", {port0}, first},
        {"authentication 2", {auth2}, first},
        {"timeout -5", {timeoutMinus}, first},
        {"every bad record at once", bad, first},
        {"bad records beside a good one", [&] {
             std::vector<EndpointF> mixed = bad;
             // Puts the good record between bad ones, so stopping at the first bad record would
             // lose it.
             mixed.insert(mixed.begin() + 3, record("127.0.0.9", 9));
             return mixed;
         }(), {"1:127.0.0.9:9|"}},
        {"every transport, a 255-byte host, ports 1 and 65535",
         {typed("u", 1, 0), typed("t", 65535, 1), typed("s", 2, 2), record(std::string(255, 'n'), 3)},
         {"0:u:1|", "1:" + std::string(255, 'n') + ":3|", "1:t:65535|", "2:s:2|"}},
    };
    int64_t now = 1000000;
    RecordingLookup lookup(&now);
    lookup.init("Obj", "Loc@tcp -h 127.0.0.1 -p 9", "");
    lookup.refresh();
    lookup.doEndpoints(0, {record("127.0.0.1", 1), record("127.0.0.2", 2)}, {});
    ASSERT_EQ(keys(lookup.activeSet()), first);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        now = lookup.nextRefresh();
        lookup.refresh();
        // Taken anew for each case, because restoring the first set below adds a notification of
        // its own.
        const int changes = lookup.changes;
        lookup.doEndpoints(0, c.active, {});
        EXPECT_EQ(keys(lookup.activeSet()), c.after);
        // An unchanged set means the answer counted as empty, which decides both the notification
        // and the delay: 10 s instead of 60 s.
        const bool kept = c.after == first;
        EXPECT_EQ(lookup.changes, changes + (kept ? 0 : 1));
        EXPECT_EQ(lookup.nextRefresh(), now + (kept ? 10000 : 60000));  // kept: an empty answer
        if (!kept) {  // back to the first set for the next case
            lookup.doEndpoints(0, {record("127.0.0.1", 1), record("127.0.0.2", 2)}, {});
            ASSERT_EQ(keys(lookup.activeSet()), first);
        }
    }
}

TEST(EndpointLookup, DispatchDecodesAnswers) {
    int64_t now = 0;
    RecordingLookup lookup(&now);
    lookup.init("Obj", "Loc@tcp -h 127.0.0.1 -p 9", "");
    lookup.refresh();
    ReqMessagePtr message(new ReqMessage);
    message->request.funcName = "findObjectByIdInSameSet";
    // Builds the answer to a set query: the return value under tag 0, the active list under tag 3
    // and the inactive list under tag 4. Tags 1 and 2 are the request's object and set name.
    ZelOutputStream<BufferWriterVector> os;
    os.write(int32_t{0}, 0);
    os.write(std::vector<EndpointF>{record("127.0.0.1", 5)}, 3);
    os.write(std::vector<EndpointF>{record("127.0.0.2", 6)}, 4);
    message->response->buffer = os.takeBuffer();
    EXPECT_EQ(lookup.onDispatch(message), 0);
    EXPECT_EQ(keys(lookup.activeSet()), std::vector<std::string>{"1:127.0.0.1:5|"});
    EXPECT_EQ(keys(lookup.inactiveSet()), std::vector<std::string>{"1:127.0.0.2:6|"});
    // The response context exists only while an answer is being dispatched, so asking for it
    // afterwards throws.
    EXPECT_THROW(lookup.currentResponseContext(), RZ_Exception);
    // An operation name the dispatcher does not know gives -3 instead of an exception.
    message->request.funcName = "nosuch";
    EXPECT_EQ(lookup.onDispatch(message), -3);
    message->request.funcName = "findObjectById";
    ZelOutputStream<BufferWriterVector> single;
    // This operation returns its list directly under tag 0. The recording class does not override
    // its callback, so the inherited one throws.
    single.write(std::vector<EndpointF>{record("127.0.0.1", 5)}, 0);
    message->response->buffer = single.takeBuffer();
    try {
        lookup.onDispatch(message);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "callback_findObjectById() overloading incorrect.");
    }
    message->request.funcName = "findObjectByIdInSameGroup";
    // A nonzero result takes the failure path: onDispatch returns the code unchanged, and the
    // count goes from 0 to 1.
    message->response->ret = -5;
    EXPECT_EQ(lookup.onDispatch(message), -5);
    EXPECT_EQ(lookup.failureCount(), 1);
    // The answer accepted above left nothing to read under this object and locator, and storing a
    // text is turned down with -1.
    EXPECT_EQ(AppCache::getInstance()->get("Obj", "Loc"), "");
    EXPECT_EQ(AppCache::getInstance()->set("Obj", "x", "Loc"), -1);
}

}  // namespace
}  // namespace kiv
