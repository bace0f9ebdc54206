// The position manager over the loopback event servant: the owner's snapshot, another user's
// refusal, and a rebuild refused to a user session and answered to a platform service.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "framework/event/framework_events.h"
#include "framework/rpc/remote_event_client.h"
#include "support/event/event_test_servant.h"
#include "support/rpc/client_environment.h"
#include "tests/engine/position/position_manager_fixture.h"

namespace {

using namespace position_test;

// Puts a position manager behind a real event server and questions it through connected clients,
// so the rights checked are those of the sessions. SetUp starts the server, points the session
// lookup at it and books one lot directly. connect then brings up one client at a time, and who a
// client is follows from the order of connecting. ask sends a request and waits for the answer
// whose id is one higher. A request that gets no answer is instead followed through the server's
// record of received events and its drop counter.
int32_t retOf(const kiv::EventPtr& answer) { return answer->getObject<kiv::EVRsp>().ret; }

class PositionServantTest : public ::testing::Test {
  protected:
    void SetUp() override {
        algo::ResManager::getInstance();
        kiv::registerFrameworkEvents();
        engine_fixture::loadFixture();
        kiv::test::EventTestServant::Options options;
        // Each connection authenticates as the next user in line.
        options.authenticate = [this](const kiv::RZ_EpollServer::RecvContext&) {
            // Guards nextUser against connections being authenticated on another thread than the
            // test's. The list is never refilled, so a connection beyond its last name makes at
            // throw.
            std::lock_guard<std::mutex> guard(usersMutex);
            return users.at(nextUser++);
        };
        // The name's prefix alone makes a platform service: svc-platform qualifies, u1 and u2 do
        // not.
        options.isPlatformService = [](const std::string& user) { return user.rfind("svc-", 0) == 0; };
        servant = std::make_unique<kiv::test::EventTestServant>(options);
        servant->start();
        // Whatever name is asked for, the answer is this servant's server. It is a plain pointer,
        // so TearDown has to clear the lookup.
        algo::setSessionServerLookup([this](const std::string&) -> kiv::EventSubscription* {
            return &servant->server();
        });
        accounts.add("u1", kAccount, 1000000);
        accounts.add("u2", kOther, 1000000);
        algo::PositionKeeperLinks links;
        // The links are plain pointers to members of the fixture, which are declared before the
        // manager and therefore outlive it.
        links.accounts = &accounts;
        links.orders = &orders;
        links.clock = &clock;
        manager = std::make_unique<algo::PositionManager>("res-position-remote");
        manager->setLinks(links);
        ASSERT_TRUE(manager->init());
        algo::PositionUpdateResult result;
        // Booked by a direct call and not by an event, so no session's rights are involved and the
        // lot exists before the first client connects.
        ASSERT_EQ(manager->processOrderUpdate(PositionManagerFixture::fill(kAccount, algo::OS_BUY, algo::PS_LONG,
                                                                           algo::PE_OPEN, 100, 10, kDay1, 1000),
                                              result),
                  0);
    }
    void TearDown() override {
        // Clients and manager go while the server still runs. The lookup is cleared last, since it
        // captures this fixture.
        clients.clear();
        manager.reset();
        servant->stop();
        algo::setSessionServerLookup({});
    }

