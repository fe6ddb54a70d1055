// Folder entries: path joining, the names a listing may show, the Unix and
// DOS layouts of LIST lines, MDTM times and the order of a listing.
#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>

#include "common/text.hpp"
#include "ftp/ftp.hpp"

namespace quorvy::ftp {
namespace {

using namespace std::chrono;

// Turns a UTC calendar time into seconds since 1970, or nothing when a field is out of range.
// 1970-01-02 00:00:01 gives 1 * 86400 + 1 = 86401. The month 0 that month_of returns for an
// unknown name is refused here, so callers need no check of their own.
std::optional<std::int64_t> utc_seconds(int y, int mo, int d, int h, int mi, int s) {
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
        return std::nullopt;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Catches days their month lacks, such as 30 February. Without it sys_days would roll that day
    // over into March.
    if (!date.ok()) return std::nullopt;
    return sys_days(date).time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + s;
}

int month_of(std::string_view name) {
    static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    const std::string lower = common::ascii_lower(name);
    for (int i = 0; i < 12; ++i)
        if (lower == kMonths[i]) return i + 1;
    return 0;
}

// Checks neither for digits nor for overflow: callers pass runs of at most four digits that a
// pattern or a scan has already matched.
int number(std::string_view digits) {
    int v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return v;
}

// "Mon DD YYYY", or "Mon DD HH:MM" in the year that puts it no later than a
// day after now (a listing never shows a file from the future).
std::optional<std::int64_t> unix_date(std::string_view text, std::int64_t now) {
    static const RE2 kYear(R"(([A-Za-z]{3})\s+(\d{1,2})\s+(\d{4}))");
    static const RE2 kTime(R"(([A-Za-z]{3})\s+(\d{1,2})\s+(\d{1,2}):(\d{1,2}))");
    std::string mon, dd, a, b;
    const std::string_view trimmed = common::trim(text);
    // The two patterns cannot both match, since only the second takes a colon.
    if (RE2::FullMatch(trimmed, kYear, &mon, &dd, &a))
        return utc_seconds(number(a), month_of(mon), number(dd), 0, 0, 0);
    if (!RE2::FullMatch(trimmed, kTime, &mon, &dd, &a, &b)) return std::nullopt;
    const int this_year = static_cast<int>(year_month_day(floor<days>(sys_seconds(seconds(now)))).year());
    // This year is tried first. With now at 10 January 2024, "Dec 31 23:00" would lie months ahead
    // in 2024, so it becomes 2023. "Feb 29" in a year without that day also falls through to the
    // year before.
    for (int y : {this_year, this_year - 1}) {
        auto t = utc_seconds(y, month_of(mon), number(dd), number(a), number(b), 0);
        // The day of slack admits times from a server whose local clock runs ahead of UTC.
        if (t && *t <= now + 86400) return t;
    }
    return std::nullopt;
}

// "DD-MM-YY HH:MMAM"; a first field past 12 is read month first, as the
// servers that write month first do, so files from the 13th on keep their dates.
std::optional<std::int64_t> dos_date(std::string_view text) {
    static const RE2 kDos(R"((\d{2})-(\d{2})-(\d{2})\s+(\d{2}):(\d{2})\s*([AP])M)");
    std::string p, q, yy, hh, mm, ap;
    if (!RE2::FullMatch(text, kDos, &p, &q, &yy, &hh, &mm, &ap)) return std::nullopt;
    int hour = number(hh);
    if (hour < 1 || hour > 12) return std::nullopt;
    // The remainder turns 12 into 0 before the afternoon is added: 12 AM is 0, 12 PM is 12 and 01
    // PM is 13.
    hour = hour % 12 + (ap == "P" ? 12 : 0);
    int y = number(yy);
    // Two-digit years pivot at 69: 68 is 2068, 69 is 1969.
    y += y < 69 ? 2000 : 1900;
    // Day first is tried, and month first only when that gives no real date: 04-13-24 has no month
    // 13, so it becomes 13 April 2024.
    if (auto t = utc_seconds(y, number(q), number(p), hour, number(mm), 0)) return t;
    return utc_seconds(y, number(p), number(q), hour, number(mm), 0);
}

std::optional<std::uint64_t> parse_u64(std::string_view digits) {
    // The largest 64-bit value has 20 digits, so anything longer is refused at once, leading zeros
    // included.
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, because unsigned overflow would wrap silently. With v
        // at 1844674407370955161 a last digit of 5 still fits, and 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The root locale keeps the sort keys the same whatever language the machine is set to; Turkish
// rules, for one, lower "I" differently.
std::string lower_unicode(const std::string& name) {
    std::string out;
    icu::UnicodeString::fromUTF8(name).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

}  // namespace

// Trailing slashes collapse to one separator: "/a//" and "b" give "/a/b". The root "/" trims to
// nothing but still gives "/b", while an empty folder gives the bare "b".
std::string join_remote(std::string_view folder, std::string_view name) {
    std::string_view trimmed = folder;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (trimmed.empty()) return folder.empty() ? std::string(name) : "/" + std::string(name);
    std::string out(trimmed);
    out += '/';
    out += name;
    return out;
}

// Accepts or refuses a name but never rewrites it. Separators, the dot names and a drive prefix
// such as "C:" are refused, since the name is later joined to a folder as a single component.
std::optional<std::string> sanitize_listing_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
    // end before it.
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return std::nullopt;
    if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return std::nullopt;
    return std::string(name);
}

namespace {
// "rwxr-s--T" and the like: the three triads, with set-id and sticky letters.
std::uint32_t permission_bits(std::string_view perms) {
    std::uint32_t mode = 0;
    for (std::size_t i = 0; i < 9 && i < perms.size(); ++i) {
        const char c = perms[i];
        // The first letter maps to bit 8 (0400) and the ninth to bit 0, so "rwxr-s--T" comes to
        // 03750.
        const std::uint32_t bit = 1u << (8 - i);
        // Lower-case s and t also stand for the execute bit beneath them; the capitals mean that
        // bit is off, so they add only the special bit below.
        if (c == 'r' || c == 'w' || c == 'x' || c == 's' || c == 't') mode |= bit;
        if ((c == 's' || c == 'S') && i == 2) mode |= 04000;
        if ((c == 's' || c == 'S') && i == 5) mode |= 02000;
        if ((c == 't' || c == 'T') && i == 8) mode |= 01000;
    }
    return mode;
}
}  // namespace

std::optional<ListLine> parse_list_line(std::string_view line, std::int64_t now_utc) {
    static const RE2 kUnix(
        R"(^([\-ld])([\-rwxsStT]{9})\s+(\d+)\s+([^ ]+)\s+([^ ]+)\s+(\d+)\s+([^ ]+\s+\d{1,2}\s+(?:\d{1,2}:\d{1,2}|\d{4}))\s+(.+)$)");
    static const RE2 kDos(R"(^(\d{2}\-\d{2}\-\d{2}\s+\d{2}:\d{2}\s*[AP]M)\s+(<DIR>)?([\d,]*)\s+(.+)$)");
    std::string type, perms, links, owner, group, size, date, name;
    if (RE2::FullMatch(line, kUnix, &type, &perms, &links, &owner, &group, &size, &date, &name)) {
        auto bytes = parse_u64(size);
        auto when = unix_date(date, now_utc);
        // A size past 64 bits or an impossible date drops the whole line.
        if (!bytes || !when) return std::nullopt;
        ListLine out;
        out.is_dir = type == "d";
        out.is_symlink = type == "l";
        // Only a link's name is cut at the arrow, so a plain file called "a -> b" keeps its full
        // name.
        if (out.is_symlink)
            if (auto arrow = name.find(" -> "); arrow != std::string::npos) name.resize(arrow);
        out.name = std::move(name);
        out.size = *bytes;
        out.mtime = *when;
        out.mode = permission_bits(perms);
        return out;
    }
    std::string dir, dos_size;
    if (RE2::FullMatch(line, kDos, &date, &dir, &dos_size, &name)) {
        auto when = dos_date(date);
        if (!when) return std::nullopt;
        ListLine out;
        // RE2 leaves dir empty when the optional <DIR> group took no part in the match. A folder
        // line carries no size, so none is parsed for it.
        out.is_dir = !dir.empty();
        if (!out.is_dir) {
            auto bytes = parse_u64(dos_size);
            if (!bytes) return std::nullopt;
            out.size = *bytes;
        }
        out.name = std::move(name);
        out.mtime = *when;
        return out;
    }
    return std::nullopt;
}

std::string listing_too_long() {
    return "the folder holds more than " + std::to_string(kMaxListingEntries) + " entries";
}

// Splits on LF and takes a CR before it away, so "a\r\n\r\nb" gives "a" and "b". A last line
// without a line end still counts.
std::vector<std::string> listing_lines(std::string_view bytes) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto end = bytes.find('\n', at);
        if (end == std::string_view::npos) end = bytes.size();
        std::string_view l = bytes.substr(at, end - at);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        // An overlong line is dropped whole, because a cut one could parse into an entry with a
        // wrong name.
        if (!l.empty() && l.size() <= kMaxListingLine) lines.push_back(common::utf8_lossy(l));
        at = end + 1;
    }
    return lines;
}

