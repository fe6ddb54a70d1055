/*
 * Checks and normalizes what goes into a call's metadata and path, and reads what comes back.
 * Request names are lower-cased first and then checked, so the later tests and the search for
 * duplicates see one spelling. Response metadata is reduced to a JSON object of printable text,
 * from which the status code can be read. Request problems come back as messages for the user
 * before anything is sent.
 */
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <algorithm>
#include <charconv>

#include "grpc/client.hpp"

namespace quorvy::grpc {
namespace {

// The position is the status code, so the order must not change: index 14 is UNAVAILABLE.
constexpr std::array<std::string_view, 17> kStatusNames{
    "OK",        "CANCELLED",          "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
    "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
    "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"};

std::string unicode_lower(const std::string& text) {
    std::string out;
    // The root locale makes the result independent of the user's language. Under Turkish rules 'I'
    // would become a dotless i, which key_problem refuses.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// The library sends only names of lower-case letters, digits, '-', '_' and
// '.' (a subset of the HTTP token characters); it would fail the call on others.
std::optional<std::string> key_problem(std::string_view lower) {
    if (lower.empty()) return "the name is empty";
    for (char c : lower) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return "a metadata name may hold only letters, digits, '-', '_' and '.'";
    }
    // The name is already in lower case, so "Token-BIN" is caught as well.
    if (lower.ends_with("-bin")) return "binary metadata (a name ending in -bin) is not supported";
    return std::nullopt;
}

// The library sends printable ASCII values only.
std::optional<std::string> value_problem(std::string_view value) {
    for (char c : value) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // reported as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return "the value holds a control character";
        if (u > 0x7E) return "the value holds a character outside printable ASCII, which gRPC metadata cannot carry";
    }
    return std::nullopt;
}

bool printable_ascii(std::string_view value) {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // Unlike value_problem, this accepts a tab, so a response value may hold one although a
        // request value may not.
        if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
    }
    return true;
}

}  // namespace

std::string status_text(int code, std::string_view message) {
    // Codes outside the table become UNKNOWN: 99 prints as "UNKNOWN (2): " and the message.
    if (code < 0 || code > 16) code = 2;
    return std::string(kStatusNames[static_cast<std::size_t>(code)]) + " (" + std::to_string(code) + "): " +
           std::string(message);
}

Result<RequestMetadata> build_metadata_map(std::vector<MetadataPair> pairs) {
    RequestMetadata out;
    for (auto& pair : pairs) {
        std::string name = unicode_lower(pair.name);
        if (auto problem = key_problem(name)) return std::unexpected("Invalid metadata key '" + pair.name + "': " + *problem);
        if (auto problem = value_problem(pair.value))
            return std::unexpected("Invalid metadata value for '" + pair.name + "': " + *problem);
        // A repeated name keeps its first position but takes the last value: X-Id=1, a=2, x-id=3
        // gives x-id=3, a=2.
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
        if (it != out.end()) it->second = std::move(pair.value);
        else out.emplace_back(std::move(name), std::move(pair.value));
    }
    return out;
}

Result<std::string> method_path(std::string_view service, std::string_view method) {
    // "pkg.Greeter" and "Hello" give "/pkg.Greeter/Hello".
    std::string path = "/" + std::string(service) + "/" + std::string(method);
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || std::string_view("\"#<>\\^`{|}").find(c) != std::string_view::npos)
            return std::unexpected("Invalid gRPC path '" + path + "': the path holds a character not allowed in it");
    }
    return path;
}

Json response_trailers(const std::vector<std::pair<std::string, std::string>>& metadata) {
    Json out = Json::object();
    for (const auto& [name, value] : metadata) {
        if (name.ends_with("-bin") || !printable_ascii(value)) continue;
        // When a name occurs more than once, the last printable value stays.
        out[name] = value;
    }
    return out;
}

int grpc_status_of(const Json& trailers) {
    auto it = trailers.find("grpc-status");
    // A missing or unreadable status counts as 0, which is OK.
    if (it == trailers.end() || !it->is_string()) return 0;
    std::string_view text = it->get_ref<const std::string&>();
    const bool plus = text.starts_with('+');
    // from_chars takes a '-' but no '+', so one plus is removed by hand: "+5" gives 5, while "++5"
    // and "+-5" give 0.
    if (plus) text.remove_prefix(1);
    if (text.empty() || text.starts_with('+') || (plus && text.starts_with('-'))) return 0;
    int value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number that fits an int; "5x" and an overflowing value both give 0.
    if (ec != std::errc{} || p != text.data() + text.size()) return 0;
    return value;
}

}  // namespace quorvy::grpc
