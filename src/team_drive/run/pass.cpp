/*
 * Runs a single pass from an opened root to a finished report. run_pass opens and checks the root,
 * pulls the remote changes, rescans the dirty paths, and then plans over the base, the local index
 * and the remote tree. The guard may thin the plan before exec carries it out. A pull refused
 * because the membership ended turns the pass into leave_team instead. Errors are returned as a
 * PassError whose kind decides how the worker goes on.
 */
#include "team_drive/run/pass.hpp"

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <thread>

#include "fs_guard/path_text.hpp"
#include "team_drive/core/io_codes.hpp"
#include "team_drive/core/names.hpp"
#include "team_drive/exec/exec.hpp"
#include "team_drive/plan/reconcile.hpp"
#include "team_drive/plan/selective.hpp"
#include "team_drive/run/leave.hpp"
#include "team_drive/state/state.hpp"

namespace quorvy::team_drive::pass {

namespace {

// A gone row is kept only while the same team still has a base row for its node.
constexpr std::string_view kPruneGone =
    "DELETE FROM team_drive_gone WHERE team_id = ?1 AND node_id NOT IN "
    "(SELECT node_id FROM team_drive_base WHERE team_id = ?1)";

std::expected<void, std::string> prune_gone(sync::Connection& conn, std::string_view team) {
    auto st = sync::Statement::prepare(conn, kPruneGone);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(team); !b) return b;
    return st->run();
}

}  // namespace

std::string PassError::code() const {
    switch (kind) {
        case Kind::RootMissing: return "root_missing";
        case Kind::RootChanged: return std::string(fs_guard::kRootChangedCode);
        case Kind::Scan: return "scan";
        case Kind::Remote: return remote.code();
        case Kind::Db: return "db";
    }
    return "db";
}

std::string PassError::message() const {
    switch (kind) {
        case Kind::RootMissing: return "the drive folder is missing";
        case Kind::RootChanged: return text;
        case Kind::Scan: return text;
        case Kind::Remote: return remote.message();
        case Kind::Db: return text;
    }
    return {};
}

std::string date_of(std::int64_t seconds) {
    // Negative times stop here, which also keeps z positive, so that the plain integer divisions
    // below round down as the algorithm needs.
    if (seconds < 0) return "1970-01-01";
    // Days to the proleptic Gregorian calendar (H. Hinnant's civil_from_days).
    std::int64_t z = seconds / 86400 + 719468;
    // An era is 400 years or 146097 days, and doe is the day within it, 0 to 146096. For 951782400
    // seconds, day 11016, z is 730484, era 4 and doe 146096, the last day of the era.
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    // The divisions take out the leap days before the split into years of 365 days. In the example
    // yoe is 399 and y is 1999, for a year that begins in March.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, which puts the leap day at the end of the year. In the example
    // doy is 365, mp 11 and d 29.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next calendar year: the example becomes 2000-02-29.
    if (m <= 2) ++y;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                  static_cast<long long>(d));
    return buf;
}

std::string today() {
    return date_of(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count());
}

// True makes run_pass leave the team and clear local copies, so only these two exact pairs of
// status and text count. Another 403 or 404, or a network failure, stays an ordinary error and is
// tried again.
bool team_refused(const pull::PullError& e) {
    if (e.kind != pull::PullError::Kind::Remote || e.remote.kind != remote::TransferError::Kind::Api) return false;
    return (e.remote.status == 403 && e.remote.text == "not_a_member") ||
           (e.remote.status == 404 && e.remote.text == "team_not_found");
}

