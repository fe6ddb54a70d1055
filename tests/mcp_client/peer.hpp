/*
 * Gives the client tests what they need to reach a Node peer: script paths below
 * QUORVY_SOURCE_DIR_TESTS, a ServerConfig for either transport, and a running HTTP process. A
 * stdio config only carries the command and its arguments, and nothing is started here for it. An
 * HttpPeer starts its process in the constructor and returns once the port is known, so url() can
 * go straight into http_config. The process lives as long as the object, which must therefore
 * outlast the client that talks to it.
 */
#pragma once
// Node test peers for the MCP client: where they live, and an HTTP peer
// process that prints "PORT <n>" once it listens on 127.0.0.1.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "mcp_client/mcp_client.hpp"

extern char** environ;

namespace quorvy::mcp_client::test {

inline std::string peer_script(const std::string& name) {
    return std::string(QUORVY_SOURCE_DIR_TESTS) + "/peers/mcp_client/" + name;
}
inline std::string everything_script() {
    return std::string(QUORVY_SOURCE_DIR_TESTS) +
           "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}
inline const char* node() { return QUORVY_NODE; }

inline ServerConfig stdio_config(std::string id, std::vector<std::string> args) {
    ServerConfig c;
    c.id = std::move(id);
    c.name = "Peer " + c.id;
    c.transport = "stdio";
    c.command = node();
    c.args = std::move(args);
    return c;
}

inline ServerConfig http_config(std::string id, std::string url) {
    ServerConfig c;
    c.id = std::move(id);
    c.name = "Peer " + c.id;
    c.transport = "http";
    c.url = std::move(url);
    return c;
}

// Pairs taken literally, as the vault's resolution does for pairs without an item.
inline std::expected<Resolved, std::string> literal_pairs(const std::vector<Pair>& pairs) {
    Resolved out;
    // Keys are trimmed and blank ones dropped; a pair without a value still goes in, with an empty
    // secret.
    for (const auto& p : pairs)
        if (!common::trim(p.key).empty())
            out.emplace_back(std::string(common::trim(p.key)), common::SecretBytes(std::string_view(p.value.value_or(""))));
    return out;
}

class HttpPeer {
public:
    explicit HttpPeer(std::vector<std::string> args, const char* program = node()) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // The program itself becomes argv[0], as a spawned process expects.
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        // These pointers reach into the strings of args, so args must not change until posix_spawn
        // has returned.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) throw std::runtime_error("cannot start node");
        file_ = ::fdopen(out[0], "r");
        char line[256];
        // Output ahead of the PORT line is passed over. The loop can see end of file when the peer
        // exits because the parent has closed its own copy of the write end.
        while (std::fgets(line, sizeof line, file_)) {
            if (std::sscanf(line, "PORT %d", &port_) == 1) return;
        }
        throw std::runtime_error("the peer printed no port");
    }
    ~HttpPeer() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        if (file_) std::fclose(file_);
    }
    int port() const { return port_; }
    std::string url(const std::string& path = "/mcp") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    pid_t pid_ = -1;
    std::FILE* file_ = nullptr;
    int port_ = 0;
};

}  // namespace quorvy::mcp_client::test
