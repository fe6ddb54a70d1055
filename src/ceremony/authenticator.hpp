#pragma once
// The software platform authenticator: registrations (ES256, "none"
// attestation, sign count 0) and assertions over the vault's logins. The
// vault, the clock and the random source come in through small interfaces so
// that the ceremonies themselves hold no state and touch no storage.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/secret.hpp"

namespace quorvy::ceremony {

using Json = common::json::Json;

class CeremonyError {
 public:
  // In the order of their codes.
  enum class Kind {
    vault_locked, busy, preempted, invalid_input, invalid_origin, rpid_not_allowed, cross_origin_refused,
    unsupported_algorithm, no_credentials, denied_cooldown, user_denied, approval_timeout, excluded, not_found,
    internal_error, approval_not_permitted, approval_too_soon,
  };
  CeremonyError(Kind kind) : kind_(kind) {}  // NOLINT: a kind is an error
  static CeremonyError internal(std::string message) {
    CeremonyError e(Kind::internal_error);
    e.message_ = std::move(message);
    return e;
  }
  Kind kind() const { return kind_; }
  std::string_view code() const;
  // The internal error's text; empty for the other kinds.
  const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

template <typename T>
using Result = std::expected<T, CeremonyError>;

struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;  // none for the scheme's default
};
// "https://host[:port]", or "http://localhost[:port]"; "invalid_origin" otherwise.
Result<Origin> parse_origin(std::string_view text);
// Trimmed, ASCII-lowercased, one trailing "." dropped.
std::string normalize_rp_id(std::string_view text);
// The origin's host itself or a registrable suffix of it that is not a public
// suffix; "rpid_not_allowed" otherwise.
Result<std::string> check_rp_id(const Origin& origin, std::string_view rp_id);

struct AssertRequest {
  std::string origin;
  std::string rp_id;
  std::vector<std::uint8_t> challenge;
  std::vector<std::string> allow_credential_ids;  // base64url texts
  std::optional<std::string> user_verification;
  std::optional<std::uint64_t> timeout_ms;
  bool cross_origin = false;
  bool same_origin_with_ancestors = true;
};

struct CreateRequest {
  std::string origin;
  std::string rp_id;
  std::string rp_name;
  std::vector<std::uint8_t> challenge;
  std::vector<std::uint8_t> user_id;
  std::string user_name;
  std::string user_display_name;
  std::vector<std::int64_t> algorithms;
  std::vector<std::string> exclude_credential_ids;
  std::optional<std::string> resident_key;
  std::optional<std::string> user_verification;
  bool cred_props = false;
  std::optional<std::uint64_t> timeout_ms;
  bool cross_origin = false;
  bool same_origin_with_ancestors = true;
};

// One passkey of a login as the vault lists it; the private key is the
// base64 PKCS#8 text of its record, wiped with the view.
struct PasskeyView {
  std::string credential_id;
  std::string rp_id;
  std::optional<std::string> user_handle;
  std::optional<std::string> user_name;
  std::optional<std::string> name;
  common::SecretBytes private_key;
};

struct VaultItemView {
  std::string id;
  std::string name;
  std::optional<std::string> user_name;
  std::optional<std::string> url_host;
  std::vector<PasskeyView> passkeys;
  std::vector<std::string> deleted_credential_ids;
};

class VaultRead {
 public:
  virtual ~VaultRead() = default;
  virtual Result<std::vector<VaultItemView>> password_items() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t unix_secs() = 0;
  virtual std::int64_t unix_millis() = 0;
};

class Entropy {
 public:
  virtual ~Entropy() = default;
  virtual Result<void> fill(std::span<std::uint8_t> out) = 0;
};

struct Replaces {
  std::string credential_id;
  std::optional<std::string> passkey_name;
  std::optional<std::string> user_name;
};

struct Candidate {
  std::string item_id;
  std::string item_name;
  std::optional<std::string> user_name;
  std::optional<std::string> credential_id;
  std::optional<std::string> passkey_name;
  std::optional<Replaces> replaces;
  std::int32_t score = 0;
  bool preselect = false;
};

// Sorted by score descending, then item name, credential id (absent first)
// and item id; the first preselected when it alone has its score >= 140.
void order_candidates(std::vector<Candidate>& candidates);

struct PreparedCredential {
  std::string item_id;
  std::string credential_id;
  std::optional<std::string> user_handle;
  common::SecretBytes private_key;  // base64 PKCS#8 text
};

struct AssertPrepared {
  std::uint64_t request_id = 0;
  std::string origin;
  std::string rp_id;
  std::vector<std::uint8_t> challenge;
  bool route = false;
  std::vector<Candidate> candidates;
  std::vector<PreparedCredential> credentials;
};

struct CreatePrepared {
  std::uint64_t request_id = 0;
  std::string origin;
  std::string rp_id;
  std::string rp_name;
  std::vector<std::uint8_t> challenge;
  std::vector<std::uint8_t> user_id;
  std::string user_name;
  std::string user_display_name;
  std::vector<std::string> exclude_credential_ids;
  bool cred_props = false;
  bool route = false;  // never set for a registration
  std::vector<Candidate> candidates;
};

enum class Surface : std::uint8_t { prompt = 0, second = 1, third = 2 };

struct Verdict {
  std::optional<std::string> item_id;
  std::optional<std::string> new_item_name;
  std::optional<std::string> credential_id;
  std::optional<std::string> acknowledged_replacement;
  bool approved = false;
  Surface surface = Surface::prompt;
};

struct AssertResponse {
  std::string credential_id;
  std::vector<std::uint8_t> authenticator_data;
  std::string client_data_json;
  std::vector<std::uint8_t> signature;
  std::optional<std::vector<std::uint8_t>> user_handle;
  bool uv = true;
  Json to_json() const;
};

struct CreateResponse {
  std::string credential_id;
  std::vector<std::uint8_t> attestation_object;
  std::vector<std::uint8_t> authenticator_data;
  std::string client_data_json;
  std::vector<std::uint8_t> public_key_der;
  std::int64_t public_key_algorithm = -7;
  bool cred_props = false;
  bool uv = true;
  std::string item_id;
  std::string item_name;
  Json to_json() const;
};

struct CreateResult {
  CreateResponse response;
  // The passkey record to store: the entry's members, private key included.
  Json passkey;
  // The login that receives it: a chosen item, or a new one of this name.
  std::optional<std::string> item_id;
  std::string new_item_name;
};

Result<CreatePrepared> prepare_create(const CreateRequest& request, VaultRead& vault, Clock& clock, bool route,
                                      std::uint64_t request_id);
Result<AssertPrepared> prepare_assert(const AssertRequest& request, VaultRead& vault, Clock& clock, bool route,
                                      std::uint64_t request_id);
bool excluded_by(const std::vector<std::string>& exclude, std::string_view rp_id,
                 const std::vector<VaultItemView>& items);
struct AssertTarget {
  std::string item_id;
  std::string credential_id;
};
Result<AssertTarget> assert_target(const AssertPrepared& prepared, const Verdict& verdict);
Result<AssertResponse> finish_assert(AssertPrepared prepared, const Verdict& verdict, Clock& clock);
Result<CreateResult> finish_create(CreatePrepared prepared, const Verdict& verdict, Entropy& entropy, Clock& clock);

}  // namespace quorvy::ceremony
