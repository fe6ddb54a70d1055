#pragma once
// Saved SSH connections as the terminal tools see them: resolving a
// connection id into a target, and running approved work over SSH.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::mcp::terminal_conn {

// The notice the one-shot exec appends to a stream it cut at 256 KB.
inline constexpr std::string_view TRUNCATED_NOTICE = "[output truncated at 256 KB]";

struct Target {
    std::string conn_name;
    std::string host;
    std::string username;
    std::uint16_t port = 22;

    bool operator==(const Target&) const = default;
};

enum class ResolveError { VaultLocked, VaultUpdateRequired, Unavailable };

struct ExecOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::int32_t exit_code = 0;
    bool truncated = false;

    bool operator==(const ExecOutput&) const = default;
};

// Whether the id names a live "sftp" vault item with a host, and whether the vault lets it open.
std::expected<Target, ResolveError> resolve_target(framework::AppHandle& app, std::string_view conn_id);

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual std::expected<ExecOutput, std::string> run(const std::string& conn_id, const std::string& command,
                                                       std::chrono::seconds timeout, bool visible) = 0;
    virtual std::expected<ExecOutput, std::string> put_file(const std::string& conn_id, const std::string& path,
                                                            const std::string& content,
                                                            std::optional<std::uint32_t> mode) = 0;
};

// A background one-shot exec or the connection's visible AI tab; file writes over SFTP.
class SshRunner final : public CommandRunner {
public:
    explicit SshRunner(framework::AppHandle& app) : app_(&app) {}
    std::expected<ExecOutput, std::string> run(const std::string& conn_id, const std::string& command,
                                               std::chrono::seconds timeout, bool visible) override;
    std::expected<ExecOutput, std::string> put_file(const std::string& conn_id, const std::string& path,
                                                    const std::string& content,
                                                    std::optional<std::uint32_t> mode) override;

private:
    framework::AppHandle* app_;
};

}  // namespace quorvy::mcp::terminal_conn
