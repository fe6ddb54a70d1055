#pragma once
// The AI provider stand-in over TLS with a certificate from the tests'
// throwaway CA, reached under the provider's public host name through the
// client's connect-to hook.
#include <stdexcept>

#include "http_client/client.hpp"
#include "http_request/peers.hpp"

namespace quorvy::testing {

struct ProviderPeer {
    static constexpr const char* kHost = "api.openai.com";
    fs::path dir;
    int port = 0;
    Process server;

    ProviderPeer() {
        const char* src = std::getenv("QUORVY_SOURCE_DIR");
        const fs::path standin = fs::path(src ? src : ".") / "tests" / "standins" / "ai_provider";
        char tmpl[] = "/tmp/quorvy-ai-provider-XXXXXX";
        dir = ::mkdtemp(tmpl);
        const std::string make = "bash " + (standin / "make_cert.sh").string() + " " + dir.string() + " " + kHost +
                                 " api.anthropic.com localhost";
        if (std::system(make.c_str()) != 0) throw std::runtime_error("make_cert.sh failed");
        server.start({"python3", (standin / "ai_provider.py").string(), (dir / "provider.pem").string(),
                      (dir / "provider.key").string()},
                     dir / "server.out");
        for (int i = 0; i < 200 && port == 0; ++i) {
            std::string first = read_text(dir / "server.out");
            if (first.find('\n') != std::string::npos) port = std::stoi(first);
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        wait_for_port(port, "AI provider stand-in");
        const std::string to = ":127.0.0.1:" + std::to_string(port);
        http_request::test_hooks::set_connect_to(
            {std::string(kHost) + ":443" + to, "api.anthropic.com:443" + to});
    }
    ~ProviderPeer() {
        http_request::test_hooks::set_connect_to({});
        server.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string ca() const { return (dir / "ca.pem").string(); }
    std::string url(const std::string& path) const { return std::string("https://") + kHost + path; }
    std::string local_url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port) + path;
    }
};

}  // namespace quorvy::testing
