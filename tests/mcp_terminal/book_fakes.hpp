#pragma once
// In-process hooks for the approval book: a front end that records what it
// was told, an audit sink that keeps records, and a runner that answers at
// once or when released.
#include <condition_variable>
#include <mutex>

#include "mcp_terminal/terminal_approval.hpp"

namespace quorvy::mcp::terminal_approval::test {

using namespace std::chrono_literals;

struct RecordingUi final : ApprovalUi {
    std::mutex lock;
    std::vector<std::string> calls;  // "prompt:<id>", "cancelled:<id>", "auto:<id>"
    std::vector<ApprovalPrompt> prompts;
    void prompt(const ApprovalPrompt& p) override {
        std::lock_guard g(lock);
        calls.push_back("prompt:" + p.approval_id);
        prompts.push_back(p);
    }
    void cancelled(const std::string& id) override {
        std::lock_guard g(lock);
        calls.push_back("cancelled:" + id);
    }
    void auto_approved(const ApprovalPrompt& p) override {
        std::lock_guard g(lock);
        calls.push_back("auto:" + p.approval_id);
    }
    std::vector<std::string> seen() {
        std::lock_guard g(lock);
        return calls;
    }
};

struct MemoryAudit final : AuditSink {
    std::mutex lock;
    std::vector<AuditRecord> records;
    void write(const AuditRecord& r) override {
        std::lock_guard g(lock);
        records.push_back(r);
    }
    std::vector<AuditRecord> all() {
        std::lock_guard g(lock);
        return records;
    }
};

struct HeldRunner final : CommandRunner {
    std::mutex lock;
    std::condition_variable cv;
    bool hold = false;
    std::expected<ExecOutput, std::string> answer = ExecOutput{"out\n", "", 0, false};
    std::vector<std::string> ran;  // "run:<conn>:<command>:<secs>:<visible>" or "put:<conn>:<path>"

    std::expected<ExecOutput, std::string> finish(std::string what) {
        std::unique_lock g(lock);
        ran.push_back(std::move(what));
        cv.notify_all();
        cv.wait(g, [&] { return !hold; });
        return answer;
    }
    std::expected<ExecOutput, std::string> run(const std::string& conn, const std::string& command,
                                               std::chrono::seconds timeout, bool visible) override {
        return finish("run:" + conn + ":" + command + ":" + std::to_string(timeout.count()) + ":" +
                      (visible ? "visible" : "background"));
    }
    std::expected<ExecOutput, std::string> put_file(const std::string& conn, const std::string& path,
                                                    const std::string& content, std::optional<std::uint32_t>) override {
        return finish("put:" + conn + ":" + path + ":" + content);
    }
    void release() {
        std::lock_guard g(lock);
        hold = false;
        cv.notify_all();
    }
    std::size_t runs() {
        std::lock_guard g(lock);
        return ran.size();
    }
};

// Waits (generously) for a condition that another thread makes true.
template <class P>
bool eventually(P&& done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

inline State state_of(Approvals& book, const std::string& id) {
    auto list = book.entries.lock();
    for (const auto& e : **list)
        if (e.id == id) return e.state;
    return State::refused("gone");
}

}  // namespace quorvy::mcp::terminal_approval::test
