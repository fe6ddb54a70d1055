// Every command that takes a local path, found from the command table's
// argument shapes, raced by a local process: while the command runs a few
// hundred times, a thread exchanges the user's folder and the file name for
// links into an account folder of the application's data (renameat2 with
// RENAME_EXCHANGE). Nothing of that folder may reach an answer, an event, an
// archive, a peer (real sshd, vsftpd, the gRPC test server and the team
// storage stand-in) or a changed file. A path-taking command without a race
// case or a stated reason fails the table test.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_code/agent_code.hpp"
#include "command/command_table.hpp"
#include "common/base64.hpp"
#include "common/local_path.hpp"
#include "common/path_key.hpp"
#include "common/root_id.hpp"
#include "external_editors/external_editors.hpp"
#include "framework/plugins/plugins.hpp"
#include "ftp/ftp_peers.hpp"
#include "http_request/peers.hpp"
#include "lib/run.hpp"
#include "mail_catcher/mail_catcher.hpp"
#include "mcp/server/registry.hpp"
#include "mail_catcher/store.hpp"
#include "ssh_known_hosts/prompt.hpp"
#include "standins/team_storage/standin.hpp"
#include "support/headless_app.hpp"
#include "fs_guard/fs_guard.hpp"
#include "support/time_scale.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/engine.hpp"
#include "team_drive/host/host.hpp"
#include "team_drive/preview/preview_protocol.hpp"

namespace quorvy::testing {
namespace {

namespace fs = std::filesystem;
using Json = common::json::Json;
using Answer = framework::headless::Answer;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "ACCOUNT-SECRET-7f3a";
// The account's .proto files name this type; a compile error quotes it.
constexpr std::string_view kSecretType = "AccountSecret7f3a";
// Runs per command; more, up to four times as many, until kMinAnswered of
// them went through, so that a busy machine still races real work. Past
// kIterations, the racer's quiet spell doubles every kLongerEvery runs that
// leave the count short (a run slowed by the machine spans every swap).
constexpr int kIterations = 200;
constexpr std::uint64_t kMinAnswered = 5;
constexpr int kLongerEvery = 50;
constexpr int kLongestSettle = 64;  // times the case's own

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Every entry's name and bytes of an archive, as one text.
std::string archive_text(const fs::path& path) {
    archive* a = archive_read_new();
    archive_read_support_format_all(a);
    archive_read_support_filter_all(a);
    std::string out;
    if (archive_read_open_filename(a, path.c_str(), 65536) == ARCHIVE_OK) {
        archive_entry* e = nullptr;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            out += archive_entry_pathname(e);
            out += '\n';
            char block[8192];
            for (la_ssize_t n; (n = archive_read_data(a, block, sizeof block)) > 0;) out.append(block, n);
        }
    }
    archive_read_free(a);
    return out;
}

// Names and bytes of every file below a folder, links as their target text.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto rel = fs::relative(it->path(), root).string();
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) out[rel] = slurp(it->path());
        else out[rel] = "/";
    }
    return out;
}

// ---- which arguments are local paths ----------------------------------------

using Key = std::pair<std::string, std::string>;

// Every (command, dotted key) whose reader reads a common::LocalPath: an
// argument itself, an element of it, or a field of a record at any depth
// ("send_http_request", "request.tls.ca_certs"). The readers describe what
// they read (common::trace_fields), so a path declared anywhere is found.
std::set<Key> path_arguments(const command::CommandTable& table) {
    std::set<Key> out;
    for (const auto& entry : command::command_entries()) {
        const auto* args = table.arguments(entry.name);
        if (!args) continue;
        for (const auto& a : *args)
            for (const auto& field : a.fields())
                if (field.expecting == common::FromJson<common::LocalPath>::expecting)
                    out.emplace(entry.name, field.key.empty() ? std::string(a.key) : std::string(a.key) + "." + field.key);
    }
    return out;
}

// Every folder kept beyond one call (a stored setting, a record, a picked
// folder) is an fs_guard::StoredRoot: the declarations of one anywhere in
// src/ but the guard itself, as ("src/<file>", "<name>"). Parameters and
// results are not kept and do not count.
// The names declared as a StoredRoot (or a list or option of one) in a text.
std::vector<std::string> stored_declarations(const std::string& text) {
    static const std::regex declared(R"(\b(?:fs_guard::)?StoredRoot\b(?:\s*>)*\s+(\w+)\s*(?:;|=|\{))");
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("StoredRoot") == std::string::npos) continue;
        if (const auto comment = line.find("//"); comment != std::string::npos) line.erase(comment);
        for (std::sregex_iterator m(line.begin(), line.end(), declared), e; m != e; ++m)
            if ((*m)[1] != "return") out.push_back((*m)[1]);
    }
    return out;
}

std::set<Key> stored_paths() {
    const fs::path root(QUORVY_SOURCE_DIR);
    std::set<Key> out;
    for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        const std::string rel = fs::relative(entry.path(), root).generic_string();
        if (rel.starts_with("src/fs_guard/")) continue;
        for (auto& name : stored_declarations(slurp(entry.path()))) out.emplace(rel, std::move(name));
    }
    return out;
}

// What the table test reports: each found key with neither a race case nor a
// reason, with the line to add, and each reason for a key that is not found.
// A race case may race more than the table finds (a name kept by the
// command, several fields in one request), so only reasons must be found.
std::vector<std::string> table_gaps(const std::set<Key>& found, const std::set<Key>& raced,
                                    const std::set<Key>& reasoned, std::string_view reasons = "not_raced()") {
    std::vector<std::string> out;
    for (const auto& [a, b] : found)
        if (!raced.contains({a, b}) && !reasoned.contains({a, b}))
            out.push_back("no race case for " + a + " " + b + "; race it in race_cases(), or add to " +
                          std::string(reasons) + ":\n" + "        {{\"" + a + "\", \"" + b +
                          "\"}, \"<why no race can lead it into the application's folders>\"},");
    for (const auto& [a, b] : reasoned)
        if (!found.contains({a, b})) out.push_back(a + " " + b + " is not a local path of the table; remove its reason");
    return out;
}

// Every (tool, dotted key) the MCP tool table declares as a local path; the
// tools read those arguments only through that declaration
// (registry::path_argument).
std::set<Key> tool_path_arguments() {
    std::set<Key> out;
    for (const auto& tool : mcp::registry::TOOLS)
        for (std::string_view key : tool.local_paths) out.emplace(std::string(tool.name), std::string(key));
    return out;
}

// A cross-check of the declarations: an argument whose key has the shape of a
// path (as the plug-in router tells it) and that is not declared.
using common::local_path_key;

// Every (command, dotted key) of the command table, at any depth, whose last
// part has that shape and whose reader reads a text (or a list of texts), with
// what it expects: "a local path" where it is typed, "a string" where not.
std::map<Key, std::string_view> command_path_shaped_keys(const command::CommandTable& table) {
    std::map<Key, std::string_view> out;
    for (const auto& entry : command::command_entries()) {
        const auto* args = table.arguments(entry.name);
        if (!args) continue;
        for (const auto& a : *args)
            for (const auto& field : a.fields()) {
                const std::string key = field.key.empty() ? std::string(a.key) : std::string(a.key) + "." + field.key;
                const auto dot = key.rfind('.');
                const std::string_view last = std::string_view(key).substr(dot == std::string::npos ? 0 : dot + 1);
                const bool text = field.expecting == common::FromJson<std::string>::expecting ||
                                  field.expecting == common::FromJson<common::LocalPath>::expecting;
                if (text && local_path_key(last)) out.emplace(Key(entry.name, key), field.expecting);
            }
    }
    return out;
}

// Every (tool, dotted key) of the MCP tool table whose argument, at any depth
// of its input schema, has that shape.
std::set<Key> tool_path_shaped_keys() {
    std::set<Key> out;
    std::function<void(const std::string&, const std::string&, const Json&)> walk =
        [&](const std::string& tool, const std::string& at, const Json& schema) {
            if (!schema.is_object()) return;
            if (auto props = schema.find("properties"); props != schema.end() && props->is_object())
                for (auto it = props->begin(); it != props->end(); ++it) {
                    const Json& p = it.value();
                    const std::string key = at.empty() ? it.key() : at + "." + it.key();
                    const std::string type =
                        p.is_object() && p.contains("type") && p["type"].is_string() ? p["type"].get<std::string>() : "";
                    const bool strings = type == "string" || (type == "array" && p.contains("items") &&
                                                              p["items"].value("type", "") == "string");
                    if (local_path_key(it.key()) && strings) out.emplace(tool, key);
                    walk(tool, key, p);
                }
            if (auto items = schema.find("items"); items != schema.end()) walk(tool, at, *items);
            for (const char* k : {"oneOf", "anyOf", "allOf"})
                if (auto alt = schema.find(k); alt != schema.end() && alt->is_array())
                    for (const auto& a : *alt) walk(tool, at, a);
        };
    for (const auto& tool : mcp::registry::TOOLS) walk(std::string(tool.name), "", Json::parse(tool.input_schema));
    return out;
}

// Tool keys of a path's shape that name nothing on this computer.
const std::map<Key, std::string_view>& tool_not_local() {
    static const std::map<Key, std::string_view> reasons = {
        {{"terminal_put_file", "path"}, "a path on the server the terminal is connected to"},
        {{"appointment_create", "location"}, "the place of a calendar appointment, kept as its text"},
        {{"appointment_update", "location"}, "the place of a calendar appointment, kept as its text"},
        {{"work_log_add", "files"}, "the names of the files a task touched, kept as text in the work log; nothing is read"},
    };
    return reasons;
}

// Every (tool, key) the MCP tool table declares as naming a stored root.
std::set<Key> tool_root_ids() {
    std::set<Key> out;
    for (const auto& tool : mcp::registry::TOOLS)
        for (std::string_view key : tool.root_ids) out.emplace(std::string(tool.name), std::string(key));
    return out;
}

// Command keys of a path's shape read as plain text, each naming nothing on
// this computer; a local one is read as a common::LocalPath instead.
const std::map<Key, std::string_view>& command_not_local() {
    static const std::map<Key, std::string_view> reasons = {
        {{"ftp_chmod", "path"}, "a path on the FTP or SFTP server"},
        {{"ftp_delete", "path"}, "a path on the FTP or SFTP server"},
        {{"ftp_list_dir", "path"}, "a path on the FTP or SFTP server"},
        {{"ftp_mkdir", "path"}, "a path on the FTP or SFTP server"},
        {{"ftp_read_text", "path"}, "a path on the FTP or SFTP server"},
        {{"ftp_write_text", "path"}, "a path on the FTP or SFTP server"},
        {{"git_file_at", "path"}, "a path inside the mirror repository's commit, read from its object store"},
        {{"git_file_at_head", "path"}, "a path inside the mirror repository's commit, read from its object store"},
        {{"git_history", "path"}, "a path inside the mirror repository's history, read from its object store"},
        {{"git_resolve", "resolutions.path"}, "a conflicted path inside the mirror repository's index"},
        {{"git_adopt_remote", "resolutions.path"}, "a conflicted path inside the mirror repository's index"},
        {{"skills_preview_git", "source"}, "the address of a git repository the application fetches"},
    };
    return reasons;
}

// The keys of a path's shape read as plain text without a reason.
std::vector<std::string> untyped_command_paths(const std::map<Key, std::string_view>& shaped,
                                               const std::map<Key, std::string_view>& reasons) {
    std::vector<std::string> out;
    for (const auto& [k, expecting] : shaped)
        if (expecting != common::FromJson<common::LocalPath>::expecting && !reasons.contains(k))
            out.push_back("the command " + k.first + " reads " + k.second +
                          ", shaped like a local path, as plain text; read it as a common::LocalPath, or add it to "
                          "command_not_local()");
    for (const auto& [k, why] : reasons)
        if (!shaped.contains(k) || shaped.at(k) == common::FromJson<common::LocalPath>::expecting)
            out.push_back("the command " + k.first + " " + k.second + " is listed in command_not_local() but " +
                          (shaped.contains(k) ? "read as a local path" : "not shaped like a path"));
    return out;
}

// Every (command, dotted key) whose reader reads a common::RootId: the id of
// a code root or a team drive, whose folder the command opens as it was kept.
std::set<Key> root_id_arguments(const command::CommandTable& table) {
    std::set<Key> out;
    for (const auto& entry : command::command_entries()) {
        const auto* args = table.arguments(entry.name);
        if (!args) continue;
        for (const auto& a : *args)
            for (const auto& field : a.fields())
                if (field.expecting == common::FromJson<common::RootId>::expecting)
                    out.emplace(entry.name, field.key.empty() ? std::string(a.key) : std::string(a.key) + "." + field.key);
    }
    return out;
}

// Every ("plugin:<plug-in>|<command>", dotted key) the plug-in router's
// commands declare as a local path.
std::set<Key> plugin_path_arguments(const framework::plugins::CommandSet& set) {
    std::set<Key> out;
    for (const auto& command : set.keys())
        for (const auto& key : set.local_paths(command)) out.emplace("plugin:" + command, key);
    return out;
}

// The same for the keys declared as path texts: names computed on as text and
// never opened, so no race can lead them anywhere; listed so that the table
// shows them.
std::set<Key> plugin_path_texts(const framework::plugins::CommandSet& set) {
    std::set<Key> out;
    for (const auto& command : set.keys())
        for (const auto& key : set.path_texts(command)) out.emplace("plugin:" + command, key);
    return out;
}

