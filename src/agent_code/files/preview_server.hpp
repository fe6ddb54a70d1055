#pragma once
// The HTTP/1.1 side of the preview (Beast's parser, kept out of preview.hpp):
// a listening socket on 127.0.0.1 served by the accept loop, answers made on
// pooled threads, all stopped when the server is destroyed.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "accept_loop/accept_loop.hpp"
#include "agent_code/files/preview.hpp"

namespace quorvy::agent_code::preview {

accept_loop::Bounds preview_bounds();

class Server {
public:
    struct Impl;
    // Listens on 127.0.0.1 port 0; "preview_server: ..." when it cannot.
    static std::expected<std::unique_ptr<Server>, std::string> listen();
    // The same with other connection bounds (tests).
    static std::expected<std::unique_ptr<Server>, std::string> listen(accept_loop::Bounds bounds);
    explicit Server(std::unique_ptr<Impl> impl);
    ~Server();

    std::uint16_t port() const;
    Tables& tables();
    // Starts the serving thread; later calls do nothing.
    std::expected<void, std::string> serve();
    // Serving, and its listener has not ended.
    bool running() const;
    // Why its listener ended by itself, if it did.
    std::optional<std::string> failure() const;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvy::agent_code::preview
