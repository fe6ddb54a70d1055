#pragma once
// The spam score of a caught message: 26 fixed rules over the parsed message
// and its envelope, each adding rounded points and an optional detail.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "mail_catcher/html_scan.hpp"
#include "mail_catcher/parse.hpp"

namespace quorvy::mail_catcher::spam {

inline constexpr double kThreshold = 5.0;
inline constexpr std::size_t kBodyCut = 524288;

struct SpamHit {
    std::string id;
    double points = 0;
    std::optional<std::string> detail;
};

struct SpamReport {
    double score = 0;
    double threshold = kThreshold;
    std::vector<SpamHit> rules;
};

common::json::Json to_json(const SpamHit& h);
common::json::Json to_json(const SpamReport& r);
// The compact JSON array stored in spam_reasons.
std::string reasons_json(const std::vector<SpamHit>& hits);

// Never fails: an internal failure logs a warning and scores 0 with no hits.
std::pair<double, std::vector<SpamHit>> score(const parse::ParsedMail& mail, std::string_view envelope_from,
                                              std::size_t recipient_count);
SpamReport report(double stored_score, std::string_view stored_reasons);

// Helpers of the rules.
std::string clamp_detail(std::string_view detail);
std::string domain_of(std::string_view address);
struct Host {
    enum class Kind { Domain, Ipv4, Ipv6 } kind = Kind::Domain;
    std::string text;  // the domain, dotted IPv4, or RFC 5952 IPv6 without brackets
};
std::optional<Host> host_of(std::string_view url);
std::string strip_www(std::string_view host);
bool is_http(std::string_view text);
std::string registrable_domain(std::string_view host);
bool same_org(std::string_view a, std::string_view b);
bool has_one_px(std::string_view text, std::string_view name);
double round1(double points);

}  // namespace quorvy::mail_catcher::spam