// The kind of error matters to the worker: RootChanged ends its thread, while RootMissing and Scan
// are retried after failed_wait. That is why an unreadable folder is sorted out before the test
// for a changed one.
std::expected<fs_guard::ReadFile, PassError> open_root(const DriveConfig& config) {
    struct stat st {};
    if (::stat(config.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(PassError::root_missing());
    // A root kept by name alone is taken only when its name is the folder itself.
    fs_guard::OsError unreadable;
    auto opened = config.stored_root ? fs_guard::open_root(*config.stored_root, config.app_roots, &unreadable)
                                     : fs_guard::open_named_root(config.root, config.app_roots, &unreadable);
    // The chosen folder, but not readable: a listing failure of the scan.
    if (!opened && unreadable.code)
        return std::unexpected(PassError::scan(
            "read_dir: " + io_codes::kind_description(std::error_code(unreadable.code, std::generic_category()))));
    if (!opened || !opened->is_folder())
        return std::unexpected(PassError::root_changed(config.stored_root ? fs_guard::root_changed_text(config.root)
                                                                          : linked_root_text(config.root)));
    return std::move(*opened);
}

fs::path bound_path(const fs_guard::ReadFile& root) { return root.bound_path(); }

std::string linked_root_text(const fs::path& root) {
    return std::string(fs_guard::kRootChangedCode) + ": " + fs_guard::path_text(root) +
           " leads through a link that this drive cannot confirm as the folder it was set up with; use Locate to "
           "choose the drive folder again";
}

PassOutcome run_pass(sync::Connection& conn, remote::DriveRemote& remote, const DriveConfig& checked,
                     scan::LocalIndex& index, const std::vector<std::string>& dirty, bool relist,
                     const std::set<std::string>& confirmed, const std::string& today) {
    // Held for the whole pass: every scan, open, write and removal goes
    // through this descriptor, so a root swapped after the check leads
    // nowhere else.
    auto opened = open_root(checked);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // The copy carries the descriptor-bound root to everything below, leave_team included. That
    // name is good only while opened lives, so opened must stay in scope until the pass returns.
    DriveConfig config = checked;
    config.root = bound_path(*opened);
    if (!config.stored_root)
        config.stored_root = fs_guard::StoredRoot{opened->path(), {opened->stat().st_dev, opened->stat().st_ino}};

    auto pulled = pull::pull(conn, config.team_id, remote, relist);
    if (!pulled) {
        if (team_refused(pulled.error())) return leave::leave_team(conn, remote, config, index, today, config.control);
        return std::unexpected(PassError::of_remote(std::move(pulled.error())));
    }

    // The rescan reads only the disk and the index: it runs on a thread of
    // its own while the base and remote tables are read.
    std::optional<std::expected<scan::Delta, scan::ScanError>> delta;
    // Declared after delta, so that an unwinding exception joins the thread before delta is
    // destroyed. While it runs, this thread must not touch index or delta; the database connection
    // is used here only.
    std::jthread scanner;
    if (!dirty.empty()) scanner = std::jthread([&] { delta = index.refresh(config.root, dirty); });
    auto base = state::load_base(conn, config.team_id);
    auto tree = state::load_remote(conn, config.team_id);
    if (scanner.joinable()) scanner.join();
    if (delta) {
        if (!*delta) {
            if (delta->error().root_gone()) return std::unexpected(PassError::root_missing());
            return std::unexpected(PassError::scan(delta->error().text));
        }
        // Saved before planning, so that the stored local rows match the index even if a later
        // step fails. With no dirty paths there is no delta and the index is used as it stands.
        if (auto saved = state::save_local(conn, config.team_id, index.entries_of((*delta)->changed), (*delta)->removed);
            !saved)
            return std::unexpected(PassError::db(saved.error()));
    }
    if (!base) return std::unexpected(PassError::db(base.error()));
    if (!tree) return std::unexpected(PassError::db(tree.error()));
    auto split = selective::split(std::move(*base), index.snapshot(), std::move(*tree), config.excluded);

    const std::string label = names::safe_label(config.label);
    plan::PlanContext ctx{label, today, config.root_writable, false, config.name_rules};
    actions::Plan plan = reconcile::reconcile(split.base, split.local, split.remote, ctx);

    // Checked against the split sets, so excluded folders count neither as files of the team nor
    // as files on disk.
    auto hold = guard::check(plan, split.base, split.local.size(), confirmed);
    if (hold) plan = guard::without_held(plan, *hold);
    // The split's own actions are added after the check and are not weighed by it. They are left
    // out when the root was found empty, because the disk then says nothing reliable about those
    // folders.
    if (!hold || hold->reason != guard::HoldReason::RootEmpty)
        plan.insert(plan.end(), split.actions.begin(), split.actions.end());

    std::uint64_t transfers = 0;
    for (const auto& a : plan)
        if (actions::is_transfer(a)) ++transfers;
    // busy(n) is announced only for a plan with transfers, and the 0 that ends it follows on the
    // failure paths too.
    const bool signalled = transfers > 0 && config.busy;
    if (signalled) config.busy(transfers);
    auto done_busy = [&] {
        if (signalled) config.busy(0);
    };

    // Without excluded folders the split kept every base row: no second load.
    exec::ExecSetup setup{config.team_id, config.root, config.lost_dir, label, today, config.app_roots};
    // With exclusions split.base lacks rows, so Exec::create gets no base from here; without them
    // the rows already in memory are handed over.
    auto ex = config.excluded.empty()
                  ? std::expected<exec::Exec, std::string>(exec::Exec::with_base(
                        std::move(setup), conn, remote, config.control, index, std::move(split.remote), std::move(split.base)))
                  : exec::Exec::create(std::move(setup), conn, remote, config.control, index, std::move(split.remote));
    if (!ex) {
        done_busy();
        return std::unexpected(PassError::db(ex.error()));
    }
    auto report = ex->run(plan, config.settle);
    done_busy();
    if (!report) return std::unexpected(PassError::db(report.error()));

    // Runs after the execution, when the base rows show which nodes the team still has.
    if (auto pruned = prune_gone(conn, config.team_id); !pruned) return std::unexpected(PassError::db(pruned.error()));
    return PassResult{*pulled, std::move(*report), std::move(split.kept), std::move(hold), false};
}

}  // namespace quorvy::team_drive::pass
