#pragma once
// The link card record that every card reader fills, its exact JSON form, and
// the commit-message title rule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quorvy::git_link_card {

using Json = common::json::Json;

struct Author {
    std::string login;
    std::string name;
    std::optional<std::string> avatar;  // only ever a data: URL
    // The avatar's address as the forge gave it; never serialized.
    std::optional<std::string> avatar_src;
};

struct PrRef {
    std::uint64_t number = 0;
    std::string title;
    std::string state;
};

struct BranchInfo {
    std::string name;
    std::optional<std::string> base;
    std::optional<std::uint64_t> ahead;
    std::optional<std::uint64_t> behind;
    std::optional<PrRef> pr;
};

struct LinkCard {
    std::string kind;
    std::string provider;
    std::string source;
    std::string repo;
    std::optional<std::uint64_t> number;
    std::optional<std::string> sha;
    std::string title;
    std::optional<std::string> state;
    std::optional<std::string> ci;
    std::optional<Author> author;
    std::optional<std::string> created_at;
    std::optional<std::int64_t> created_at_ms;
    std::optional<std::uint64_t> additions;
    std::optional<std::uint64_t> deletions;
    std::optional<std::uint64_t> files_changed;
    std::optional<BranchInfo> branch;
};

// All sixteen keys in order, absent values as null.
Json to_json(const LinkCard& card);

namespace card {

inline constexpr std::size_t kTitleChars = 300;

// The first line of a commit message, trimmed, at most 300 characters and "…".
std::string first_line(std::string_view message);

}  // namespace card

}  // namespace quorvy::git_link_card
