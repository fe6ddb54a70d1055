#pragma once
// Passkey requests of user tabs waiting for the user's answer, and what an
// answer does. Nothing fills the table on WebKitGTK (its pages have no host
// channel); everything here runs once a request is waiting.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "browser/passkey_sign.hpp"
#include "common/json_read.hpp"

namespace quorvy::command {
class CommandTable;
}

namespace quorvy::browser::passkey {

using Json = common::json::Json;

inline constexpr std::string_view kRequestEvent = "browser-passkey-request";
inline constexpr std::string_view kWaitingEvent = "browser-passkey-waiting";
inline constexpr std::string_view kNoLongerWaiting = "That request is no longer waiting.";
inline constexpr std::string_view kUnknownAnswer = "unknown answer ";

struct Pending {
  std::string label;   // "quorvy-browser-<tab id>"
  std::string origin;  // as the web view reported it
  std::string kind;    // "create"; anything else is an assertion
  Json request;
  std::uint64_t seq = 0;
  bool conditional = false;
  std::optional<sign::Prepared> prepared;  // none: prepared while the vault was locked
};

struct Table {
  std::mutex mutex;
  std::map<std::uint64_t, Pending> entries;
};
// The one table, locked; a poisoned lock cannot happen with std::mutex.
std::unique_lock<std::mutex> pending_lock();
std::map<std::uint64_t, Pending>& pending_entries();

struct Respond {
  std::string action;
  std::optional<std::string> item_id;
  std::optional<std::string> new_item_name;
  std::optional<std::string> credential_id;
  std::optional<std::string> acknowledged_replacement;
};

Json candidate(const ceremony::Candidate& c);
Json prompt(std::uint64_t id, const Pending& p);
// The DOMException name the page gets for a ceremony error code.
std::string_view dom_error_name(std::string_view code);
Json error_answer(std::string_view name);

// Delivers the answer while the tab still shows the request's origin.
void answer_checked(framework::AppHandle& app, const Pending& p, const Json& answer);
std::expected<void, std::string> respond(framework::AppHandle& app, std::uint64_t id, const Respond& answer);
// Candidates of the active user tab's conditional assertions, each with requestId.
Json waiting(framework::AppHandle& app);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::browser::passkey

namespace quorvy::common {
template <>
struct FromJson<browser::passkey::Respond> {
  static constexpr std::string_view expecting = "struct Respond";
  static Result<browser::passkey::Respond> read(const Json& v);
};
}  // namespace quorvy::common