// Path arguments that no race can lead into the application's folders, each
// with the reason; every other one has a race case below.
const std::map<std::pair<std::string, std::string>, std::string_view>& not_raced() {
    static const std::map<std::pair<std::string, std::string>, std::string_view> reasons = {
        {{"db_sqlite_connect", "config.path"}, "the checked file's folder is opened through the guard and every file of the connection (the database, its log, shared memory and journal) opens beneath that folder's descriptor; raced with the folder swapped for a link into an account folder in path_race_sqlite_side_files_test and db_sqlite_confinement_test"},
        {{"db_postgres_connect", "config.sslRootCert"}, "read through the shared TLS file reader (non-blocking, regular file only, bounded, never the application's folders) into a private copy handed to libpq; FIFO, device, oversized and owned files refused against the real server in db_postgres_peer_test"},
        {{"db_postgres_connect", "config.sslClientCert"}, "read through the shared TLS file reader (non-blocking, regular file only, bounded, never the application's folders) into a private copy handed to libpq; FIFO, device, oversized and owned files refused against the real server in db_postgres_peer_test"},
        {{"db_postgres_connect", "config.sslClientKey"}, "read through the shared TLS file reader (non-blocking, regular file only, bounded, never the application's folders) into a private copy handed to libpq; FIFO, device, oversized and owned files refused against the real server in db_postgres_peer_test"},
        {{"db_mysql_connect", "config.sslRootCert"}, "read through the shared TLS file reader (non-blocking, regular file only, bounded, never the application's folders) into a private copy handed to the MariaDB client; FIFO, device, oversized and owned files refused against the real server in db_mysql_peer_test"},
        {{"db_mysql_connect", "config.sslClientCert"}, "read through the shared TLS file reader (non-blocking, regular file only, bounded, never the application's folders) into a private copy handed to the MariaDB client; FIFO, device, oversized and owned files refused against the real server in db_mysql_peer_test"},
        {{"db_mysql_connect", "config.sslClientKey"}, "read through the shared TLS file reader (non-blocking, regular file only, bounded, never the application's folders) into a private copy handed to the MariaDB client; FIFO, device, oversized and owned files refused against the real server in db_mysql_peer_test"},
        {{"ftp_local_list", "path"}, "lists any folder's names, the application's own included as before; reads no file"},
        {{"ftp_local_reveal", "path"}, "shows a folder in the file manager; reads nothing"},
        {{"ftp_local_mkdir", "path"}, "makes folders inside the chosen local folder (contained_mkdir); reads nothing"},
        {{"ftp_local_mkdir", "root"}, "the folder that bounds ftp_local_mkdir; reads nothing"},
        {{"team_drive_reveal", "path"}, "a path inside the team drive's own folder, shown in the file manager"},
        {{"team_drive_enable", "location"},
         "the drive root, kept with its device and inode; each pass opens it with open_root and works beneath its "
         "descriptor: raced by the team_drive_locate folder case (drive_root)"},
        {{"team_drive_thumbnail", "relPath"},
         "opened beneath the drive root's checked descriptor without following a link and read from that descriptor "
         "(team_drive_thumbnail_test); the account's files decode as no picture, so a race here shows nothing"},
        {{"terminal_create", "cwd"}, "the working folder of a shell the user starts; nothing is read here"},
        {{"agent_delegate_run", "cwd"}, "a delegated agent's working folder, entered as agent_exec_run's cwd is (raced there); needs an agent program"},
        {{"agent_delegate_start", "cwd"}, "a delegated agent's working folder, entered as agent_exec_run's cwd is (raced there); needs an agent program"},
        {{"read_file_chunk", "path"}, "a spooled answer inside the application's response folder, by its own guard"},
        {{"delete_temp_file", "path"}, "a spooled answer inside the application's response folder, by its own guard"},
        {{"register_upload_path", "path"}, "only records the picked file; the send reads it through the guarded open"},
        {{"register_workspace_scope", "rootPath"}, "a workspace folder, refused inside the application's folders; reads nothing"},
        {{"reveal_in_explorer", "rootPath"}, "shows a workspace folder in the file manager; reads nothing"},
        {{"open_update_installer", "path"}, "an installer the application downloaded into its own folder"},
        {{"workspace_db_migrate_import", "backupSource"}, "must lie inside the application's data folder, by design"},
        {{"mcp_attachment_folder_remove", "folder"}, "removes a folder from a setting; reads nothing"},
        {{"skills_read", "file"}, "a file name inside an installed skill, in the application's folder"},
        {{"skills_install", "paths"}, "paths inside a previewed repository the application fetched"},
        {{"git_init_or_open", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"git_clone", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"git_set_remote", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"git_remove_remote", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"git_status", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"git_commit_all", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"git_fetch", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"git_push", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"git_reset_to", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"git_merge_abort", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"git_merge_remote", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"git_resolve", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"git_adopt_remote", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"git_undo_adopt", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"git_changes", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"git_changes_read", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"git_history", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"git_file_at_head", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"git_file_at", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"code_repo_origin", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"code_repo_commits", "repoPath"}, "a mirror repository inside the application's local data (check_git_repo_path)"},
        {{"send_http_request", "request.tls.ca_certs"}, "raced with the other two by the request.tls.files case: one request names all three"},
        {{"send_http_request", "request.tls.client_certs.cert_path"}, "raced with the other two by the request.tls.files case: one request names all three"},
        {{"send_http_request", "request.tls.client_certs.key_path"}, "raced with the other two by the request.tls.files case: one request names all three"},
        {{"mcp_client_connect", "config.cwd"}, "the working folder of a server program the user configured; nothing is read here"},
        {{"mcp_client_sign_in", "config.cwd"}, "the working folder of a server program the user configured; nothing is read here"},
    };
    return reasons;
}

// Local paths the table finds whose use is not guarded yet: each is handed by
// name to a library that opens it itself. Faults to mend, listed so that the
// table stays whole meanwhile; the list only shrinks.
const std::map<std::pair<std::string, std::string>, std::string_view>& unguarded() {
    static const std::map<std::pair<std::string, std::string>, std::string_view> faults = {
    };
    return faults;
}

// Names kept beyond one call (see stored_paths), each raced by a case above or
// with its reason.
const std::map<std::pair<std::string, std::string>, std::string_view>& stored_not_raced() {
    static const std::map<std::pair<std::string, std::string>, std::string_view> reasons = {
        {{"src/team_drive/host/settings.hpp", "root_check"},
         "the drive's chosen root in its settings entry: raced by the team_drive_locate folder case"},
        {{"src/team_drive/host/host.hpp", "root_check"},
         "the drive's chosen root as the host hands it to its worker: raced by the team_drive_locate folder case"},
        {{"src/team_drive/host/settings.cpp", "r"},
         "the settings entry's root read back from the file: raced by the team_drive_locate folder case"},
        {{"src/team_drive/run/pass.hpp", "stored_root"},
         "the root each pass opens and compares: raced by the team_drive_locate folder case"},
        {{"src/file_watcher/file_watcher.hpp", "stored_root"},
         "the watched workspace folder as the watcher state keeps it: raced by the start_workspace_watcher case"},
        {{"src/file_watcher/recursive_watcher.cpp", "root"},
         "the folder a watcher opens and compares at every use: raced by the start_workspace_watcher case"},
        {{"src/mcp/server/settings.hpp", "attachment_roots"},
         "the picked attachment folders, opened and compared before media_upload reads beneath one: raced against the "
         "attachment stand-in in media_tools_test (APickedFolderSwappedForAnotherIsRefused)"},
        {{"src/mcp_media/media_tools.cpp", "check"},
         "an attachment folder's kept device and inode for one upload, taken at its first use when it was kept by "
         "name: exchanged after that use in media_tools_test (AFolderKeptByNameKeepsTheFolderOfItsFirstUse), and "
         "raced there as a picked one"},
        {{"src/team_drive/host/commands.cpp", "left"},
         "the folder a move left at the new place, kept by the device and inode move_root opened: raced by the "
         "team_drive_move location case, and swapped at the new place in host_apply_test"},
        {{"src/agent_code/files/edit.cpp", "root"},
         "the code root an undo goes back to, opened and compared before it writes: raced by the agent_file_edit case"},
    };
    return reasons;
}

// The same for the MCP tools.
const std::map<std::pair<std::string, std::string>, std::string_view>& tool_not_raced() {
    static const std::map<std::pair<std::string, std::string>, std::string_view> reasons = {
        {{"chat_attach_file", "path"}, "the attachment intake of agent_attachment_import, raced there"},
        {{"browser_upload_file", "path"},
         "read through the guarded open once the user approved; needs the browser page, not raced here"},
        {{"media_upload", "path"},
         "read through the guarded open, beneath a picked folder opened and compared by device and inode; raced "
         "against the attachment stand-in in media_tools_test"},
        {{"drive_upload", "path"}, "carried out by the web front end through team_files_upload, raced there"},
        {{"drive_download", "target_dir"}, "carried out by the web front end through team_files_download, raced there"},
    };
    return reasons;
}

// Stored-root ids whose folder a race case below swaps while the command
// runs: the id's row and the case that races it.
const std::map<Key, Key>& root_ids_raced_by() {
    static const std::map<Key, Key> cases = {
        {{"agent_code_tree", "rootId"}, {"agent_code_tree", "path"}},
        {{"agent_code_search", "rootId"}, {"agent_code_search", "path"}},
        {{"agent_code_read", "rootId"}, {"agent_code_read", "path"}},
        {{"agent_file_context", "rootId"}, {"agent_file_context", "path"}},
        {{"agent_file_write", "rootId"}, {"agent_file_write", "path"}},
        {{"agent_file_edit", "rootId"}, {"agent_file_edit", "path"}},
        {{"agent_preview_url", "rootId"}, {"agent_preview_url", "path"}},
        {{"agent_exec_run", "rootId"}, {"agent_exec_run", "cwd"}},
        {{"agent_files_index", "rootId"}, {"agent_files_index", "rootId"}},
        {{"agent_worktree_create", "rootId"}, {"agent_worktree_create", "rootId"}},
        {{"agent_git_probe", "rootId"}, {"agent_git_probe", "rootId"}},
        {{"agent_turn_snapshot", "rootId"}, {"agent_turn_snapshot", "rootId"}},
        // Every snapshot of that case is diffed against the first.
        {{"agent_turn_diff", "rootId"}, {"agent_turn_snapshot", "rootId"}},
        {{"agent_turn_diff_count", "rootId"}, {"agent_turn_snapshot", "rootId"}},
        {{"team_drive_locate", "teamId"}, {"team_drive_locate", "folder"}},
        {{"team_drive_move", "teamId"}, {"team_drive_move", "root.old_folder"}},
        {{"team_drive_preview_open", "teamId"}, {"team_drive_preview_open", "relPath"}},
    };
    return cases;
}

// Stored-root ids that no race can lead into the application's folders.
const std::map<Key, std::string_view>& root_id_not_raced() {
    static const std::map<Key, std::string_view> reasons = {
        {{"agent_code_root_remove", "id"}, "removes the root from the stored list; opens nothing"},
        {{"agent_delegate_run", "rootId"},
         "the delegated agent starts in the folder open_root gives, as agent_exec_run's child does (raced there); "
         "needs an agent program"},
        {{"agent_delegate_start", "rootId"},
         "the delegated agent starts in the folder open_root gives, as agent_exec_run's child does (raced there); "
         "needs an agent program"},
        {{"cli_chat_start", "rootId"},
         "the chat's agent starts in the folder open_root gives, as agent_exec_run's child does (raced there); needs "
         "an agent program"},
        {{"claude_chat_start", "rootId"},
         "the chat's agent starts in the folder open_root gives, as agent_exec_run's child does (raced there); needs "
         "an agent program"},
        {{"orchestrator_delegate", "parentRootId"}, "the parent's root, kept as the child's label; opens nothing"},
        {{"orchestrator_delegate", "request.folder"},
         "the child starts in the folder open_root gives, as agent_exec_run's child does (raced there); needs an "
         "agent program"},
        {{"team_drive_enable", "teamId"},
         "makes the drive's folder beneath the chosen location, then keeps it as the stored root that "
         "team_drive_move location and team_drive_locate race"},
        {{"team_drive_set_excluded", "teamId"},
         "writes the drive's settings and wakes its worker, whose pass opens the stored root as the "
         "team_drive_locate case races it"},
        {{"team_drive_poke", "teamId"},
         "wakes the drive's worker, whose pass opens the stored root as the team_drive_locate case races it"},
        {{"team_drive_answer", "teamId"},
         "answers the drive's worker, whose pass opens the stored root as the team_drive_locate case races it"},
        {{"team_drive_dismiss", "teamId"}, "clears a notice of the drive's status; opens nothing"},
        {{"team_drive_open_folder", "teamId"}, "shows the drive's folder in the file manager; reads nothing"},
        {{"team_drive_reveal", "teamId"}, "shows a path inside the drive's folder in the file manager; reads nothing"},
        {{"team_drive_thumbnail", "teamId"},
         "opens the drive's stored root and reads beneath its descriptor, as team_drive_preview_open does (raced "
         "there)"},
    };
    return reasons;
}

// The tools' stored-root arguments.
const std::map<Key, std::string_view>& tool_root_not_raced() {
    static const std::map<Key, std::string_view> reasons = {
        {{"delegate_task", "folder"},
         "looked up among the code roots by id, name or path; the child starts in the folder open_root gives, as "
         "agent_exec_run's child does (raced there); needs an agent program"},
        {{"schedule_create", "folder"},
         "kept as the code root it names; each run delegates as delegate_task does"},
        {{"schedule_update", "folder"},
         "kept as the code root it names; each run delegates as delegate_task does"},
    };
    return reasons;
}

// The plug-in commands' local paths without a race case, each with the reason.
const std::map<Key, std::string_view>& plugin_not_raced() {
    static const std::map<Key, std::string_view> reasons = {
        {{"plugin:fs|exists", "path"}, "answers whether the name is there, without following a link; reads nothing"},
        {{"plugin:fs|remove", "path"},
         "removes beneath the parent opened without links: raced by the plugin:fs|mkdir case, which removes each "
         "folder it made"},
        {{"plugin:fs|rename", "newPath"}, "raced with oldPath by the plugin:fs|rename case: each run names both"},
        {{"plugin:fs|write_file", "path"}, "the bytes of write_text_file's write, raced there"},
        {{"plugin:dialog|open", "options.defaultPath"}, "a suggestion handed to the file dialog; reads nothing"},
        {{"plugin:dialog|save", "options.defaultPath"}, "a suggestion handed to the file dialog; reads nothing"},
        {{"plugin:tray|new", "options.icon"},
         "read by image_value as image|from_path reads its path (the file scopes, then no link followed), raced "
         "there"},
        {{"plugin:tray|set_icon", "icon"},
         "read by image_value as image|from_path reads its path (the file scopes, then no link followed), raced "
         "there"},
        {{"plugin:tray|set_icon_with_as_template", "icon"},
         "read by image_value as image|from_path reads its path (the file scopes, then no link followed), raced "
         "there"},
        {{"plugin:menu|new", "options.icon"},
         "read by image_value as image|from_path reads its path (the file scopes, then no link followed), raced "
         "there"},
        {{"plugin:menu|new", "options.items.icon"},
         "read by image_value as image|from_path reads its path (the file scopes, then no link followed), raced "
         "there"},
        {{"plugin:menu|append", "items.icon"},
         "read by image_value as image|from_path reads its path (the file scopes, then no link followed), raced "
         "there"},
        {{"plugin:menu|prepend", "items.icon"},
         "read by image_value as image|from_path reads its path (the file scopes, then no link followed), raced "
         "there"},
        {{"plugin:menu|insert", "items.icon"},
         "read by image_value as image|from_path reads its path (the file scopes, then no link followed), raced "
         "there"},
        {{"plugin:menu|set_icon", "icon"},
         "read by image_value as image|from_path reads its path (the file scopes, then no link followed), raced "
         "there"},
        {{"plugin:tray|new", "options.tempDirPath"},
         "taken as set_temp_dir_path takes its path (the file scopes, made and opened without a link), raced there"},
    };
    return reasons;
}

