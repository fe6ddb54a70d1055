// Records of remote replacements in progress, one small file each in the
// application's folder, and their repair at the next connect.
#include "ftp/replace_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/atomic_write.hpp"
#include "common/held_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "fs_guard/fs_guard.hpp"
#include "ftp/in_place.hpp"
#include "ftp/session.hpp"
#include "ftp/sftp.hpp"

namespace quorvy::ftp {
namespace {

namespace fs = std::filesystem;
using Json = common::json::Json;

// Keeps a small JSON note on disk while a remote file is being replaced, so that a run cut short
// can be put right later. ReplaceNote writes the note, holds it through an open descriptor and
// removes it when it is destroyed, unless it was told to keep it. repair_replaces goes through the
// notes that nobody holds, settles those of the connected server with repair, and removes each one
// that is settled. The hold tells a replacement still running from a dead one, so a note has to be
// removed before its descriptor is closed.
constexpr std::string_view kPrefix = "replace-";
constexpr std::string_view kSuffix = ".json";
constexpr std::uint64_t kRecordLimit = 64 * 1024;
constexpr unsigned long kTypeMask = 0170000;
// Compared after masking the type bits: a mode of 0100644 gives 0100000, a regular file, while a
// link's 0120777 gives 0120000 and does not match.
constexpr unsigned long kRegular = 0100000;

auto log() {
    static auto logger = common::logger("quorvy::ftp");
    return logger;
}

struct Record {
    std::string server, path, partial, kept;
};

// Any defect, from a file over 64 KiB to a missing key, gives no record at all, and
// repair_replaces then removes the file. A half-read record is never acted on.
std::optional<Record> read_record(const fs::path& file) {
    auto opened = fs_guard::ReadFile::open(file, {});
    if (!opened || !opened->is_regular()) return std::nullopt;
    auto bytes = opened->read_all(kRecordLimit);
    if (!bytes) return std::nullopt;
    const Json doc = Json::parse(*bytes, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    Record r;
    for (auto [key, into] : {std::pair{"server", &r.server}, {"path", &r.path}, {"partial", &r.partial}}) {
        const auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) return std::nullopt;
        *into = it->get<std::string>();
    }
    // Both paths are needed for a repair, so empty ones are refused. An empty server is let
    // through here and simply has to match the connected one.
    if (r.path.empty() || r.partial.empty()) return std::nullopt;
    if (const auto it = doc.find("kept"); it != doc.end()) {
        // The kept name has to be a bare file name; a slash would let it point into another
        // folder.
        if (!it->is_string() || it->get<std::string>().find('/') != std::string::npos) return std::nullopt;
        r.kept = it->get<std::string>();
    }
    return r;
}

// The stat does not follow links, so a link to a regular file gives false. So do a failed stat and
// a reply without permissions.
bool is_regular(SftpConn& conn, const std::string& path) {
    auto a = sftp_stat(conn, path, false);
    return a && a->permissions && (*a->permissions & kTypeMask) == kRegular;
}

// True once the file is settled: back under its name, or with no old file
// aside to put back.
bool repair(SftpConn& conn, const Record& r) {
    // A file written over in place gets its old text back.
    if (!r.kept.empty()) return sftp_settle_kept(conn, r.path, r.kept);
    const std::string aside = r.path + std::string(kAsideSuffix);
    sftp_put_back(conn, r.path);
    // Putting back comes first, then this test. If the name is still missing while the old file
    // lies aside, the record has to stay, and the partial file is left alone as well.
    if (!sftp_stat(conn, r.path, false) && is_regular(conn, aside)) return false;
    // What the run cut short was writing: never reported saved.
    if (is_regular(conn, r.partial)) sftp_unlink_quietly(conn, r.partial);
    return true;
}

// A failure is only logged. The record then stays in the folder and is met again by a later
// repair.
void remove_record(const fs::path& file) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) log()->warn("ftp: cannot remove the replacement record {}: {}", file.string(), ec.message());
}

}  // namespace

// Gives the key that ties a record to one login: user "u" on host "h" at port 22 becomes "u@h:22".
// The same host under another user or port does not match.
std::string replace_server(std::string_view user, std::string_view host, std::uint16_t port) {
    return std::string(user) + "@" + std::string(host) + ":" + std::to_string(port);
}

ReplaceNote::ReplaceNote(const ReplaceRecords& records, const std::string& path, const std::string& partial,
                         const std::string& kept) {
    // Without a folder no record is kept. file_ stays empty, which tells the destructor there is
    // nothing to remove or close.
    if (records.folder.empty()) return;
    const auto refuse = [&](const std::string& why) {
        failed_ = "cannot record the replacement of " + path + ": " + why;
        log()->warn("ftp: {}", *failed_);
    };
    auto id = common::uuid_v4();
    if (!id) {
        refuse(id.error());
        return;
    }
    const std::string name = std::string(kPrefix) + *id + std::string(kSuffix);
    Json doc = Json::object();
    doc["server"] = records.server;
    doc["path"] = path;
    doc["partial"] = partial;
    if (!kept.empty()) doc["kept"] = kept;
    std::error_code ec;
    // The error code is not looked at, because the write below fails and reports it if the folder
    // is missing.
    fs::create_directories(records.folder, ec);
    // Held from its creation until the replacement is done (or kept): a
    // repair, of this process or another, leaves a held record alone.
    auto w = common::write_atomic_held(records.folder / name, doc.dump());
    if (!w) {
        refuse(w.error().system_text);
        return;
    }
    // Set only after the write succeeded, so a refused note leaves file_ empty and its destructor
    // does nothing.
    held_ = *w;
    file_ = records.folder / name;
}

ReplaceNote::~ReplaceNote() {
    if (file_.empty()) return;
    // Removed while still held. Closing first would let a repair take the record of a finished
    // replacement.
    if (!keep_) remove_record(file_);
    ::close(held_);
}

void repair_replaces(SftpConn& conn) {
    const ReplaceRecords& records = conn.records;
    if (records.folder.empty()) return;
    // Names are collected before any work, so that removing records does not disturb the directory
    // walk.
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(records.folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.starts_with(kPrefix) && name.ends_with(kSuffix)) names.push_back(std::move(name));
    }
    std::ranges::sort(names);
    const int folder = ::open(records.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    for (const auto& name : names) {
        // A live replacement holds its record: only a dead one's is repaired,
        // and this repair holds it meanwhile against any other.
        const int held = common::take_unheld(folder, name.c_str());
        if (held < 0) continue;
        // Closes the descriptor on each way out of the loop body, including every continue, and
        // after remove_record has run.
        struct Release {
            int fd;
            ~Release() { ::close(fd); }
        } release{held};
        const fs::path file = records.folder / name;
        const auto record = read_record(file);
        if (!record) {
            log()->warn("ftp: the replacement record {} is unreadable; removed", file.string());
            remove_record(file);
            continue;
        }
        // Another server's record is left in place until a connect to that server.
        if (record->server != records.server) continue;
        if (!repair(conn, *record)) {
            log()->warn("ftp: {} is still aside as {}{}; kept for the next connect", record->path, record->path,
                        kAsideSuffix);
            continue;
        }
        log()->info("ftp: finished the replacement of {} a run cut short", record->path);
        remove_record(file);
    }
    ::close(folder);
}

}  // namespace quorvy::ftp
