/*
 * Carries out the team file commands: each checks its arguments, builds a session from the
 * signed-in engine, talks to storage and turns the result into JSON or an error text. Downloads
 * and uploads go through run with a transfer id and a Control, while settling a conflict calls
 * storage directly. The process-wide registry holds the cancel flags of running transfers under a
 * mutex, next to the shared throttle, so a cancel or a new bandwidth limit from another command
 * reaches them. Storage errors become "code: message" text, except an upload conflict, which is
 * returned as an ordinary answer.
 */
#include "team_files/commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "command/command_table.hpp"
#include "common/local_path.hpp"
#include "common/uuid.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "sync/engine/engine.hpp"
#include "team_files/commands_stage.hpp"
#include "team_files/transfer/download.hpp"
#include "team_files/transfer/open_macs.hpp"
#include "team_files/transfer/upload.hpp"

namespace quorvy::team_drive::preview {

// Only works out the path; download_bytes creates the folder and sets its mode before using it.
std::expected<std::filesystem::path, std::string> cache_dir_of(framework::AppHandle& app) {
    const auto& cache = app.paths().app_cache;
    if (cache.empty()) return std::unexpected(std::string("no cache folder is known"));
    return cache / "team-drive-preview";
}

}  // namespace quorvy::team_drive::preview

namespace quorvy::team_files::commands {

namespace fs = std::filesystem;
namespace tr = team_files::transfer;

// ---- registry ------------------------------------------------------------------

void FifoPermits::acquire() {
    // Tickets are handed out in order of arrival and a caller goes ahead only when its own number
    // is served and a permit is free. With one permit free and tickets 4 and 5 waiting, 4 takes
    // it; 5 then has its turn but waits for a release, and a later ticket 6 cannot overtake it.
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(lock, [&] { return serving_ == ticket && free_ > 0; });
    --free_;
    ++serving_;
    // The next ticket may have been waiting just for its turn while permits were still free, so it
    // has to be woken here and not only on release. All waiters are woken because only one
    // particular ticket can proceed, and notify_one might pick another.
    cv_.notify_all();
}

// Each successful acquire needs one release. The count has no upper check, so an extra release
// would raise the limit for good.
void FifoPermits::release() {
    {
        std::lock_guard lock(mutex_);
        ++free_;
    }
    cv_.notify_all();
}

// A snapshot: the number may have changed by the time the caller looks at it.
unsigned FifoPermits::available() const {
    std::lock_guard lock(mutex_);
    return free_;
}

TransferRegistry& registry() {
    // Never destroyed: transfers may still end while the process exits.
    static TransferRegistry* reg = new TransferRegistry();
    return *reg;
}

// Accepts 1 to 64 characters of ASCII letters, digits, '-' and '_'. Bytes of multi-byte UTF-8
// characters fall outside these ranges and are refused.
bool valid_transfer_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

namespace detail {

// The map and the caller share one flag, which is how cancel reaches a running transfer. emplace
// leaves an existing entry alone, so a second transfer with the same id is refused and the first
// keeps its flag. Check and insert happen under one lock, so two callers cannot both get the id.
std::expected<CancelFlag, std::string> enroll(std::string_view transfer_id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto& reg = registry();
    std::lock_guard lock(reg.running_mutex);
    if (!reg.running.emplace(std::string(transfer_id), flag).second)
        return std::unexpected(std::string(kTransferIdInUse));
    return flag;
}

// Frees the id for reuse. Whoever still holds the flag can go on reading it, since erasing drops
// only the map's share.
void withdraw(const std::string& transfer_id) {
    auto& reg = registry();
    std::lock_guard lock(reg.running_mutex);
    reg.running.erase(transfer_id);
}

}  // namespace detail

// True means the flag was set, not that the transfer has stopped: it ends once its work looks at
// the flag. An unknown or finished id gives false.
bool cancel(std::string_view transfer_id) {
    auto& reg = registry();
    std::lock_guard lock(reg.running_mutex);
    auto it = reg.running.find(transfer_id);
    if (it == reg.running.end()) return false;
    // Relaxed order is enough because the flag stands alone and publishes no other data.
    it->second->store(true, std::memory_order_relaxed);
    return true;
}

// The throttle belongs to the registry, so the new rate is set for the whole process and not for
// one transfer.
void set_bandwidth_limit(std::uint64_t bytes_per_second) { registry().throttle->set_rate(bytes_per_second); }

// A missing engine and an engine without credentials give the same error, so callers need to
// handle just one signed-out case. Commands build a fresh session per call, so each one uses the
// credentials current at that moment.
std::expected<transfer::api::Session, std::string> session(framework::AppHandle& app) {
    auto* engine = app.try_state<sync::engine::EngineState>();
    if (!engine) return std::unexpected(std::string(kNotSignedIn));
    auto auth = engine->auth();
    if (!auth) return std::unexpected(std::string(kNotSignedIn));
    return transfer::api::Session{std::move(auth->base_url), std::move(auth->token), std::move(auth->client_id)};
}

std::string refusal(const TransferError& e) { return e.code() + ": " + e.message(); }

// ---- progress ------------------------------------------------------------------

void ProgressReporter::send(std::uint64_t done, std::uint64_t total) {
    Json payload = Json::object();
    payload["transferId"] = id_;
    payload["kind"] = kind_;
    payload["transferred"] = done;
    payload["total"] = total;
    app_.emit("team_files:transfer_progress", payload, framework::EventKind::stream);
}

// Lets at most one event through per kProgressInterval. A figure that comes too early is kept in
// held_, where a later one overwrites it, so only the newest waits. The first report goes out at
// once because last_ is still empty.
void ProgressReporter::report(std::uint64_t done, std::uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        if (last_ && now - *last_ < kProgressInterval) {
            held_ = {done, total};
            return;
        }
        last_ = now;
        // The figure about to be sent is newer than the held one; keeping that would let flush
        // send an older number last.
        held_.reset();
    }
    // Sent after the lock is released, so a slow emit does not block other threads that report.
    send(done, total);
}

