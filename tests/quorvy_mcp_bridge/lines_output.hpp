#pragma once
// An output that keeps the lines written, for the bridge's tests.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bin/quorvy_mcp_bridge/bridge.hpp"

namespace quorvy_mcp_bridge::testing {

class LinesOutput final : public Output {
public:
    bool write_all(std::string_view bytes) override {
        std::lock_guard guard(m_);
        if (fail_after_ == 0) return false;
        if (fail_after_ > 0) --fail_after_;
        buffer_.append(bytes);
        for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
            lines_.push_back(buffer_.substr(0, nl));
            buffer_.erase(0, nl + 1);
        }
        changed_.notify_all();
        return true;
    }
    void fail_after(int writes) {
        std::lock_guard guard(m_);
        fail_after_ = writes;
    }
    std::vector<std::string> lines() {
        std::lock_guard guard(m_);
        return lines_;
    }
    // The lines once there are at least n of them, or what came within the limit.
    std::vector<std::string> wait_lines(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock guard(m_);
        changed_.wait_for(guard, limit, [&] { return lines_.size() >= n; });
        return lines_;
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::string buffer_;
    std::vector<std::string> lines_;
    int fail_after_ = -1;
};

} // namespace quorvy_mcp_bridge::testing