    // A connected client of the next user in line, attached as that user.
    kiv::RemoteEventClientPtr connect(const std::string& user) {
        // The waits below are relative to this count: for the second client it is 1, so they wait
        // for two sessions and two attaches.
        const size_t before = servant->sessionUids().size();
        // Shared with the callback, because the client lives on in clients and may call it after
        // this function has returned.
        auto up = std::make_shared<std::atomic<bool>>(false);
        kiv::RemoteEventClientPtr client = kiv::RemoteEventClient::create(
            "Test.EventServer.EventObj@" + servant->endpoint(),
            [up](bool isUp, const kiv::RZ_Endpoint&) {
                if (isUp) *up = true;
            },
            false, {});
        EXPECT_TRUE(client != nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!*up && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_TRUE(*up);
        // The client being up does not yet mean that the server lists the session, so both are
        // awaited.
        EXPECT_TRUE(servant->waitSessions(before + 1, 30000));
        client->attach(user);
        EXPECT_TRUE(servant->waitReceived(
            [&](const auto& received) {
                // Counts the attaches of all clients so far, not just this one's, hence the
                // comparison with before + 1.
                size_t attached = 0;
                for (const auto& item : received) attached += item.event->getEName() == kiv::EN_ATTACH;
                return attached >= before + 1;
            },
            30000));
        // Keeps the connection open until TearDown, even if the test lets go of its own copy.
        clients.push_back(client);
        return client;
    }

    template <typename Payload>
    kiv::EventPtr ask(const kiv::RemoteEventClientPtr& client, int32_t id, const Payload& payload) {
        kiv::EventPtr request = kiv::createReqEvent(id, "", "", "");
        request->setObject(payload);
        kiv::EventPtr answer;
        // A failed or late answer only marks the test failed, so callers check the pointer before
        // they read the payload.
        EXPECT_EQ(client->sendAndResponse(request, id + 1, answer, 20000), 0);
        return answer;
    }

    std::mutex usersMutex;
    // The order matters: connect must be called with these names in this sequence, because its
    // argument is used for the attach and does not choose the authenticated user.
    std::vector<std::string> users{"u1", "u2", "svc-platform"};
    size_t nextUser = 0;
    std::unique_ptr<kiv::test::EventTestServant> servant;
    AccountsDouble accounts{"res-position-remote"};
    algo::OrderKeeper orders{"res-position-remote"};
    // A simulated clock set to 10 o'clock on the fill's trading day keeps the test independent of
    // the real date.
    algo::Clock clock{algo::Clock::kSimulated, engine_fixture::at(kDay1, 10)};
    std::unique_ptr<algo::PositionManager> manager;
    std::vector<kiv::RemoteEventClientPtr> clients;
};

TEST_F(PositionServantTest, OwnersSeeTheirPositionsAndOnlyPlatformServicesRebuild) {
    // Connected in the order of the users list; swapping two lines would give a client another
    // user's rights.
    auto alice = connect("u1");
    auto bob = connect("u2");
    auto platform = connect("svc-platform");

    algo::AccountBaseInfo account;
    account.accountId = kAccount;
    kiv::EventPtr own = ask(alice, algo::EN_POSITION_SNAPSHOT_REQ, account);
    ASSERT_TRUE(own);
    EXPECT_EQ(retOf(own), 0);
    EXPECT_EQ(own->getObject<algo::PositionList>().openPositions.size(), 1u);
    // A refusal is a regular answer: it arrives with its code and an empty list.
    kiv::EventPtr foreign = ask(bob, algo::EN_POSITION_OPEN_SNAPSHOT_REQ, account);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(retOf(foreign), Tavrin::ENO_ACCOUNT_USERID_NOTMATCH);
    EXPECT_TRUE(foreign->getObject<algo::OpenPositionList>().openPositions.empty());

    algo::RebuildPosition rebuild;
    rebuild.accountId = kAccount;
    // A user's session may not send it at all: the session server's intake drops it unanswered.
    const int64_t droppedBefore = servant->server().getDroppedEvents();
    // Sent one way, because ask would wait for an answer that does not come and fail the test.
    kiv::EventPtr fromUser = kiv::createReqEvent(algo::EN_POSITION_REBUILD_POSITION_REQ, "", "", "");
    fromUser->setObject(rebuild);
    alice->sendRemoteEvent(fromUser);
    // The drop counter and the lot mean something only once the request has reached the server, so
    // its arrival is awaited first.
    ASSERT_TRUE(servant->waitReceived([](const auto& received) {
        for (const auto& item : received) {
            if (item.event->getEName() == algo::EN_POSITION_REBUILD_POSITION_REQ) return true;
        }
        return false;
    }));
    EXPECT_EQ(servant->server().getDroppedEvents() - droppedBefore, 1);
    EXPECT_EQ(manager->getAccountOpenPositions(kAccount).size(), 1u) << "nothing cleared";
    // The same payload from the platform session is carried out. The lot was booked without an
    // order in the store, so the rebuild leaves the account empty.
    kiv::EventPtr done = ask(platform, algo::EN_POSITION_REBUILD_POSITION_REQ, rebuild);
    ASSERT_TRUE(done);
    EXPECT_EQ(retOf(done), 0);
    EXPECT_TRUE(manager->getAccountOpenPositions(kAccount).empty());
}

}  // namespace
