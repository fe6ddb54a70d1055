// The intake checks: which local files may be attached to a chat, run on the
// open file so that the file checked is the file copied.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_attachments/agent_attachments.hpp"
#include "agent_code/files/unicode.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "mcp_browser/browser_upload/browser_upload.hpp"

namespace quorvy::agent_attachments {

namespace {
auto log() { return common::logger("quorvy::agent_attachments"); }

// Each of these sentences is returned as the message of a Refused, next to a short code. They are
// worded for whoever gave the path, so they say what to do next where there is something to do.
constexpr std::string_view kRequired = "`path` (an absolute path to a file on this computer) is required.";
constexpr std::string_view kNotAbsolute = "`path` must be an absolute path to a file on this computer.";
constexpr std::string_view kNetwork =
    "Quorvy shows files on this computer's own drives only, not network or device paths.";
// Used for two cases: a folder found by its path, and anything else that turns out not to be a
// regular file once it is open, such as a FIFO.
constexpr std::string_view kNotAFile = "Only a single file can be attached (not a folder). Zip a folder first.";
constexpr std::string_view kMissing = "That file does not exist. Give the absolute path of a file you made.";
constexpr std::string_view kUnreadable = "That file cannot be read.";
constexpr std::string_view kHardLink =
    "That file has more than one name (a hard link); Quorvy does not show it. Copy it to a normal file first.";
constexpr std::string_view kEmpty = "That file is empty.";
constexpr std::string_view kNotRecent = "That file was not made in this turn; the user is asked before it is shown.";

Refused refuse(std::string_view code, std::string_view message) {
    return Refused{std::string(code), std::string(message)};
}

// canonical fails for a path that does not exist; the path is then used as it stands, so a root is
// still listed. Resolving matters because attach also checks the real path of the file, which
// would not match a root that goes through a symbolic link.
fs::path canonical_or_same(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
}

std::optional<fs::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return fs::path(v);
}

bool within_any(const fs::path& p, const std::vector<fs::path>& roots) {
    for (const auto& r : roots)
        if (fs_guard::path_within(p, r)) return true;
    return false;
}

// Closes the descriptor on every return of attach, which leaves from many places. A failed open
// keeps -1 and is not closed.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Whole milliseconds since 1970: 5 s and 250000000 ns give 5250. A time before 1970 becomes 0,
// since a negative number cast to unsigned would look like a time far in the future.
std::uint64_t mtime_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// Takes off all double quotes at either end, as in a path pasted with quotes around it:
// "/tmp/a.png" becomes /tmp/a.png. The result is a view into the caller's text and must not
// outlive it.
std::string_view trim_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}
}  // namespace

// Collects the folders that path_reason compares with. They are read anew for each attach, so a
// changed environment counts from the next call.
Rules Rules::for_app(const framework::AppHandle& app) {
    Rules r;
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    r.temp.push_back(canonical_or_same(ec ? fs::path("/tmp") : tmp));
    const auto local = env_path("LOCALAPPDATA");
    // This folder lies inside LOCALAPPDATA, which is listed below as app data. It has to be in
    // temp as well, because path_reason lets temp win over app_data.
    if (local) r.temp.push_back(canonical_or_same(*local / "Temp"));
    r.own = fs_guard::app_owned_roots(app.paths().owned_folders());
    if (auto appdata = env_path("APPDATA")) r.app_data.push_back(canonical_or_same(*appdata));
    if (local) r.app_data.push_back(canonical_or_same(*local));
    return r;
}

// Slashes are turned to backslashes first, so //server/share and \\server\share are judged alike.
// An ordinary path such as /home/u/a.txt has a single leading separator and gives false.
bool network_or_device(std::string_view path) {
    std::string t(path);
    for (char& c : t)
        if (c == '/') c = '\\';
    if (t.size() >= 4 && t.starts_with("\\\\?\\")) {
        const bool verbatim_drive = t.size() >= 7 && common::ascii_lower(t[4]) >= 'a' &&
                                    common::ascii_lower(t[4]) <= 'z' && t[5] == ':' && t[6] == '\\';
        return !verbatim_drive;
    }
    return t.starts_with("\\\\");
}

