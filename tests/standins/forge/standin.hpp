#pragma once
// The forge stand-in as a process: plain HTTP and TLS (a throwaway CA whose
// certificate also names the public API hosts) on 127.0.0.1 at free ports.
// The public hosts are routed to it through the HTTP engine's connect-to hook
// and the CA becomes the clients' trust root, so the real client code reaches
// "api.github.com" and the others here. Stopped, its folder removed and the
// hooks cleared with the object.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "http_client/client.hpp"
#include "http_request/peers.hpp"

namespace quorvy::testing {

class ForgeStandIn {
public:
    using Json = common::json::Json;

    // The public hosts the stand-in answers for over TLS.
    static std::vector<std::string> public_hosts() {
        return {"api.github.com", "gitlab.com", "api.bitbucket.org", "bitbucket.org", "avatars.githubusercontent.com",
                "secure.gravatar.com", "codeberg.org"};
    }

    ForgeStandIn() {
        char tmpl[] = "/tmp/quorvy-forge-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        const char* src = std::getenv("QUORVY_SOURCE_DIR");
        const fs::path root = src ? src : ".";
        std::string cmd = "bash " + (root / "tests/standins/ai_provider/make_cert.sh").string() + " " + dir_.string() +
                          " localhost";
        for (const auto& h : public_hosts()) cmd += " " + h;
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_cert.sh failed");
        http_ = free_port();
        https_ = free_port();
        server_.start({"/usr/bin/python3", (root / "tests/standins/forge/forge.py").string(), std::to_string(http_),
                       std::to_string(https_), (dir_ / "provider.pem").string(), (dir_ / "provider.key").string()},
                      dir_ / "forge.log");
        wait_for_port(http_, "forge.py");
        wait_for_port(https_, "forge.py");
        std::vector<std::string> entries;
        for (const auto& h : public_hosts()) entries.push_back(h + ":443:127.0.0.1:" + std::to_string(https_));
        http_request::test_hooks::set_connect_to(entries);
        http_request::test_hooks::set_default_ca_file((dir_ / "ca.pem").string());
    }
    ~ForgeStandIn() {
        http_request::test_hooks::set_connect_to({});
        http_request::test_hooks::set_default_ca_file(std::nullopt);
        server_.stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    ForgeStandIn(const ForgeStandIn&) = delete;
    ForgeStandIn& operator=(const ForgeStandIn&) = delete;

    // A self-hosted server on this machine: http://127.0.0.1:P or https://localhost:P.
    std::string http_base() const { return "http://127.0.0.1:" + std::to_string(http_); }
    std::string https_base() const { return "https://localhost:" + std::to_string(https_); }
    int http_port() const { return http_; }
    int https_port() const { return https_; }

    // One answer replaced or added for a path and query.
    void route(const std::string& path, const Json& answer) const {
        control("/_control/route", {{"path", path}, {"answer", answer}});
    }
    // Back to the fixtures, the log emptied.
    void reset() const { control("/_control/reset", Json::object()); }
    // Every request so far: host, path, authorization, accept, agent.
    Json log() const { return Json::parse(control("/_control/log", Json::object())); }
    // The requests whose path begins with the prefix.
    std::vector<Json> requests(const std::string& prefix) const {
        std::vector<Json> out;
        for (const auto& e : log())
            if (e["path"].get<std::string>().starts_with(prefix)) out.push_back(e);
        return out;
    }

private:
    std::string control(const std::string& route, const Json& body) const {
        http_request::ClientSettings s;
        s.proxy_mode = http_request::ClientSettings::ProxyMode::Off;
        auto client = http_request::Client::build(s);
        if (!client) throw std::runtime_error(client.error());
        struct Sink : http_request::ResponseSink {
            std::expected<void, std::string> on_head(const http_request::ResponseHead&) override { return {}; }
            std::expected<void, std::string> on_data(std::string_view d) override {
                text.append(d);
                return {};
            }
            std::string text;
        } sink;
        http_request::OutgoingRequest r{"POST", http_base() + route, {{"Content-Type", "application/json"}}, body.dump()};
        auto head = client->send(std::move(r), sink, std::chrono::seconds(60));
        if (!head) throw std::runtime_error("forge stand-in " + route + ": " + head.error().error.message);
        return sink.text;
    }

    fs::path dir_;
    int http_ = 0, https_ = 0;
    Process server_;
};

}  // namespace quorvy::testing
