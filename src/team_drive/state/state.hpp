#pragma once
// Every read and write of the drive tables of the account database: the
// base, the remote mirror and its gone set, the local index and the change
// feed cursor, each keyed by team. Operations take the caller's connection
// and keep no state; errors are the database's text.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/db/connection.hpp"
#include "team_drive/core/model.hpp"
#include "team_drive/core/remote_tree.hpp"

namespace quorvy::team_drive::state {

using model::BaseEntry;
using model::LocalEntry;
using model::RemoteNode;
using remote_tree::RemoteTree;
using sync::Connection;
template <class T>
using Result = std::expected<T, std::string>;

struct Cursor {
    std::uint64_t since = 0;
    std::optional<std::int64_t> access_rev;
    bool operator==(const Cursor&) const = default;
};

Result<std::vector<BaseEntry>> load_base(Connection& conn, std::string_view team);
Result<void> put_base(Connection& conn, std::string_view team, const BaseEntry& entry);
Result<void> forget_base(Connection& conn, std::string_view team, std::string_view node_id);
// One transaction: the old row goes, its children follow the new id, the new
// entry is written.
Result<void> replace_base(Connection& conn, std::string_view team, std::string_view old_id, const BaseEntry& entry);

Result<RemoteTree> load_remote(Connection& conn, std::string_view team);
// Writes the node and takes it out of the gone set.
Result<void> upsert_remote(Connection& conn, std::string_view team, const RemoteNode& node);
// Deletes the node's row; a gone mark stays.
Result<void> drop_remote_node(Connection& conn, std::string_view team, std::string_view node_id);
// One feed page and the cursor after it, in one transaction.
Result<void> apply_changes(Connection& conn, std::string_view team, const std::vector<remote_tree::Change>& changes,
                           std::uint64_t since);
// A full listing merged into the stored tree, in one transaction.
Result<void> replace_listing(Connection& conn, std::string_view team, const std::vector<RemoteNode>& listing,
                             std::uint64_t since);
// Inside the caller's transaction; keeps the access revision.
Result<void> set_cursor_tx(Connection& conn, std::string_view team, std::uint64_t since);
Result<Cursor> cursor(Connection& conn, std::string_view team);

Result<std::map<std::string, LocalEntry>> load_local(Connection& conn, std::string_view team);
Result<void> save_local(Connection& conn, std::string_view team, const std::vector<LocalEntry>& changed,
                        const std::vector<std::string>& removed);

// Every row of the team in the five tables, in one transaction.
Result<void> forget_team(Connection& conn, std::string_view team);

}  // namespace quorvy::team_drive::state
