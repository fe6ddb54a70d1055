#pragma once
// The FTP and SFTP client: sessions by connection id (plain FTP, FTPS with
// explicit TLS, SFTP), the health watch, remote listings and file operations,
// and remote text editing, with the front-end commands over them.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/local_path.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::ftp {

using Json = common::json::Json;

inline constexpr std::uint64_t kEditLimit = 52428800;
inline constexpr std::string_view kPoisoned = "ftp session poisoned";
inline constexpr std::string_view kChmodOverFtp = "chmod is not supported for FTP connections";
inline constexpr std::string_view kRemoteChanged = "remote_changed: the file was modified on the server";

// One folder entry as the front end receives it.
struct FtpEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> mtime;
    std::optional<std::string> permissions;
    bool is_symlink = false;
};
Json to_json(const FtpEntry& entry);

// A text read: content, modification time (seconds) and the bytes read.
struct FtpTextFile {
    std::string content;
    std::optional<std::uint64_t> mtime;
    std::uint64_t size = 0;
};
Json to_json(const FtpTextFile& file);

// ---- paths and listings ------------------------------------------------------

// "<folder>/<name>" without doubled slashes; "/<name>" under a folder of slashes only.
std::string join_remote(std::string_view folder, std::string_view name);
// The name unchanged, or none for names never shown nor acted on.
std::optional<std::string> sanitize_listing_name(std::string_view name);

// One parsed LIST line (Unix long or DOS layout).
struct ListLine {
    std::string name;
    bool is_dir = false;
    bool is_symlink = false;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // seconds since the epoch, UTC; may be negative
    std::optional<std::uint32_t> mode;  // permission bits of a Unix line
};
// now_utc is the clock the year-less Unix dates are placed against.
std::optional<ListLine> parse_list_line(std::string_view line, std::int64_t now_utc);
// The longest LIST line taken: a name and a link's target are a few KiB at
// most, so a longer line is no entry of a real folder.
inline constexpr std::size_t kMaxListingLine = 65536;
// The most entries a listing holds, over FTP or SFTP (an FTP listing may have
// an eighth more lines, for its total, "." and ".." and blank lines): each
// costs its record and its JSON object, far more than its line, so a folder
// past this is refused with listing_too_long() rather than kept.
inline constexpr std::size_t kMaxListingEntries = 100000;
std::string listing_too_long();
// The lines of a LIST answer: split at line feeds (a carriage return before
// one goes), empty lines and lines over kMaxListingLine dropped, each read as
// UTF-8 with bad bytes replaced.
std::vector<std::string> listing_lines(std::string_view bytes);
// The entries of a folder's LIST lines: the lines that parse and whose names
// are shown, with their paths below folder.
std::vector<FtpEntry> listing_entries(const std::vector<std::string>& lines, std::string_view folder,
                                      std::int64_t now_utc);
// Folders first, then by lower-cased name, byte by byte; stable.
void sort_listing(std::vector<FtpEntry>& entries);

// The time of an MDTM reply text: its first run of fourteen digits as UTC.
std::optional<std::uint64_t> parse_mdtm(std::string_view reply_text);

// ---- FTP replies ---------------------------------------------------------------

struct Reply {
    int code = 0;
    std::string text;  // every line of the reply, joined with "\n"
};
// Reads one reply from lines fed in order (without their line ends).
class ReplyReader {
public:
    // The whole reply once its last line arrived; none while more lines are
    // due; the "invalid syntax" error for a first line that is not a reply.
    std::expected<std::optional<Reply>, std::string> feed(std::string_view line);
    void reset();

private:
    int code_ = 0;
    std::string text_;
    bool open_ = false;
};
inline constexpr std::string_view kInvalidSyntax = "Response contains an invalid syntax";

// The port of a 229 reply ("(|||port|)") or of a 227 reply ("h1,h2,h3,h4,p1,p2").
std::optional<std::uint16_t> epsv_port(std::string_view reply_text);
std::optional<std::uint16_t> pasv_port(std::string_view reply_text);

// ---- sessions ----------------------------------------------------------------

std::expected<std::string, std::string> connect(framework::AppHandle& app, const std::string& conn_id,
                                                const std::string& protocol, const std::string& host,
                                                std::uint16_t port, const std::string& username,
                                                std::optional<std::string> password,
                                                std::optional<std::string> private_key,
                                                std::optional<std::string> passphrase);
void disconnect(const std::string& conn_id);
void disconnect_all();
bool is_connected(const std::string& conn_id);
// Closes the SFTP sessions registered for a host id; answers how many.
std::size_t drop_sftp_sessions_for_host(const std::string& host_id);

// Ends every session and forgets the application handle (exit sequence).
void shutdown();

