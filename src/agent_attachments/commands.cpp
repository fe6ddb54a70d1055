// The eight attachment commands of the agent chat pages.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent_attachments/agent_attachments.hpp"
#include "agent_code/agent_code.hpp"
#include "command/command_table.hpp"
#include "common/base64.hpp"
#include "common/local_path.hpp"
#include "external_editors/external_editors.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "ftp/ftp.hpp"
#include "sync/db/db.hpp"

namespace quorvy::agent_attachments {

namespace {
using App = framework::AppHandle*;
using Answer = std::expected<Json, std::string>;

// A missing path, a failed stat, a folder and a device all count as no. stat follows symbolic
// links, so a link to a regular file counts as yes.
bool is_regular(const std::optional<std::string>& path) {
    struct stat st {};
    return path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The stored copy's bytes into the new file; the system's text on failure.
std::expected<void, std::string> copy_into(const fs::path& from, fs_guard::NewFile& to) {
    auto opened = fs_guard::open_regular(AT_FDCWD, from, O_RDONLY);
    if (!opened) return std::unexpected(opened.error().text);
    // From here the descriptor is owned by this function. The loop is left with break and not with
    // return, so that the close at the end runs on each way out.
    const int in = *opened;
    std::expected<void, std::string> out;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(in, block, sizeof block);
        // A signal arrived before any byte was read; nothing is lost, so the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        // The error text is taken at once, because the close below may change errno. End of file
        // is n == 0: it leaves the loop with out still holding success.
        if (n < 0) out = std::unexpected(std::string(std::strerror(errno)));
        if (n <= 0) break;
        if (auto w = to.write({block, static_cast<std::size_t>(n)}); !w) {
            out = std::unexpected(w.error().text);
            break;
        }
    }
    ::close(in);
    return out;
}

// The source file while it is still a regular file, else the stored copy.
std::string shown_path(const Located& found) {
    // The answer can change between two calls: once the user deletes or moves the source, the same
    // attachment is shown at its stored copy. Both forms go through plain, so the page gets a path
    // without a verbatim prefix.
    return is_regular(found.record.source) ? plain(*found.record.source) : plain(found.file);
}

// Turns the outcome of the file manager call into a command answer: JSON null for success, the
// error text otherwise.
Answer reveal(App app, const std::string& path) {
    auto shown = ftp::ftp_local_reveal(app, path);
    if (!shown) return std::unexpected(shown.error());
    return Json(nullptr);
}
}  // namespace

// The lambda holds copies of the arguments, not the references, so the work does not depend on how
// long the caller's strings live. A refusal from attach reaches the page as one text.
Answer agent_attachment_import(App app, const std::string& chat_id, const common::LocalPath& path,
                               const std::optional<std::string>& caption, std::optional<bool> tool,
                               std::optional<std::uint64_t> since_ms) {
    // An absent flag counts as false. So only tool = true allows a poster frame; false and absent
    // both send no_poster = true through attach to store_file.
    const bool no_poster = !tool.value_or(false);
    return agent_code::blocking(app, [app, chat_id, path, caption, no_poster, since_ms]() -> Answer {
        auto stored = attach(*app, chat_id, path, caption, no_poster, since_ms);
        if (!stored) return std::unexpected(stored.error().text());
        return stored->public_copy().to_json();
    });
}

// One step of a piecewise read, with at most kMaxChunk bytes asked for from offset. The size in
// the answer is the recorded size of the whole file, not of the piece, so a caller can compare it
// with offset plus the decoded length to see whether more is left.
Answer agent_attachment_chunk(App app, const std::string& chat_id, const std::string& id, std::uint64_t offset) {
    return agent_code::blocking(app, [app, chat_id, id, offset]() -> Answer {
        auto found = located(*app, chat_id, id);
        if (!found) return std::unexpected(found.error());
        auto bytes = read_chunk(found->file, offset, kMaxChunk);
        if (!bytes) return std::unexpected(bytes.error());
        // The bytes travel as base64 because a JSON string cannot hold arbitrary bytes.
        return Json{{"size", found->record.size},
                    {"offset", offset},
                    {"chunk", common::base64::encode(*bytes)},
                    {"mime", found->record.mime},
                    {"name", found->record.name}};
    });
}

// The whole stored copy in one binary answer, with kMaxFileBytes as the stream's limit. The chunk
// command is the way to get the same file in pieces.
Answer agent_attachment_bytes(App app, const std::string& chat_id, const std::string& id) {
    return agent_code::blocking(app, [app, chat_id, id]() -> Answer {
        auto found = located(*app, chat_id, id);
        if (!found) return std::unexpected(found.error());
        fs_guard::RegularFileStream in(found->file, kMaxFileBytes);
        if (!in) return std::unexpected(std::string(std::strerror(errno)));
        // The extra parentheses around the first iterator are needed: without them the line would
        // declare a function and not a vector.
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return std::unexpected(std::string(std::strerror(errno)));
        return Json::binary(std::move(bytes));
    });
}

// Uses the same choice as the reveal command, so the path shown and the place revealed agree while
// the source file stays as it is.
Answer agent_attachment_path(App app, const std::string& chat_id, const std::string& id) {
    auto found = located(*app, chat_id, id);
    if (!found) return std::unexpected(found.error());
    return Json(shown_path(*found));
}

// What is opened is the stored copy, even while the source still exists. An open that fails is
// reported with the attachment's name in front of the system's text.
Answer agent_attachment_open(App app, const std::string& chat_id, const std::string& id) {
    auto found = located(*app, chat_id, id);
    if (!found) return std::unexpected(found.error());
    // Kinds that may_open turns down are shown in their folder and not started. For example, a
    // .zip or an .svg ends here, and the caller still gets a success answer if the reveal worked.
    if (!may_open(found->record)) return reveal(app, plain(found->file));
    if (auto opened = app->open_external(external_editors::file_url(found->file)); !opened)
        return std::unexpected("could not open " + found->record.name + ": " + opened.error());
    return Json(nullptr);
}

// Prefers the source file, unlike the fallback in the open command, which reveals the stored copy.
Answer agent_attachment_reveal(App app, const std::string& chat_id, const std::string& id) {
    auto found = located(*app, chat_id, id);
    if (!found) return std::unexpected(found.error());
    return reveal(app, shown_path(*found));
}

Answer agent_attachment_save_as(App app, const std::string& chat_id, const std::string& id, const common::LocalPath& dest) {
    auto found = located(*app, chat_id, id);
    if (!found) return std::unexpected(found.error());
    // The lookup and the list of the app's own folders are finished before the blocking work
    // starts; the lambda then holds its own copies of both.
    auto roots = fs_guard::app_owned_roots(app->paths().owned_folders());
    return agent_code::blocking(app, [from = found->file, dest, roots]() -> Answer {
        auto to = fs_guard::NewFile::create(dest, roots);
        if (!to) return std::unexpected(to.error());
        // The order is create, copy, commit. A failed copy returns before commit, so a
        // half-written file is not committed under the chosen name.
        if (auto copied = copy_into(from, *to); !copied) return std::unexpected(copied.error());
        if (auto done = to->commit(); !done) return std::unexpected(done.error().text);
        return Json(nullptr);
    });
}

// Removes the chat's whole attachment folder under the current account. An id that chat_dir turns
// down returns before remove_whole is reached, so no deletion runs on a path that was not
// accepted.
Answer agent_attachments_drop(App app, const std::string& chat_id) {
    auto account = sync::account_dir(*app);
    if (!account) return std::unexpected(account.error());
    auto folder = chat_dir(*account / "agent-attachments", chat_id);
    if (!folder) return std::unexpected(folder.error().text());
    if (auto gone = fs_guard::remove_whole(*folder); !gone) return std::unexpected(gone.error().text);
    return Json(nullptr);
}

// The names in each list stand for the function's parameters in the same order. A parameter added,
// removed or moved in a command must change its list too; chatId and id are both strings, so the
// compiler would not notice a swap.
void register_commands(command::CommandTable& table) {
    table.bind_fn("agent_attachment_import", &agent_attachment_import,
                  {"app", "chatId", "path", "caption", "tool", "sinceMs"});
    table.bind_fn("agent_attachment_chunk", &agent_attachment_chunk, {"app", "chatId", "id", "offset"});
    table.bind_fn("agent_attachment_bytes", &agent_attachment_bytes, {"app", "chatId", "id"});
    table.bind_fn("agent_attachment_path", &agent_attachment_path, {"app", "chatId", "id"});
    table.bind_fn("agent_attachment_open", &agent_attachment_open, {"app", "chatId", "id"});
    table.bind_fn("agent_attachment_reveal", &agent_attachment_reveal, {"app", "chatId", "id"});
    table.bind_fn("agent_attachment_save_as", &agent_attachment_save_as, {"app", "chatId", "id", "dest"});
    table.bind_fn("agent_attachments_drop", &agent_attachments_drop, {"app", "chatId"});
}

}  // namespace quorvy::agent_attachments
