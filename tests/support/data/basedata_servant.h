#pragma once
// The reference-data service on a network server of our own, for tests and the demo: answers
// getDataBaseBin from a given record split by the fields asked, as one LZ4 block; a request
// carrying the current version gets 16. Both servant names are served, each request in the form it
// came in: the binary frame or the HTTP-carried envelope, on the same port.
//
// Scripted faults, each for the next n calls, looked at in this order: a server error code in the
// packet (the client raises), 8 (not ready), a dropped connection (no reply), a slow reply, a
// payload that is no LZ4 block.
//
//   kiv::RZ_AutoPtr<kiv::RZ_EpollServer> server = new kiv::RZ_EpollServer(1);
//   basedata_fixture::BaseDataServant servant(basedata_fixture::makeDataBase());
//   const uint16_t port = servant.bind(*server, wantedPort);
//   server->waitForShutdown();  // serves until requestStop

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/rpc/rz_epoll_server.h"
#include "protocol/basedata.h"
#include "protocol/datafield.h"

namespace basedata_fixture {

class BaseDataServant {
  public:
    static constexpr const char* kBinaryServant = "algo.FactorTsbReadServer.AssistObj";
    static constexpr const char* kHttpServant = "quant_base_server";

    explicit BaseDataServant(algo::DataBase record, std::string version = "v1");
    // Lets held replies go; the handlers keep the state they share alive.
    ~BaseDataServant();
    BaseDataServant(const BaseDataServant&) = delete;
    BaseDataServant& operator=(const BaseDataServant&) = delete;

    // Adds a listener on host:port (0: the system chooses) to `server`, before it runs; returns
    // the port bound.
    uint16_t bind(kiv::RZ_EpollServer& server, uint16_t port = 0, const std::string& host = "127.0.0.1",
                  size_t handlers = 2);

    void setData(algo::DataBase record, std::string version);
    void failWithServerError(int calls, int32_t packetRet = -99);
    void failNotReady(int calls);
    void dropConnection(int calls);
    // The reply waits `delayMs`, or until releaseSlowReplies.
    void replySlowly(int calls, int64_t delayMs);
    void corruptPayload(int calls);
    void releaseSlowReplies();

    int calls() const;
    std::vector<algo::DataBaseReq> requests() const;
    // The request context of the last call.
    std::map<std::string, std::string> lastContext() const;
    // Waits until at least n calls arrived; false after ms.
    bool waitCalls(int n, int ms = 10000) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace basedata_fixture
