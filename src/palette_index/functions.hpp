#pragma once
// The palette's one text folding and the small text functions that shape what
// the index stores and what a search compares. All pure, thread-safe, and
// without failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvy::palette_index::functions {

// Compatibility decomposition, combining marks dropped, a few letters spelled
// out (æ → ae, ø → o, ß → ss, đ → dj, ł → l, œ → oe), everything else in full
// lower case. Plain ASCII takes a lowercase-only shortcut with the same result.
std::string norm(std::string_view text);
// The same into `out`, reusing its buffer.
void norm_into(std::string& out, std::string_view text);

// The first 16 characters of norm(title): the stored prefix of an entry.
std::string title_prefix(std::string_view title);

// The text without leading and trailing Unicode White_Space.
std::string_view trim(std::string_view text);

// Full Unicode upper case.
std::string upper(std::string_view text);

// Whether a query parameter name looks like it carries a secret.
bool is_secret_param(std::string_view name);

// The URL without user information and without the values of secret-looking
// query parameters; a fragment that holds "=" is dropped.
std::string url_safe(std::string_view url);

// "<LABEL>-<number>", or none for an empty label or a number below 1.
std::optional<std::string> task_key(std::string_view label, std::int64_t number);

// Appends the folded, space-normalised buffer to the terms unless it is empty
// or already there; always empties the buffer.
void push_term(std::vector<std::string>& terms, std::string& buffer);

// The longest prefix of at most `bytes` bytes that ends on a character boundary.
std::string_view cut_to_bytes(std::string_view text, std::size_t bytes);

}  // namespace quorvy::palette_index::functions
