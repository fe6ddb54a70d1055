#pragma once
// The scope takeover stash: an extension record has one id across every
// scope, so an upsert pulled for one cloud scope while another cloud scope
// still holds a live row with that id waits here until that row becomes a
// tombstone or is removed. Only "personal:" and "team:" scopes take part.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sync/db/connection.hpp"

namespace quorvy::sync {
struct RemoteChange;
}

namespace quorvy::sync::scope_takeover {

struct Holder {
    std::string scope_id;
    bool tombstone = false;
};

enum class Decision { Proceed, Stashed };

// Whether the scope is one of the two cloud scope kinds ("personal:", "team:").
bool is_cloud_scope(std::string_view scope_id);

// The other cloud scope that holds the record's row, with its tombstone flag.
std::expected<std::optional<Holder>, std::string> other_holder(Connection& conn, std::string_view scope_id,
                                                               std::string_view entity_id);

// Before an extension record upsert is written: proceed (perhaps after taking
// a tombstoned row over), or stash the change while another scope holds it.
std::expected<Decision, std::string> before_upsert(Connection& conn, std::string_view scope_id,
                                                   const RemoteChange& change);

// After the scope's row became a tombstone or was removed: drops the scope's
// own entry and replays other scopes' entries for the id.
std::expected<void, std::string> after_tombstone(Connection& conn, std::string_view scope_id,
                                                 std::string_view entity_id);

std::expected<void, std::string> drop_entry(Connection& conn, std::string_view scope_id, std::string_view entity_id);
std::expected<void, std::string> drop_scope(Connection& conn, std::string_view scope_id);

}  // namespace quorvy::sync::scope_takeover
