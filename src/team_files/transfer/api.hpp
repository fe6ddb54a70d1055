#pragma once
// The client of the team storage file API for one team: addressing, the
// bearer headers, the upload, access and node operations, and how answers
// become records or TransferErrors. Calls block; a client may be shared by
// several threads. libcurl stays in the .cpp file.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.hpp"
#include "team_files/crypto.hpp"
#include "team_files/transfer/error.hpp"
#include "team_files/transfer/nodes.hpp"
#include "team_files/transfer/wire.hpp"

namespace quorvy::team_files::transfer::api {

// The signed-in session as the command layer hands it over.
struct Session {
    std::string base_url;
    common::SecretBytes token;
    std::string client_id;
};

inline constexpr std::string_view kMalformedId = "malformed id";
inline constexpr std::string_view kUnreadable = "unreadable response";

// 1 to 64 ASCII letters, digits, "-" or "_".
bool is_id(std::string_view id);

// Trust roots (a PEM file) used instead of the system's; empty: the system's.
void set_trust_roots(std::string pem_path);

struct CopyTarget {
    std::string name;
    std::optional<std::string> parent_id;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// An answer as it arrived; the body is wiped when the answer is released.
struct Answer {
    std::uint16_t status = 0;
    Headers headers;
    std::string body;
    std::optional<std::string> body_error;  // the body broke off
    Answer() = default;
    Answer(Answer&&) noexcept = default;
    Answer& operator=(Answer&&) noexcept = default;
    ~Answer();
};

// Receives the body of a GET from a pre-signed address while it arrives.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual std::expected<void, TransferError> on_head(std::uint16_t status, const Headers& headers) = 0;
    virtual std::expected<void, TransferError> on_data(std::span<const std::uint8_t> block) = 0;
    virtual bool cancelled() const = 0;
};

class Api {
public:
    static std::expected<Api, TransferError> create(const Session& session, std::string_view team_id);

    const std::string& base_url() const;
    const std::string& team_id() const;

    std::expected<wire::StartResponse, TransferError> start_upload(const wire::UploadTarget& target,
                                                                   std::uint64_t stream_size, std::uint64_t plain_size,
                                                                   std::uint32_t chunk_size,
                                                                   std::uint64_t part_size) const;
    std::expected<wire::PartsResponse, TransferError> part_urls(std::string_view upload_id,
                                                                const std::vector<std::uint32_t>& parts) const;
    std::expected<wire::NodeInfo, TransferError> complete(std::string_view upload_id,
                                                          const std::optional<CopyTarget>& copy,
                                                          const std::optional<crypto::Mac>& content_mac) const;
    std::expected<void, TransferError> abort(std::string_view upload_id) const;
    std::expected<wire::AccessResponse, TransferError> access(const std::vector<std::string>& version_ids) const;

    std::expected<nodes::ChangesPage, TransferError> changes(std::uint64_t since, std::uint32_t limit) const;
    std::expected<nodes::WireNode, TransferError> create_folder(const std::optional<std::string>& parent_id,
                                                                std::string_view name) const;
    // new_parent: none keeps the parent; a contained none is the top level.
    std::expected<nodes::WireNode, TransferError> update_node(
        std::string_view node_id, const std::optional<std::optional<std::string>>& new_parent,
        const std::optional<std::string>& new_name) const;
    std::expected<void, TransferError> trash_node(std::string_view node_id) const;

    // The same client whose API requests end, as cancelled, once the flag is set.
    Api cancelled_by(std::shared_ptr<std::atomic<bool>> flag) const;

    // One API request: base URL + path, bearer headers, 60 s limit.
    std::expected<Answer, TransferError> call(std::string_view method, std::string_view path,
                                              const std::optional<wire::Json>& body) const;

    // Pre-signed storage addresses: no bearer token, no redirects, https only
    // (http too when the session itself is http).
    std::expected<void, TransferError> get_stored(const std::string& url, std::uint64_t offset,
                                                  std::chrono::seconds limit, BodyReader& reader) const;
    // The body is sent from where it lies; it must stay put until the call returns.
    std::expected<std::uint16_t, TransferError> put_stored(const std::string& url, std::span<const std::uint8_t> body,
                                                           std::chrono::seconds limit) const;

    struct Shared;

private:
    explicit Api(std::shared_ptr<const Shared> s) : s_(std::move(s)) {}
    std::shared_ptr<const Shared> s_;
    std::shared_ptr<std::atomic<bool>> cancel_;
};

std::expected<wire::LinkAccess, TransferError> link_access(const Session& session, std::string_view public_id);

// A non-success answer as an error.
TransferError refusal(Answer answer);

// A success answer read into a record; refusals, broken bodies and unreadable
// records become their errors.
template <class T, class Reader>
std::expected<T, TransferError> parse(std::expected<Answer, TransferError> answer, Reader reader) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->status < 200 || answer->status > 299) return std::unexpected(refusal(std::move(*answer)));
    if (answer->body_error) return std::unexpected(TransferError::network(*answer->body_error));
    auto record = wire::parse_text<T>(answer->body, reader);
    if (!record) return std::unexpected(TransferError::protocol(std::string(kUnreadable)));
    return std::move(*record);
}

}  // namespace quorvy::team_files::transfer::api