// Gives the first reason against a path, or nothing when there is none. The text is a noun phrase
// because attach puts it into the sentence "Quorvy never shows ... in the chat."
std::optional<std::string> path_reason(const fs::path& path, const Rules& rules) {
    const std::string text = plain(path);
    if (network_or_device(text)) return "a file on a network or device path";
    if (auto secret = mcp::browser_upload::secret_reason(path)) return std::string(*secret);

    // Comparisons below are made on lower case with forward slashes, so one spelling in each list
    // is enough.
    std::string low = agent_code::unicode::lower(text);
    for (char& c : low)
        if (c == '\\') c = '/';
    while (low.starts_with("//?/")) low.erase(0, 4);
    for (std::string_view f : {".claude/.credentials.json", ".codex/auth.json", "gh/hosts.yml", "bitwarden/data.json",
                               "microsoft/protect", ".config/gcloud", ".azure"}) {
        // The leading slash makes an entry match whole path parts, either at the end or as a
        // folder on the way. /home/u/.azure and /home/u/.azure/x are refused, /home/u/my.azure is
        // not.
        const std::string tail = "/" + std::string(f);
        if (low.ends_with(tail) || low.find(tail + "/") != std::string::npos) return "a login, token or key store";
    }

    // Here the whole file name has to be equal, in any folder: Cookies is refused, cookies.txt is
    // not.
    const std::string name = agent_code::unicode::lower(path.has_filename() ? plain(path.filename()) : "");
    for (std::string_view n : {"key4.db", "key3.db", "cookies", "cert9.db", "web data", "keystore", "auth.json",
                               "hosts.yml", "login data", "wallet.dat", "logins.json", "local state", "secrets.json",
                               "cookies.sqlite", "signons.sqlite", ".credentials.json", "accesstokens.json",
                               "msal_token_cache.bin", "login data for account"})
        if (name == n) return "a login, cookie, token or wallet file";
    if (name.ends_with(".kdbx") || name.ends_with(".wallet")) return "a login, cookie, token or wallet file";

    // Tested before app data so that the reason names Quorvy even when its folder lies in there.
    // Being under temp does not lift this rule.
    if (within_any(path, rules.own)) return "Quorvy's own data";
    if (within_any(path, rules.app_data) && !within_any(path, rules.temp)) return "an app's own data (AppData)";
    return std::nullopt;
}

// Both answers come from the open descriptor and not from the path, so they still describe the
// opened file if the name has since been given to another one. When /proc cannot be read there are
// no facts, and attach resolves the path instead.
std::optional<Facts> handle_facts(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    if (ec) return std::nullopt;
    return Facts{target, static_cast<std::uint64_t>(st.st_nlink)};
}

// KB is the smallest unit and GB the largest: 512 bytes give "0.5 KB", 1536 give "1.5 KB" and
// 314572800 give "300.0 MB".
std::string size_text(std::uint64_t bytes) {
    double value = static_cast<double>(bytes) / 1024;
    const char* unit = "KB";
    if (value >= 1024) value /= 1024, unit = "MB";
    if (value >= 1024) value /= 1024, unit = "GB";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, unit);
    return buf;
}