namespace health {
// Fills the event handle when empty and starts "ftp-health" once per process.
void watch(framework::AppHandle& app);
bool started();
void emit_lost(const std::string& conn_id, const std::string& reason);
// One pass over every idle session; lost(conn_id, reason) for each one removed.
void sweep(const std::function<void(const std::string&, const std::string&)>& lost);
}  // namespace health

// ---- commands ----------------------------------------------------------------

std::expected<Json, std::string> ftp_connect(framework::AppHandle* app, std::string conn_id, std::string protocol,
                                             std::string host, std::uint16_t port, std::string username,
                                             std::optional<std::string> password,
                                             std::optional<std::string> private_key,
                                             std::optional<std::string> passphrase);
std::expected<Json, std::string> ftp_disconnect(framework::AppHandle* app, std::string conn_id);
std::expected<Json, std::string> ftp_disconnect_all(framework::AppHandle* app);
std::expected<Json, std::string> ftp_check(framework::AppHandle* app, std::string conn_id);
std::expected<Json, std::string> ftp_list_dir(framework::AppHandle* app, std::string conn_id, std::string path,
                                              std::optional<bool> show_hidden);
std::expected<Json, std::string> ftp_mkdir(framework::AppHandle* app, std::string conn_id, std::string path);
std::expected<Json, std::string> ftp_rename(framework::AppHandle* app, std::string conn_id, std::string from,
                                            std::string to);
std::expected<Json, std::string> ftp_delete(framework::AppHandle* app, std::string conn_id, std::string path,
                                            bool is_dir);
std::expected<Json, std::string> ftp_chmod(framework::AppHandle* app, std::string conn_id, std::string path,
                                           std::uint32_t mode);
std::expected<Json, std::string> ftp_read_text(framework::AppHandle* app, std::string conn_id, std::string path);
std::expected<Json, std::string> ftp_write_text(framework::AppHandle* app, std::string conn_id, std::string path,
                                                std::string content, std::optional<std::int64_t> expected_mtime);
std::expected<Json, std::string> ftp_connect_vault(framework::AppHandle* app, std::string conn_id);

// Transfers: answered at once, followed through "ftp:transfer_progress".
std::expected<Json, std::string> ftp_upload(framework::AppHandle* app, std::string conn_id, std::string transfer_id,
                                            common::LocalPath local_path, std::string remote_path);
std::expected<Json, std::string> ftp_download(framework::AppHandle* app, std::string conn_id,
                                              std::string transfer_id, std::string remote_path,
                                              common::LocalPath local_path, std::optional<common::LocalPath> local_dir);
std::expected<Json, std::string> ftp_transfer_cancel(framework::AppHandle* app, std::string transfer_id);
std::expected<Json, std::string> ftp_upload_begin(framework::AppHandle* app, std::string conn_id,
                                                  std::string transfer_id, std::string remote_path,
                                                  std::uint64_t size);
std::expected<Json, std::string> ftp_upload_chunk(framework::AppHandle* app, std::string transfer_id,
                                                  std::string data_base64);
std::expected<Json, std::string> ftp_upload_finish(framework::AppHandle* app, std::string transfer_id);

// The local pane.
std::expected<Json, std::string> ftp_local_list(framework::AppHandle* app, std::optional<common::LocalPath> path);
std::expected<Json, std::string> ftp_local_mkdir(framework::AppHandle* app, common::LocalPath path, common::LocalPath root);
std::expected<Json, std::string> ftp_local_read_text(framework::AppHandle* app, common::LocalPath path);
std::expected<Json, std::string> ftp_local_write_text(framework::AppHandle* app, common::LocalPath path,
                                                      std::string content, std::optional<std::int64_t> expected_mtime);
std::expected<Json, std::string> ftp_local_open(framework::AppHandle* app, common::LocalPath path);
std::expected<Json, std::string> ftp_local_reveal(framework::AppHandle* app, common::LocalPath path);
std::expected<Json, std::string> ftp_local_export(framework::AppHandle* app, std::vector<common::LocalPath> sources,
                                                  common::LocalPath dest);

// Remote files edited in an outside editor.
std::expected<Json, std::string> ftp_external_list(framework::AppHandle* app);
std::expected<Json, std::string> ftp_external_open(framework::AppHandle* app, std::string conn_id,
                                                   std::string remote_path, std::string editor_id);
std::expected<Json, std::string> ftp_external_stop(framework::AppHandle* app, std::string id, bool force);
std::expected<Json, std::string> ftp_external_stop_conn(framework::AppHandle* app, std::string conn_id, bool force);
std::expected<Json, std::string> ftp_external_resolve(framework::AppHandle* app, std::string id,
                                                      std::string action);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::ftp
