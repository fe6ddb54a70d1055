#pragma once
// The media upload tool: reads one image or video from a folder the user
// allowed, names and types it by its content, encrypts it under a fresh key
// and posts the blob to the account server's attachment store.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/secret.hpp"
#include "fs_guard/fs_guard.hpp"
#include "mcp/server/native.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::mcp::media_tools {

using Result = std::expected<Json, native::NativeError>;

// Bigger files are refused, before and while reading.
inline constexpr std::uint64_t MAX_BYTES = 50'331'648;  // 48 MiB
inline constexpr long UPLOAD_TIMEOUT_S = 180;

namespace test_hooks {
// The whole upload's time limit in place of UPLOAD_TIMEOUT_S.
void set_upload_timeout(std::chrono::seconds limit);
}  // namespace test_hooks

// Where the attachment goes: a comment on a task, or a document.
struct Target {
    struct Task {
        std::string id;
    };
    struct Document {
        std::string id;
    };
    std::variant<Task, Document> which;

    bool is_task() const { return std::holds_alternative<Task>(which); }
    // The document id, or the task id followed by "-cmt".
    std::string doc_uid() const;
};

// The multipart form of one upload.
struct AttachmentForm {
    std::vector<std::uint8_t> blob;  // nonce, ciphertext, tag
    std::string name;
    std::string mime;
    std::uint64_t size = 0;  // of the unencrypted file
    std::string doc_uid;
    std::string scope_type;  // "personal" or "team"
    std::optional<std::string> team_id;
};

struct Session {
    std::string base_url;
    common::SecretBytes token;
};

// The server's answer: status and body text.
struct ServerAnswer {
    long status = 0;
    std::string body;
};

// The tool's view of the application.
class MediaEnv {
public:
    virtual ~MediaEnv() = default;
    virtual std::vector<std::string> folders() = 0;
    // The folders of folders() that were picked, kept by device and inode.
    virtual std::vector<fs_guard::StoredRoot> folder_checks() { return {}; }
    // Keeps the device and inode of a folder of folders() found by its name
    // at its first use, so that later uses take only that folder.
    virtual void keep_folder_check(const std::string& /*folder*/, const fs_guard::StoredRoot& /*root*/) {}
    virtual bool any_folder() = 0;
    virtual std::vector<std::string> blocked() = 0;
    virtual std::optional<Session> auth() = 0;
    // The answer, or the transport error's text.
    virtual std::expected<ServerAnswer, std::string> post_attachment(const std::string& url,
                                                                     const common::SecretBytes& token,
                                                                     const AttachmentForm& form) = 0;
};

struct Sniffed {
    std::string mime;
    std::string ext;
};

// The type of the file by its first bytes; nothing for other files.
std::optional<Sniffed> sniff(std::span<const std::uint8_t> bytes);

struct Encrypted {
    std::string key;  // standard base64 of the 32-byte content key
    std::vector<std::uint8_t> blob;
};
std::expected<Encrypted, native::NativeError> encrypt(std::span<const std::uint8_t> bytes);

// The attachment's name: the file's stem with the sniffed extension (or the
// file's own when it names the same type).
std::string declared_name(const std::string& path, std::string_view sniffed_ext);

// The upload address: the base URL without trailing "/" and "/documents/attachments".
std::string upload_url(std::string_view base_url);

// The url of an accepted upload, or the tool error the status stands for.
std::expected<std::string, native::NativeError> server_answer(long status, std::string_view body);

// POSTs the form as multipart data with the bearer token (libcurl, 180 s).
std::expected<ServerAnswer, std::string> post_form(const std::string& url, const common::SecretBytes& token,
                                                   const AttachmentForm& form);

class MediaTools final : public NativeHost {
public:
    explicit MediaTools(std::shared_ptr<MediaEnv> env) : env_(std::move(env)) {}
    Result call(std::string_view tool, Json args) override;

private:
    Result upload(const Json& args);
    std::shared_ptr<MediaEnv> env_;
};

// The application's side: the MCP settings, its own folders, the sync
// engine's session and post_form.
class AppMediaEnv final : public MediaEnv {
public:
    explicit AppMediaEnv(framework::AppHandle& app) : app_(app) {}
    std::vector<std::string> folders() override;
    std::vector<fs_guard::StoredRoot> folder_checks() override;
    void keep_folder_check(const std::string& folder, const fs_guard::StoredRoot& root) override;
    bool any_folder() override;
    std::vector<std::string> blocked() override;
    std::optional<Session> auth() override;
    std::expected<ServerAnswer, std::string> post_attachment(const std::string& url, const common::SecretBytes& token,
                                                             const AttachmentForm& form) override;

private:
    framework::AppHandle& app_;
};

// Installs the host in the MCP server.
void install();

}  // namespace quorvy::mcp::media_tools
