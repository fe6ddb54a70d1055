#include "sync/engine/bootstrap.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "common/json_budget.hpp"
#include "common/json_read.hpp"
#include "framework/app_handle.hpp"
#include "sync/engine/access_rows.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/engine_commands.hpp"
#include "sync/engine/engine_tasks.hpp"
#include "sync/engine/neighbours.hpp"
#include "sync/records/notify.hpp"
#include "sync/engine/pull.hpp"
#include "sync/engine/remote_apply.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync::remote {

namespace {

std::expected<void, std::string> step(Statement& stmt) {
    if (auto r = stmt.step(); !r) return std::unexpected(r.error());
    return {};
}

}  // namespace

std::expected<void, std::string> mark_migrated(Connection& conn, std::string_view workspace_id) {
    auto stmt = Statement::prepare(
        conn, "INSERT OR REPLACE INTO workspace_migrations (workspace_id, schema_version, migrated_at) VALUES (?1, 1, ?2)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, workspace_id); !b) return b;
    if (auto b = stmt->bind(2, neighbours::now_unix_millis()); !b) return b;
    return step(*stmt);
}

std::expected<BroadcastResult, std::string> apply_broadcast(Connection& conn, std::string_view scope_id,
                                                            std::string_view target,
                                                            const std::vector<RemoteChange>& changes) {
    auto cursor = get_pull_cursor(conn, scope_id, target);
    if (!cursor) return std::unexpected(cursor.error());
    std::optional<std::int64_t> lowest;
    for (const auto& change : changes)
        if (change.server_seq) lowest = lowest ? std::min(*lowest, *change.server_seq) : *change.server_seq;
    // A gap between the cursor and the batch: the pull fetches it all.
    if (static_cast<__int128>(*cursor) + 1 < lowest.value_or(0)) return BroadcastResult{{}, true};

    auto folded = fold_changes(conn, scope_id, *cursor, changes);
    if (!folded) return std::unexpected(folded.error());
    if (folded->watermark > *cursor)
        if (auto r = set_pull_cursor(conn, scope_id, target, folded->watermark); !r) return std::unexpected(r.error());
    return BroadcastResult{std::move(folded->applied), folded->deferred};
}

}  // namespace quorvy::sync::remote

