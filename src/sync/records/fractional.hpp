#pragma once
// Fractional sort keys over the 62-character alphabet 0-9 A-Z a-z, compared
// as byte strings. Pure string arithmetic; nothing fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvy::sync::fractional {

using Digits = std::vector<std::uint8_t>;

struct KeyedItem {
    std::string id;
    std::optional<std::string> key;  // the stored key; none for a new item
};

// n evenly spaced keys of one length, ascending.
std::vector<std::string> spread_keys(std::size_t n);
// The new key of every item whose key must change, in list order.
std::vector<std::pair<std::string, std::string>> reassign_keys(const std::vector<KeyedItem>& items);
// The same, naming each item by its list position.
std::vector<std::pair<std::size_t, std::string>> reassign_positions(const std::vector<KeyedItem>& items);

// Bytes outside the alphabet are skipped.
Digits to_digits(std::string_view key);
std::string to_key(const Digits& digits);
// A digit string between lo (empty: nothing before) and hi (none: nothing after).
Digits key_between(const Digits& lo, const std::optional<Digits>& hi);

}  // namespace quorvy::sync::fractional