// Sends the figure the interval held back; without it the display could stop short of the final
// number. The exchange empties held_, so a second flush sends nothing.
void ProgressReporter::flush() {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> held;
    {
        std::lock_guard lock(mutex_);
        held = std::exchange(held_, std::nullopt);
    }
    if (held) send(held->first, held->second);
}

// ---- downloads -----------------------------------------------------------------

namespace {

using BytesAnswer = std::expected<Json, std::string>;

Json download_answer(const tr::download::DownloadResult& r) {
    Json out = Json::object();
    out["status"] = "done";
    out["nodeId"] = r.node_id;
    out["versionId"] = r.version_id;
    out["size"] = r.size;
    return out;
}

// The outcome has two layers. The outer error is already a text and passes through unchanged; the
// inner one is a TransferError and becomes "code: message". Only when both hold a value does
// `make` see the result.
template <class T, class Make>
std::expected<Json, std::string> answer_of(RunOutcome<T> outcome, Make make) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (!*outcome) return std::unexpected(refusal(outcome->error()));
    return make(**outcome);
}

// The chosen file, created beneath the folder it checks.
std::expected<fs_guard::NewFile, std::string> download_target(framework::AppHandle& app, const std::string& target) {
    return fs_guard::NewFile::create(target, fs_guard::app_owned_roots(app.paths().owned_folders()));
}

// Both callbacks keep a reference to the file, so it must stay in place until the transfer is
// over. The callers hold it in a local that outlives their call to run.
tr::download::Output output_of(fs_guard::NewFile& file) {
    tr::download::Output out{file.fd(), [&file]() -> std::expected<void, TransferError> {
                                  // The commit step reports an fs_guard error by its errno code,
                                  // turned here into the TransferError the transfer code works
                                  // with.
                                  if (auto done = file.commit(); !done)
                                      return std::unexpected(TransferError::from_errno(done.error().code));
                                  return {};
                              }};
    // Over the file itself, the bytes go through the writer's recorded steps.
    if (file.in_place())
        out.write = [&file](std::span<const std::uint8_t> bytes) -> std::expected<void, int> {
            if (auto done = file.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())); !done)
                return std::unexpected(done.error().code);
            return {};
        };
    return out;
}

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