std::vector<FtpEntry> listing_entries(const std::vector<std::string>& lines, std::string_view folder,
                                      std::int64_t now_utc) {
    std::vector<FtpEntry> out;
    for (const auto& l : lines) {
        auto p = parse_list_line(l, now_utc);
        // Lines that are no entry, such as a "total" header, and entries with refused names are
        // skipped without failing the listing.
        if (!p || !sanitize_listing_name(p->name)) continue;
        FtpEntry e;
        // The path has to be built before the name is moved out on the next step.
        e.path = join_remote(folder, p->name);
        e.name = std::move(p->name);
        e.is_dir = p->is_dir;
        e.is_symlink = p->is_symlink;
        e.size = p->size;
        // The entry's time is unsigned, so a date before 1970 is left unset.
        if (p->mtime >= 0) e.mtime = static_cast<std::uint64_t>(p->mtime);
        out.push_back(std::move(e));
    }
    return out;
}

void sort_listing(std::vector<FtpEntry>& entries) {
    std::vector<std::pair<std::string, FtpEntry*>> keyed;
    keyed.reserve(entries.size());
    // Each lowered name is computed once, not in every comparison. The keys point into entries,
    // which must not grow or shrink until the last one is moved out.
    for (auto& e : entries) keyed.emplace_back(lower_unicode(e.name), &e);
    // Folders come before files, then names by their lowered form: files "b" and "A" with a folder
    // "z" give z, A, b. Names that differ only in case keep the order they came in.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.second->is_dir != b.second->is_dir) return a.second->is_dir;
        return a.first < b.first;
    });
    std::vector<FtpEntry> sorted;
    sorted.reserve(entries.size());
    for (auto& [key, e] : keyed) sorted.push_back(std::move(*e));
    entries = std::move(sorted);
}

