#pragma once
// A headless shell with an unlocked vault, mirror folders under its local data
// folder, and the git program to make and inspect fixture repositories.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "master_support.hpp"

namespace quorvy::git_sync::test {

namespace fs = std::filesystem;
using Json = common::json::Json;
using namespace std::chrono_literals;

struct Ran {
    int status = 0;
    std::string output;
};

// A shell command's exit status and its standard output and error.
inline Ran sh(const std::string& command) {
    Ran out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, "popen failed"};
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.output.append(buf, n);
    out.status = ::pclose(pipe);
    return out;
}

inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The git program in a folder, with a fixed identity and no owner checks.
inline std::string git(const fs::path& cwd, const std::string& args) {
    Ran r = sh("cd " + quoted(cwd) +
               " && git -c safe.directory='*' -c user.name=Fixture -c user.email=fixture@example.test"
               " -c init.defaultBranch=main -c commit.gpgsign=false " + args);
    EXPECT_EQ(r.status, 0) << "git " << args << "\n" << r.output;
    while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r')) r.output.pop_back();
    return r.output;
}

inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class GitApp : public vault::test::MasterApp {
protected:
    void SetUp() override {
        MasterApp::SetUp();
        bootstrap();
        unlock_with(vault::test::kPass);
        char tmpl[] = "/tmp/quorvy-git-fixtures-XXXXXX";
        fixtures_ = ::mkdtemp(tmpl);
        fs::permissions(fixtures_, fs::perms::all);
    }
    void TearDown() override {
        MasterApp::TearDown();
        std::error_code ec;
        fs::remove_all(fixtures_, ec);
    }

    framework::AppHandle& app() { return handle(); }
    fs::path mirror(const std::string& name) {
        return handle().paths().app_local_data / "users" / "_local" / "workspace-mirror" / name;
    }
    const fs::path& fixtures() const { return fixtures_; }

    // A bare repository whose branch holds the given files in one commit each.
    fs::path bare_with(const std::string& name, const std::string& branch,
                       const std::vector<std::pair<std::string, std::string>>& files) {
        const fs::path bare = fixtures_ / (name + ".git");
        const fs::path work = fixtures_ / (name + "-work");
        git(fixtures_, "init -q --bare -b " + branch + " " + quoted(bare));
        git(fixtures_, "init -q -b " + branch + " " + quoted(work));
        for (const auto& [path, text] : files) {
            write_file(work / path, text);
            git(work, "add -A");
            git(work, "commit -q -m " + quoted(fs::path("add " + path)));
        }
        if (!files.empty()) git(work, "push -q " + quoted(bare) + " " + branch);
        return bare;
    }

    Json invoke_ok(const std::string& cmd, Json args) { return ok(cmd, std::move(args)); }
    std::future<framework::headless::Answer> invoke_async(const std::string& cmd, Json args) {
        return std::async(std::launch::async, [this, cmd, args] { return shell->invoke(cmd, args); });
    }

    std::vector<Json> events_named(const std::string& name) {
        std::vector<Json> out;
        for (auto& [n, p] : shell->events())
            if (n == name) out.push_back(p);
        return out;
    }
    bool wait_events(const std::string& name, std::size_t count, std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (events_named(name).size() >= count) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    void answer_host_key(bool accept) {
        auto r = shell->invoke("ssh_host_key_respond",
                               {{"requestId", events_named("ssh:host_key_prompt").back()["requestId"]},
                                {"accept", accept}});
        EXPECT_TRUE(r.ok) << r.value.dump();
    }

    std::string put_item(const std::string& type, Json data) {
        return ok("vault_put_item", vault::test::args({{"item", Json{{"type", type}, {"name", "git"}, {"data", data}}}}))
            ["id"];
    }

private:
    fs::path fixtures_;
};

}  // namespace quorvy::git_sync::test
