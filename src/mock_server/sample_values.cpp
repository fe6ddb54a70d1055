// The leaf values of generated documents: word tables, templates, sample text
// by type and name, and the coercion of a text to its field's type.
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/uuid.hpp"
#include "mock_server/schema_mock.hpp"
#include "mock_server/unicode_text.hpp"

namespace quorvy::mock_server::schema_mock {

namespace {

constexpr std::array<std::string_view, 26> kFirstNames = {
    "Alice", "Bob",    "Carol", "David", "Emma",   "Frank",  "Grace",  "Henry",  "Iris",
    "Jack",  "Karen",  "Leo",   "Mia",   "Noah",   "Olivia", "Paul",   "Quinn",  "Rachel",
    "Sam",   "Tara",   "Uma",   "Victor", "Wendy", "Xavier", "Yara",   "Zoe"};
constexpr std::array<std::string_view, 25> kLastNames = {
    "Smith",  "Jones",   "Taylor",   "Brown", "Wilson", "Davis",  "Miller", "Moore", "Anderson",
    "Jackson", "Martin", "Thompson", "White", "Harris", "Clark",  "Lewis",  "Walker", "Hall",
    "Allen",  "Young",   "King",     "Wright", "Scott", "Green",  "Baker"};
constexpr std::array<std::string_view, 18> kCities = {
    "London", "New York", "Tokyo",     "Paris",     "Berlin", "Sydney", "Toronto", "Dubai",  "Singapore",
    "Seoul",  "Barcelona", "Amsterdam", "Vienna", "Oslo",   "Stockholm", "Prague", "Lisbon", "Athens"};
constexpr std::array<std::string_view, 24> kWords = {
    "apple",  "breeze", "castle",  "dragon", "eclipse", "forest", "glacier", "harbor",
    "island", "jungle", "kettle",  "lantern", "meadow", "nebula", "ocean",   "phoenix",
    "quest",  "river",  "shadow",  "thunder", "umbrella", "valley", "whisper", "zenith"};

// A domain reserved for examples.
constexpr std::string_view kEmailDomain = "example.com";

std::int64_t uniform(Rng& rng, std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}

std::string decimal(Rng& rng, std::int64_t lo, std::int64_t hi) { return std::to_string(uniform(rng, lo, hi)); }

std::string two_decimals(Rng& rng) {
    const double x = std::uniform_real_distribution<double>(0.0, 1000.0)(rng);
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 2).ptr);
}

std::string boolean_text(Rng& rng) { return uniform(rng, 0, 1) ? "true" : "false"; }

std::string full_name(Rng& rng) {
    std::string out(pick(kFirstNames, rng));
    out.push_back(' ');
    out.append(pick(kLastNames, rng));
    return out;
}

void append_decimal(std::string& out, Rng& rng, std::int64_t lo, std::int64_t hi) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, uniform(rng, lo, hi)).ptr);
}

std::string email(Rng& rng) {
    std::string out = ascii_lower(pick(kFirstNames, rng));
    out.reserve(out.size() + 4 + kEmailDomain.size());
    append_decimal(out, rng, 1, 998);
    out.push_back('@');
    out.append(kEmailDomain);
    return out;
}

std::string phone_number(Rng& rng) {
    std::string out = "+1-";
    append_decimal(out, rng, 200, 998);
    out.push_back('-');
    append_decimal(out, rng, 100, 998);
    out.push_back('-');
    append_decimal(out, rng, 1000, 9998);
    return out;
}

std::string timestamp() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? "0" : std::to_string(secs);
}

// The generated text of a known placeholder; none for any other name.
std::optional<std::string> placeholder(std::string_view name, Rng& rng) {
    if (name == "guid" || name == "randomUUID") return uuid_v4();
    if (name == "timestamp") return timestamp();
    if (name == "randomInt" || name == "randomInteger") return decimal(rng, 0, 999);
    if (name == "randomFloat") return two_decimals(rng);
    if (name == "randomBoolean") return boolean_text(rng);
    if (name == "randomFirstName") return std::string(pick(kFirstNames, rng));
    if (name == "randomLastName") return std::string(pick(kLastNames, rng));
    if (name == "randomFullName") return full_name(rng);
    if (name == "randomUserName") return "user_" + decimal(rng, 1000, 99998);
    if (name == "randomEmail") return email(rng);
    if (name == "randomPhoneNumber") return phone_number(rng);
    if (name == "randomCity") return std::string(pick(kCities, rng));
    if (name == "randomWord") return std::string(pick(kWords, rng));
    return std::nullopt;
}

// A decimal floating-point number as the standard reader takes it: optional
// sign, no surrounding space, no hexadecimal form; overflow reads as infinity.
std::optional<double> read_double(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.starts_with('-') || digits.starts_with('+')) return std::nullopt;
    }
    if (digits.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (end != digits.data() + digits.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return std::strtod(std::string(digits).c_str(), nullptr);
    if (ec != std::errc{}) return std::nullopt;
    return value;
}

std::optional<std::int64_t> read_i64(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.starts_with('-')) return std::nullopt;
    }
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

Rng& thread_rng() {
    thread_local Rng rng = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return Rng(seed);
    }();
    return rng;
}

std::string_view pick(std::span<const std::string_view> entries, Rng& rng) {
    if (entries.empty()) return {};
    return entries[static_cast<std::size_t>(uniform(rng, 0, static_cast<std::int64_t>(entries.size()) - 1))];
}

std::string uuid_v4() {
    if (auto id = common::uuid_v4()) return *id;
    // The system generator failed: draw from the thread's generator instead.
    std::array<unsigned char, 16> bytes{};
    for (auto& b : bytes) b = static_cast<unsigned char>(uniform(thread_rng(), 0, 255));
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

std::string expand_template(std::string_view text, Rng& rng) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t open = text.find("{{", at);
        if (open == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        out.append(text.substr(at, open - at));
        const std::size_t close = text.find("}}", open + 2);
        if (close == std::string_view::npos) {
            out.append(text.substr(open));
            return out;
        }
        std::string_view name = trim_white_space(text.substr(open + 2, close - open - 2));
        while (name.starts_with('$')) name.remove_prefix(1);
        if (auto generated = placeholder(name, rng))
            out += *generated;
        else
            out.append(text.substr(open, close + 2 - open));
        at = close + 2;
    }
}

std::string sample_text(std::string_view type, std::string_view name, Rng& rng) {
    const std::string lower = ascii_lower(name);
    const auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
    if (type == "integer") return has("id") ? decimal(rng, 1, 9999) : decimal(rng, 0, 998);
    if (type == "boolean") return boolean_text(rng);
    if (type == "number") return two_decimals(rng);
    if (has("email")) return email(rng);
    if (has("name")) return full_name(rng);
    if (has("phone")) return phone_number(rng);
    if (has("city")) return std::string(pick(kCities, rng));
    if (lower.ends_with("id")) return uuid_v4();
    return std::string(pick(kWords, rng));
}

Json coerce_type(std::string_view type, std::string_view text) {
    if (type == "null") return Json(nullptr);
    if (type == "number") {
        const auto value = read_double(text);
        if (!value) return Json(0.0);
        if (!std::isfinite(*value)) return Json(0);
        return Json(*value);
    }
    if (type == "integer") return Json(read_i64(text).value_or(0));
    if (type == "boolean") {
        const std::string lower = ascii_lower(text);
        return Json(lower == "true" || lower == "yes" || lower == "1");
    }
    return Json(std::string(text));
}

}  // namespace quorvy::mock_server::schema_mock