// Takes the first run of exactly 14 digits that stands alone as a word, so "213 20240102030405"
// skips the reply code and gives 2024-01-02 03:04:05. A fraction such as ".123" after it is
// ignored, since a dot ends the word.
std::optional<std::uint64_t> parse_mdtm(std::string_view text) {
    auto word = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    for (std::size_t i = 0; i + 14 <= text.size(); ++i) {
        if (i > 0 && word(text[i - 1])) continue;
        std::size_t j = i;
        while (j < text.size() && j < i + 14 && text[j] >= '0' && text[j] <= '9') ++j;
        if (j != i + 14 || (j < text.size() && word(text[j]))) continue;
        const std::string_view d = text.substr(i, 14);
        auto t = utc_seconds(number(d.substr(0, 4)), number(d.substr(4, 2)), number(d.substr(6, 2)),
                             number(d.substr(8, 2)), number(d.substr(10, 2)), number(d.substr(12, 2)));
        // A run that is no real time, or lies before 1970, ends the search; later runs are not
        // tried.
        if (!t || *t < 0) return std::nullopt;
        return static_cast<std::uint64_t>(*t);
    }
    return std::nullopt;
}

Json to_json(const FtpEntry& e) {
    Json j = Json::object();
    j["name"] = e.name;
    j["path"] = e.path;
    j["isDir"] = e.is_dir;
    j["size"] = e.size;
    // An unknown time or permission is sent as null, so the key is present either way.
    j["mtime"] = e.mtime ? Json(*e.mtime) : Json(nullptr);
    j["permissions"] = e.permissions ? Json(*e.permissions) : Json(nullptr);
    j["isSymlink"] = e.is_symlink;
    return j;
}

Json to_json(const FtpTextFile& f) {
    Json j = Json::object();
    j["content"] = f.content;
    j["mtime"] = f.mtime ? Json(*f.mtime) : Json(nullptr);
    j["size"] = f.size;
    return j;
}

}  // namespace quorvy::ftp
