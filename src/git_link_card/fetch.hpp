#pragma once
// The one HTTP layer of the card readers: forge API answers and avatar images,
// with fixed time limits, size caps, a same-host redirect rule and short error
// codes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "common/secret.hpp"

namespace quorvy::git_link_card {

using Json = common::json::Json;

// No credential, or a bearer token.
struct Auth {
    std::optional<common::SecretBytes> token;
    static Auth none() { return {}; }
    static Auth bearer(std::string_view t) { return Auth{common::SecretBytes(t)}; }
};

class FetchErr {
public:
    enum class Kind { NotFound, Unauthorized, RateLimited, TooLarge, Other };
    static FetchErr not_found() { return FetchErr(Kind::NotFound, {}); }
    static FetchErr unauthorized() { return FetchErr(Kind::Unauthorized, {}); }
    static FetchErr rate_limited() { return FetchErr(Kind::RateLimited, {}); }
    static FetchErr too_large() { return FetchErr(Kind::TooLarge, {}); }
    static FetchErr other(std::string message) { return FetchErr(Kind::Other, std::move(message)); }

    Kind kind() const { return kind_; }
    // "not_found", "unauthorized", "rate_limited", "too_large" or "failed: <message>".
    std::string code() const;

private:
    FetchErr(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

struct Image {
    std::string content_type;
    std::string bytes;
};

class Fetch {
public:
    virtual ~Fetch() = default;
    virtual std::expected<Json, FetchErr> json(const std::string& url, const Auth& auth) = 0;
    virtual std::expected<Image, FetchErr> image(const std::string& url) = 0;
};

namespace fetch {

inline constexpr std::size_t kJsonCap = 3'145'728;
inline constexpr std::size_t kImageCap = 262'144;
inline constexpr std::chrono::seconds kWaitLimit{8};
inline constexpr std::chrono::seconds kConnectLimit{5};
// Everything one card asks of the network ends by then, however slowly a
// forge trickles its answers: each wait's limit alone restarts with every byte.
inline constexpr std::chrono::seconds kCardLimit{30};

// Whether a redirect to next_url is followed, given the URLs already
// requested (the first is the one the caller asked for).
bool same_host_redirects(std::string_view first_url, std::size_t urls_requested, const std::string& next_url);

}  // namespace fetch

using Deadline = std::chrono::steady_clock::time_point;

class HttpFetch final : public Fetch {
public:
    static std::expected<HttpFetch, std::string> create();

    // Each request ends by fetch::kCardLimit from its start at the latest.
    std::expected<Json, FetchErr> json(const std::string& url, const Auth& auth) override;
    std::expected<Image, FetchErr> image(const std::string& url) override;
    // The same, ending by `until` at the latest.
    std::expected<Json, FetchErr> json(const std::string& url, const Auth& auth, Deadline until);
    std::expected<Image, FetchErr> image(const std::string& url, Deadline until);

private:
    HttpFetch() = default;
};

// The requests of one card, all under the card's one deadline.
class CardFetch final : public Fetch {
public:
    CardFetch(HttpFetch& http, Deadline until) : http_(http), until_(until) {}
    std::expected<Json, FetchErr> json(const std::string& url, const Auth& auth) override {
        return http_.json(url, auth, until_);
    }
    std::expected<Image, FetchErr> image(const std::string& url) override { return http_.image(url, until_); }

private:
    HttpFetch& http_;
    Deadline until_;
};

namespace fetch {
// The process-wide fetcher, built on first use; or the build error's text.
std::expected<HttpFetch*, std::string> shared();
}  // namespace fetch

}  // namespace quorvy::git_link_card
