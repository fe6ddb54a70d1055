#pragma once
// A headless shell with helpers for the known-hosts file and fake key blobs.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "ssh_known_hosts/ssh_known_hosts.hpp"
#include "support/headless_app.hpp"

namespace quorvy::ssh_known_hosts::test {

namespace fs = std::filesystem;

// An SSH wire blob: the algorithm name as an SSH string, then key bytes.
inline std::vector<unsigned char> blob(std::string_view name, unsigned char fill) {
    std::vector<unsigned char> b;
    const auto n = static_cast<std::uint32_t>(name.size());
    b.push_back(static_cast<unsigned char>(n >> 24));
    b.push_back(static_cast<unsigned char>(n >> 16));
    b.push_back(static_cast<unsigned char>(n >> 8));
    b.push_back(static_cast<unsigned char>(n));
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), 32, fill);
    return b;
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class ShellTest : public ::testing::Test {
protected:
    quorvy::testing::HeadlessApp shell;
    framework::AppHandle& app() { return shell.app(); }
    fs::path store() { return store_path(app()).value(); }

    std::vector<common::json::Json> events_named(const std::string& name) {
        std::vector<common::json::Json> out;
        for (auto& [n, p] : shell.events())
            if (n == name) out.push_back(p);
        return out;
    }
    // Waits until an event of that name has been seen count times.
    bool wait_events(const std::string& name, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (events_named(name).size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

}  // namespace quorvy::ssh_known_hosts::test
