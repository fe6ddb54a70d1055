// The sync service's bootstrap answer as the engine reads it while parsing
// (rows checked and moved out as they end, unread members never built,
// nesting and held bytes bounded). Wherever the whole document also parses
// within the common depth limit, what the streaming read accepts equals
// reading the parsed document: the same workspace, sequence and rows (each
// kept as its compact text, read back here, or as built when it is mostly
// text). Errors never hold a long token of the peer's. Where
// no member is repeated, it refuses exactly when a row does not read as a
// change; a repeated family is refused for a bad row of an earlier copy too.
#include <cstdint>
#include <cstdlib>
#include <string>

// The reader is private to the bootstrap's source.
#include "sync/engine/bootstrap.cpp"

namespace qs = quorvy::sync;

namespace {

std::vector<std::vector<qs::Json>*> families(qs::BootstrapAnswer& a) {
    return {&a.collections, &a.requests, &a.environments, &a.variable_scopes, &a.schema_nodes, &a.extension_documents};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    auto streamed = qs::engine::read_bootstrap_body(body);
    if (!streamed && streamed.error().empty()) std::abort();
    if (!streamed && streamed.error().size() > 4096) std::abort();
    if (streamed)
        for (auto* rows : families(*streamed))
            for (auto& row : *rows) {
                // Kept as compact text or as built; it reads back as the row it was.
                row = qs::engine::expand_row(std::move(row));
                if (!qs::read_remote_change(row)) std::abort();
            }

    auto whole = quorvy::common::parse_json(body);
    if (!whole || !whole->is_object()) {
        // A document the engine could hold must be an object.
        if (whole && streamed) std::abort();
        return 0;
    }
    auto read = qs::read_bootstrap_answer(*whole);
    bool rows_read = read.has_value();
    if (read)
        for (auto* rows : families(*read))
            for (const auto& row : *rows)
                if (!qs::read_remote_change(row)) rows_read = false;
    if (streamed && !rows_read) std::abort();
    if (rows_read && !streamed && quorvy::common::parse_json(body, quorvy::common::RepeatedKeys::refuse)) std::abort();
    if (!streamed) return 0;
    if (streamed->workspace_id != read->workspace_id || streamed->workspace_name != read->workspace_name ||
        streamed->max_seq != read->max_seq)
        std::abort();
    const auto a = families(*streamed), b = families(*read);
    for (std::size_t i = 0; i < a.size(); ++i)
        if (*a[i] != *b[i]) std::abort();
    return 0;
}
