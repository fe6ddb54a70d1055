#pragma once
// A strict JSON document reader and two writers for formats that other
// devices and builds read back byte for byte.
//
// Values are nlohmann::ordered_json, so objects keep their members in the
// order they arrived (setting an existing member replaces it in place, a new
// member is appended). The reader refuses duplicate member names and keeps
// every number lexeme as it arrived: integers that fit 64 bits become JSON
// integers, non-integer numbers whose lexeme the writer reproduces become
// doubles, and any other number ("1.50", "1e2", "-0", integers beyond 64
// bits) is held as a number lexeme (see is_number / number_lexeme), which the
// writers below write back unchanged. 1 and 1.0 therefore stay apart.
// Write such documents with write_compact / write_canonical: nlohmann's own
// dump() does not know number lexemes.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_budget.hpp"

namespace quorvy::common::json {

using common::JsonBudget;

using Json = nlohmann::ordered_json;

struct ReadOptions {
  bool refuse_duplicates = true;
  JsonBudget budget{};
};

// The whole text must be one JSON value (surrounding whitespace allowed).
std::expected<Json, std::string> read(std::string_view text, ReadOptions options = {});

// Compact form: no whitespace, members in their order. Strings escape '"',
// '\\', \b \t \n \f \r and other bytes below 0x20 as \u00xx; all else raw UTF-8.
std::expected<std::string, std::string> write_compact(const Json& value);

// Canonical form: the compact form with object members sorted by the raw
// UTF-8 bytes of their names, at every depth.
std::expected<std::string, std::string> write_canonical(const Json& value);

// Numbers, including numbers held as lexemes.
bool is_number(const Json& value);
// The number's text as the writers write it, or none for a non-number.
std::optional<std::string> number_lexeme(const Json& value);
// A number from its JSON lexeme, held exactly as given; none if it is not a JSON number.
std::optional<Json> number_from_lexeme(std::string_view lexeme);

// Integer readings: a JSON integer in range, else none (fractions, lexemes and
// other types read as none).
std::optional<std::uint64_t> as_u64(const Json& value);
std::optional<std::int64_t> as_i64(const Json& value);

// Removes a member the vault way: the object's last member moves into the
// removed member's place. Returns whether a member was removed.
bool remove_member(Json& object, std::string_view key);

}  // namespace quorvy::common::json
