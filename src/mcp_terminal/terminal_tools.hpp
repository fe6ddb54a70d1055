#pragma once
// The back-end host of the four MCP terminal tools: it checks the arguments
// and the connection, files proposals in the approval book and answers the
// agent's result polls, clamped.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "mcp/server/native.hpp"
#include "mcp/server/settings.hpp"
#include "mcp_terminal/terminal_approval.hpp"
#include "mcp_terminal/terminal_conn.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::mcp::terminal_tools {

using Json = common::json::Json;
using native::NativeError;
using terminal_allowlist::TerminalSettings;
using terminal_approval::Approvals;
using terminal_conn::ResolveError;
using terminal_conn::Target;

inline constexpr std::size_t MAX_COMMAND_CHARS = 16384;
inline constexpr std::uint64_t DEFAULT_TIMEOUT = 30;
inline constexpr std::uint64_t MAX_TIMEOUT = 300;
inline constexpr std::uint64_t FILE_TIMEOUT = 120;
inline constexpr std::size_t MAX_FILE_BYTES = 262144;
inline constexpr std::uint32_t MAX_POLLS = 60;

// The application as the tool host sees it.
class TerminalEnv {
public:
    virtual ~TerminalEnv() = default;
    virtual TerminalSettings allowlist() = 0;
    virtual std::expected<Target, ResolveError> resolve(const std::string& conn_id) = 0;
    virtual bool visible_tab_default() = 0;
};

// The MCP settings and the vault, read afresh at every call.
class AppTerminalEnv final : public TerminalEnv {
public:
    explicit AppTerminalEnv(framework::AppHandle& app) : app_(&app) {}
    TerminalSettings allowlist() override;
    std::expected<Target, ResolveError> resolve(const std::string& conn_id) override;
    bool visible_tab_default() override;

private:
    framework::AppHandle* app_;
};

class TerminalTools final : public NativeHost {
public:
    TerminalTools(std::shared_ptr<TerminalEnv> env, std::shared_ptr<Approvals> approvals)
        : env_(std::move(env)), approvals_(std::move(approvals)) {}

    std::expected<Json, NativeError> call(std::string_view tool, Json args) override;
    // The allowlisted, resolved target of a connection id; `what` is what a refusal's audit record carries.
    std::expected<Target, NativeError> gate(const std::string& conn_id, const std::string& what);

private:
    std::expected<Json, NativeError> list_connections();
    std::expected<Json, NativeError> run_command(const Json& args);
    std::expected<Json, NativeError> put_file(const Json& args);
    std::expected<Json, NativeError> command_result(const Json& args);

    std::shared_ptr<TerminalEnv> env_;
    std::shared_ptr<Approvals> approvals_;
};

}  // namespace quorvy::mcp::terminal_tools
