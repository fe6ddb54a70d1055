#pragma once
// Pointing agent command-line programs at the application's MCP endpoint:
// their extra arguments and the per-account configuration file. The token is
// never in an argument or a file, only named as an environment variable.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::terminal::mcp_attach {

inline constexpr std::string_view kServerName = "quorvy_app";

struct FurtherServer {
    std::string name, url;
};

std::vector<std::string> extra_args(std::string_view kind, std::uint16_t port,
                                    const std::optional<std::filesystem::path>& config_path);
std::string conn_token_env(std::string_view server_name);
// <account dir>/terminal/mcp; not created here.
std::expected<std::filesystem::path, std::string> config_dir(const framework::AppHandle& app);
std::string config_file_name(std::uint16_t port, const std::vector<FurtherServer>& servers);
std::string config_content(std::uint16_t port, const std::vector<FurtherServer>& servers);
std::expected<std::filesystem::path, std::string> write_claude_config_with(const std::filesystem::path& dir,
                                                                           std::uint16_t port,
                                                                           const std::vector<FurtherServer>& servers);
std::optional<std::filesystem::path> cmd_safe_config_path(const std::filesystem::path& path);
// SipHash-1-3 with an all-zero key.
std::uint64_t siphash13(std::string_view bytes);

}  // namespace quorvy::terminal::mcp_attach
