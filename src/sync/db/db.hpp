#pragma once
// The account database handle: which account a file belongs to (DbTarget),
// the one open database (OpenDb) and the managed handle that lends its
// connection under one lock (SyncDb), plus the account folder layout and the
// device.json start-up hint.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/guarded.hpp"
#include "common/secret.hpp"
#include "sync/db/connection.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::sync {

namespace fs = std::filesystem;

inline constexpr std::string_view kLocalAccountId = "_local";
inline constexpr std::string_view kDbFileName = "quorvy.db";

inline constexpr std::string_view kLockPoisoned = "sync db lock poisoned";
inline constexpr std::string_view kUnavailable = "sync db unavailable";
inline constexpr std::string_view kUnavailableOrLocked = "sync db unavailable (failed to open or locked)";
inline constexpr std::string_view kTargetChanged =
    "sync db target changed mid-operation (account switch raced a legacy-workspace migration) \u2014 aborting "
    "rather than risk writing into the wrong account's database";

// Not empty, not "." or "..", no "/" or "\": one plain folder name.
bool is_plain_path_segment(std::string_view id);

class DbTarget {
public:
    static DbTarget local() { return DbTarget(); }
    // The id must already have passed is_plain_path_segment.
    static DbTarget user(std::string id) { return DbTarget(std::move(id)); }
    // For ids from outside: refuses an id that is not one plain path segment.
    static std::optional<DbTarget> user_checked(std::string id);

    bool is_local() const { return !user_; }
    bool is_user() const { return user_.has_value(); }
    // Empty for Local.
    const std::string& user_id() const;
    // "_local" or the user id.
    std::string account_id() const;
    // Local, or User("<id>").
    std::string describe() const;

    bool operator==(const DbTarget&) const = default;

private:
    DbTarget() = default;
    explicit DbTarget(std::string id) : user_(std::move(id)) {}
    std::optional<std::string> user_;
};

inline std::string account_id_of(const DbTarget& target) { return target.account_id(); }

struct OpenDb {
    fs::path path;
    DbTarget owner = DbTarget::local();
    // Empty while locked, after a failed open, and after close_current.
    Connection conn;
    // The PRAGMA key text an encrypted file was opened with; empty for a plain file.
    common::SecretBytes key_text{};
};

namespace detail {
template <class T>
struct is_expected : std::false_type {};
template <class T>
struct is_expected<std::expected<T, std::string>> : std::true_type {};
}  // namespace detail

// The managed handle. Registered once at start-up; every feature's rows go
// through the one connection it holds, under its lock. A body passed to
// with_conn must not call back into SyncDb.
class SyncDb {
public:
    using Held = std::optional<OpenDb>;

    SyncDb() = default;
    explicit SyncDb(Held held, std::function<void()> on_locked = {})
        : db(std::move(held)), on_locked_(std::move(on_locked)) {}

    // The lock over the held database ("sync db lock poisoned" once poisoned).
    common::Guarded<Held> db;

    std::expected<fs::path, std::string> current_path();
    std::expected<std::optional<DbTarget>, std::string> current_owner();
    std::expected<std::pair<DbTarget, fs::path>, std::string> current_owner_and_path();
    // The key text of the open encrypted file (empty for a plain one), for
    // features that open a connection of their own to it.
    std::expected<common::SecretBytes, std::string> current_key_text();

    // Runs body(Connection&) under the lock; body returns std::expected<T, std::string>.
    template <class F>
    auto with_conn(F&& body) -> std::invoke_result_t<F, Connection&> {
        using R = std::invoke_result_t<F, Connection&>;
        static_assert(detail::is_expected<R>::value, "with_conn bodies return std::expected<T, std::string>");
        auto guard = db.lock("sync db");
        if (!guard) return std::unexpected(std::string(kLockPoisoned));
        auto& held = **guard;
        if (!held || !held->conn) return std::unexpected(std::string(kUnavailableOrLocked));
        return std::forward<F>(body)(held->conn);
    }

    // As with_conn, but refuses when the open account is no longer `expected`.
    template <class F>
    auto with_conn_if_owner(const DbTarget& expected, F&& body) -> std::invoke_result_t<F, Connection&> {
        using R = std::invoke_result_t<F, Connection&>;
        static_assert(detail::is_expected<R>::value, "with_conn bodies return std::expected<T, std::string>");
        auto guard = db.lock("sync db");
        if (!guard) return std::unexpected(std::string(kLockPoisoned));
        auto& held = **guard;
        if (!held) return std::unexpected(std::string(kUnavailable));
        if (!(held->owner == expected)) return std::unexpected(std::string(kTargetChanged));
        if (!held->conn) return std::unexpected(std::string(kUnavailableOrLocked));
        return std::forward<F>(body)(held->conn);
    }

    // Replaces the open database; a failed open keeps the old one. An
    // encrypted file is held locked (no connection) and `sync:locked` is
    // announced through the start-up's callback.
    std::expected<void, std::string> switch_to(const DbTarget& target, const fs::path& path);
    // Closes the connection, keeping path and owner.
    std::expected<void, std::string> close_current();

    // Called (outside the lock) whenever the handle enters the locked state.
    void set_on_locked(std::function<void()> fn) { on_locked_ = std::move(fn); }

private:
    std::function<void()> on_locked_;
};

// root/users/<id>; nothing is created.
fs::path account_root_for_id(const fs::path& root, std::string_view user_id);
// root/users/<account id>/quorvy.db; nothing is created.
fs::path path_for_target(const fs::path& root, const DbTarget& target);

// The app's account database; the error is kUnavailableOrLocked until
// start-up has registered it.
std::expected<SyncDb*, std::string> account_db(const framework::AppHandle& app);
// The open account; Local when SyncDb is missing, poisoned or holds nothing.
DbTarget current_target(const framework::AppHandle& app);
// The open account's folder, created with its ancestors.
std::expected<fs::path, std::string> account_dir(const framework::AppHandle& app);
// The application's local data folder, or the framework's reason.
std::expected<fs::path, std::string> app_local_data_dir(const framework::AppHandle& app);

// device.json: {"lastUserId": "<id>"} pretty-printed, or {} without an id.
std::expected<void, std::string> write_device_json(const fs::path& root, const std::optional<std::string>& user_id);
// lastUserId of root/device.json; none when unreadable, unparsable or absent.
std::optional<std::string> read_device_json(const fs::path& root);

}  // namespace quorvy::sync
