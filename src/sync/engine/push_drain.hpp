#pragma once
// The outbox push of one scope: batches sent to the sync service, each answer
// settled in one local transaction; refused batches are split, parked, held
// for a later cycle or end the drain, by the service's answer.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "sync/engine/cloud_target.hpp"
#include "sync/db/connection.hpp"
#include "sync/engine/rejection.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::sync {
class SyncDb;
}

namespace quorvy::sync::engine {

inline constexpr std::uint32_t kPushBatchLimit = 200;
inline constexpr std::uint32_t kVaultPushBatchLimit = 100;

// The drain's access to the account database: runs one unit of work with the
// open connection under the database lock.
class ConnAccess {
public:
    using Work = std::function<std::expected<void, std::string>(Connection&)>;
    virtual ~ConnAccess() = default;
    // The work's own result, or the lock's refusal.
    virtual std::expected<void, std::string> with_conn(const Work& work) = 0;
};

// ConnAccess over the managed SyncDb, with its refusals.
class SyncDbAccess final : public ConnAccess {
public:
    explicit SyncDbAccess(SyncDb& db) : db_(db) {}
    std::expected<void, std::string> with_conn(const Work& work) override;

private:
    SyncDb& db_;
};

// Where the drain reports: the `pushing` status and named events.
class PushEvents {
public:
    virtual ~PushEvents() = default;
    virtual void status(std::string_view scope_id, std::string_view state, std::int64_t pending) = 0;
    virtual void emit(const std::string& event, const common::json::Json& payload) = 0;
};

// PushEvents to the front end: emit_status without a last error, and app.emit.
class AppPushEvents final : public PushEvents {
public:
    explicit AppPushEvents(framework::AppHandle& app) : app_(app) {}
    void status(std::string_view scope_id, std::string_view state, std::int64_t pending) override;
    void emit(const std::string& event, const common::json::Json& payload) override;

private:
    framework::AppHandle& app_;
};

// What the drain makes of a push the service refused as a whole.
struct PushFailure {
    enum class Kind { Split, Park, Hold, Fail };
    Kind kind = Kind::Fail;
    std::size_t new_size = 0;  // Split
    std::uint16_t status = 0;  // Park
    std::string message;       // Park
};

PushFailure classify_push_failure(const TargetError& error, bool vault, std::size_t batch_rows);

// Result of one acknowledgement transaction.
struct PushAckOutcome {
    std::vector<std::string> changed;  // entities whose data the merged fields rewrote
    std::vector<rejection::RejectedOp> refused;
    std::size_t matched = 0;  // results that found their row
};

// Settles one push answer for the pushed batch in one transaction.
std::expected<PushAckOutcome, std::string> apply_push_answer(Connection& conn, std::string_view scope_id,
                                                             const CloudTarget& target,
                                                             const std::vector<Mutation>& batch,
                                                             const PushResponse& answer);

struct DrainOutcome {
    std::optional<TargetError> deferred;  // set after a Hold: the cycle fails with it at its end
    bool pushed = false;
};

// Pushes the scope's outbox until it is empty or the service stops it.
// An answer that settles none of the batch's ops ends the drain with a
// Server error, so that the task backs off instead of re-sending the batch.
TargetResult<DrainOutcome> drain_outbox(ConnAccess& db, const CloudTarget& target, std::string_view scope_id,
                                        PushEvents& events, std::uint32_t batch_limit, bool vault);

// The cycle's form: the registered SyncDb and the app's events.
TargetResult<DrainOutcome> drain_outbox(framework::AppHandle& app, const CloudTarget& target,
                                        std::string_view scope_id, std::uint32_t batch_limit, bool vault);

}  // namespace quorvy::sync::engine