// Compares the size before reading, so an oversized file is refused without being loaded. A file
// of exactly max_size passes; 11 bytes with a cap of 10 gives "too_large: 11 bytes, at most 10".
std::expected<std::string, std::string> read_capped(const fs::path& path, std::uint64_t max_size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected("io: " + os_error(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_size)
        return std::unexpected("too_large: " + std::to_string(size) + " bytes, at most " + std::to_string(max_size));
    fs_guard::RegularFileStream in(path, max_size);
    if (!in) return std::unexpected("io: " + os_error(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::string("io: read failed"));
    return bytes;
}

namespace {

std::expected<Json, std::string> download(framework::AppHandle* app, std::string transfer_id, std::string team_id,
                                          std::string version_id, common::LocalPath target_path) {
    // The target comes first, so a path that cannot be used is refused before storage is
    // contacted.
    auto target = download_target(*app, target_path);
    if (!target) return std::unexpected(std::move(target.error()));
    auto s = session(*app);
    if (!s) return std::unexpected(std::move(s.error()));
    auto api = tr::api::Api::create(*s, team_id);
    if (!api) return std::unexpected(refusal(api.error()));
    auto outcome = run(*app, transfer_id, "download", [&](const Control& control) {
        return tr::download::download_version(*api, version_id, output_of(*target), control);
    });
    return answer_of(std::move(outcome), download_answer);
}

// A link is addressed by its public id alone, with no team, so the session is passed on directly
// and no Api is created.
std::expected<Json, std::string> download_link(framework::AppHandle* app, std::string transfer_id,
                                               std::string public_id, common::LocalPath target_path) {
    auto target = download_target(*app, target_path);
    if (!target) return std::unexpected(std::move(target.error()));
    auto s = session(*app);
    if (!s) return std::unexpected(std::move(s.error()));
    auto outcome = run(*app, transfer_id, "download", [&](const Control& control) {
        return tr::download::download_link(*s, public_id, output_of(*target), control);
    });
    return answer_of(std::move(outcome), download_answer);
}

// What the bytes download's work ends with: the download, or the size of a
// version over the cap (nothing fetched).
struct CappedDownload {
    // Empty when the version was over the cap; too_large then holds its size. With a download
    // present, too_large is 0 and means nothing.
    std::optional<tr::download::DownloadResult> done;
    std::uint64_t too_large = 0;
};

std::string too_large_text(std::uint64_t size, std::uint64_t max) {
    return "too_large: " + std::to_string(size) + " bytes, at most " + std::to_string(max);
}

// Returns the content as binary JSON instead of writing to a chosen path. The bytes pass through a
// temporary copy in the preview folder, which is read back and then removed.
BytesAnswer download_bytes(framework::AppHandle* app, std::string transfer_id, std::string team_id,
                           std::string version_id, std::uint64_t max_size) {
    // Both ids are checked before the folder is created, so a malformed request leaves nothing on
    // disk.
    if (!tr::api::is_id(team_id) || !tr::api::is_id(version_id)) return std::unexpected(std::string("invalid_id: bad id"));
    auto folder = team_drive::preview::cache_dir_of(*app);
    if (!folder) return std::unexpected(std::move(folder.error()));
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return std::unexpected("io: " + ec.message());
    // The copies hold plaintext: only this user may enter the folder.
    ::chmod(folder->c_str(), 0700);
    auto uuid = common::uuid_v4();
    if (!uuid) return std::unexpected("io: " + uuid.error());
    std::string name;
    // Dropping the dashes turns the 36-character UUID into 32 characters. A fresh name per call
    // keeps two downloads of the same version from writing to one copy.
    for (char c : *uuid)
        if (c != '-') name += c;
    const fs::path copy = *folder / (name + ".copy");
    auto s = session(*app);
    if (!s) return std::unexpected(std::move(s.error()));
    auto api = tr::api::Api::create(*s, team_id);
    if (!api) return std::unexpected(refusal(api.error()));
    auto outcome = run(*app, transfer_id, "download",
                       [&](const Control& control) -> std::expected<CappedDownload, TransferError> {
                           // The access answer already states the size, so a version over the cap
                           // ends here before its content is fetched. The same item is then handed
                           // to download_item, which saves asking twice.
                           auto item = tr::download::fetch_access(*api, version_id, control);
                           if (!item) return std::unexpected(std::move(item.error()));
                           if (item->size > max_size) return CappedDownload{std::nullopt, item->size};
                           auto done = tr::download::download_item(*api, std::move(*item), copy, control);
                           if (!done) return std::unexpected(std::move(done.error()));
                           ::chmod(copy.c_str(), 0600);
                           return CappedDownload{std::move(*done), 0};
                       });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // Only a starting value: each of the three branches below replaces it. Collecting the answer
    // in a variable lets them all reach the removal of the copy.
    BytesAnswer answer = std::unexpected(std::string());
    if (!*outcome) {
        answer = std::unexpected(refusal(outcome->error()));
    } else if (!(*outcome)->done) {
        answer = std::unexpected(too_large_text((*outcome)->too_large, max_size));
    } else {
        // The cap is applied again to the file on disk, since the earlier check relied on the size
        // storage had stated.
        auto bytes = read_capped(copy, max_size);
        if (!bytes) answer = std::unexpected(std::move(bytes.error()));
        else answer = Json::binary(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
    }
    // A copy that was never written is no error for remove, and a failed removal lands in ec, so
    // neither changes the answer.
    fs::remove(copy, ec);
    return answer;
}

// ---- upload --------------------------------------------------------------------

std::expected<Json, std::string> upload(framework::AppHandle* app, std::string transfer_id, std::string team_id,
                                        std::optional<common::LocalPath> path, std::optional<std::string> stage_id,
                                        std::optional<std::string> parent_id, std::optional<std::string> name,
                                        std::optional<std::string> node_id, std::optional<std::string> base_version) {
    tr::wire::UploadTarget target;
    // A name alone makes a new file, with parent_id optional; node_id with base_version makes a
    // new version, and a name given along with them is ignored. Other mixes, such as node_id
    // without base_version, are refused.
    if (!node_id && name && !base_version) target = tr::wire::NewFile{parent_id, *name};
    else if (node_id && base_version) target = tr::wire::NewVersion{*node_id, *base_version};
    else return std::unexpected(std::string("invalid_target: give name, or node_id and base_version"));
    // The two are equal when both or neither is given, so exactly one source gets past this line.
    if (path.has_value() == stage_id.has_value()) return std::unexpected(std::string("invalid_source: give path or stage_id"));

    // The user's file is opened here and read through that descriptor; a
    // staged file is this process's own.
    std::optional<fs_guard::ReadFile> opened;
    fs::path source;
    if (path) {
        fs_guard::OsError unreadable;
        auto file =
            fs_guard::ReadFile::open(*path, fs_guard::app_owned_roots(app->paths().owned_folders()), &unreadable);
        // Three refusals are told apart here: a system error, by its errno; a file that opened but
        // is not a regular one; and a refusal by open itself, which carries its own text. When
        // there is no file the middle check gets an empty success, so that case falls through to
        // the last.
        if (!file && unreadable.code != 0) return std::unexpected(refusal(TransferError::from_errno(unreadable.code)));
        if (auto regular = file ? file->check_regular() : std::expected<void, fs_guard::OsError>(); !regular)
            return std::unexpected(refusal(TransferError::io(regular.error().text)));
        if (!file) return std::unexpected(std::move(file.error()));
        opened = std::move(*file);
    } else {
        auto taken = commands_stage::take_staged(*app, *stage_id);
        if (!taken) return std::unexpected(std::move(taken.error()));
        source = std::move(*taken);
    }
    // From here on a staged source is removed whatever the answer.
    struct StageCleanup {
        framework::AppHandle& app;
        const std::optional<std::string>& id;
        ~StageCleanup() {
            // With a path the id is empty and nothing is removed, so the user's own file is never
            // touched. The guard is set up only after the stage was taken; an earlier return
            // leaves the staged file alone.
            if (id) commands_stage::remove_staged(app, *id);
        }
    } cleanup{*app, stage_id};

    auto s = session(*app);
    if (!s) return std::unexpected(std::move(s.error()));
    auto api = tr::api::Api::create(*s, team_id);
    if (!api) return std::unexpected(refusal(api.error()));
    auto outcome = run(*app, transfer_id, "upload", [&](const Control& control) {
        // Chooses the overload by source: the descriptor opened above for the user's file, the
        // path for a staged one. Reading through the descriptor keeps to the file that was
        // checked, even if the path is replaced meanwhile.
        return opened ? tr::upload::upload_file(*api, opened->fd(), target, control)
                      : tr::upload::upload_file(*api, source, target, control);
    });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (!*outcome) {
        const TransferError& e = outcome->error();
        // A conflict is an answer for the caller to act on, not a failure. It carries the upload
        // id, which complete_as_copy and discard_upload take, and the version that is current now;
        // either is null when the error lacks it.
        if (e.kind != TransferError::Kind::Conflict) return std::unexpected(refusal(e));
        Json out = Json::object();
        out["status"] = "conflict";
        out["uploadId"] = e.upload_id ? Json(*e.upload_id) : Json(nullptr);
        out["currentVersionId"] = e.current_version_id ? Json(*e.current_version_id) : Json(nullptr);
        return out;
    }
    Json out = Json::object();
    out["status"] = "done";
    out["nodeId"] = (*outcome)->node_id;
    out["versionId"] = (*outcome)->version_id;
    out["size"] = (*outcome)->stored_bytes;
    return out;
}

// ---- conflicts -----------------------------------------------------------------

// A storage call on its own Control: default back-off, no throttle, nothing
// reported, never cancelled.
Control settle_control() { return Control::defaults(); }

// Finishes an upload that ended in a conflict as a separate file under the given name. It takes no
// transfer id, so cancel cannot reach it and it reports no progress.
std::expected<Json, std::string> complete_as_copy(framework::AppHandle* app, std::string team_id,
                                                  std::string upload_id, std::string name,
                                                  std::optional<std::string> parent_id) {
    auto s = session(*app);
    if (!s) return std::unexpected(std::move(s.error()));
    auto api = tr::api::Api::create(*s, team_id);
    if (!api) return std::unexpected(refusal(api.error()));
    const Control control = settle_control();
    // Needs some value before the try block; the call replaces it or the catch returns, so this
    // empty error is never shown.
    std::expected<tr::wire::NodeInfo, TransferError> node = std::unexpected(TransferError{});
    try {
        node = tr::upload::complete_as_copy(*api, upload_id, name, parent_id, control);
    } catch (...) {
        // An exception is turned into an error text here, so the command still ends with an
        // answer.
        return std::unexpected(std::string(kWorkerStopped));
    }
    if (!node) return std::unexpected(refusal(node.error()));
    // The answer has to name a version, so a node without one is reported as a protocol error
    // rather than sent with a missing id.
    if (!node->current_version)
        return std::unexpected(refusal(TransferError::protocol("copy has no version")));
    Json out = Json::object();
    out["status"] = "done";
    out["nodeId"] = node->id;
    out["versionId"] = node->current_version->id;
    return out;
}

// Gives up an upload left by a conflict. Success carries no data, and errors take the same forms
// as in complete_as_copy.
std::expected<void, std::string> discard_upload(framework::AppHandle* app, std::string team_id, std::string upload_id) {
    auto s = session(*app);
    if (!s) return std::unexpected(std::move(s.error()));
    auto api = tr::api::Api::create(*s, team_id);
    if (!api) return std::unexpected(refusal(api.error()));
    std::expected<void, TransferError> done;
    try {
        done = tr::upload::discard(*api, upload_id);
    } catch (...) {
        return std::unexpected(std::string(kWorkerStopped));
    }
    if (!done) return std::unexpected(refusal(done.error()));
    return {};
}

bool cancel_command(std::string transfer_id) { return cancel(transfer_id); }
void set_bandwidth_command(std::uint64_t bytes_per_sec) { set_bandwidth_limit(bytes_per_sec); }

}  // namespace

// The names are matched to the parameters by position, so each list must follow its function's
// signature. Several neighbours are plain strings, such as teamId and versionId, and swapping two
// of them would still compile.
void register_commands(command::CommandTable& table) {
    table.bind_fn("team_files_cancel", &cancel_command, {"transferId"});
    table.bind_fn("team_files_set_bandwidth_limit", &set_bandwidth_command, {"bytesPerSec"});
    table.bind_fn("team_files_download", &download, {"app", "transferId", "teamId", "versionId", "targetPath"});
    table.bind_fn("team_files_download_link", &download_link, {"app", "transferId", "publicId", "targetPath"});
    table.bind_fn("team_files_download_bytes", &download_bytes, {"app", "transferId", "teamId", "versionId", "maxSize"});
    table.bind_fn("team_files_upload", &upload,
                  {"app", "transferId", "teamId", "path", "stageId", "parentId", "name", "nodeId", "baseVersion"});
    table.bind_fn("team_files_complete_as_copy", &complete_as_copy, {"app", "teamId", "uploadId", "name", "parentId"});
    table.bind_fn("team_files_discard_upload", &discard_upload, {"app", "teamId", "uploadId"});
    commands_stage::register_commands(table);
}

}  // namespace quorvy::team_files::commands