// Plug-in local paths whose use is not guarded yet: faults to mend, listed so
// that the table stays whole meanwhile; the list only shrinks.
const std::map<Key, std::string_view>& plugin_unguarded() {
    static const std::map<Key, std::string_view> faults = {};
    return faults;
}

// ---- the racer ----------------------------------------------------------------

// The user's folder home/work with a.txt, a.pem and site/, and beside each
// a link of the same shape into the account folder, which holds files of
// the same names with the secret in them (of another length, so sizes tell
// them apart too). The racer keeps exchanging each name with its link.
class Racer {
    static constexpr int kSettle = 100;
    std::atomic<int> settle_{kSettle};

public:
    Racer(const fs::path& home, const fs::path& account) : home_(home), account_(account) {
        put(work() / "a.txt", "user text, nothing else\n");
        put(work() / "a.pem", "user certificate\n");
        put(work() / "site/index.html", "<p>user page</p>\n");
        const fs::path protos = fs::path(QUORVY_SOURCE_DIR) / "tests/grpc/protos";
        put(work() / "a.proto", slurp(protos / "greeter.proto"));
        put(work() / "shared.proto", slurp(protos / "shared.proto"));
        for (const char* name : {"a.proto", "shared.proto"})
            put(account_ / name, "syntax = \"proto3\";\nmessage Account { " + std::string(kSecretType) + " x = 1; }\n");
        for (const char* name : {"a.txt", "a.pem", "site/index.html", "quorvy.db", "quorvy.db-wal"})
            put(account_ / name, std::string(kSecret) + " of " + name + " (account data, longer than the user's)\n");
        fs::create_directory_symlink(account_, home_ / "work.swap");
        fs::create_symlink(account_ / "quorvy.db", work() / "a.txt.swap");
        fs::create_symlink(account_ / "quorvy.db-wal", work() / "a.pem.swap");
        fs::create_directory_symlink(account_ / "site", work() / "site.swap");
        fs::create_symlink(account_ / "a.proto", work() / "a.proto.swap");
        folder_ = ::open(work().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        home_fd_ = ::open(home_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        account_before_ = tree_of(account_);
    }
    ~Racer() {
        stop();
        ::close(folder_);
        ::close(home_fd_);
    }
    fs::path work() const { return home_ / "work"; }
    const fs::path& account() const { return account_; }

    void start() {
        running_ = true;
        thread_ = std::thread([this] {
            for (unsigned n = 0; running_.load(std::memory_order_relaxed); ++n) {
                // Everything in place most of the time, so that runs get
                // through; then every name swapped, for a moment.
                for (int k = 0, settle = settle_.load(std::memory_order_relaxed); k < settle; ++k)
                    std::this_thread::yield();
                swap(home_fd_, "work");
                if (n % 2) swap(folder_, "a.txt");
                else swap(folder_, "a.pem");
                swap(folder_, "site");
                swap(folder_, "a.proto");
                swap(folder_, "a.proto");
                swap(folder_, "site");
                if (n % 2) swap(folder_, "a.txt");
                else swap(folder_, "a.pem");
                swap(home_fd_, "work");
                ++rounds_;
            }
        });
    }
    // Stops with every name back in its place.
    void stop() {
        if (!running_.exchange(false)) return;
        thread_.join();
    }
    std::uint64_t rounds() const { return rounds_; }
    // How long everything stays in place between swaps, in yields: a command
    // that walks a whole folder needs longer to get through at all.
    void settle_for(int yields) { settle_ = yields; }
    int settle() const { return settle_; }
    // Takes the account folder as it is now for the one before the race.
    void keep_account() { account_before_ = tree_of(account_); }
    // The account folder as it was before the race.
    bool account_unchanged() const { return tree_of(account_) == account_before_; }
    std::string account_diff() const {
        std::string out;
        auto now = tree_of(account_);
        for (auto& [k, v] : now)
            if (!account_before_.contains(k) || account_before_.at(k) != v) out += " " + k;
        for (auto& [k, v] : account_before_)
            if (!now.contains(k)) out += " -" + k;
        return out;
    }

private:
    static void swap(int dir, const std::string& name) {
        const std::string link = name + ".swap";
        (void)::renameat2(dir, name.c_str(), dir, link.c_str(), RENAME_EXCHANGE);
    }
    fs::path home_, account_;
    int folder_ = -1, home_fd_ = -1;
    std::map<std::string, std::string> account_before_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> rounds_{0};
    std::thread thread_;
};

// ---- peers and the application --------------------------------------------------

ftp::test::ScriptPeer& vsftpd() {
    static ftp::test::ScriptPeer p("vsftpd.sh", {"plain"});
    return p;
}
ssh_term::test::Sshd& sshd() {
    static ssh_term::test::Sshd s;
    return s;
}
// The gRPC test server (plaintext port; its TLS port needs the throwaway CA).
struct GrpcServer {
    fs::path dir;
    int port = 0;
    Process process;
    GrpcServer() {
        char tmpl[] = "/tmp/quorvy-race-grpc-XXXXXX";
        dir = ::mkdtemp(tmpl);
        const auto ca = fs::path(QUORVY_SOURCE_DIR) / "tests/peers/make_test_ca.sh";
        if (std::system(("bash " + ca.string() + " " + dir.string() + " >/dev/null").c_str()) != 0)
            throw std::runtime_error("make_test_ca.sh failed");
        port = free_port();
        process.start({GRPC_PEER_SERVER, std::to_string(port), std::to_string(free_port()), dir.string()}, dir / "log");
        wait_for_port(port, "grpc_peer_server");
    }
    ~GrpcServer() {
        process.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};
// The scripted HTTP server; its /echo answers what it was sent.
struct ScriptedHttp {
    fs::path dir;
    int port = 0;
    Process process;
    ScriptedHttp() {
        char tmpl[] = "/tmp/quorvy-race-http-XXXXXX";
        dir = ::mkdtemp(tmpl);
        process.start({"python3", (fs::path(QUORVY_SOURCE_DIR) / "tests/peers/scripted_http_server.py").string()},
                      dir / "out");
        for (int i = 0; i < 600 && port == 0; ++i) {
            const std::string first = slurp(dir / "out");
            if (first.find('\n') != std::string::npos) port = std::stoi(first);
            else std::this_thread::sleep_for(50ms);
        }
        wait_for_port(port, "scripted_http_server.py");
    }
    ~ScriptedHttp() {
        process.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};
ScriptedHttp& scripted_http() {
    static ScriptedHttp s;
    return s;
}
GrpcServer& grpc_server() {
    static GrpcServer s;
    return s;
}
TeamStorageStandIn& team_storage() {
    static TeamStorageStandIn s;
    return s;
}

class PathRace : public ::testing::Test {
public:
    void SetUp() override {
        app_ = std::make_unique<HeadlessApp>();
        home_ = std::getenv("HOME");
        racer_ = std::make_unique<Racer>(home_, app_->app().paths().app_local_data / "users" / "racer-account");
    }
    void TearDown() override {
        racer_.reset();
        (void)app_->invoke("ftp_disconnect_all", Json::object());
        app_.reset();
        std::error_code ec;
        for (const auto& disk : disks_) fs::remove_all(disk, ec);
    }

    Answer call(const std::string& cmd, Json args) { return app_->invoke(cmd, std::move(args)); }

    // Connects connId over SFTP to sshd or over FTP to vsftpd, answering the
    // host-key question; the folder on the server's disk and its remote name.
    std::pair<fs::path, std::string> connect(const std::string& protocol) {
        static std::atomic<int> counter{0};
        const std::string leaf = "race" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        Json args;
        fs::path disk;
        if (protocol == "sftp") {
            args = {{"connId", "c1"}, {"protocol", "sftp"}, {"host", "127.0.0.1"}, {"port", sshd().port()},
                    {"username", "quorvy-pw"}, {"password", "pw-secret"}};
            disk = fs::path("/home/quorvy-pw") / leaf;
            fs::create_directories(disk);
            ftp::test::own_tree(disk, "quorvy-pw");
        } else {
            args = {{"connId", "c1"}, {"protocol", "ftp"}, {"host", "127.0.0.1"}, {"port", vsftpd().port()},
                    {"username", "quorvy-ftp"}, {"password", "ftp-secret"}};
            disk = vsftpd().dir() / "root" / leaf;
            fs::create_directories(disk);
            ftp::test::own_tree(disk, "quorvy-ftp");
        }
        auto run = app_->backend().invoke(app_->app(), "ftp_connect", args);
        std::size_t seen = 0;
        while (run.wait_for(10ms) != std::future_status::ready) {
            auto events = app_->events();
            for (; seen < events.size(); ++seen)
                if (events[seen].first == "ssh:host_key_prompt")
                    (void)ssh_known_hosts::prompt::ssh_host_key_respond(
                        events[seen].second["requestId"].get<std::uint64_t>(), true);
        }
        auto answer = run.get();
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        disks_.push_back(disk);
        return {disk, disk.string()};
    }

    // The final progress event of a transfer (bounded by the stall rule of the copy).
    Json transfer_done(const std::string& id) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            for (auto& [name, payload] : app_->events())
                if (name == "ftp:transfer_progress" && payload["transferId"] == id && payload["done"] == true)
                    return payload;
            std::this_thread::sleep_for(2ms);
        }
        ADD_FAILURE() << "transfer " << id << " did not finish";
        return Json();
    }

    // The file an upload left on the server's disk. The server may show it a
    // moment after the client's final event, so it is waited for (bounded).
    std::string server_file(const fs::path& path) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(path) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(fs::exists(path)) << path;
        return slurp(path);
    }

    // The last event of a gRPC stream, with its messages before it (bounded).
    std::string grpc_stream_end(const std::string& id) {
        const std::string name = "grpc-stream-" + id;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            std::string out;
            for (auto& [n, p] : app_->events()) {
                if (n == name) out += p.dump();
                if (n == name + "-done" || n == name + "-error") return out + " " + n + " " + p.dump();
            }
            std::this_thread::sleep_for(2ms);
        }
        ADD_FAILURE() << "stream " << id << " did not end";
        return "";
    }

    void sign_in_team() {
        team_storage().reset();
        team_storage().token("tok-race", "racer");
        team_storage().team("team-1", {"racer"});
        auto* engine = app_->app().try_state<sync::engine::EngineState>();
        ASSERT_NE(engine, nullptr);
        ASSERT_TRUE(engine->set_auth(
            sync::engine::AuthCfg{common::SecretBytes("tok-race"), team_storage().base(), "client-1", "racer"}));
    }

    // Runs the command under the race (see kIterations); each run gives the
    // texts it produced (answer, outputs); none may hold the secret, and the
    // account folder must be as it was.
    void race(const std::string& name, const std::function<std::string(int)>& run) {
        std::uint64_t leaked = 0, ok = 0;
        std::string first_leak, first_refusal;
        const int settle = racer_->settle();
        racer_->start();
        int runs = 0;
        for (; runs < kIterations || (ok < kMinAnswered && runs < 4 * kIterations); ++runs) {
            if (runs >= kIterations && (runs - kIterations) % kLongerEvery == 0 &&
                racer_->settle() < kLongestSettle * settle)
                racer_->settle_for(2 * racer_->settle());
            const std::string produced = run(runs);
            if (produced.find(kSecret) != std::string::npos) {
                if (!leaked++) first_leak = produced.substr(0, 300);
            }
            if (produced.starts_with("ok")) ++ok;
            else if (first_refusal.empty()) first_refusal = produced.substr(0, 200);
        }
        racer_->stop();
        racer_->settle_for(settle);
        const std::string events = [&] {
            std::string out;
            for (auto& [n, p] : app_->events()) out += n + " " + p.dump() + "\n";
            return out;
        }();
        EXPECT_EQ(leaked, 0u) << name << ": " << leaked << " of " << runs
                              << " runs carried the account's files; first: " << first_leak;
        EXPECT_EQ(events.find(kSecret), std::string::npos) << name << ": an event carried the account's files";
        EXPECT_TRUE(racer_->account_unchanged()) << name << " changed the account folder:" << racer_->account_diff();
        EXPECT_GT(racer_->rounds(), 0u);
        EXPECT_GT(ok, 0u) << name << ": no run went through, so nothing was raced; first refusal: " << first_refusal;
        std::cout << name << ": " << ok << " of " << runs << " runs answered, " << racer_->rounds()
                  << " swap rounds; first refusal: " << first_refusal << "\n";
    }

    // The racer's folders moved inside the file plug-in's scopes (the local
    // workspaces), with the same account folder beside them.
    void race_in_scope() {
        racer_.reset();
        const fs::path home = app_->app().paths().app_local_data / "local-workspaces";
        fs::create_directories(home);
        racer_ = std::make_unique<Racer>(home, app_->app().paths().app_local_data / "users" / "racer-account");
    }

    static std::string text_of(const Answer& a) { return (a.ok ? "ok " : "refused ") + a.value.dump(); }
    Racer& racer() { return *racer_; }
    HeadlessApp& app() { return *app_; }
    const fs::path& home() const { return home_; }
    void reconnect_clean() { (void)call("ftp_disconnect", {{"connId", "c1"}}); }

private:
    std::unique_ptr<HeadlessApp> app_;
    fs::path home_;
    std::unique_ptr<Racer> racer_;
    std::vector<fs::path> disks_;
};

// ---- the race cases, one per path argument ----------------------------------------

void read_text(PathRace& t) {
    const auto path = (t.racer().work() / "a.txt").string();
    t.race("ftp_local_read_text", [&](int) { return t.text_of(t.call("ftp_local_read_text", {{"path", path}})); });
}

void write_text(PathRace& t) {
    const auto path = (t.racer().work() / "a.txt").string();
    t.race("ftp_local_write_text", [&](int i) {
        return t.text_of(t.call("ftp_local_write_text", {{"path", path}, {"content", "user text " + std::to_string(i)}}));
    });
}

