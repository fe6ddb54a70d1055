#pragma once
// The async runtime: a small worker pool for short tasks and timers, and an
// elastic blocking pool for work that waits on files, databases, networks or
// processes. Asynchronous commands run on the blocking pool, so a command that
// waits never starves the workers.
#include <chrono>
#include <functional>
#include <memory>

namespace quorvy::framework {

class Runtime {
public:
    explicit Runtime(unsigned workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void spawn(std::function<void()> task);
    void spawn_blocking(std::function<void()> task);
    // Runs task on a worker after the delay; the returned function cancels it.
    std::function<void()> after(std::chrono::milliseconds delay, std::function<void()> task);

    // The underlying boost::asio::io_context, for modules that drive sockets
    // asynchronously (returned as void* to keep Asio out of this header).
    void* io_context();

    // Stops accepting work, lets running tasks finish and joins every thread.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvy::framework
