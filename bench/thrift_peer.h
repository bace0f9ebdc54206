// The Thrift 0.17 peer of bench_rpc_client: a TThreadedServer on 127.0.0.1 (a thread per
// connection) speaking the framed transport with the binary protocol, and synchronous generated
// clients, one connection per calling thread, the way Thrift's own C++ tutorial runs them.
#pragma once

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "ThriftPeer.h"

namespace tavrin::bench {

// A request "big:<n>" asks for a reply of n bytes, built per call as the servant's "big" reply
// is; any other request is echoed.
inline bool bigReplySize(const std::string& request, size_t& size) {
    if (request.compare(0, 4, "big:") != 0) return false;
    size = static_cast<size_t>(std::stoul(request.substr(4)));
    return true;
}

class ThriftPeerHandler : public tavrin_bench_thrift::ThriftPeerIf {
  public:
    void echo(std::string& reply, const std::string& data) override {
        size_t size = 0;
        if (bigReplySize(data, size)) {
            reply.assign(size, 'x');
        } else {
            reply = data;
        }
    }
};

// One server for the whole program run, like a long-lived service.
class ThriftPeerServer {
  public:
    static ThriftPeerServer& instance() {
        static ThriftPeerServer* server = new ThriftPeerServer;  // never destroyed: clients may still use it
        return *server;
    }
    int port() const { return port_; }

  private:
    // Tells the port once serve() is listening.
    class Listening : public apache::thrift::server::TServerEventHandler {
      public:
        Listening(std::shared_ptr<apache::thrift::transport::TServerSocket> socket, std::promise<int>& port)
            : socket_(std::move(socket)), port_(port) {}
        void preServe() override { port_.set_value(socket_->getPort()); }

      private:
        std::shared_ptr<apache::thrift::transport::TServerSocket> socket_;
        std::promise<int>& port_;
    };

    ThriftPeerServer() {
        using namespace apache::thrift;
        auto socket = std::make_shared<transport::TServerSocket>("127.0.0.1", 0);
        server_ = std::make_unique<server::TThreadedServer>(
            std::make_shared<tavrin_bench_thrift::ThriftPeerProcessor>(std::make_shared<ThriftPeerHandler>()),
            socket, std::make_shared<transport::TFramedTransportFactory>(),
            std::make_shared<protocol::TBinaryProtocolFactory>());
        std::promise<int> listening;
        std::future<int> port = listening.get_future();
        server_->setServerEventHandler(std::make_shared<Listening>(socket, listening));
        thread_ = std::thread([this] { server_->serve(); });
        port_ = port.get();
    }

    std::unique_ptr<apache::thrift::server::TThreadedServer> server_;
    std::thread thread_;
    int port_ = 0;
};

// A calling thread's own connection and generated client.
class ThriftPeerClient {
  public:
    explicit ThriftPeerClient(int port) {
        using namespace apache::thrift;
        auto socket = std::make_shared<transport::TSocket>("127.0.0.1", port);
        transport_ = std::make_shared<transport::TFramedTransport>(socket);
        client_ = std::make_unique<tavrin_bench_thrift::ThriftPeerClient>(
            std::make_shared<protocol::TBinaryProtocol>(transport_));
        transport_->open();
    }
    ~ThriftPeerClient() { transport_->close(); }
    tavrin_bench_thrift::ThriftPeerClient& client() { return *client_; }

  private:
    std::shared_ptr<apache::thrift::transport::TTransport> transport_;
    std::unique_ptr<tavrin_bench_thrift::ThriftPeerClient> client_;
};

}  // namespace tavrin::bench