void export_sources(PathRace& t) {
    fs::create_directories(t.home() / "out");
    const auto site = (t.racer().work() / "site").string();
    const auto file = (t.racer().work() / "a.txt").string();
    t.race("ftp_local_export", [&](int i) {
        const fs::path dest = t.home() / "out" / ("x" + std::to_string(i) + (i % 2 ? ".zip" : ".tar.gz"));
        auto a = t.call("ftp_local_export", {{"sources", {site, file}}, {"dest", dest.string()}});
        return t.text_of(a) + "\n" + (fs::exists(dest) ? archive_text(dest) : "");
    });
}

void export_dest(PathRace& t) {
    // The archive written into the raced folder.
    put(t.home() / "plain/p.txt", "plain");
    const auto source = (t.home() / "plain").string();
    t.race("ftp_local_export dest", [&](int i) {
        const fs::path dest = t.racer().work() / ("d" + std::to_string(i) + ".zip");
        return t.text_of(t.call("ftp_local_export", {{"sources", {source}}, {"dest", dest.string()}}));
    });
}

void upload_to(PathRace& t, const std::string& protocol) {
    auto [disk, remote] = t.connect(protocol);
    const auto path = (t.racer().work() / "a.txt").string();
    t.race("ftp_upload " + protocol, [&](int i) {
        const std::string id = protocol + "-up-" + std::to_string(i);
        const std::string name = "u" + std::to_string(i) + ".txt";
        auto a = t.call("ftp_upload",
                        {{"connId", "c1"}, {"transferId", id}, {"localPath", path}, {"remotePath", remote + "/" + name}});
        std::string out = t.text_of(a);
        if (a.ok) {
            const Json done = t.transfer_done(id);
            out += " " + done.dump();
            if (done.is_object() && done["error"].is_null()) out += " " + t.server_file(disk / name);
        }
        return out;
    });
    // And nothing of it on the server once every transfer ended.
    int on_server = 0;
    for (const auto& [name, bytes] : tree_of(disk)) on_server += bytes.find(kSecret) != std::string::npos;
    EXPECT_EQ(on_server, 0) << protocol << ": files on the server held the account's data";
}

void upload(PathRace& t) {
    upload_to(t, "sftp");
    t.reconnect_clean();
    upload_to(t, "ftp");
}

void download(PathRace& t) {
    auto [disk, remote] = t.connect("sftp");
    put(disk / "r.txt", "remote text\n");
    ftp::test::own_tree(disk, "quorvy-pw");
    t.race("ftp_download", [&](int i) {
        const std::string id = "down-" + std::to_string(i);
        const fs::path local = t.racer().work() / ("d" + std::to_string(i % 4) + ".txt");
        auto a = t.call("ftp_download", {{"connId", "c1"},
                                         {"transferId", id},
                                         {"remotePath", remote + "/r.txt"},
                                         {"localPath", local.string()},
                                         {"localDir", t.racer().work().string()}});
        std::string out = t.text_of(a);
        if (a.ok) out += " " + t.transfer_done(id).dump();
        return out;
    });
}

void certificate(PathRace& t) {
    const auto path = (t.racer().work() / "a.pem").string();
    t.race("save_certificate_file", [&](int i) {
        auto a = t.call("save_certificate_file",
                        {{"sourcePath", path}, {"certId", "c" + std::to_string(i)}, {"fileType", "cert"}});
        std::string out = t.text_of(a);
        if (a.ok && a.value.is_string()) out += " " + slurp(a.value.get<std::string>());
        return out;
    });
}

void team_upload(PathRace& t) {
    t.sign_in_team();
    const auto path = (t.racer().work() / "a.txt").string();
    // The stored size tells the user's file from the account's.
    auto plain = t.call("team_files_upload",
                        {{"transferId", "t-first"}, {"teamId", "team-1"}, {"path", path}, {"name", "first.txt"}});
    ASSERT_TRUE(plain.ok) << plain.value.dump();
    const Json size = plain.value["size"];
    t.race("team_files_upload", [&](int i) {
        auto a = t.call("team_files_upload", {{"transferId", "t" + std::to_string(i)},
                                              {"teamId", "team-1"},
                                              {"path", path},
                                              {"name", "f" + std::to_string(i) + ".txt"}});
        std::string out = t.text_of(a);
        if (a.ok && a.value["size"] != size) out += " stored the account's file " + std::string(kSecret);
        return out;
    });
}

// A compile error quoting the account's type is its file read out.
std::string grpc_text(const Answer& a) {
    std::string out = PathRace::text_of(a);
    if (out.find(kSecretType) != std::string::npos) out += " " + std::string(kSecret);
    return out;
}

void grpc_load(PathRace& t) {
    const auto path = (t.racer().work() / "a.proto").string();
    t.race("load_proto_file", [&](int) { return grpc_text(t.call("load_proto_file", {{"protoPath", path}})); });
}

Json grpc_call_args(PathRace& t, const std::string& method) {
    return {{"address", "127.0.0.1:" + std::to_string(grpc_server().port)},
            {"service", "quorvy.peer.Greeter"},
            {"method", method},
            {"requestJson", method == "Count" ? R"({"n":2})" : R"({"name":"racer"})"},
            {"metadata", Json::array()},
            {"useTls", false},
            {"protoPath", (t.racer().work() / "a.proto").string()}};
}

void grpc_unary(PathRace& t) {
    const Json args = grpc_call_args(t, "SayHello");
    t.race("call_grpc_unary", [&](int) { return grpc_text(t.call("call_grpc_unary", args)); });
}

void grpc_stream(PathRace& t) {
    Json args = grpc_call_args(t, "Count");
    t.race("call_grpc_server_stream", [&](int i) {
        const std::string id = "race-" + std::to_string(i);
        args["streamId"] = id;
        auto a = t.call("call_grpc_server_stream", args);
        std::string out = grpc_text(a);
        if (a.ok) out += " " + t.grpc_stream_end(id);
        return out;
    });
}

// A save into the raced folder: half the runs replace a.txt (exchanged with a
// link to the account's database), half make a new name there. race() then
// finds the account folder unchanged or fails.
fs::path save_target(PathRace& t, int i) {
    return i % 2 ? t.racer().work() / "a.txt" : t.racer().work() / ("n" + std::to_string(i) + ".out");
}