namespace quorvy::sync::engine {

namespace {

// What parsing a bootstrap answer may hold as built values (their slots,
// keys and text) at once: the top of the document and the one row being
// read. A row is kept as its compact text once it is complete, so a peer
// cannot make the parse hold many times what it sent.
constexpr std::size_t kBootstrapHeldBytes = std::size_t{40} << 20;
// What the complete rows may hold as text: above the 64 MiB body bound, since
// a number can print longer than it was sent.
constexpr std::size_t kBootstrapRowBytes = std::size_t{96} << 20;

struct BootstrapRefused {
    std::string text;
};

[[noreturn]] void refuse_body(std::string why) {
    throw BootstrapRefused{TargetError::server("bad response body: " + why).display()};
}

// A complete row as the answer keeps it: its compact text, as a binary value
// that no parsed document can hold.
Json compact_row(const Json& row) {
    const std::string text = row.dump();
    return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The row back as a value; a row that was never compacted is itself.
Json expand_row(Json row) {
    if (!row.is_binary()) return row;
    const auto& bytes = row.get_binary();
    return Json::parse(bytes.begin(), bytes.end());
}

// The parser's events of a bootstrap answer, in one pass. The document around
// the rows is built by one budgeted builder, each row by a fresh one on its own
// budget; nesting is counted here, across both, so the depth limit is the
// document's. Members that are not read are passed over without building, and
// a row is checked and compacted the moment it ends.
class BootstrapReader {
public:
    using Builder = common::budget_detail::BudgetedBuilder;

    explicit BootstrapReader(BootstrapAnswer& answer)
        : families_{&answer.collections,     &answer.requests,     &answer.environments,
                    &answer.variable_scopes, &answer.schema_nodes, &answer.extension_documents},
          top_(kBuilt, common::RepeatedKeys::keep_last) {}

    bool null() { return scalar(nullptr, 0, [](Builder& b) { return b.null(); }); }
    bool boolean(bool v) {
        return scalar(v, 0, [v](Builder& b) { return b.boolean(v); });
    }
    bool number_integer(Json::number_integer_t v) {
        return scalar(v, 0, [v](Builder& b) { return b.number_integer(v); });
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        return scalar(v, 0, [v](Builder& b) { return b.number_unsigned(v); });
    }
    bool number_float(Json::number_float_t v, const Json::string_t& text) {
        return scalar(v, 0, [&](Builder& b) { return b.number_float(v, text); });
    }
    bool string(Json::string_t& v) {
        text_ += v.size();
        // Moved from the parser's buffer, which is cleared before its next token.
        return scalar(std::move(v), v.size(), [&](Builder& b) { return b.string(v); });
    }
    bool binary(Json::binary_t&) { refuse_body("JSON holds binary data"); }
    bool start_object(std::size_t n) { return open(false, n); }
    bool start_array(std::size_t n) { return open(true, n); }
    bool end_object() { return close(false); }
    bool end_array() { return close(true); }
    bool key(Json::string_t& name) {
        if (depth_ == 1) {
            family_ = nullptr;
            in_rows_ = false;
            skipping_ = false;
            for (std::size_t i = 0; i < std::size(kFamilies); ++i)
                if (name == kFamilies[i]) family_ = families_[i];
            // The last of a repeated member counts, as in the document.
            if (family_) family_->clear();
            else if (name != "workspace" && name != "max_seq") {
                skipping_ = true;
                return true;
            }
        } else if (skipping_) {
            return true;
        }
        text_ += name.size();
        hold(sizeof(Json) * 3 + name.size());
        return forward(builder().key(name));
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string& token, const Exception& e) {
        refuse_body(common::json_error_text(e.what(), token));
    }

    // The document around the rows, once the parse has ended.
    Json take(bool parsed) {
        auto top = top_.take(parsed);
        if (!top) refuse_body(top.error());
        return std::move(*top);
    }

private:
    static constexpr std::string_view kFamilies[] = {"collections",     "requests",     "environments",
                                                     "variable_scopes", "schema_nodes", "extension_documents"};
    // The builders count values and text; depth is counted here.
    static constexpr common::JsonBudget kBuilt{.values = kAnswerBudget.values,
                                               .text_bytes = kAnswerBudget.text_bytes,
                                               .depth = std::numeric_limits<std::size_t>::max()};

    Builder& builder() { return row_ ? *row_ : top_; }
    // A builder's refusal (the budget) ends the parse.
    bool forward(bool ok) {
        if (!ok) refuse_body(builder().take(false).error());
        return true;
    }
    // A value being built, `bytes` as it is held.
    void hold(std::size_t bytes) {
        held_ += bytes;
        if (held_ > kBootstrapHeldBytes) refuse_over(kBootstrapHeldBytes, "values");
    }
    [[noreturn]] static void refuse_over(std::size_t bound, std::string_view what) {
        refuse_body("the answer holds more than " + std::to_string(bound >> 20) + " MiB of " + std::string(what));
    }
    template <class V, class Put>
    bool scalar(V&& v, std::size_t text_bytes, Put put) {
        if (skipping_ || (depth_ == 1 && family_)) return true;
        if (depth_ == 2 && in_rows_) {
            row_done(Json(std::forward<V>(v)));
            return true;
        }
        hold(sizeof(Json) + text_bytes);
        return forward(put(builder()));
    }
    bool open(bool array, std::size_t n) {
        if (skipping_) {
            ++depth_;
            return true;
        }
        if (depth_ + 1 > common::kMaxJsonDepth) refuse_body(common::json_depth_error(common::kMaxJsonDepth));
        if (depth_ == 0 && array) refuse_body(common::invalid_type(Json::array(), "a map"));
        if (depth_ == 1 && family_) {
            // A family that is not an array has no rows.
            if (!array) {
                skipping_ = true;
                ++depth_;
                return true;
            }
            in_rows_ = true;
        }
        if (depth_ == 2 && in_rows_) {
            row_start_ = held_;
            row_text_ = text_;
            row_.emplace(kBuilt, common::RepeatedKeys::keep_last);
        }
        hold(sizeof(Json));
        ++depth_;
        return forward(array ? builder().start_array(n) : builder().start_object(n));
    }
    bool close(bool array) {
        --depth_;
        if (skipping_) return true;
        forward(array ? builder().end_array() : builder().end_object());
        if (depth_ == 1 && in_rows_) in_rows_ = false;
        if (depth_ == 2 && in_rows_) {
            auto row = row_->take(true);
            row_.reset();
            const std::size_t built = held_ - row_start_, text = text_ - row_text_;
            held_ = row_start_;
            if (!row) refuse_body(row.error());
            // A row that is mostly text is kept as built: its compact text
            // would cost as much, and its making and reading twice that again.
            if (built <= 2 * text + kSmallRow) row_built(std::move(*row), built);
            else row_done(std::move(*row));
        }
        return true;
    }
    // Checked without its data, which is not copied for the check.
    static void check_row(Json& row) {
        Json data;
        const auto it = row.is_object() ? row.find("data") : row.end();
        if (it != row.end()) data = std::move(*it);
        auto change = read_remote_change(row);
        if (!change) throw BootstrapRefused{"bad bootstrap entry: " + common::json_error_text(change.error())};
        if (it != row.end()) *it = std::move(data);
    }
    void row_built(Json row, std::size_t built) {
        check_row(row);
        kept_ += built;
        if (kept_ > kBootstrapRowBytes) refuse_over(kBootstrapRowBytes, "rows");
        family_->push_back(std::move(row));
    }
    void row_done(Json row) {
        check_row(row);
        Json compact = compact_row(row);
        row = Json();
        kept_ += sizeof(Json) + compact.get_binary().size();
        if (kept_ > kBootstrapRowBytes) refuse_over(kBootstrapRowBytes, "rows");
        family_->push_back(std::move(compact));
    }

    std::vector<Json>* families_[6];
    Builder top_;                 // the document around the rows
    std::optional<Builder> row_;  // the row being read
    std::vector<Json>* family_ = nullptr;  // the family whose member is being read
    bool in_rows_ = false;                 // inside that family's array
    bool skipping_ = false;                // inside a member that is not kept
    std::size_t depth_ = 0;                // containers open
    std::size_t held_ = 0;                 // values being built
    std::size_t row_start_ = 0;            // what was held when the current row began
    std::size_t kept_ = 0;                 // complete rows, as text
    std::size_t text_ = 0;                 // text read: strings and member names
    std::size_t row_text_ = 0;             // what was read when the current row began
    // Rows this small are compacted whatever they hold.
    static constexpr std::size_t kSmallRow = 4096;
};

// The bootstrap answer read as it is parsed: each family row is checked the
// moment it is complete and kept as its compact text, so a row of the wrong
// shape ends the parse at once, members that are not read are never built,
// nesting is held to the common depth limit, the values being built to
// kBootstrapHeldBytes and the complete rows to kBootstrapRowBytes. What is
// built is also on the answer budget: the row being read on its own, the
// document around the rows on another.
std::expected<BootstrapAnswer, std::string> read_bootstrap_body(const std::string& body) {
    BootstrapAnswer answer;
    Json top;
    try {
        BootstrapReader reader(answer);
        if (auto bad = common::json_screen(body)) refuse_body(std::move(*bad));
        const bool parsed = Json::sax_parse(body, &reader);
        top = reader.take(parsed);
    } catch (const BootstrapRefused& refused) {
        return std::unexpected(refused.text);
    } catch (const std::exception& e) {
        return std::unexpected(TargetError::server("bad response body: " + common::json_error_text(e.what())).display());
    }
    if (!top.is_object())
        return std::unexpected(
            TargetError::server("bad response body: " + common::invalid_type(top, "a map")).display());
    auto rest = read_bootstrap_answer(top);
    if (!rest) return std::unexpected(TargetError::server("bad response body: " + rest.error()).display());
    answer.workspace_id = std::move(rest->workspace_id);
    answer.workspace_name = std::move(rest->workspace_name);
    answer.max_seq = rest->max_seq;
    return answer;
}

struct Family {
    std::string_view key;
    std::vector<Json>* rows;
};

std::expected<void, std::string> upsert_workspace_row(Connection& conn, std::string_view id, std::string_view name) {
    auto stmt = Statement::prepare(conn,
                                   "INSERT INTO workspaces (id, name, updated_at, version) VALUES (?1, ?2, ?3, 1) "
                                   "ON CONFLICT(id) DO UPDATE SET name = excluded.name, updated_at = excluded.updated_at");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, id); !b) return b;
    if (auto b = stmt->bind(2, name); !b) return b;
    if (auto b = stmt->bind(3, neighbours::now_unix_millis()); !b) return b;
    if (auto r = stmt->step(); !r) return std::unexpected(r.error());
    return {};
}

std::expected<void, std::string> link_server_workspace(Connection& conn, std::string_view workspace_id,
                                                       std::string_view server_id, std::string_view uid) {
    auto stmt = Statement::prepare(conn,
                                   "INSERT OR REPLACE INTO device_prefs (workspace_id, key, value) VALUES "
                                   "(?1, 'cloud_server_id', ?2), (?1, 'cloud_workspace_uid', ?3)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, workspace_id); !b) return b;
    if (auto b = stmt->bind(2, server_id); !b) return b;
    if (auto b = stmt->bind(3, uid); !b) return b;
    if (auto r = stmt->step(); !r) return std::unexpected(r.error());
    return {};
}

}  // namespace

std::expected<Json, std::string> store_bootstrap(Connection& conn, std::string_view workspace_id,
                                                 std::string_view server_workspace_id, BootstrapAnswer answer) {
    auto tx = store::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    // The wipe runs as a savepoint of this transaction.
    if (auto r = store::wipe_workspace_rows(conn, workspace_id, false); !r) return std::unexpected(r.error());
    if (auto r = upsert_workspace_row(conn, workspace_id, answer.workspace_name); !r) return std::unexpected(r.error());

    const Family families[] = {{"collections", &answer.collections},
                               {"requests", &answer.requests},
                               {"environments", &answer.environments},
                               {"variable_scopes", &answer.variable_scopes},
                               {"schema_nodes", &answer.schema_nodes},
                               {"extension_documents", &answer.extension_documents}};
    Json counts = Json::object();
    for (const auto& family : families) {
        counts[std::string(family.key)] = family.rows->size();
        for (Json& held : *family.rows) {
            Json row = expand_row(std::move(held));
            Json data;
            if (auto it = row.find("data"); it != row.end()) data = std::move(*it);
            auto change = read_remote_change(row);
            if (!change) return std::unexpected("bad bootstrap entry: " + change.error());
            change->data = std::move(data);
            if (auto r = remote::apply_remote_change(conn, workspace_id, std::move(*change)); !r)
                return std::unexpected(r.error());
        }
    }
    if (auto r = remote::set_pull_cursor(conn, workspace_id, remote::kCloudTarget, answer.max_seq); !r)
        return std::unexpected(r.error());
    if (auto r = link_server_workspace(conn, workspace_id, server_workspace_id, answer.workspace_id); !r)
        return std::unexpected(r.error());
    if (auto r = remote::mark_migrated(conn, workspace_id); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return counts;
}

std::expected<Json, std::string> sync_bootstrap_cloud(framework::AppHandle& app, EngineState& state,
                                                      const std::string& workspace_id,
                                                      const std::string& server_workspace_id,
                                                      const std::optional<std::string>& mode) {
    auto auth = state.auth();
    if (!auth) return std::unexpected(std::string(kNotAuthenticated));
    const CloudTarget target = CloudTarget::new_workspace(std::move(*auth), server_workspace_id, "");
    auto fetched = target.send("GET", target.url("bootstrap"), std::nullopt);
    if (!fetched) return std::unexpected(fetched.error().display());
    if (auto failed = answer_failure(*fetched)) return std::unexpected(failed->display());
    auto answer = read_bootstrap_body(fetched->body);
    std::string().swap(fetched->body);  // read: not held while the rows are stored
    if (!answer) return std::unexpected(answer.error());

    auto counts = engine_db(app).with_conn(
        [&](Connection& conn) { return store_bootstrap(conn, workspace_id, server_workspace_id, std::move(*answer)); });
    if (!counts) return std::unexpected(counts.error());
    if (auto r = sync_register_workspace(app, state, workspace_id, server_workspace_id, mode); !r)
        return std::unexpected(r.error());
    return *counts;
}

std::expected<bool, std::string> sync_apply_broadcast(framework::AppHandle& app, const std::string& workspace_id,
                                                      const std::vector<Json>& changes) {
    const Json raw(changes);
    const auto marks = access_rows::marks_of(raw);
    std::vector<RemoteChange> decoded;
    decoded.reserve(changes.size());
    for (const Json& element : changes) {
        auto change = read_remote_change(element);
        if (!change) return std::unexpected("bad sync_delta change: " + change.error());
        decoded.push_back(std::move(*change));
    }

    auto applied = engine_db(app).with_conn([&](Connection& conn) -> std::expected<remote::BroadcastResult, std::string> {
        auto result = remote::apply_broadcast(conn, workspace_id, remote::kCloudTarget, decoded);
        if (!result) return result;
        if (auto r = access_rows::after_apply(conn, workspace_id, marks); !r) return std::unexpected(r.error());
        return result;
    });
    if (!applied) return std::unexpected(applied.error());
    emit_remote_applied(app, workspace_id, applied->applied);
    if (applied->needs_pull) notify_outbox(app, workspace_id);
    return !applied->needs_pull;
}

}  // namespace quorvy::sync::engine
