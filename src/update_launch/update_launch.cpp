/*
 * Logs the installer's path and hands it to the desktop, passing a failure back with a prefix that
 * names the step.
 */
#include "update_launch/update_launch.hpp"

#include "common/log.hpp"
#include "framework/plugins/plugins.hpp"

namespace quorvy::update_launch {

std::expected<void, std::string> launch_installer(const std::filesystem::path& path) {
    common::logger("quorvy::update_launch")->info("[update] opening installer via the OS: {}", path.string());
    if (auto r = framework::plugins::open_with_desktop(path.string()); !r)
        return std::unexpected("Failed to open installer: " + r.error());
    return {};
}

}  // namespace quorvy::update_launch