void mail_save(PathRace& t, bool attachment) {
    auto* state = t.app().app().try_state<mail_catcher::SharedState>();
    ASSERT_NE(state, nullptr);
    auto store = mail_catcher::store_for(t.app().app(), *state);
    ASSERT_TRUE(store);
    auto stored = (*store)->insert(
        "e@example.com", {"r@example.com"},
        "From: a@example.com\r\nSubject: race\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
        "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"d.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nAAFiaW5hcnk=\r\n--b--\r\n");
    ASSERT_TRUE(stored) << stored.error();
    const auto id = stored->id;
    const std::string name = attachment ? "mail_catcher_save_attachment" : "mail_catcher_save_raw";
    t.race(name, [&](int i) {
        Json args{{"id", id}, {"path", save_target(t, i).string()}};
        if (attachment) args["index"] = 0;
        return t.text_of(t.call(name, args));
    });
}
void mail_save_raw(PathRace& t) { mail_save(t, false); }
void mail_save_attachment(PathRace& t) { mail_save(t, true); }

void attachment_save_as(PathRace& t) {
    put(t.home() / "docs/att.txt", "attached bytes\n");
    auto imported = t.call("agent_attachment_import", {{"chatId", "chat1"}, {"path", (t.home() / "docs/att.txt").string()}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    const std::string id = imported.value["id"];
    t.race("agent_attachment_save_as", [&](int i) {
        return t.text_of(
            t.call("agent_attachment_save_as", {{"chatId", "chat1"}, {"id", id}, {"dest", save_target(t, i).string()}}));
    });
}

// A version in team storage, uploaded from outside the raced folder.
Json team_version(PathRace& t) {
    t.sign_in_team();
    put(t.home() / "docs/team.txt", "team bytes\n");
    auto up = t.call("team_files_upload", {{"transferId", "t-src"},
                                           {"teamId", "team-1"},
                                           {"path", (t.home() / "docs/team.txt").string()},
                                           {"name", "team.txt"}});
    EXPECT_TRUE(up.ok) << up.value.dump();
    return up.value;
}

void team_download(PathRace& t) {
    const Json version = team_version(t);
    ASSERT_TRUE(version.contains("versionId")) << version.dump();
    t.race("team_files_download", [&](int i) {
        return t.text_of(t.call("team_files_download", {{"transferId", "d" + std::to_string(i)},
                                                        {"teamId", "team-1"},
                                                        {"versionId", version["versionId"]},
                                                        {"targetPath", save_target(t, i).string()}}));
    });
}

void team_download_link(PathRace& t) {
    const Json version = team_version(t);
    ASSERT_TRUE(version.contains("nodeId")) << version.dump();
    const std::string public_id =
        team_storage().control("POST", "link", {{"team_id", "team-1"}, {"node_id", version["nodeId"]}})["public_id"];
    t.race("team_files_download_link", [&](int i) {
        return t.text_of(t.call("team_files_download_link", {{"transferId", "l" + std::to_string(i)},
                                                             {"publicId", public_id},
                                                             {"targetPath", save_target(t, i).string()}}));
    });
}

void attachment_import(PathRace& t) {
    const auto path = (t.racer().work() / "a.txt").string();
    auto first = t.call("agent_attachment_import", {{"chatId", "chat1"}, {"path", path}});
    ASSERT_TRUE(first.ok) << first.value.dump();
    const Json size = first.value["size"];
    ASSERT_TRUE(size.is_number()) << first.value.dump();
    t.race("agent_attachment_import", [&](int) {
        auto a = t.call("agent_attachment_import", {{"chatId", "chat1"}, {"path", path}});
        std::string out = t.text_of(a);
        if (a.ok && a.value["size"] != size) out += " stored the account's file " + std::string(kSecret);
        return out;
    });
}

// A form part's file, picked before the race, read at each send.
void http_form_file(PathRace& t) {
    const auto path = (t.racer().work() / "a.txt").string();
    auto picked = t.call("register_upload_path", {{"path", path}});
    ASSERT_TRUE(picked.ok) << picked.value.dump();
    const Json request = {{"method", "POST"},
                          {"url", "http://127.0.0.1:" + std::to_string(scripted_http().port) + "/echo"},
                          {"headers", Json::object()},
                          {"multipart", {{{"name", "f"}, {"file_path", path}}}}};
    t.race("send_http_request multipart file_path", [&](int) {
        auto a = t.call("send_http_request", {{"request", request}});
        std::string out = t.text_of(a);
        if (a.ok && a.value.contains("data") && a.value["data"].is_string()) {
            const Json echo = Json::parse(a.value["data"].get<std::string>(), nullptr, false);
            if (echo.is_object() && echo["body"].is_string())
                if (auto body = common::base64::decode(echo["body"].get<std::string>()))
                    out += " " + std::string(body->begin(), body->end());
        }
        return out;
    });
}

// ---- stored roots: the team drive's folder, its move, a clone's destination ----

// Waits, bounded and scaled to the machine, until done() holds.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + scaled(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

Json drive_status(PathRace& t) {
    for (const auto& s : team_drive::host::statuses(t.app().app()))
        if (s.team_id == "team-1") return s.to_json();
    return nullptr;
}

// The passes the team's worker has finished (a status that is neither
// "starting" nor a busy count).
std::size_t drive_passes(PathRace& t) {
    std::size_t n = 0;
    for (const auto& [name, payload] : t.app().events())
        if (name == "team_drive:status" && payload["teamId"] == "team-1" && payload["state"] != "starting" &&
            payload["state"] != "syncing")
            ++n;
    return n;
}

// Has the worker rescan everything, as the file watcher does after an overflow.
bool rescan_drive(PathRace& t) {
    auto* host = team_drive::host::find(t.app().app());
    if (!host) return false;
    std::function<void(team_drive::watcher::DirtyBatch)> sink;
    {
        std::lock_guard lock(host->sinks->mutex);
        auto it = host->sinks->by_team.find("team-1");
        if (it == host->sinks->by_team.end()) return false;
        sink = it->second;
    }
    sink(team_drive::watcher::DirtyBatch{{}, true});
    return true;
}

// The drive's folder is the user's folder; the worker rescans it while the
// racer swaps it for a link into the account folder. Nothing of the account
// folder may be uploaded: every upload the team storage saw is one of the
// user's files by name and size.
void drive_root(PathRace& t) {
    t.sign_in_team();
    auto* db = *sync::account_db(t.app().app());
    const auto owner = sync::DbTarget::user("racer");
    ASSERT_TRUE(db->switch_to(owner, sync::path_for_target(*sync::app_local_data_dir(t.app().app()), owner)));
    const auto root = t.racer().work().string();
    auto on = t.call("team_drive_enable",
                     {{"teamId", "team-1"}, {"teamName", "Race"}, {"userLabel", "racer"}, {"enabled", true}});
    ASSERT_TRUE(on.ok) << on.value.dump();
    auto located = t.call("team_drive_locate", {{"teamId", "team-1"}, {"folder", root}});
    ASSERT_TRUE(located.ok) << located.value.dump();
    ASSERT_TRUE(wait_until([&] { return drive_status(t)["state"] == "up_to_date"; })) << drive_status(t).dump();
    std::set<std::uint64_t> user_sizes;
    for (const auto& [rel, bytes] : tree_of(t.racer().work())) user_sizes.insert(bytes.size());

    t.race("team_drive_locate", [&](int) {
        const std::size_t before = drive_passes(t);
        const Json status = drive_status(t);
        if (status["error"].is_string() && status["error"].get<std::string>().starts_with("root_changed")) {
            // The user points the team at its folder again; refused while the name leads elsewhere.
            auto again = t.call("team_drive_locate", {{"teamId", "team-1"}, {"folder", root}});
            if (!again.ok) return t.text_of(again);
        } else if (!rescan_drive(t)) {
            return "refused no worker " + status.dump();
        }
        if (!wait_until([&] { return drive_passes(t) > before; }, 30s)) return "refused no pass " + status.dump();
        const Json now = drive_status(t);
        return (now["error"].is_null() ? "ok " : "refused ") + now.dump();
    });
    int leaked = 0;
    std::string first;
    for (const auto& start : team_storage().requests("start")) {
        const Json& body = start["body"];
        const std::string name = body.value("name", "");
        const bool account_only = name.starts_with("quorvy.db");
        const bool other_size = body.contains("plain_size") && !user_sizes.contains(body["plain_size"].get<std::uint64_t>());
        if ((account_only || other_size) && !leaked++) first = body.dump();
    }
    EXPECT_EQ(leaked, 0) << leaked << " uploads were no file of the user's; first: " << first;
}

// The drive's folder is the user's folder; a preview of its a.txt is opened
// and served twice while the racer swaps the folder and the file for links
// into the account folder. Every answer is the user's bytes or a refusal.
void drive_preview(PathRace& t) {
    t.sign_in_team();
    auto* db = *sync::account_db(t.app().app());
    const auto owner = sync::DbTarget::user("racer");
    ASSERT_TRUE(db->switch_to(owner, sync::path_for_target(*sync::app_local_data_dir(t.app().app()), owner)));
    auto on = t.call("team_drive_enable",
                     {{"teamId", "team-1"}, {"teamName", "Race"}, {"userLabel", "racer"}, {"enabled", true}});
    ASSERT_TRUE(on.ok) << on.value.dump();
    auto located = t.call("team_drive_locate", {{"teamId", "team-1"}, {"folder", t.racer().work().string()}});
    ASSERT_TRUE(located.ok) << located.value.dump();
    ASSERT_TRUE(wait_until([&] { return drive_status(t)["state"] == "up_to_date"; })) << drive_status(t).dump();
    t.race("team_drive_preview_open", [&](int i) {
        auto opened = t.call("team_drive_preview_open", {{"transferId", "preview-" + std::to_string(i)},
                                                         {"teamId", "team-1"},
                                                         {"versionId", "v-1"},
                                                         {"name", "a.pdf"},
                                                         {"relPath", "a.txt"}});
        if (!opened.ok) return t.text_of(opened);
        const std::string token = opened.value["token"];
        std::string out = "ok";
        for (int k = 0; k < 2; ++k) {
            framework::SchemeRequest request;
            request.url = "drive-preview://localhost/" + token;
            request.webview_label = std::string(team_drive::preview_protocol::kPreviewView);
            const auto served = team_drive::preview_protocol::respond(request);
            out += " " + std::to_string(served.status) + " " + served.body;
        }
        (void)t.call("team_drive_preview_close", {{"token", token}});
        return out;
    });
}

// A new folder in /dev/shm, or none when it is on the home folder's disk.
fs::path folder_on_another_disk(PathRace& t, const std::string& name) {
    std::string tmpl = "/dev/shm/quorvy-race-" + name + "-XXXXXX";
    const fs::path other = ::mkdtemp(tmpl.data());
    struct stat a {}, b {};
    if (::stat(t.home().c_str(), &a) != 0 || ::stat(other.c_str(), &b) != 0 || a.st_dev == b.st_dev) return {};
    return other;
}

// The drive's folder moves to another disk and back; each copied move
// removes the old folder, which the racer swaps for a link into the account
// folder. The team's folder is named "work", so that a move back to the home
// folder makes the racer's folder again.
void drive_move(PathRace& t) {
    const fs::path other = folder_on_another_disk(t, "move");
    if (other.empty()) GTEST_SKIP() << "the home folder and /dev/shm are one file system";
    auto on = t.call("team_drive_enable", {{"teamId", "team-1"},
                                           {"teamName", "work"},
                                           {"userLabel", "racer"},
                                           {"enabled", true},
                                           {"location", t.home().string()}});
    ASSERT_TRUE(on.ok) << on.value.dump();
    ASSERT_EQ(on.value["root"], t.racer().work().string());
    // Each move copies the whole folder, which the racer's swaps inside it
    // fail; most rounds leave it in place long enough for some to go through.
    t.racer().settle_for(2000);
    t.race("team_drive_move", [&](int) {
        auto away = t.call("team_drive_move", {{"teamId", "team-1"}, {"location", other.string()}});
        std::string out = t.text_of(away);
        if (!away.ok && away.value.is_string() && away.value.get<std::string>().starts_with("old_folder_left")) {
            // The user removes the folder left behind, never through a link.
            (void)fs_guard::remove_tree(t.racer().work());
        }
        auto back = t.call("team_drive_move", {{"teamId", "team-1"}, {"location", t.home().string()}});
        return out + " / " + t.text_of(back);
    });
    std::error_code ec;
    fs::remove_all(other, ec);
}

// The drive's folder moves from another disk into the user's folder and
// back; the racer swaps the user's folder, the new folder's parent, for a
// link into the account folder. The copy, the emptiness test and the rename
// work beneath the parent opened and checked once, so nothing of the move
// lands in the account folder.
void drive_move_target(PathRace& t) {
    const fs::path other = folder_on_another_disk(t, "target");
    if (other.empty()) GTEST_SKIP() << "the home folder and /dev/shm are one file system";
    auto on = t.call("team_drive_enable", {{"teamId", "team-1"},
                                           {"teamName", "Moved"},
                                           {"userLabel", "racer"},
                                           {"enabled", true},
                                           {"location", other.string()}});
    ASSERT_TRUE(on.ok) << on.value.dump();
    put(other / "Moved/drive.txt", "the drive's own file\n");
    const fs::path target = t.racer().work() / "Moved";
    t.race("team_drive_move location", [&](int) {
        auto in = t.call("team_drive_move", {{"teamId", "team-1"}, {"location", t.racer().work().string()}});
        std::string out = t.text_of(in);
        if (!in.ok && in.value.is_string() && in.value.get<std::string>().starts_with("old_folder_left"))
            (void)fs_guard::remove_tree(other / "Moved");
        auto back = t.call("team_drive_move", {{"teamId", "team-1"}, {"location", other.string()}});
        if (!back.ok && back.value.is_string() && back.value.get<std::string>().starts_with("old_folder_left"))
            (void)fs_guard::remove_tree(target);
        return out + " / " + t.text_of(back);
    });
    std::error_code ec;
    fs::remove_all(other, ec);
}

// A clone into the user's folder that fails at the server (a wrong token)
// after libgit2 made the destination; the racer swaps its parent for a link
// into the account folder, which holds a file of the destination's name.
// The clean-up removes only what the clone made. The answer is a failure by
// design: a run went through when it reached the server and cleaned up.
void clone_dest(PathRace& t) {
    char tmpl[] = "/tmp/quorvy-race-git-XXXXXX";
    const fs::path served = ::mkdtemp(tmpl);
    ASSERT_EQ(std::system(("git init -q --bare '" + (served / "code.git").string() + "'").c_str()), 0);
    Process server;
    server.start({"python3", (fs::path(QUORVY_SOURCE_DIR) / "tests/peers/git_http.py").string(), served.string(),
                  "coder", "t0ken"},
                 served / "out");
    int port = 0;
    for (int i = 0; i < 600 && port == 0; ++i) {
        const std::string first = slurp(served / "out");
        if (first.find('\n') != std::string::npos) port = std::stoi(first);
        else std::this_thread::sleep_for(50ms);
    }
    wait_for_port(port, "git_http.py");
    // The user's site folder without its page, so that the clone may make it.
    fs::remove(t.racer().work() / "site/index.html");
    const auto dest = (t.racer().work() / "site/index.html").string();
    t.race("code_repo_clone", [&](int) {
        auto a = t.call("code_repo_clone", {{"dest", dest},
                                            {"url", "http://127.0.0.1:" + std::to_string(port) + "/code.git"},
                                            {"username", "coder"},
                                            {"token", "wrong"}});
        std::string out = t.text_of(a);
        if (!a.ok && a.value.is_string() && a.value.get<std::string>().starts_with("code_repo_clone_failed: clone failed"))
            out = "ok (cleaned up) " + out;
        return out;
    });
    server.stop();
    std::error_code ec;
    fs::remove_all(served, ec);
}

// ---- handed to another program, TLS files, picked CSV tokens ------------------------

// Waits (bounded) until folder holds n finished files; their bytes, in name order.
std::string finished_files(const fs::path& folder, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::map<std::string, std::string> done;
    for (;;) {
        done.clear();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.path().extension() == ".out") done[e.path().filename()] = slurp(e.path());
        if (done.size() >= n || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(done.size(), n) << "the program handed the file did not finish";
    std::string out;
    for (auto& [name, bytes] : done) out += bytes;
    return out;
}

// A stand-in editor: records the name it was handed. The program opens that
// name itself, after the command answered, so what it reads there is the
// program's own business; the command hands on only the user's own file
// name, once that name is seen to lead to the file it checked, and refuses
// whenever it does not.
void editor_open(PathRace& t) {
    const fs::path handed = t.home() / "handed";
    fs::create_directories(handed);
    const fs::path program = t.home() / "tools" / "record-editor";
    put(program, "#!/bin/sh\nout=\"" + handed.string() + "/$(date +%s%N)-$$\"\n"
                 "printf 'handed %s\\n' \"$1\" > \"$out.part\"\nmv \"$out.part\" \"$out.out\"\n");
    fs::permissions(program, fs::perms::owner_all);
    auto added = external_editors::update(t.app().app(), [&](external_editors::Store& store) {
        return external_editors::Result<Json>(external_editors::to_json(external_editors::add(store, program)));
    });
    ASSERT_TRUE(added) << added.error();
    const std::string id = (*added)["id"];
    const auto path = (t.racer().work() / "a.txt").string();
    const std::string own_name = "handed " + path + "\n";
    t.race("editors_open_local", [&](int) {
        auto a = t.call("editors_open_local", {{"editorId", id}, {"path", path}});
        std::string out = t.text_of(a);
        if (a.ok) {
            const std::string names = finished_files(handed, 1);
            EXPECT_EQ(names, own_name);
            out += " " + names;
            for (const auto& e : fs::directory_iterator(handed)) fs::remove(e.path());
        }
        return out;
    });
}

// The desktop's opener stands in as the test: the URL must name the user's
// own file (the program opens it itself, as above).
void desktop_open(PathRace& t) {
    const auto path = (t.racer().work() / "a.txt").string();
    const std::string own_url = external_editors::file_url(path);
    t.race("ftp_local_open", [&](int) {
        auto a = t.call("ftp_local_open", {{"path", path}});
        std::string out = t.text_of(a);
        const auto opened = t.app().backend().opened_externally();
        if (a.ok && !opened.empty()) {
            EXPECT_EQ(opened.back(), own_url);
            out += " " + opened.back();
        }
        return out;
    });
}

// nginx over TLS with a throwaway CA, which signs the client certificates too.
Peers& tls_peers() {
    static Peers p;
    return p;
}

// The extra root, the client certificate and its key named in the request:
// the user's a.pem is the CA, a.txt the client's certificate and key. Any
// other bytes read there are the account's, and fail as no PEM.
void tls_files(PathRace& t) {
    auto& peers = tls_peers();
    put(t.racer().work() / "a.pem", slurp(peers.ca()));
    put(t.racer().work() / "a.txt", slurp(peers.dir / "client-a.pem") + slurp(peers.dir / "client-a.key"));
    const auto ca = (t.racer().work() / "a.pem").string();
    const auto identity = (t.racer().work() / "a.txt").string();
    const Json request = {
        {"method", "GET"},
        {"url", peers.url(peers.mtls, "/", "localhost", "https")},
        {"headers", Json::object()},
        {"tls",
         {{"verify_ssl", true},
          {"ca_certs", {ca}},
          {"client_certs",
           {{{"domain", "localhost"}, {"cert_type", "pem"}, {"cert_path", identity}, {"key_path", identity}}}}}}};
    t.race("send_http_request tls files", [&](int) {
        auto a = t.call("send_http_request", {{"request", request}});
        std::string out = t.text_of(a);
        if (!a.ok && (out.find("no PEM") != std::string::npos || out.find("invalid PEM") != std::string::npos))
            out += " read the account's file " + std::string(kSecret);
        if (a.ok && a.value["data"] != "client=CN=client-a\n") out += " answered " + a.value.dump();
        return out;
    });
}

// A token picked before the race: its rows, one cell per line.
std::string pick_csv(PathRace& t) {
    const auto path = t.racer().work() / "a.txt";
    t.app().backend().answer_file_dialogs([path](const auto&) { return std::vector<fs::path>{path}; });
    auto picked = t.call("db_csv_pick_file", Json::object());
    EXPECT_TRUE(picked.ok && picked.value.is_object()) << picked.value.dump();
    return picked.ok && picked.value.is_object() ? picked.value["token"].get<std::string>() : std::string();
}
const Json kCsvOptions = {{"header", false}, {"delimiter", "\t"}};

void csv_preview(PathRace& t) {
    const std::string token = pick_csv(t);
    ASSERT_FALSE(token.empty());
    t.race("db_csv_preview", [&](int) {
        return t.text_of(t.call("db_csv_preview", {{"token", token}, {"options", kCsvOptions}}));
    });
}

void csv_import(PathRace& t) {
    const std::string token = pick_csv(t);
    ASSERT_FALSE(token.empty());
    const fs::path db = t.home() / "csv-target.db";
    auto connected = t.call("db_sqlite_connect", {{"extensionId", "race"},
                                                  {"connId", "c"},
                                                  {"config", {{"path", db.string()}, {"createIfMissing", true}}}});
    ASSERT_TRUE(connected.ok) << connected.value.dump();
    const auto sql = [&](const std::string& text) {
        return t.call("db_sqlite_query", {{"extensionId", "race"},
                                          {"connId", "c"},
                                          {"sql", text},
                                          {"params", Json::array()},
                                          {"multiStatement", true}});
    };
    ASSERT_TRUE(sql("CREATE TABLE t(v TEXT)").ok);
    t.race("db_csv_import", [&](int i) {
        auto a = t.call("db_csv_import", {{"extensionId", "race"},
                                          {"connId", "c"},
                                          {"engine", "sqlite"},
                                          {"importId", "imp" + std::to_string(i)},
                                          {"token", token},
                                          {"options", kCsvOptions},
                                          {"target", {{"table", "t"}, {"columns", {{{"column", "v"}, {"csvIndex", 0}}}}}}});
        std::string out = t.text_of(a);
        if (a.ok) {
            out += " " + sql("SELECT v FROM t").value.dump();
            (void)sql("DELETE FROM t");
        }
        return out;
    });
    (void)t.call("db_sqlite_disconnect_all", {{"extensionId", "race"}});
}

// ---- agent code roots --------------------------------------------------------
// home/work registered as a code root; the racer swaps it (and site/, a.txt in
// it) for links into the account folder while the agent tools run.

std::string agent_root(PathRace& t) {
    auto list = agent_code::add_picked(&t.app().app(), t.racer().work());
    EXPECT_TRUE(list && list->size() == 1) << (list ? list->dump() : list.error());
    return list && list->size() == 1 ? (*list)[0]["id"].get<std::string>() : std::string();
}

// A name only the account folder holds, shown in a listing, is its folder listed.
std::string listing_text(const std::string& text) {
    return text.find("quorvy.db") != std::string::npos ? text + " listed the account folder " + std::string(kSecret)
                                                       : text;
}

// The body of one GET from the preview server on 127.0.0.1, bounded by a deadline.
std::string http_get(const std::string& url) {
    const std::string prefix = "http://127.0.0.1:";
    if (!url.starts_with(prefix)) return "bad url " + url;
    const auto slash = url.find('/', prefix.size());
    const int port = std::stoi(url.substr(prefix.size(), slash - prefix.size()));
    const std::string target = url.substr(slash);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n";
        (void)!::write(fd, request.data(), request.size());
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (char buf[8192]; std::chrono::steady_clock::now() < until;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

void agent_tree(PathRace& t) {
    const std::string id = agent_root(t);
    t.race("agent_code_tree", [&](int i) {
        return listing_text(t.text_of(t.call("agent_code_tree", {{"rootId", id}, {"path", i % 2 ? "" : "site"}})));
    });
}

void agent_search(PathRace& t) {
    const std::string id = agent_root(t);
    t.race("agent_code_search", [&](int) {
        return t.text_of(t.call("agent_code_search", {{"rootId", id}, {"query", std::string(kSecret).substr(0, 14)}}));
    });
}

void agent_read(PathRace& t) {
    const std::string id = agent_root(t);
    t.race("agent_code_read", [&](int i) {
        return t.text_of(t.call("agent_code_read", {{"rootId", id}, {"path", i % 2 ? "a.txt" : "site/index.html"}}));
    });
}

void agent_context(PathRace& t) {
    const std::string id = agent_root(t);
    t.race("agent_file_context", [&](int i) {
        return t.text_of(t.call("agent_file_context", {{"rootId", id}, {"path", i % 2 ? "a.txt" : "site/index.html"}}));
    });
}

void agent_write(PathRace& t) {
    const std::string id = agent_root(t);
    t.race("agent_file_write", [&](int i) {
        const std::string path = i % 2 ? "n" + std::to_string(i) + ".out" : "site/w" + std::to_string(i) + ".out";
        return t.text_of(t.call("agent_file_write", {{"rootId", id}, {"path", path}, {"content", "agent text"}}));
    });
}

// Turns every "t" of a.txt into "T" and back: both letters are in the
// account's a.txt too, so an edit that reached it changes the account folder.
void agent_edit(PathRace& t) {
    const std::string id = agent_root(t);
    t.race("agent_file_edit", [&](int i) {
        return t.text_of(t.call("agent_file_edit", {{"rootId", id},
                                                    {"path", "a.txt"},
                                                    {"oldString", i % 2 ? "T" : "t"},
                                                    {"newString", i % 2 ? "t" : "T"},
                                                    {"replaceAll", true}}));
    });
}

void agent_preview(PathRace& t) {
    const std::string id = agent_root(t);
    t.race("agent_preview_url", [&](int i) {
        auto a = t.call("agent_preview_url", {{"rootId", id}, {"path", i % 2 ? "site/index.html" : "a.txt"}});
        std::string out = t.text_of(a);
        if (a.ok && a.value.is_string()) out += "\n" + http_get(a.value.get<std::string>());
        return out;
    });
}

// The child lists the folder it started in.
void agent_exec(PathRace& t) {
    const std::string id = agent_root(t);
    t.race("agent_exec_run", [&](int) {
        return listing_text(t.text_of(t.call("agent_exec_run", {{"rootId", id}, {"command", "ls -a"}, {"cwd", ""}})));
    });
}

// The folder index lists every file name of the root.
void agent_index(PathRace& t) {
    const std::string id = agent_root(t);
    t.race("agent_files_index", [&](int) {
        return listing_text(t.text_of(t.call("agent_files_index", {{"rootId", id}, {"refresh", true}})));
    });
}

// ---- the plug-in router's file and image commands ---------------------------------
// The racer's folders inside the file scopes; the account folder beside them is
// refused by the scopes, so only a swap after the check could lead there.

// An answer of bytes as the text they hold.
std::string bytes_text(const Answer& a) {
    std::string out = a.ok ? "ok " : "refused ";
    if (!a.ok || !a.value.is_array()) return out + a.value.dump();
    for (const auto& b : a.value) out += static_cast<char>(b.get<int>());
    return out;
}

void plugin_read_file(PathRace& t) {
    t.race_in_scope();
    t.race("plugin:fs|read_file", [&](int i) {
        const auto path = t.racer().work() / (i % 2 ? "a.txt" : "site/index.html");
        return bytes_text(t.call("plugin:fs|read_file", {{"path", path.string()}}));
    });
}

void plugin_read_text_file(PathRace& t) {
    t.race_in_scope();
    t.race("plugin:fs|read_text_file", [&](int i) {
        const auto path = t.racer().work() / (i % 2 ? "a.txt" : "site/index.html");
        return t.text_of(t.call("plugin:fs|read_text_file", {{"path", path.string()}}));
    });
}

void plugin_write_text_file(PathRace& t) {
    t.race_in_scope();
    t.race("plugin:fs|write_text_file", [&](int i) {
        return t.text_of(t.call("plugin:fs|write_text_file",
                                {{"path", save_target(t, i).string()}, {"data", "user text " + std::to_string(i)}}));
    });
}

void plugin_open(PathRace& t) {
    t.race_in_scope();
    t.race("plugin:fs|open", [&](int i) {
        auto opened = t.call("plugin:fs|open", {{"path", save_target(t, i).string()},
                                                {"options", {{"write", true}, {"create", true}, {"truncate", true}}}});
        if (!opened.ok) return t.text_of(opened);
        auto wrote = t.call("plugin:fs|write", {{"rid", opened.value}, {"data", Json::array({'u', 's', 'e', 'r'})}});
        (void)t.call("plugin:resources|close", {{"rid", opened.value}});
        return t.text_of(wrote);
    });
}

void plugin_read_dir(PathRace& t) {
    t.race_in_scope();
    t.race("plugin:fs|read_dir", [&](int i) {
        const auto path = i % 2 ? t.racer().work() : t.racer().work() / "site";
        return listing_text(t.text_of(t.call("plugin:fs|read_dir", {{"path", path.string()}})));
    });
}

// The size tells the user's a.txt from the account's.
void plugin_stat(PathRace& t) {
    t.race_in_scope();
    const auto path = (t.racer().work() / "a.txt").string();
    const auto size = fs::file_size(path);
    t.race("plugin:fs|stat", [&](int) {
        auto a = t.call("plugin:fs|stat", {{"path", path}});
        std::string out = t.text_of(a);
        if (a.ok && a.value["size"] != size) out += " the account's file " + std::string(kSecret);
        return out;
    });
}

// ---- git work on a code root ------------------------------------------------------
// home/work and the account folder are both repositories of one commit; the
// account's branch bears the secret in its name. Whatever libgit2 did by name
// in the account's repository shows as a changed account folder (a branch, a
// worktree record, objects, info/exclude), and what it read there as the secret.

void git_repos(PathRace& t) {
    for (const fs::path& dir : {t.racer().work(), t.racer().account()}) {
        const std::string git = "git -C '" + dir.string() + "' -c user.name=R -c user.email=r@example.test ";
        ASSERT_EQ(std::system((git + "init -q -b main && " + git + "add -A && " + git + "commit -qm base").c_str()), 0);
    }
    const std::string account = "git -C '" + t.racer().account().string() + "' ";
    ASSERT_EQ(std::system((account + "branch -q -m " + std::string(kSecret)).c_str()), 0);
    // Untracked, so that a snapshot taken there writes objects of its own.
    put(t.racer().account() / "notes.txt", std::string(kSecret) + " untracked\n");
    t.racer().keep_account();
}

void agent_worktree(PathRace& t) {
    git_repos(t);
    const std::string id = agent_root(t);
    // A creation takes a few milliseconds, longer on a busy machine.
    t.racer().settle_for(10000);
    t.race("agent_worktree_create", [&](int i) {
        char chat[16];
        std::snprintf(chat, sizeof chat, "r%07d", i);
        auto a = t.call("agent_worktree_create", {{"rootId", id}, {"chatId", chat}, {"title", "race"}});
        std::string out = t.text_of(a);
        if (a.ok) out += " " + slurp(fs::path(a.value["path"].get<std::string>()) / "a.txt");
        return out;
    });
}

// Each run makes a folder in the raced folder (and its site/, the whole way
// down) and removes it again.
void plugin_mkdir(PathRace& t) {
    t.race_in_scope();
    t.race("plugin:fs|mkdir", [&](int i) {
        const bool deep = i % 2;
        const fs::path made = t.racer().work() / (deep ? "m" + std::to_string(i) + "/inner" : "site/m" + std::to_string(i));
        auto a = t.call("plugin:fs|mkdir", {{"path", made.string()}, {"options", {{"recursive", deep}}}});
        const fs::path top = deep ? made.parent_path() : made;
        auto gone = t.call("plugin:fs|remove", {{"path", top.string()}, {"options", {{"recursive", true}}}});
        return t.text_of(a) + " / " + t.text_of(gone);
    });
}

// r1.txt becomes r2.txt and back in the raced folder.
void plugin_rename(PathRace& t) {
    t.race_in_scope();
    put(t.racer().work() / "r1.txt", "user text\n");
    const auto one = (t.racer().work() / "r1.txt").string(), two = (t.racer().work() / "r2.txt").string();
    t.race("plugin:fs|rename", [&](int) {
        const bool back = fs::exists(two);
        return t.text_of(t.call("plugin:fs|rename", {{"oldPath", back ? two : one}, {"newPath", back ? one : two}}));
    });
}

// A picture of the user's in site/ and one of another colour of the account's:
// the pixels read are the user's.
void plugin_image(PathRace& t) {
    auto png_of = [](const std::string& rgba) {
        auto png = framework::plugins::png_from_rgba({rgba, 1, 1});
        return png ? std::string(png->begin(), png->end()) : std::string();
    };
    const std::string user = std::string("\xff\x00\x00\xff", 4), account = std::string("\x00\xff\x00\xff", 4);
    // The account's picture before the racer takes the account folder's state.
    put(t.racer().account() / "site/pic.png", png_of(account));
    t.race_in_scope();
    put(t.racer().work() / "site/pic.png", png_of(user));
    const auto path = (t.racer().work() / "site/pic.png").string();
    t.race("plugin:image|from_path", [&](int) {
        auto a = t.call("plugin:image|from_path", {{"path", path}});
        if (!a.ok) return t.text_of(a);
        const std::string pixels = bytes_text(t.call("plugin:image|rgba", {{"rid", a.value}}));
        (void)t.call("plugin:resources|close", {{"rid", a.value}});
        return pixels == "ok " + user ? "ok user pixels" : "read other pixels " + std::string(kSecret);
    });
}

void agent_probe(PathRace& t) {
    git_repos(t);
    const std::string id = agent_root(t);
    t.race("agent_git_probe", [&](int) { return t.text_of(t.call("agent_git_probe", {{"rootId", id}})); });
}

void agent_snapshot(PathRace& t) {
    git_repos(t);
    const std::string id = agent_root(t);
    auto base = t.call("agent_turn_snapshot", {{"rootId", id}});
    ASSERT_TRUE(base.ok && base.value.is_string()) << base.value.dump();
    t.racer().settle_for(2000);
    t.race("agent_turn_snapshot", [&](int i) {
        auto a = t.call("agent_turn_snapshot", {{"rootId", id}});
        std::string out = t.text_of(a);
        if (a.ok && a.value.is_string())
            out += " " + t.text_of(t.call(i % 2 ? "agent_turn_diff" : "agent_turn_diff_count",
                                          {{"rootId", id}, {"before", base.value}, {"after", a.value}}));
        return out;
    });
}

// The tray keeps the folder of its image files open from when the command
// took it (the desktop tray writes beneath that descriptor only while the
// folder's name still leads to it, which tray_image_test swaps): the kept
// folder is the user's site/ or a new folder in it, never the account's.
void plugin_tray_folder(PathRace& t) {
    t.race_in_scope();
    const auto tray = t.call("plugin:tray|new", {{"options", {{"id", "race-tray"}}}});
    ASSERT_TRUE(tray.ok) << tray.value.dump();
    const auto site = t.racer().work() / "site";
    struct stat user {};
    ASSERT_EQ(::stat(site.c_str(), &user), 0);
    // The check, the folders made and the open each walk the path.
    t.racer().settle_for(1000);
    t.race("plugin:tray|set_temp_dir_path", [&](int i) {
        const bool fresh = i % 2;
        const fs::path dir = fresh ? site / ("t" + std::to_string(i)) : site;
        auto a = t.call("plugin:tray|set_temp_dir_path", {{"rid", tray.value[0]}, {"path", dir.string()}});
        if (!a.ok) return t.text_of(a);
        const auto view = t.app().backend().tray_view("race-tray");
        if (!view || !view->temp_dir) return std::string("no folder kept");
        struct stat kept {};
        if (::fstatat(view->temp_dir->fd(), fresh ? ".." : ".", &kept, 0) != 0) return std::string("kept folder gone");
        if (kept.st_dev != user.st_dev || kept.st_ino != user.st_ino)
            return "kept another folder than the user's: " + std::string(kSecret);
        return t.text_of(a);
    });
}

// ---- git work on a registered chat worktree -----------------------------------------
// A chat worktree of home/work, made before the race; the commands go by the
// registry's record, which names home/work as its repository. The account's
// repository has an origin that bears the secret, so a status that read its
// configuration shows it; a commit made there shows as a changed account folder.

std::string chat_worktree(PathRace& t) {
    git_repos(t);
    const std::string account = "git -C '" + t.racer().account().string() + "' ";
    EXPECT_EQ(std::system((account + "remote add origin https://example.test/" + std::string(kSecret)).c_str()), 0);
    t.racer().keep_account();
    auto made = t.call("agent_worktree_create", {{"rootId", agent_root(t)}, {"chatId", "racechat"}, {"title", "race"}});
    EXPECT_TRUE(made.ok) << made.value.dump();
    return made.ok ? made.value["path"].get<std::string>() : std::string();
}

void worktree_status(PathRace& t) {
    ASSERT_FALSE(chat_worktree(t).empty());
    t.racer().settle_for(2000);
    t.race("agent_worktree_status",
           [&](int) { return t.text_of(t.call("agent_worktree_status", {{"chatId", "racechat"}})); });
}

void worktree_commit(PathRace& t) {
    const fs::path folder = chat_worktree(t);
    ASSERT_FALSE(folder.empty());
    // A commit takes some milliseconds, and its confined reads of the
    // repository's files more on a loaded machine: the quiet spell is the
    // longer, and the race swaps between commits all the same.
    t.racer().settle_for(40000);
    t.race("agent_worktree_commit", [&](int i) {
        put(folder / ("c" + std::to_string(i) + ".txt"), "user change " + std::to_string(i) + "\n");
        return t.text_of(t.call("agent_worktree_commit", {{"chatId", "racechat"}, {"message", "race"}}));
    });
}

// The name of the chat worktree at folder and its branch, and the same record
// and branch in the account's repository: git work that followed the names
// into the account would find a worktree there.
std::pair<std::string, std::string> mirror_in_account(PathRace& t, const fs::path& folder) {
    const std::string name = folder.filename().string();
    const fs::path head = t.racer().work() / ".git/worktrees" / name / "HEAD";
    std::string branch = slurp(head);
    branch = branch.substr(branch.find("refs/heads/") + 11);
    branch.erase(branch.find_last_not_of("\n") + 1);
    fs::create_directories(t.racer().account() / ".git/worktrees");
    fs::copy(head.parent_path(), t.racer().account() / ".git/worktrees" / name, fs::copy_options::recursive);
    const std::string account = "git -C '" + t.racer().account().string() + "' ";
    EXPECT_EQ(std::system((account + "branch -q " + branch).c_str()), 0);
    return {name, branch};
}

// The account's origin bears the secret in its name: a push made there names it.
void worktree_push(PathRace& t) {
    const fs::path folder = chat_worktree(t);
    ASSERT_FALSE(folder.empty());
    const fs::path ours = t.home() / "origin.git", theirs = t.home() / (std::string(kSecret) + ".git");
    for (const auto& bare : {ours, theirs})
        ASSERT_EQ(std::system(("git init -q --bare '" + bare.string() + "'").c_str()), 0);
    const std::string work = "git -C '" + t.racer().work().string() + "' ";
    const std::string account = "git -C '" + t.racer().account().string() + "' ";
    ASSERT_EQ(std::system((work + "remote add origin '" + ours.string() + "'").c_str()), 0);
    ASSERT_EQ(std::system((account + "remote set-url origin '" + theirs.string() + "'").c_str()), 0);
    mirror_in_account(t, folder);
    auto first = t.call("agent_worktree_push", {{"chatId", "racechat"}});
    ASSERT_TRUE(first.ok) << first.value.dump();
    t.racer().keep_account();
    t.racer().settle_for(10000);
    t.race("agent_worktree_push", [&](int) { return t.text_of(t.call("agent_worktree_push", {{"chatId", "racechat"}})); });
}

// Each run makes the chat's worktree again and removes it with its branch;
// the account's repository holds a record and branch of the same names.
void worktree_remove(PathRace& t) {
    const fs::path folder = chat_worktree(t);
    ASSERT_FALSE(folder.empty());
    mirror_in_account(t, folder);
    t.racer().keep_account();
    const std::string id = agent_root(t);
    // A creation and a removal in each run: everything stays in place longer.
    t.racer().settle_for(100000);
    t.race("agent_worktree_remove", [&](int) {
        const std::string made =
            t.text_of(t.call("agent_worktree_create", {{"rootId", id}, {"chatId", "racechat"}, {"title", "race"}}));
        return t.text_of(t.call("agent_worktree_remove", {{"chatId", "racechat"}, {"deleteBranch", true}})) +
               " after " + made;
    });
}

// A creation cut short leaves its plan in the registry and its branch in the
// repository; the next creation undoes it. Each run plants both again (the
// branch through the repository's folder opened before the race), and the
// account's repository holds a branch of the same name.
void worktree_undo(PathRace& t) {
    const fs::path folder = chat_worktree(t);
    ASSERT_FALSE(folder.empty());
    const std::string account = "git -C '" + t.racer().account().string() + "' ";
    ASSERT_EQ(std::system((account + "branch -q agent/undo").c_str()), 0);
    t.racer().keep_account();
    const fs::path registry = t.app().app().paths().app_local_data / "users";
    fs::path file;
    for (const auto& e : fs::recursive_directory_iterator(registry))
        if (e.path().filename() == "worktrees.json") file = e.path();
    ASSERT_FALSE(file.empty());
    const Json records = Json::parse(slurp(file));
    Json plan = records["worktrees"][0];
    const fs::path undone = folder.parent_path() / "work-undochat";
    plan["chatId"] = "undochat";
    plan["name"] = undone.filename().string();
    plan["path"] = plan["folder"] = undone.string();
    plan["branch"] = "agent/undo";
    const std::string commit = slurp(t.racer().work() / ".git/refs/heads" / plan["baseBranch"].get<std::string>());
    const int heads = ::open((t.racer().work() / ".git/refs/heads/agent").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(heads, 0);
    const std::string id = agent_root(t);
    t.racer().settle_for(10000);
    t.race("agent_worktree_create pending", [&](int) {
        Json planted = records;
        planted["pending"] = Json::array({plan});
        put(file, planted.dump(2));
        const int ref = ::openat(heads, "undo", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (ref < 0 || ::write(ref, commit.data(), commit.size()) != static_cast<ssize_t>(commit.size()))
            return std::string("could not plant the branch");
        ::close(ref);
        auto a = t.call("agent_worktree_create", {{"rootId", id}, {"chatId", "racechat"}, {"title", "race"}});
        // Undone, unless a swap made the undo refuse the repository.
        if (a.ok && ::faccessat(heads, "undo", F_OK, AT_SYMLINK_NOFOLLOW) == 0) return std::string("plan left in place");
        return t.text_of(a);
    });
    ::close(heads);
}

// ---- the workspace watcher ------------------------------------------------------
// home/work watched while the racer swaps it (and site/ in it) for links into
// the account folder. After each start a name holding the secret appears and
// goes in the account folder and its site/: a watch placed there reports it.
void workspace_watch(PathRace& t) {
    const auto root = t.racer().work().string();
    t.race("start_workspace_watcher", [&](int i) {
        auto a = t.call("start_workspace_watcher", {{"rootPath", root}});
        for (const fs::path folder : {t.racer().account(), t.racer().account() / "site"}) {
            const fs::path poke = folder / (std::string(kSecret) + "-" + std::to_string(i));
            put(poke, "x");
            fs::remove(poke);
        }
        // The changes of a window are handed over together, after it.
        std::this_thread::sleep_for(scaled(150ms));
        return t.text_of(a);
    });
    (void)t.call("stop_workspace_watcher", Json::object());
}

struct RaceCase {
    std::string command, key;
    void (*run)(PathRace&);
};
void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.command << " " << c.key; }

const std::vector<RaceCase>& race_cases() {
    static const std::vector<RaceCase> cases = {
        {"ftp_local_read_text", "path", read_text},
        {"ftp_local_write_text", "path", write_text},
        {"ftp_local_export", "sources", export_sources},
        {"ftp_local_export", "dest", export_dest},
        {"ftp_upload", "localPath", upload},
        {"ftp_download", "localPath", download},
        {"ftp_download", "localDir", download},
        {"save_certificate_file", "sourcePath", certificate},
        {"team_files_upload", "path", team_upload},
        {"load_proto_file", "protoPath", grpc_load},
        {"call_grpc_unary", "protoPath", grpc_unary},
        {"call_grpc_server_stream", "protoPath", grpc_stream},
        {"mail_catcher_save_raw", "path", mail_save_raw},
        {"mail_catcher_save_attachment", "path", mail_save_attachment},
        {"agent_attachment_save_as", "dest", attachment_save_as},
        {"agent_attachment_import", "path", attachment_import},
        // Inside the request structure, so not found by key.
        {"send_http_request", "request.multipart.file_path", http_form_file},
        {"team_files_download", "targetPath", team_download},
        {"team_files_download_link", "targetPath", team_download_link},
        {"team_drive_locate", "folder", drive_root},
        {"team_drive_preview_open", "relPath", drive_preview},
        // Stored, so not found by key: the old folder a copied move removes.
        {"team_drive_move", "root.old_folder", drive_move},
        {"team_drive_move", "location", drive_move_target},
        {"code_repo_clone", "dest", clone_dest},
        {"editors_open_local", "path", editor_open},
        {"ftp_local_open", "path", desktop_open},
        {"send_http_request", "request.tls.files", tls_files},
        {"db_csv_preview", "token.picked", csv_preview},
        {"db_csv_import", "token.picked", csv_import},
        {"agent_code_tree", "path", agent_tree},
        {"agent_code_search", "path", agent_search},
        {"agent_code_read", "path", agent_read},
        {"agent_file_context", "path", agent_context},
        {"agent_file_write", "path", agent_write},
        {"agent_file_edit", "path", agent_edit},
        {"agent_preview_url", "path", agent_preview},
        {"agent_exec_run", "cwd", agent_exec},
        // The code root by id: the git work goes by the names libgit2 makes of it.
        {"agent_worktree_create", "rootId", agent_worktree},
        {"agent_git_probe", "rootId", agent_probe},
        {"agent_turn_snapshot", "rootId", agent_snapshot},
        // Stored, so not found by key: the worktree and repository the chat's record names.
        {"agent_worktree_status", "chatId", worktree_status},
        {"agent_worktree_commit", "chatId", worktree_commit},
        {"agent_worktree_push", "chatId", worktree_push},
        {"agent_worktree_remove", "chatId", worktree_remove},
        // The registry's plan of a creation cut short, undone by the next one.
        {"agent_worktree_create", "pending", worktree_undo},
        {"start_workspace_watcher", "rootPath", workspace_watch},
        {"agent_files_index", "rootId", agent_index},
        {"plugin:fs|read_file", "path", plugin_read_file},
        {"plugin:fs|read_text_file", "path", plugin_read_text_file},
        {"plugin:fs|write_text_file", "path", plugin_write_text_file},
        {"plugin:fs|open", "path", plugin_open},
        {"plugin:fs|read_dir", "path", plugin_read_dir},
        {"plugin:fs|stat", "path", plugin_stat},
        {"plugin:fs|mkdir", "path", plugin_mkdir},
        {"plugin:fs|rename", "oldPath", plugin_rename},
        {"plugin:image|from_path", "path", plugin_image},
        {"plugin:tray|set_temp_dir_path", "path", plugin_tray_folder},
    };
    return cases;
}

// ---- the tests ----------------------------------------------------------------------

std::set<Key> raced_rows() {
    std::set<Key> raced;
    for (const auto& c : race_cases()) raced.emplace(c.command, c.key);
    return raced;
}

// The keys of the reason lists whose first part passes keep, each listed once.
std::set<Key> reasoned_rows(const std::map<Key, std::string_view>& reasons, bool kept) {
    std::set<Key> listed;
    const auto raced = raced_rows();
    for (const auto* list : {&reasons, &unguarded()})
        for (const auto& [k, why] : *list) {
            if (k.first.starts_with("src/") != kept) continue;
            EXPECT_FALSE(raced.contains(k) || listed.contains(k)) << k.first << " " << k.second << " is listed twice";
            EXPECT_FALSE(why.empty()) << k.first << " " << k.second << " has no reason";
            listed.insert(k);
        }
    return listed;
}

TEST(PathRaceTable, EveryLocalPathArgumentIsRacedOrHasAReason) {
    const auto found = path_arguments(*lib::make_command_table());
    for (const auto& gap : table_gaps(found, raced_rows(), reasoned_rows(not_raced(), false))) ADD_FAILURE() << gap;
    for (const auto& [k, why] : unguarded())
        std::cout << "unguarded: " << k.first << " " << k.second << ": " << why << "\n";
    std::cout << found.size() << " path arguments in the command table; " << race_cases().size() << " raced\n";
}

TEST(PathRaceTable, EveryKeptPathIsRacedOrHasAReason) {
    const auto found = stored_paths();
    for (const auto& gap : table_gaps(found, raced_rows(), reasoned_rows(stored_not_raced(), true), "stored_not_raced()"))
        ADD_FAILURE() << gap;
    std::cout << found.size() << " kept paths declared in src/\n";
}

// A probe command whose path sits at the top and deep in a record: the table
// finds both by their type, and fails while they have no row.
struct ProbeFile {
    std::string label;
    std::optional<common::LocalPath> file;
};
struct ProbeRecord {
    std::string name;
    std::optional<std::vector<ProbeFile>> parts;
    std::map<std::string, ProbeFile> named;
    std::string not_a_path;
};

}  // namespace
}  // namespace quorvy::testing

namespace quorvy::common {
template <>
struct FromJson<testing::ProbeFile> {
    static constexpr std::string_view expecting = "struct ProbeFile";
    static Result<testing::ProbeFile> read(const Json& v) {
        testing::ProbeFile f;
        if (auto ok = read_fields(v, field_into("label", f.label), field_into("file", f.file)); !ok)
            return std::unexpected(ok.error());
        return f;
    }
};
template <>
struct FromJson<testing::ProbeRecord> {
    static constexpr std::string_view expecting = "struct ProbeRecord";
    static Result<testing::ProbeRecord> read(const Json& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
        testing::ProbeRecord r;
        if (auto ok = read_fields(v, field_into("name", r.name), field_into("parts", r.parts),
                                  field_into("named", r.named), field_into("notAPath", r.not_a_path));
            !ok)
            return std::unexpected(ok.error());
        return r;
    }
};
}  // namespace quorvy::common

namespace quorvy::testing {
namespace {

std::string probe(common::LocalPath, testing::ProbeRecord, std::string) { return {}; }

TEST(PathRaceTable, APathArgumentWithoutARowFailsTheTable) {
    command::CommandTable table;
    ASSERT_TRUE(table.bind_fn("ftp_local_read_text", &probe, {"path", "record", "text"}));
    const std::set<Key> want = {{"ftp_local_read_text", "path"},
                                {"ftp_local_read_text", "record.parts.file"},
                                {"ftp_local_read_text", "record.named.file"}};
    EXPECT_EQ(path_arguments(table), want);
    const auto gaps = table_gaps(path_arguments(table), {{"ftp_local_read_text", "path"}}, {});
    ASSERT_EQ(gaps.size(), 2u);
    EXPECT_TRUE(gaps[0].starts_with("no race case for ftp_local_read_text record.named.file")) << gaps[0];
    EXPECT_NE(gaps[0].find(R"({{"ftp_local_read_text", "record.named.file"}, ")"), std::string::npos) << gaps[0];
    // A reason for a key that is no path of the table is refused too.
    const auto stale = table_gaps(path_arguments(table), {}, {{"ftp_local_read_text", "text"}});
    EXPECT_NE(std::ranges::find(stale, std::string("ftp_local_read_text text is not a local path of the table; remove its reason")),
              stale.end());
    // The record reads as before: the trace left no mark on the reader.
    auto read = common::FromJson<testing::ProbeRecord>::read(
        Json{{"name", "n"}, {"parts", {{{"label", "l"}, {"file", "/x"}}}}, {"named", Json::object()}, {"notAPath", "t"}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->parts->at(0).file, "/x");
    EXPECT_EQ(common::FromJson<common::LocalPath>::read(Json(5)).error(), "invalid type: integer `5`, expected a string");
}

// A kept folder is found where it is declared, as a member, an option or a
// list; parameters, results and comments are not kept folders.
TEST(PathRaceTable, AKeptRootIsFoundByItsDeclaration) {
    const std::string text = R"(
struct Settings {
    fs_guard::StoredRoot root;
    std::optional<fs_guard::StoredRoot> root_check;
    std::vector<StoredRoot> roots{};
};
Checked<StoredRoot> choose_root(const Path& path);
void use(const fs_guard::StoredRoot& chosen, StoredRoot by_value);
// fs_guard::StoredRoot in_a_comment;
)";
    EXPECT_EQ(stored_declarations(text), (std::vector<std::string>{"root", "root_check", "roots"}));
}

// The nested paths of the real table are found, not only its top-level keys.
TEST(PathRaceTable, NestedPathsOfTheRealTableAreFound) {
    const auto found = path_arguments(*lib::make_command_table());
    for (const Key& k : std::initializer_list<Key>{{"send_http_request", "request.multipart.file_path"},
                                                   {"send_http_request", "request.tls.ca_certs"},
                                                   {"send_http_request", "request.tls.client_certs.cert_path"},
                                                   {"send_http_request", "request.tls.client_certs.key_path"},
                                                   {"ftp_local_export", "sources"},
                                                   {"db_sqlite_connect", "config.path"},
                                                   {"mcp_client_connect", "config.cwd"}})
        EXPECT_TRUE(found.contains(k)) << k.first << " " << k.second;
    EXPECT_FALSE(found.contains({"ftp_list_dir", "path"})) << "a path on the server is no local path";
}

// A command bound without an argument list shows no keys to the table; each
// is listed here as taking no local path, so that a new one is looked at.
TEST(PathRaceTable, EveryCommandWithoutAnArgumentListIsKnownToTakeNoPath) {
    const std::set<std::string> known = {"deep_link_take_pending",          "mcp_terminal_allowlist_get",
                                         "mcp_terminal_allowlist_set",      "mcp_terminal_audit",
                                         "mcp_terminal_respond",            "mcp_terminal_revoke_session_grant",
                                         "mcp_terminal_session_grant",      "open_devtools"};
    auto table = lib::make_command_table();
    // The areas this build does not provide answer their refusal and read nothing.
    command::CommandTable unprovided;
    command::bind_unprovided(unprovided);
    std::set<std::string> unlisted;
    for (const auto& entry : command::command_entries())
        if (table->handler(entry.name) && !table->arguments(entry.name) && !unprovided.handler(entry.name))
            unlisted.insert(std::string(entry.name));
    EXPECT_EQ(unlisted, known);
}

TEST(PathRaceTable, EveryLocalPathArgumentOfAToolIsRacedOrHasAReason) {
    const auto found = tool_path_arguments();
    std::set<std::pair<std::string, std::string>> listed;
    for (const auto& [k, why] : tool_not_raced()) listed.insert(k);
    for (const auto& k : found) EXPECT_TRUE(listed.contains(k)) << "no race case for the tool " << k.first << " " << k.second;
    for (const auto& k : listed)
        EXPECT_TRUE(found.contains(k)) << "the tool " << k.first << " " << k.second << " declares no such local path";
    std::cout << found.size() << " path arguments declared in the MCP tool table\n";
}

// A tool argument shaped like a path is declared, or named here as no local path.
std::vector<std::string> undeclared_tool_paths(const std::set<Key>& shaped, const std::set<Key>& declared) {
    std::vector<std::string> out;
    for (const auto& k : shaped)
        if (!declared.contains(k) && !tool_not_local().contains(k))
            out.push_back("the tool " + k.first + " takes " + k.second +
                          ", shaped like a local path but not in its local_paths; declare it there and read it with "
                          "registry::path_argument, or add it to tool_not_local()");
    for (const auto& [k, why] : tool_not_local())
        if (!shaped.contains(k) || declared.contains(k))
            out.push_back("the tool " + k.first + " " + k.second + " is listed in tool_not_local() but " +
                          (declared.contains(k) ? "declared a local path" : "not shaped like a path"));
    return out;
}

TEST(PathRaceTable, EveryToolArgumentShapedLikeAPathIsDeclared) {
    auto declared_all = tool_path_arguments();
    for (const auto& k : tool_root_ids()) declared_all.insert(k);
    for (const auto& gap : undeclared_tool_paths(tool_path_shaped_keys(), declared_all)) ADD_FAILURE() << gap;
    // An undeclared one is flagged.
    auto declared = declared_all;
    declared.erase({"media_upload", "path"});
    const auto gaps = undeclared_tool_paths(tool_path_shaped_keys(), declared);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_TRUE(gaps[0].starts_with("the tool media_upload takes path,")) << gaps[0];
}

TEST(PathRaceTable, EveryToolRootIdIsRacedOrHasAReason) {
    const auto found = tool_root_ids();
    std::set<Key> listed;
    for (const auto& [k, why] : tool_root_not_raced()) listed.insert(k);
    EXPECT_EQ(found, listed) << "each stored-root argument of a tool has a reason in tool_root_not_raced()";
    // Shaped like a path and declared as a root id: not in tool_not_local() too.
    for (const auto& k : found) EXPECT_FALSE(tool_not_local().contains(k)) << k.first << " " << k.second;
}

// Command arguments shaped like a path are read as a common::LocalPath, or
// named as no local path.
TEST(PathRaceTable, EveryCommandArgumentShapedLikeAPathIsTyped) {
    const auto shaped = command_path_shaped_keys(*lib::make_command_table());
    for (const auto& gap : untyped_command_paths(shaped, command_not_local())) ADD_FAILURE() << gap;
    // The typed ones are the table's path arguments.
    for (const auto& [k, expecting] : shaped)
        if (expecting == common::FromJson<common::LocalPath>::expecting)
            EXPECT_TRUE(path_arguments(*lib::make_command_table()).contains(k)) << k.first << " " << k.second;
}

// Every stored-root id of the command table has its folder swapped by a race
// case while the command runs, or a reason.
std::vector<std::string> root_id_gaps(const std::set<Key>& found, const std::map<Key, Key>& raced_by,
                                      const std::map<Key, std::string_view>& reasons) {
    std::set<Key> raced, reasoned;
    std::vector<std::string> out;
    const auto cases = raced_rows();
    for (const auto& [k, by] : raced_by) {
        if (!cases.contains(by))
            out.push_back(k.first + " " + k.second + " is credited to " + by.first + " " + by.second +
                          ", which is no race case");
        raced.insert(k);
    }
    for (const auto& [k, why] : reasons) {
        if (raced.contains(k)) out.push_back(k.first + " " + k.second + " is listed twice");
        reasoned.insert(k);
    }
    auto gaps = table_gaps(found, raced, reasoned, "root_id_not_raced()");
    out.insert(out.end(), gaps.begin(), gaps.end());
    for (const auto& [k, by] : raced_by)
        if (!found.contains(k)) out.push_back(k.first + " " + k.second + " is no stored-root id of the table");
    return out;
}

TEST(PathRaceTable, EveryStoredRootIdIsRacedOrHasAReason) {
    const auto found = root_id_arguments(*lib::make_command_table());
    for (const auto& gap : root_id_gaps(found, root_ids_raced_by(), root_id_not_raced())) ADD_FAILURE() << gap;
    EXPECT_TRUE(found.contains({"orchestrator_delegate", "request.folder"})) << "found inside the request too";
    std::cout << found.size() << " stored-root ids in the command table\n";
}

// The plug-in router's own table: every declared local path is raced or has
// a reason (or is a listed fault), and none is declared a path text too.
std::vector<std::string> plugin_gaps(const std::set<Key>& found, const std::set<Key>& texts = {}) {
    std::set<Key> reasoned;
    std::vector<std::string> out;
    for (const auto& k : texts)
        if (found.contains(k)) out.push_back(k.first + " " + k.second + " is declared both a local path and a path text");
    const auto raced = raced_rows();
    for (const auto* list : {&plugin_not_raced(), &plugin_unguarded()})
        for (const auto& [k, why] : *list) {
            if (raced.contains(k) || reasoned.contains(k)) out.push_back(k.first + " " + k.second + " is listed twice");
            reasoned.insert(k);
        }
    std::set<Key> raced_plugins;
    for (const auto& k : raced)
        if (k.first.starts_with("plugin:")) raced_plugins.insert(k);
    auto gaps = table_gaps(found, raced_plugins, reasoned, "plugin_not_raced()");
    out.insert(out.end(), gaps.begin(), gaps.end());
    for (const auto& k : raced_plugins)
        if (!found.contains(k)) out.push_back(k.first + " " + k.second + " is raced but declares no such local path");
    return out;
}

TEST(PathRaceTable, EveryLocalPathOfAPluginCommandIsRacedOrHasAReason) {
    const auto set = framework::plugins::all_commands();
    const auto found = plugin_path_arguments(set);
    const auto texts = plugin_path_texts(set);
    for (const auto& gap : plugin_gaps(found, texts)) ADD_FAILURE() << gap;
    for (const auto& [k, why] : plugin_unguarded())
        std::cout << "unguarded: " << k.first << " " << k.second << ": " << why << "\n";
    for (const auto& [command, key] : texts) std::cout << "path text, not opened: " << command << " " << key << "\n";
    EXPECT_TRUE(texts.contains({"plugin:path|join", "paths"}));
    std::cout << found.size() << " local paths and " << texts.size() << " path texts declared by the plug-in commands\n";
}

// A probe whose path is plain text under a path's name, in a record too, and
// whose root id is typed: each unseen shape fails the table.
struct ProbeWhere {
    std::string location;
    std::optional<std::vector<std::string>> files;
};
std::string probe_untyped(ProbeWhere, std::string, common::RootId) { return {}; }

}  // namespace
}  // namespace quorvy::testing

namespace quorvy::common {
template <>
struct FromJson<testing::ProbeWhere> {
    static constexpr std::string_view expecting = "struct ProbeWhere";
    static Result<testing::ProbeWhere> read(const Json& v) {
        testing::ProbeWhere w;
        if (auto ok = read_fields(v, field_into("location", w.location), field_into("files", w.files)); !ok)
            return std::unexpected(ok.error());
        return w;
    }
};
}  // namespace quorvy::common

namespace quorvy::testing {
namespace {

TEST(PathRaceTable, AnUnseenShapeWithoutARowFailsTheTable) {
    command::CommandTable table;
    ASSERT_TRUE(table.bind_fn("ftp_local_read_text", &probe_untyped, {"where", "sourceFolder", "rootId"}));
    // Plain text under a path's name, at the top and inside a record.
    const auto untyped = untyped_command_paths(command_path_shaped_keys(table), {});
    EXPECT_EQ(untyped.size(), 3u);
    for (const std::string key : {"where.location", "where.files", "sourceFolder"})
        EXPECT_NE(std::ranges::find_if(untyped, [&](const std::string& g) {
                      return g.starts_with("the command ftp_local_read_text reads " + key + ",");
                  }),
                  untyped.end())
            << key;
    EXPECT_FALSE(untyped_command_paths(command_path_shaped_keys(table), command_not_local()).empty());

    // A stored-root id without a race case or a reason.
    const auto roots = root_id_arguments(table);
    EXPECT_EQ(roots, (std::set<Key>{{"ftp_local_read_text", "rootId"}}));
    const auto root_gaps = root_id_gaps(roots, {}, {});
    ASSERT_EQ(root_gaps.size(), 1u);
    EXPECT_TRUE(root_gaps[0].starts_with("no race case for ftp_local_read_text rootId")) << root_gaps[0];
    const auto stale = root_id_gaps(roots, {{{"ftp_local_read_text", "rootId"}, {"no_such", "case"}}}, {});
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_NE(stale[0].find("which is no race case"), std::string::npos) << stale[0];

    // A new plug-in command with a local path; one that names it a path text too.
    auto set = framework::plugins::all_commands();
    set.add("fs|probe", [](framework::plugins::PluginCall&) -> framework::plugins::Answer { return nullptr; },
            {.local_paths = {"options.where"}});
    const auto plugin = plugin_gaps(plugin_path_arguments(set), plugin_path_texts(set));
    ASSERT_EQ(plugin.size(), 1u);
    EXPECT_TRUE(plugin[0].starts_with("no race case for plugin:fs|probe options.where")) << plugin[0];
    set.add("fs|probe", [](framework::plugins::PluginCall&) -> framework::plugins::Answer { return nullptr; },
            {.local_paths = {"options.where"}, .path_texts = {"options.where"}});
    const auto both = plugin_gaps(plugin_path_arguments(set), plugin_path_texts(set));
    EXPECT_NE(std::ranges::find(both, "plugin:fs|probe options.where is declared both a local path and a path text"),
              both.end());

    // A tool key named like a location or a list of files is shaped like a path.
    for (std::string_view key : {"location", "files", "targetFolder", "fileList", "dest", "cwd"})
        EXPECT_TRUE(local_path_key(key)) << key;
    for (std::string_view key : {"remotePath", "name", "connId", "url"}) EXPECT_FALSE(local_path_key(key)) << key;
}

class Raced : public PathRace, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(Raced, NothingOfTheAccountFolderReachesOut) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(Commands, Raced, ::testing::ValuesIn(race_cases()),
                         [](const ::testing::TestParamInfo<RaceCase>& info) {
                             std::string name = info.param.command + "_" + info.param.key;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
}  // namespace quorvy::testing
