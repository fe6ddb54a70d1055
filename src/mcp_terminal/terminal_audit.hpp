#pragma once
// The per-account terminal audit file: one JSON line per decision or outcome,
// rotated at 1 MiB, read back a page at a time with outcomes merged into
// their decisions.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::mcp::terminal_audit {

using Json = common::json::Json;

inline constexpr std::uint64_t ROTATE_AT = 1048576;
inline constexpr std::size_t DEFAULT_LIMIT = 50;
inline constexpr std::size_t MAX_LIMIT = 500;

struct AuditRecord {
    std::string kind;
    std::int64_t at = 0;
    std::string approval_id;
    std::string conn_id;
    std::string conn_name;
    std::string host;
    std::string username;
    std::uint16_t port = 0;
    std::string command;
    std::string decision;
    std::optional<std::string> outcome;
    std::optional<std::int32_t> exit_code;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::uint64_t> stdout_bytes;
    std::optional<std::uint64_t> stderr_bytes;
    std::optional<std::uint16_t> server_port;
    std::optional<std::string> run_mode;

    bool operator==(const AuditRecord&) const = default;
    Json to_json() const;
    // One line of the file; nothing for a line that does not read as a record.
    static std::optional<AuditRecord> parse(std::string_view line);
};

struct AuditPage {
    std::vector<AuditRecord> entries;
    std::uint64_t unreadable = 0;
    std::uint64_t total = 0;
    Json to_json() const;
};

class AuditSink {
public:
    virtual ~AuditSink() = default;
    virtual void write(const AuditRecord& record) = 0;
};

// The previous file beside the current one: terminal-audit.1.jsonl.
std::filesystem::path previous_path(const std::filesystem::path& current);
// Rotates at 1 MiB and appends one line; the error text when the line was not written.
std::expected<void, std::string> append_at(const std::filesystem::path& current, const AuditRecord& record);
AuditPage read_at(const std::filesystem::path& current, std::size_t limit);
// The newest records of both texts (previous file first), merged and sorted.
AuditPage read_texts(std::string_view previous, std::string_view current, std::size_t limit);

// <account folder>/mcp/terminal-audit.jsonl.
std::expected<std::filesystem::path, std::string> audit_path(const framework::AppHandle& app);
// Never fails towards the caller: a lost line is logged.
void append(const framework::AppHandle& app, const AuditRecord& record);
AuditPage read(const framework::AppHandle& app, std::size_t limit);

class AppAudit final : public AuditSink {
public:
    explicit AppAudit(framework::AppHandle& app) : app_(&app) {}
    void write(const AuditRecord& record) override { append(*app_, record); }

private:
    framework::AppHandle* app_;
};

}  // namespace quorvy::mcp::terminal_audit