// Checks run from cheap to costly: the text of the path, then the path on disk, then the open
// file. Only a file that passes all of them reaches the store. Each refusal carries a code for
// programs and a sentence for people.
Result<Attachment> attach(const framework::AppHandle& app, std::string_view chat_id, std::string_view path_text,
                          const std::optional<std::string>& caption, bool no_poster,
                          std::optional<std::uint64_t> since_ms) {
    const Rules rules = Rules::for_app(app);
    const std::string_view trimmed = trim_quotes(common::trim_unicode_space(path_text));
    if (trimmed.empty()) return std::unexpected(refuse("invalid_arguments", kRequired));
    if (!trimmed.starts_with('/')) return std::unexpected(refuse("invalid_arguments", kNotAbsolute));
    // The text starts with a slash by now, so what is caught here is a double one, as in
    // //server/share/a.txt.
    if (network_or_device(trimmed)) return std::unexpected(refuse("file_not_allowed", kNetwork));
    const fs::path path{std::string(trimmed)};
    std::error_code ec;
    // A failed lookup counts as "not a folder" here; the open below then reports the problem.
    if (fs::is_directory(path, ec)) return std::unexpected(refuse("not_a_file", kNotAFile));
    // The path as given is checked before the open, so a refused path is not even opened.
    if (auto reason = path_reason(path, rules))
        return std::unexpected(refuse("file_not_allowed", "Quorvy never shows " + *reason + " in the chat."));

    // Without O_NONBLOCK a FIFO would wait here for a writer.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0) return std::unexpected(refuse("file_not_found", kMissing));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(refuse("file_not_found", kUnreadable));
    if (!S_ISREG(st.st_mode)) return std::unexpected(refuse("not_a_file", kNotAFile));
    // Reads of the copy block as usual.
    ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);

    fs::path real;
    if (auto facts = handle_facts(file.fd)) {
        // path_reason can judge only the one name it is given. A second hard link could sit in a
        // refused folder, so a file with more than one name is turned down.
        if (facts->links > 1) return std::unexpected(refuse("file_not_allowed", kHardLink));
        real = facts->real_path;
    } else {
        real = fs::canonical(path, ec);
        if (ec) return std::unexpected(refuse("file_not_found", kUnreadable));
    }
    // The same check again, now on the resolved path. A link /home/u/note.txt that points to
    // /home/u/.azure/x passes the first check and is stopped here.
    if (auto reason = path_reason(real, rules))
        return std::unexpected(refuse("file_not_allowed", "Quorvy never shows " + *reason + " in the chat."));

    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The message states the limit in words, so it has to be changed together with kMaxFileBytes.
    if (size > kMaxFileBytes)
        return std::unexpected(refuse("file_too_large", "That file is " + size_text(size) +
                                                            "; the chat takes files up to 200 MB. Tell the user "
                                                            "where it is, or make it smaller."));
    if (size == 0) return std::unexpected(refuse("empty_file", kEmpty));
    const std::uint64_t modified = mtime_ms(st);
    // File times and since_ms may differ a little, so 5 seconds of slack are given. With since_ms
    // = 100000 a file changed at 95000 is taken and one at 94999 is refused. Without since_ms the
    // age does not matter.
    if (since_ms && modified + 5000 < *since_ms) return std::unexpected(refuse("not_recent", kNotRecent));

    auto root = store_root(app);
    if (!root) return std::unexpected(Refused{"store_failed", root.error()});
    // Checked carries the bare descriptor while file keeps ownership and closes it when attach
    // returns. The store therefore has to be done with it before this call ends.
    return store_file(*root, chat_id, Checked{real, size, modified, file.fd}, caption, no_poster);
}

// Attaches with poster frames allowed and without an age check, then tells the pages. A refused
// file is returned as the error and no event is sent.
Result<Attachment> attach_and_announce(framework::AppHandle& app, std::string_view chat_id, std::string_view path,
                                       const std::optional<std::string>& caption) {
    auto stored = attach(app, chat_id, path, caption, false, std::nullopt);
    if (!stored) return stored;
    Attachment shown = stored->public_copy();
    // The file is already stored at this point, so a failed event is only logged and the caller
    // still gets the attachment.
    try {
        app.emit("agent-attachment", shown.to_json());
    } catch (const std::exception& e) {
        log()->warn("[attachments] emit failed: {}", e.what());
    }
    return shown;
}

}  // namespace quorvy::agent_attachments
