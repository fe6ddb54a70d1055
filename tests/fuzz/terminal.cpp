// The terminal's readers of what the page sends: the launch spec (program,
// arguments, environment, agent attachment) planned into a command line, and
// the Windows paths into a WSL distribution.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_read.hpp"
#include "terminal/launch.hpp"
#include "terminal/wsl_path.hpp"

namespace terminal = quorvy::terminal;
namespace common = quorvy::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto path = terminal::wsl_path::parse(text)) {
        if (path->distro.empty() || path->linux_path.empty() || path->linux_path.front() != '/') std::abort();
    }
    (void)terminal::wsl_path::plain(text);
    (void)terminal::wsl_path::usable_project_dir(text);
    (void)terminal::launch::cmd_safe_arg(text);
    (void)terminal::launch::valid_env_name(text);

    auto value = common::parse_json(text);
    if (!value) return 0;
    auto spec = common::FromJson<terminal::launch::LaunchSpec>::read(*value);
    if (!spec) return 0;
    auto planned = terminal::launch::plan_launch(*spec, "/usr/bin/true", "/bin/bash");
    if (planned && planned->args.size() > terminal::launch::kMaxArgs + 8) std::abort();
    return 0;
}
