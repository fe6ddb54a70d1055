#pragma once
// The front end's team-file commands: the process-wide transfer registry
// (cancel flags, one bandwidth throttle, three permits served in arrival
// order), the runner every command-started transfer goes through with its
// progress events, the session lookup, and the download, upload and conflict
// commands.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/json.hpp"
#include "team_files/transfer/api.hpp"
#include "team_files/transfer/control.hpp"
#include "team_files/transfer/error.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::team_files::commands {

using Json = common::json::Json;
using transfer::Control;
using transfer::TransferError;
using transfer::control::CancelFlag;
using transfer::control::Throttle;

inline constexpr std::string_view kNotSignedIn = "not_signed_in: sign in to use team files";
inline constexpr std::string_view kInvalidTransferId = "invalid_transfer_id";
inline constexpr std::string_view kTransferIdInUse = "transfer_id_in_use";
inline constexpr std::string_view kWorkerStopped = "transfer_failed: worker stopped";
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// A counting semaphore that serves its waiters first come, first served.
class FifoPermits {
public:
    explicit FifoPermits(unsigned count) : free_(count) {}
    void acquire();
    void release();
    unsigned available() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    unsigned free_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

struct TransferRegistry {
    std::shared_ptr<Throttle> throttle = std::make_shared<Throttle>();
    FifoPermits permits{3};
    std::mutex running_mutex;
    std::map<std::string, CancelFlag, std::less<>> running;
};

TransferRegistry& registry();

// 1 to 64 bytes of ASCII letters, digits, "-" or "_".
bool valid_transfer_id(std::string_view id);

// The signed-in session, or kNotSignedIn.
std::expected<transfer::api::Session, std::string> session(framework::AppHandle& app);
// The command error text of a transfer error: its code, ": ", its message.
std::string refusal(const TransferError& e);

// Sends "team_files:transfer_progress" for one transfer, at most once per
// kProgressInterval; flush() sends a report that was held back.
class ProgressReporter {
public:
    ProgressReporter(framework::AppHandle& app, std::string transfer_id, std::string kind)
        : app_(app), id_(std::move(transfer_id)), kind_(std::move(kind)) {}
    void report(std::uint64_t done, std::uint64_t total);
    void flush();

private:
    void send(std::uint64_t done, std::uint64_t total);
    framework::AppHandle& app_;
    std::string id_;
    std::string kind_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> held_;
};

// One outcome of run: the work's value, its TransferError, or run's own text.
template <class T>
using RunOutcome = std::expected<std::expected<T, TransferError>, std::string>;

namespace detail {
// Registers the id (its error text when it cannot be); the guard unregisters.
std::expected<CancelFlag, std::string> enroll(std::string_view transfer_id);
void withdraw(const std::string& transfer_id);
}  // namespace detail

// Registers the transfer, waits for a permit, runs the work under a Control
// tied to the registration and unregisters it after every outcome.
template <class Work>
auto run(framework::AppHandle& app, std::string_view transfer_id, std::string_view kind, Work&& work)
    -> RunOutcome<typename std::invoke_result_t<Work, const Control&>::value_type> {
    using Value = typename std::invoke_result_t<Work, const Control&>::value_type;
    if (!valid_transfer_id(transfer_id)) return std::unexpected(std::string(kInvalidTransferId));
    auto flag = detail::enroll(transfer_id);
    if (!flag) return std::unexpected(std::move(flag.error()));
    const std::string id(transfer_id);
    auto& reg = registry();
    reg.permits.acquire();
    auto reporter = std::make_shared<ProgressReporter>(app, id, std::string(kind));
    Control control = Control::defaults();
    control.cancel = *flag;
    control.shared_throttle = reg.throttle;
    control.progress = [reporter](std::uint64_t done, std::uint64_t total) { reporter->report(done, total); };
    RunOutcome<Value> outcome = std::unexpected(std::string(kWorkerStopped));
    try {
        std::expected<Value, TransferError> r = work(static_cast<const Control&>(control));
        outcome = std::move(r);
    } catch (...) {
        // A work that throws ends like a lost worker.
    }
    reporter->flush();
    reg.permits.release();
    detail::withdraw(id);
    return outcome;
}

// True when a transfer of that id is registered; its cancel flag is now set.
bool cancel(std::string_view transfer_id);
void set_bandwidth_limit(std::uint64_t bytes_per_second);

// The file's size against a maximum: its bytes, or "too_large: ..." / "io: ...".
std::expected<std::string, std::string> read_capped(const std::filesystem::path& path, std::uint64_t max_size);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::team_files::commands

namespace quorvy::team_drive::preview {
// The folder of decrypted drive previews (not created here).
std::expected<std::filesystem::path, std::string> cache_dir_of(framework::AppHandle& app);
}  // namespace quorvy::team_drive::preview
