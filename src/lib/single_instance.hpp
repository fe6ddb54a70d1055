#pragma once
// Single instance: the first process of a user listens on a Unix socket that
// only that user can reach; a second start hands it its arguments and working
// folder, then ends with status 0 before it shows anything.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accept_loop/accept_loop.hpp"
#include "common/json.hpp"
#include "framework/framework.hpp"

namespace quorvy::lib {

struct SecondStart {
    std::vector<std::string> args;  // the program path first
    std::string cwd;
};

// $XDG_RUNTIME_DIR/com.quorvy.app, else a 0700 folder of this user in /tmp;
// an error when the folder is not this user's alone.
std::expected<std::filesystem::path, std::string> instance_channel_dir(const std::string& identifier);

// The message a second start sends, and reading it back (size-limited).
std::string encode_second_start(const SecondStart& start);
std::optional<SecondStart> decode_second_start(std::string_view line);

// Each second start's peer: 64 at once, 2 s for its line.
accept_loop::Bounds instance_bounds();

class InstanceChannel {
public:
    using Handler = std::function<void(SecondStart)>;
    enum class HandOff { Delivered, NoInstance, Failed };
    // Connects to a running instance and hands the start over. NoInstance only
    // when nobody listens on the socket; Failed when one does but did not take it.
    static HandOff hand_off(const std::filesystem::path& socket, const SecondStart& start);
    // Listens on the socket (replacing a stale one); the handler runs on the
    // channel's own thread.
    static std::expected<std::unique_ptr<InstanceChannel>, std::string> listen(const std::filesystem::path& socket,
                                                                               Handler handler);
    // The same with other connection bounds than instance_bounds() (tests).
    static std::expected<std::unique_ptr<InstanceChannel>, std::string> listen_with(
        const std::filesystem::path& socket, Handler handler, accept_loop::Bounds bounds);
    ~InstanceChannel();
    // Listening, and the listener has not ended.
    bool running() const;
    void stop();

private:
    InstanceChannel() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The plug-in "single-instance". Disabled, it does nothing (tests that run
// several applications in one process).
framework::Plugin single_instance_plugin(bool enabled,
                                         std::function<void(framework::AppHandle&, const SecondStart&)> on_second_start);
// Stops the channel of the application, if it has one.
void stop_single_instance(framework::AppHandle& app);

}  // namespace quorvy::lib
