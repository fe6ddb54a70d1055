#pragma once
// The fake agent programs (tests/support/fake_agent/fake_agent.py) linked under
// the six program names in a temporary folder, to put first on PATH or to
// start by path. The script's own header lists the behaviours it can be asked for.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace quorvy::testing {

class FakeAgents {
public:
    FakeAgents() {
        char tmpl[] = "/tmp/quorvy-fake-agents-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        const std::string cmd = "/usr/bin/python3 '" + script().string() + "' --install '" + dir_.string() + "'";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("could not link the fake agents");
    }
    ~FakeAgents() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    FakeAgents(const FakeAgents&) = delete;
    FakeAgents& operator=(const FakeAgents&) = delete;

    static std::filesystem::path script() {
        const char* src = std::getenv("QUORVY_SOURCE_DIR");
        if (!src) throw std::runtime_error("QUORVY_SOURCE_DIR is not set");
        return std::filesystem::path(src) / "tests/support/fake_agent/fake_agent.py";
    }
    const std::filesystem::path& dir() const { return dir_; }
    // claude, codex, cursor-agent, grok, copilot or agy.
    std::filesystem::path program(const std::string& name) const { return dir_ / name; }
    // The folder first, then the PATH given.
    std::string path_before(const std::string& path) const { return dir_.string() + (path.empty() ? "" : ":" + path); }

private:
    std::filesystem::path dir_;
};

}  // namespace quorvy::testing
