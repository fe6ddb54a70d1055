#pragma once
// The per-chat attachment store: a private copy of each file attached to an
// Agent chat with its record (type, hash id, picture size, thumbnail), the
// intake checks that decide whether a file may be attached, the previews and
// the read side used by the attachment commands.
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
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::agent_attachments {

namespace fs = std::filesystem;
using Json = common::json::Json;

// One attachment of one chat. Field order is the key order of its JSON form.
struct Attachment {
    std::string id;       // first 16 hex digits of the content's SHA-256
    std::string chat_id;  // "chatId"
    std::string name;     // safe_name of the attached file's name
    std::uint64_t size = 0;
    std::string mime;
    std::string kind;
    std::optional<std::uint32_t> w;
    std::optional<std::uint32_t> h;
    std::optional<std::string> thumb;  // data:image/jpeg;base64,...
    std::optional<std::string> caption;
    std::optional<std::string> source;  // kept on disk only
    std::uint64_t at = 0;               // ms since the epoch

    // The copy that may leave the back end: without source ("public" is a keyword).
    Attachment public_copy() const;

    Json to_json() const;
    // Compact JSON, keys in order, absent optionals left out.
    std::string to_text() const;
    // Reads a record; id, chatId, name, size, mime, kind and at are required.
    static std::optional<Attachment> from_text(std::string_view text);

    bool operator==(const Attachment&) const = default;
};

// A refusal of the store or of the intake checks.
struct Refused {
    std::string code;
    std::string message;
    // "<code>: <message>", as the front end and agents see it.
    std::string text() const { return code + ": " + message; }
};

// A file that passed the intake checks, still open.
struct Checked {
    fs::path real_path;
    std::uint64_t size = 0;
    std::uint64_t modified_ms = 0;
    int file = -1;  // read-only descriptor, owned by the caller
};

// One record file found by the scan of the store limits.
struct Stored {
    std::string chat;
    std::string id;
    fs::path meta;
    fs::path file;
    std::uint64_t size = 0;
    std::uint64_t at = 0;
};

template <class T>
using Result = std::expected<T, Refused>;

inline constexpr std::string_view kRecordNotFound = "No such file in this chat.";
inline constexpr std::string_view kNoLongerHere = "That file is no longer on this PC.";
inline constexpr std::uint64_t kMaxFileBytes = 209715200;  // 200 MiB
inline constexpr std::uint64_t kChatLimit = 1073741824;    // 1 GiB
inline constexpr std::uint64_t kStoreLimit = 5368709120;   // 5 GiB
inline constexpr std::size_t kMaxChunk = 42000;

// ---- names and types ---------------------------------------------------------

bool is_format_char(char32_t c);
// A name safe as the last component of a stored file: at most 120 characters, never empty.
std::string safe_name(std::string_view name);
struct FileType {
    std::string_view mime;
    std::string_view kind;
};
FileType type_of(std::string_view safe);
bool may_open(const Attachment& a);
// The path as display text.
std::string plain(const fs::path& path);

// ---- the store ---------------------------------------------------------------

std::expected<fs::path, std::string> store_root(const framework::AppHandle& app);
Result<fs::path> chat_dir(const fs::path& root, std::string_view chat_id);
Result<Attachment> store_file(const fs::path& root, std::string_view chat_id, const Checked& checked,
                              const std::optional<std::string>& caption, bool no_poster);
// Removes the oldest records of an over-full chat, then of an over-full store;
// never the record (chat_id, new_id).
void apply_limits(const fs::path& root, std::string_view chat_id, std::string_view new_id);
std::vector<Stored> scan(const fs::path& root);

struct Located {
    Attachment record;
    fs::path file;
};
// Errors are already "<code>: <message>".
std::expected<Located, std::string> located(const fs::path& root, std::string_view chat_id, std::string_view id);
std::expected<Located, std::string> located(const framework::AppHandle& app, std::string_view chat_id,
                                            std::string_view id);
std::expected<std::string, std::string> read_chunk(const fs::path& file, std::uint64_t offset, std::size_t max);

// ---- previews ----------------------------------------------------------------

struct Preview {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    std::optional<std::string> thumb;
};
// Picture size and thumbnail of a stored copy; never fails.
Preview preview(const fs::path& file, std::string_view kind, std::uint64_t size, bool no_poster);
// The thumbnail of a decoded RGBA or RGB picture (rows of stride bytes).
struct Picture {
    int width = 0, height = 0, stride = 0;
    bool alpha = false;
    const unsigned char* pixels = nullptr;
};
std::optional<std::string> jpeg_thumb(const Picture& picture);

namespace ffmpeg {
// The ffmpeg program on PATH, looked up once per process.
const std::optional<fs::path>& found();
// How long a poster run may take before it is killed.
inline constexpr int kLimitMs = 8000;
}  // namespace ffmpeg

// ---- intake checks -----------------------------------------------------------

struct Rules {
    std::vector<fs::path> own;
    std::vector<fs::path> app_data;
    std::vector<fs::path> temp;
    static Rules for_app(const framework::AppHandle& app);
};
struct Facts {
    fs::path real_path;
    std::uint64_t links = 0;
};
bool network_or_device(std::string_view path);
std::optional<std::string> path_reason(const fs::path& path, const Rules& rules);
std::optional<Facts> handle_facts(int fd);
std::string size_text(std::uint64_t bytes);

Result<Attachment> attach(const framework::AppHandle& app, std::string_view chat_id, std::string_view path,
                          const std::optional<std::string>& caption, bool no_poster,
                          std::optional<std::uint64_t> since_ms);
// attach, then the "agent-attachment" event with the public record; the
// answer is the public record.
Result<Attachment> attach_and_announce(framework::AppHandle& app, std::string_view chat_id, std::string_view path,
                                       const std::optional<std::string>& caption);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::agent_attachments
