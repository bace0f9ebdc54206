// The gRPC 1.51 peer shared by bench_remote_event and bench_rpc_client: a synchronous server on
// 127.0.0.1 with a unary echo and a server stream of fixed-size payloads, and a client stub on one
// channel, both used the way gRPC's own examples use them.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "grpc_peer.grpc.pb.h"

namespace tavrin::bench {

class GrpcPeerService final : public BenchPeer::Service {
  public:
    // A request "big:<n>" asks for a reply of n bytes, built per call as bench_rpc_client's
    // servant builds its "big" reply; any other request is echoed.
    grpc::Status Echo(grpc::ServerContext*, const Payload* request, Payload* reply) override {
        const std::string& data = request->data();
        if (data.compare(0, 4, "big:") == 0) {
            reply->set_data(std::string(static_cast<size_t>(std::stoul(data.substr(4))), 'x'));
        } else {
            reply->set_data(data);
        }
        return grpc::Status::OK;
    }

    grpc::Status Push(grpc::ServerContext* context, const PushRequest* request,
                      grpc::ServerWriter<Payload>* writer) override {
        Payload payload;
        payload.set_data(std::string(static_cast<size_t>(request->size()), 'p'));
        for (int64_t i = 0; i < request->count(); ++i) {
            if (context->IsCancelled() || !writer->Write(payload)) return grpc::Status::CANCELLED;
        }
        return grpc::Status::OK;
    }
};

// One server and one channel for the whole program run, like a long-lived service and its client.
class GrpcPeer {
  public:
    static GrpcPeer& instance() {
        static GrpcPeer* peer = new GrpcPeer;  // never destroyed: benchmark threads may still use it
        return *peer;
    }
    BenchPeer::Stub& stub() { return *stub_; }

  private:
    GrpcPeer() {
        int port = 0;
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(&service_);
        server_ = builder.BuildAndStart();
        // Replies past gRPC's default 4 MiB receive limit are asked for (the 8 MiB reply).
        grpc::ChannelArguments arguments;
        arguments.SetMaxReceiveMessageSize(-1);
        channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                             grpc::InsecureChannelCredentials(), arguments);
        stub_ = BenchPeer::NewStub(channel_);
    }

    GrpcPeerService service_;
    std::unique_ptr<grpc::Server> server_;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<BenchPeer::Stub> stub_;
};

}  // namespace tavrin::bench
