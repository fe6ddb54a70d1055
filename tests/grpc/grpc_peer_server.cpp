// A gRPC server for the client's tests: the greeter and clock services on a
// plaintext and a TLS port, with server reflection unless built without it.
// Usage: grpc_peer_server PLAIN TLS CERT_DIR
#ifndef PEER_WITHOUT_REFLECTION
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#endif
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "greeter.grpc.pb.h"
#include "shared.grpc.pb.h"

namespace peer = quorvy::peer;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Greeter final : public peer::Greeter::Service {
    grpc::Status SayHello(grpc::ServerContext* ctx, const peer::HelloRequest* req, peer::HelloReply* reply) override {
        for (const auto& [k, v] : ctx->client_metadata())
            if (k.starts_with("x-")) ctx->AddInitialMetadata("echo-" + std::string(k.data(), k.size()), std::string(v.data(), v.size()));
        ctx->AddInitialMetadata("x-shared", "header");
        ctx->AddTrailingMetadata("x-shared", "trailer");
        ctx->AddTrailingMetadata("x-trailer", "done");
        ctx->AddTrailingMetadata("x-data-bin", std::string("\x00\xff", 2));
        if (!req->name().empty()) {
            reply->set_message("Hello, " + req->name());
            reply->set_mood(peer::HAPPY);
        }
        reply->set_count(req->times());
        return grpc::Status::OK;
    }
    grpc::Status LookUp(grpc::ServerContext*, const peer::HelloRequest* req, peer::HelloReply*) override {
        return grpc::Status(grpc::StatusCode::NOT_FOUND, req->name().empty() ? "" : "no such user");
    }
    grpc::Status Count(grpc::ServerContext*, const peer::CountRequest* req, grpc::ServerWriter<peer::Tick>* out) override {
        if (req->n() < 0) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "n must not be negative");
        if (req->n() == 0 && req->fail()) {
            out->SendInitialMetadata();  // the stream opens, then fails without a message
            return grpc::Status(grpc::StatusCode::NOT_FOUND, "nothing to count");
        }
        for (int i = 1; i <= req->n(); ++i) {
            peer::Tick tick;
            tick.set_n(i);
            tick.set_note("tick");
            out->Write(tick);
        }
        if (req->fail()) return grpc::Status(grpc::StatusCode::ABORTED, "gave up");
        return grpc::Status::OK;
    }
    grpc::Status Hang(grpc::ServerContext* ctx, const peer::HelloRequest*, grpc::ServerWriter<peer::Tick>*) override {
        while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return grpc::Status::CANCELLED;
    }
};

class ClockService final : public peer::Clock::Service {
    grpc::Status Now(grpc::ServerContext*, const peer::Tick* req, peer::Tick* reply) override {
        *reply = *req;
        return grpc::Status::OK;
    }
};

std::unique_ptr<grpc::Server> g_server;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string host = "127.0.0.1:";
    Greeter greeter;
    ClockService clock;
#ifndef PEER_WITHOUT_REFLECTION
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
#endif
    grpc::SslServerCredentialsOptions tls;
    const std::string dir = argv[3];
    tls.pem_key_cert_pairs.push_back({read_file(dir + "/server.key"), read_file(dir + "/server.pem")});
    grpc::ServerBuilder builder;
    builder.AddListeningPort(host + argv[1], grpc::InsecureServerCredentials());
    builder.AddListeningPort(host + argv[2], grpc::SslServerCredentials(tls));
    builder.RegisterService(&greeter);
    builder.RegisterService(&clock);
    g_server = builder.BuildAndStart();
    if (!g_server) return 1;

    static std::atomic<bool> stop{false};
    std::signal(SIGTERM, [](int) { stop = true; });
    std::signal(SIGINT, [](int) { stop = true; });
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    return 0;
}
