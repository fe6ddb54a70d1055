#pragma once
// The body index writer: one map row and one trigram row per text block of a
// document, within 256 KiB of text per document, and the time-boxed body
// backfill over every existing block and body record.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "palette_index/sql.hpp"

namespace quorvy::palette_index::body_worker {

inline constexpr std::int64_t kDocumentCap = 262'144;

// "doc:<document id>" re-reads every block and body record of that document;
// any other key is the id of one extension_documents record. Runs inside the
// caller's transaction.
Result<void> reindex(sync::Connection& conn, std::string_view key);
// Removes every row of the document and its truncation mark.
Result<void> remove_doc(sync::Connection& conn, std::string_view doc_id);

struct NothingToDo {};
struct Progress {
    std::int64_t done = 0;
    std::int64_t total = 0;
};
struct Finished {};
using Step = std::variant<NothingToDo, Progress, Finished>;

// About 20 ms of the body backfill in its own IMMEDIATE transaction.
Result<Step> backfill_bodies_step(sync::Connection& conn);

// The parts of a reindex, on the same connection.
Result<void> remove_src(sync::Connection& conn, std::string_view record_id);
Result<void> remove_legacy_of_doc(sync::Connection& conn, std::string_view doc_id);
Result<void> insert_block(sync::Connection& conn, std::string_view src_id, std::string_view doc_id,
                          std::string_view block_id, std::string_view scope, std::string_view text);
Result<bool> has_blocks(sync::Connection& conn, std::string_view doc_id);

}  // namespace quorvy::palette_index::body_worker
