#pragma once
// The bounds of one git network call (clone, fetch, push, a reference
// listing), put around the call's own remote callbacks. Every read from the
// remote ends within them: the progress callbacks stop at the byte, object and
// reference bounds and the deadlines, and the call gets a transport of its own
// (set in its callbacks, so no other git call of the process changes) whose
// reads count what the remote sends and are cut off at their deadline: SSH
// over a session of our own with the terminals' handshake bounds, smart HTTP
// and git:// over libgit2's own connections, a read there ended by a signal
// to the calling thread when its time is up. Includes libgit2, so only the
// git modules include it.
#include <git2.h>
#include <git2/sys/transport.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "git_sync/git_sync.hpp"

namespace quorvy::git_sync {

// deadline: the call's cap; slow: the call's rate past its first span;
// answer: the reference list's rate past its first span; disk: the free space.
enum class NetBound { none, deadline, slow, answer, quiet, bytes, disk, objects, refs };

class NetBounds {
public:
    using Clock = std::chrono::steady_clock;

    explicit NetBounds(NetLimits limits);
    NetBounds(const NetBounds&) = delete;
    NetBounds& operator=(const NetBounds&) = delete;

    // The callbacks to give libgit2: the given ones, each run within the
    // bounds, and the call's transport. This object is their payload, so it
    // outlives the call.
    git_remote_callbacks wrap(const git_remote_callbacks& inner);

    // The folder the received pack goes to (or one above it): what the
    // remote sends is bounded by the free space of its file system, taken
    // when the call starts.
    void receive_into(std::string folder) { disk_folder_ = std::move(folder); }

    // The bound that ended the call, and its text.
    NetBound exceeded() const { return exceeded_; }
    const std::string& text() const { return text_; }
    const NetLimits& limits() const { return limits_; }

    // For the transports: the end of the wait of the next read.
    Clock::time_point read_until();
    // Fails with the bound's text set as libgit2's error once a deadline has passed.
    int check_time();
    // A read that waited until `until` and failed: the bound whose time ran
    // out, else the read's own error.
    int read_failed(int rc, Clock::time_point until);
    // -1 with the bound's text once the remote sent more than it may in all.
    int check_bytes(std::uint64_t total);
    // Counts what a read brought: -1 with the bound's text once one is passed.
    int received(const char* data, std::size_t size);
    // The remote's answer (connection, handshake, reference list) ends with
    // the first request sent, or with a request's own action.
    void on_action(git_smart_service_t action);
    void on_write() { answering_ = false; }
    // Time spent in a callback that may wait for the user is not the remote's.
    class Pause {
    public:
        explicit Pause(NetBounds& b) : b_(b), from_(Clock::now()) {}
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

    private:
        NetBounds& b_;
        Clock::time_point from_;
    };
    // Sets the bound as the call's end and as libgit2's error; returns -1.
    int fail(NetBound bound);

    const git_remote_callbacks& inner() const { return inner_; }

private:
    void start();
    // The first span's end, moved on by what the remote sent at the slowest rate.
    Clock::time_point rate_until(std::chrono::milliseconds first, std::uint64_t sent) const;
    // The bound whose time is up at now, if any.
    NetBound time_up(Clock::time_point now) const;
    std::uint64_t byte_bound() const;

    NetLimits limits_;
    git_remote_callbacks inner_{};
    std::optional<Clock::time_point> started_;
    Clock::duration paused_{};
    bool answering_ = true;
    std::uint64_t bytes_ = 0, answer_bytes_ = 0, refs_ = 0;
    std::string disk_folder_;
    std::optional<std::uint64_t> disk_free_;
    // The pkt-line being read of the reference list: its header so far, the
    // bytes of it still to come.
    char header_[4]{};
    int header_have_ = 0;
    std::size_t skip_ = 0;
    // The pack's header, read from the fetch's answer before libgit2 sees it:
    // libgit2 sizes its index by the object count it announces.
    int read_pack_head(const char* data, std::size_t size);
    enum class PackRead { lines, payload, raw, done };
    bool fetching_ = true;
    PackRead pack_read_ = PackRead::lines;
    std::string pack_line_, pack_head_;
    std::size_t pack_left_ = 0;
    bool pack_band_ = false, pack_first_ = false;
    NetBound exceeded_ = NetBound::none;
    std::string text_;
};

// The SSH subtransport of a call (payload: its NetBounds).
int ssh_subtransport(git_smart_subtransport** out, git_transport* owner, void* bounds);

}  // namespace quorvy::git_sync
