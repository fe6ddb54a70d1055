#pragma once
// The HTTP/1.1 side of the preview (Boost.Beast, kept out of preview.hpp):
// a listening socket on 127.0.0.1, the serving thread, one thread per
// connection, all stopped and joined when the server is destroyed.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "agent_code/files/preview.hpp"

namespace quorvy::agent_code::preview {

class Server {
public:
    struct Impl;
    // Listens on 127.0.0.1 port 0; "preview_server: ..." when it cannot.
    static std::expected<std::unique_ptr<Server>, std::string> listen();
    explicit Server(std::unique_ptr<Impl> impl);
    ~Server();

    std::uint16_t port() const;
    Tables& tables();
    // Starts the serving thread; later calls do nothing.
    std::expected<void, std::string> serve();

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvy::agent_code::preview
