/*
 * Turns parsed JSON answers into node and change-page structs, and a 404 body into an error.
 * read_changes_page calls read_wire_node for each entry of the page, and both lean on the typed
 * readers of wire. The first field that does not fit ends the read with a text saying why, so a
 * caller gets either a full struct or no struct.
 */
#include "team_files/transfer/nodes.hpp"

#include "common/json_canonical.hpp"

namespace quorvy::team_files::transfer::nodes {

// Only `id` is required. Reading it first also refuses a value that is not an object, which the
// plain find further down relies on.
wire::Read<WireNode> read_wire_node(const wire::Json& v) {
    WireNode n;
    auto id = wire::req_string(v, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    n.id = std::move(*id);
    auto deleted = wire::opt_bool(v, "deleted");
    // The second flag is read only if the first one was; otherwise `lost` takes over the error of
    // `deleted`, so the one check below covers both.
    auto lost = deleted ? wire::opt_bool(v, "access_lost") : deleted;
    if (!lost) return std::unexpected(std::move(lost.error()));
    n.deleted = deleted->value_or(false);
    n.access_lost = lost->value_or(false);
    // Pairs each key with the field it fills. A missing key or a null leaves the field empty,
    // while a value of another type fails the node.
    for (auto [key, out] : {std::pair<std::string_view, std::optional<std::string>*>{"parent_id", &n.parent_id},
                            {"kind", &n.kind},
                            {"name", &n.name},
                            {"permission", &n.permission}}) {
        auto s = wire::opt_string(v, key);
        if (!s) return std::unexpected(std::move(s.error()));
        *out = std::move(*s);
    }
    if (auto it = v.find("current_version"); it != v.end() && !it->is_null()) {
        auto ver = wire::read_version_info(*it);
        if (!ver) return std::unexpected(std::move(ver.error()));
        n.current_version = std::move(*ver);
    }
    auto seq = wire::opt_u64(v, "seq");
    if (!seq) return std::unexpected(std::move(seq.error()));
    n.seq = *seq;
    return n;
}

wire::Read<ChangesPage> read_changes_page(const wire::Json& v) {
    if (!v.is_object()) return std::unexpected(std::string("not an object"));
    ChangesPage p;
    if (auto it = v.find("changes"); it != v.end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected(std::string("`changes` is not an array"));
        for (const auto& e : *it) {
            // One bad node refuses the whole page, so a caller cannot move past a change it never
            // got.
            auto node = read_wire_node(e);
            if (!node) return std::unexpected(std::move(node.error()));
            p.changes.push_back(std::move(*node));
        }
    }
    auto max_seq = wire::opt_u64(v, "max_seq");
    if (!max_seq) return std::unexpected(std::move(max_seq.error()));
    // A missing `max_seq` reads as 0, the same as a real 0.
    p.max_seq = max_seq->value_or(0);
    auto more = wire::opt_bool(v, "has_more");
    auto reset = more ? wire::opt_bool(v, "reset") : more;
    if (!reset) return std::unexpected(std::move(reset.error()));
    p.has_more = more->value_or(false);
    p.reset = reset->value_or(false);
    // Unlike `max_seq`, this stays empty when absent, so no revision and revision 0 remain
    // distinct.
    if (auto it = v.find("access_rev"); it != v.end() && !it->is_null()) {
        auto rev = common::json::as_i64(*it);
        if (!rev) return std::unexpected(std::string("`access_rev` is not a signed 64-bit number"));
        p.access_rev = *rev;
    }
    return p;
}

TransferError feed_not_found(const std::optional<std::string>& body) {
    if (!body) return TransferError::of(TransferError::Kind::NotFound);
    // A body that does not parse, or that names another error, ends as the plain NotFound below.
    auto parsed = wire::parse_text<wire::ErrorBody>(*body, [](wire::Json& v) { return wire::read_error_body(v); });
    if (parsed && parsed->error == "team_not_found") return TransferError::api(404, "team_not_found");
    return TransferError::of(TransferError::Kind::NotFound);
}

}  // namespace quorvy::team_files::transfer::nodes
