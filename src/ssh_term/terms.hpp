#pragma once
// The tab registries and message queues shared by the terminal tabs and the
// agent operations (module-internal).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>
#include <atomic>

#include "ssh_exec/ssh_exec.hpp"

namespace quorvy::ssh_term {

using RunAnswer = std::expected<ssh_exec::SshExecOut, std::string>;

// A one-shot reply: sent once, or dropped by the sender without an answer.
class RunReply {
public:
    void send(RunAnswer answer);
    void drop();
    // The answer, or none when the wait ended or the sender dropped the reply.
    std::optional<RunAnswer> wait_for(std::chrono::milliseconds limit);

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::optional<RunAnswer> answer_;
    bool dropped_ = false;
};

struct WriteMsg {
    std::string bytes;
};
struct ResizeMsg {
    std::uint32_t cols;
    std::uint32_t rows;
};
struct RunMsg {
    std::shared_ptr<RunReply> reply;
    std::string command;
    std::string marker;
    std::chrono::milliseconds limit;
};
struct CloseMsg {};
using TermMsg = std::variant<WriteMsg, ResizeMsg, RunMsg, CloseMsg>;

class TermQueue {
public:
    // False when the reader has gone.
    bool push(TermMsg msg);
    std::deque<TermMsg> take_all();
    void close_receiver();

    // Input bytes queued or held by the reader and not yet sent.
    std::atomic<std::size_t> backlog{0};

private:
    std::mutex lock_;
    std::deque<TermMsg> items_;
    bool receiver_alive_ = true;
};

struct TermEntry {
    std::shared_ptr<TermQueue> queue;
    bool ai = false;
};

// A map behind its own short lock; no value is used while the lock is held.
template <class V>
class Registry {
public:
    void put(const std::string& key, V value) {
        std::lock_guard g(lock_);
        map_.insert_or_assign(key, std::move(value));
    }
    std::optional<V> get(const std::string& key) {
        std::lock_guard g(lock_);
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    std::optional<V> take(const std::string& key) {
        std::lock_guard g(lock_);
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        V v = std::move(it->second);
        map_.erase(it);
        return v;
    }
    template <class F>
    void with(const std::string& key, F&& f) {
        std::lock_guard g(lock_);
        auto it = map_.find(key);
        if (it != map_.end()) f(it->second);
    }
    template <class P>
    std::vector<std::string> keys_where(P&& pred) {
        std::lock_guard g(lock_);
        std::vector<std::string> out;
        for (auto& [k, v] : map_)
            if (pred(v)) out.push_back(k);
        return out;
    }
    template <class P>
    void erase_where(P&& pred) {
        std::lock_guard g(lock_);
        std::erase_if(map_, [&](auto& kv) { return pred(kv.first, kv.second); });
    }

private:
    std::mutex lock_;
    std::unordered_map<std::string, V> map_;
};

Registry<TermEntry>& ssh_terms();
Registry<std::string>& ssh_term_hosts();
Registry<std::string>& ssh_ai_terms();
struct ReplayBuffer {
    std::mutex lock;
    std::string bytes;  // the last 65536 bytes the shell sent
};
inline constexpr std::size_t kReplayLimit = 65536;
Registry<std::shared_ptr<ReplayBuffer>>& ssh_ai_replay();

}  // namespace quorvy::ssh_term
