#pragma once
// What the user is shown of one proposal, and the hook through which the
// approval book tells the front end about waiting, withdrawn and auto-approved proposals.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::mcp::terminal_prompt {

using Json = common::json::Json;

inline constexpr std::size_t PREVIEW_LINES = 20;
inline constexpr std::size_t PREVIEW_CHARS = 2000;
inline constexpr std::string_view APPROVAL_EVENT = "mcp:terminal_approval";
inline constexpr std::string_view CANCELLED_EVENT = "mcp:terminal_approval_cancelled";
inline constexpr std::string_view AUTO_APPROVED_EVENT = "mcp:terminal_auto_approved";
inline constexpr std::string_view NOTIFICATION_BODY = "A command is waiting for your approval.";

struct FilePreview {
    std::string path;
    std::string sha256;
    std::string preview;
    std::uint64_t bytes = 0;
    bool preview_truncated = false;

    bool operator==(const FilePreview&) const = default;
    // The first 20 lines or 2000 characters, cleaned; a notice for content that is not UTF-8.
    static FilePreview of_bytes(std::string_view path, std::string_view content, std::string_view sha256);
};

// U+FFFD for control characters other than TAB and for bidirectional formatting characters.
char32_t sanitize_preview_char(char32_t c);
// Every character of a UTF-8 text through sanitize_preview_char, keeping line feeds.
std::string sanitize_shown_text(std::string_view text);

struct ApprovalPrompt {
    std::string approval_id;
    std::string conn_id;
    std::string conn_name;
    std::string host;
    std::string username;
    std::uint16_t port = 22;
    std::string command;
    std::int64_t expires_at = 0;
    bool default_visible = true;
    std::optional<FilePreview> file;

    // Keys in their fixed order; "file" null for a command.
    Json payload() const;
};

class ApprovalUi {
public:
    virtual ~ApprovalUi() = default;
    virtual void prompt(const ApprovalPrompt& prompt) = 0;
    virtual void cancelled(const std::string& approval_id) = 0;
    virtual void auto_approved(const ApprovalPrompt& prompt) = 0;
};

// Events to the front end; a waiting proposal also raises the main window and a desktop notification.
class AppApprovalUi final : public ApprovalUi {
public:
    explicit AppApprovalUi(framework::AppHandle& app) : app_(&app) {}
    void prompt(const ApprovalPrompt& prompt) override;
    void cancelled(const std::string& approval_id) override;
    void auto_approved(const ApprovalPrompt& prompt) override;

private:
    framework::AppHandle* app_;
};

}  // namespace quorvy::mcp::terminal_prompt
