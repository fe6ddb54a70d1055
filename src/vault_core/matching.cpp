#include "vault_core/matching.hpp"

#include <array>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vault_core/detail.hpp"

namespace quorvy::vault_core::matching {

namespace {

struct SuffixRules {
  std::unordered_set<std::string_view> plain;
  std::unordered_set<std::string_view> wildcard;
  std::unordered_set<std::string_view> exception;
};

std::string_view ascii_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const SuffixRules& suffix_rules() {
  static const SuffixRules sets = [] {
    SuffixRules out;
    const std::string_view text = rules::TEXT;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      // The embedded text is ASCII, so trimming ASCII white space is trimming all of it.
      const std::string_view line = ascii_trim(text.substr(start, end - start));
      start = end + 1;
      if (line.empty() || line.starts_with("//")) continue;
      if (line.starts_with("*.")) out.wildcard.insert(line.substr(2));
      else if (line.starts_with("!")) out.exception.insert(line.substr(1));
      else out.plain.insert(line);
    }
    return out;
  }();
  return sets;
}

// Registrable domains of providers that sign their users in once for all of them.
const std::unordered_map<std::string_view, int>& groups() {
  static const std::unordered_map<std::string_view, int> table = {
      // one shop's country sites
      {"amazon.com", 0}, {"amazon.co.uk", 0}, {"amazon.de", 0}, {"amazon.fr", 0}, {"amazon.it", 0},
      {"amazon.es", 0}, {"amazon.ca", 0}, {"amazon.co.jp", 0}, {"amazon.com.au", 0},
      // one device maker's cloud
      {"apple.com", 1}, {"icloud.com", 1},
      // one search and video provider
      {"google.com", 2}, {"youtube.com", 2}, {"gmail.com", 2},
      // one auction site's country sites
      {"ebay.com", 3}, {"ebay.co.uk", 3}, {"ebay.de", 3}, {"ebay.fr", 3}, {"ebay.it", 3}, {"ebay.es", 3},
      {"ebay.ca", 3}, {"ebay.com.au", 3}, {"ebay.at", 3}, {"ebay.ch", 3}, {"ebay.be", 3}, {"ebay.nl", 3},
      {"ebay.ie", 3}, {"ebay.pl", 3}, {"ebay.com.sg", 3},
      // one software maker's accounts
      {"microsoft.com", 4}, {"live.com", 4},
      // one chat and social provider
      {"facebook.com", 5}, {"messenger.com", 5},
  };
  return table;
}

std::vector<std::string_view> labels_of(std::string_view h) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = h.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(h.substr(start));
      return out;
    }
    out.push_back(h.substr(start, dot - start));
    start = dot + 1;
  }
}

// The labels from i to the end, as a view into h.
std::string_view tail(std::string_view h, const std::vector<std::string_view>& labels, std::size_t i) {
  return h.substr(static_cast<std::size_t>(labels[i].data() - h.data()));
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<std::string> normalize(std::string_view host) {
  std::string h = detail::trim_white_space(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return std::nullopt;
  for (char& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (h.size() >= 254) return std::nullopt;
  for (char c : h) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
                    c == '[' || c == ']' || c == '_';
    if (!ok) return std::nullopt;
  }
  return h;
}

std::optional<std::string> site_key(std::string_view host) {
  auto normalized = normalize(host);
  if (!normalized) return std::nullopt;
  const std::string& h = *normalized;
  if (h.find(':') != std::string::npos) return h;
  const auto labels = labels_of(h);
  if (labels.size() == 4 && all_digits(labels[0]) && all_digits(labels[1]) && all_digits(labels[2]) &&
      all_digits(labels[3]))
    return h;
  if (h.find('.') == std::string::npos) return h;

  const SuffixRules& sets = suffix_rules();
  const std::size_t n = labels.size();
  std::size_t suffix = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view here = tail(h, labels, i);
    if (sets.exception.contains(here)) {
      suffix = n - 1 - i;
      break;
    }
    if (sets.plain.contains(here)) {
      suffix = n - i;
      break;
    }
    if (i + 1 < n && sets.wildcard.contains(tail(h, labels, i + 1))) {
      suffix = n - i;
      break;
    }
  }
  if (suffix >= n) return std::nullopt;
  return std::string(tail(h, labels, n - suffix - 1));
}

std::optional<int> group_of(std::string_view key) {
  const auto& table = groups();
  const auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool same_site(std::string_view a, std::string_view b) {
  const auto na = normalize(a), nb = normalize(b);
  if (!na || !nb) return false;
  const auto ka = site_key(*na), kb = site_key(*nb);
  if (!ka || !kb) return false;
  const auto ga = group_of(*ka), gb = group_of(*kb);
  if (ga && gb) return *ga == *gb;
  if (*ka != *kb) return false;
  const auto strip_www = [](std::string_view h) {
    if (h.starts_with("www.") && h.substr(4).find('.') != std::string_view::npos) h.remove_prefix(4);
    return h;
  };
  const std::string_view sa = strip_www(*na), sb = strip_www(*nb);
  const auto ends_with_sub = [](std::string_view longer, std::string_view shorter) {
    return longer.size() > shorter.size() && longer.ends_with(shorter) &&
           longer[longer.size() - shorter.size() - 1] == '.';
  };
  return sa == sb || ends_with_sub(sa, sb) || ends_with_sub(sb, sa);
}

}  // namespace quorvy::vault_core::matching
