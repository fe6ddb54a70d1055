// Character-set decoding by the labels of the WHATWG Encoding Standard: UTF-8,
// UTF-16, windows-1252 and x-user-defined here, the other legacy encodings
// through iconv with U+FFFD for what it cannot convert.
#include <errno.h>
#include <iconv.h>

#include <array>
#include <cstring>
#include <map>
#include <string_view>

#include "common/text.hpp"
#include "db_csv_import/csv_source.hpp"

namespace quorvy::db_csv_import::csv_source {
namespace {

// Selects the branch of decode() that does the work. The value iconv goes with a converter name in
// Encoding, while the other values leave that name null. A new value needs its own case in the
// switch of decode(), because whatever leaves the switch goes on to decode_iconv().
enum class Kind { utf8, utf16le, utf16be, windows1252, user_defined, replacement, iconv };

struct Encoding {
    Kind kind;
    // Set through iconv_of() and read when the kind is iconv. It has to point at storage that
    // outlives the thread's converters, as the string literals in kLabels do, since Converters
    // keeps a view of it as its map key.
    const char* iconv_name = nullptr;
};

// Several labels may lead to one encoding, but find_label() returns the first match, so a label
// listed twice would leave its second entry without effect.
struct Label {
    std::string_view label;
    Encoding encoding;
};

constexpr Encoding iconv_of(const char* name) { return {Kind::iconv, name}; }

// Every label of the standard, lower case.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", {Kind::utf8}}, {"unicode11utf8", {Kind::utf8}}, {"unicode20utf8", {Kind::utf8}},
    {"utf-8", {Kind::utf8}}, {"utf8", {Kind::utf8}}, {"x-unicode20utf8", {Kind::utf8}},
    {"866", iconv_of("IBM866")}, {"cp866", iconv_of("IBM866")}, {"csibm866", iconv_of("IBM866")},
    {"ibm866", iconv_of("IBM866")},
    {"csisolatin2", iconv_of("ISO-8859-2")}, {"iso-8859-2", iconv_of("ISO-8859-2")},
    {"iso-ir-101", iconv_of("ISO-8859-2")}, {"iso8859-2", iconv_of("ISO-8859-2")},
    {"iso88592", iconv_of("ISO-8859-2")}, {"iso_8859-2", iconv_of("ISO-8859-2")},
    {"iso_8859-2:1987", iconv_of("ISO-8859-2")}, {"l2", iconv_of("ISO-8859-2")}, {"latin2", iconv_of("ISO-8859-2")},
    {"csisolatin3", iconv_of("ISO-8859-3")}, {"iso-8859-3", iconv_of("ISO-8859-3")},
    {"iso-ir-109", iconv_of("ISO-8859-3")}, {"iso8859-3", iconv_of("ISO-8859-3")},
    {"iso88593", iconv_of("ISO-8859-3")}, {"iso_8859-3", iconv_of("ISO-8859-3")},
    {"iso_8859-3:1988", iconv_of("ISO-8859-3")}, {"l3", iconv_of("ISO-8859-3")}, {"latin3", iconv_of("ISO-8859-3")},
    {"csisolatin4", iconv_of("ISO-8859-4")}, {"iso-8859-4", iconv_of("ISO-8859-4")},
    {"iso-ir-110", iconv_of("ISO-8859-4")}, {"iso8859-4", iconv_of("ISO-8859-4")},
    {"iso88594", iconv_of("ISO-8859-4")}, {"iso_8859-4", iconv_of("ISO-8859-4")},
    {"iso_8859-4:1988", iconv_of("ISO-8859-4")}, {"l4", iconv_of("ISO-8859-4")}, {"latin4", iconv_of("ISO-8859-4")},
    {"csisolatincyrillic", iconv_of("ISO-8859-5")}, {"cyrillic", iconv_of("ISO-8859-5")},
    {"iso-8859-5", iconv_of("ISO-8859-5")}, {"iso-ir-144", iconv_of("ISO-8859-5")},
    {"iso8859-5", iconv_of("ISO-8859-5")}, {"iso88595", iconv_of("ISO-8859-5")},
    {"iso_8859-5", iconv_of("ISO-8859-5")}, {"iso_8859-5:1988", iconv_of("ISO-8859-5")},
    {"arabic", iconv_of("ISO-8859-6")}, {"asmo-708", iconv_of("ISO-8859-6")}, {"csiso88596e", iconv_of("ISO-8859-6")},
    {"csiso88596i", iconv_of("ISO-8859-6")}, {"csisolatinarabic", iconv_of("ISO-8859-6")},
    {"ecma-114", iconv_of("ISO-8859-6")}, {"iso-8859-6", iconv_of("ISO-8859-6")},
    {"iso-8859-6-e", iconv_of("ISO-8859-6")}, {"iso-8859-6-i", iconv_of("ISO-8859-6")},
    {"iso-ir-127", iconv_of("ISO-8859-6")}, {"iso8859-6", iconv_of("ISO-8859-6")},
    {"iso88596", iconv_of("ISO-8859-6")}, {"iso_8859-6", iconv_of("ISO-8859-6")},
    {"iso_8859-6:1987", iconv_of("ISO-8859-6")},
    {"csisolatingreek", iconv_of("ISO-8859-7")}, {"ecma-118", iconv_of("ISO-8859-7")},
    {"elot_928", iconv_of("ISO-8859-7")}, {"greek", iconv_of("ISO-8859-7")}, {"greek8", iconv_of("ISO-8859-7")},
    {"iso-8859-7", iconv_of("ISO-8859-7")}, {"iso-ir-126", iconv_of("ISO-8859-7")},
    {"iso8859-7", iconv_of("ISO-8859-7")}, {"iso88597", iconv_of("ISO-8859-7")},
    {"iso_8859-7", iconv_of("ISO-8859-7")}, {"iso_8859-7:1987", iconv_of("ISO-8859-7")},
    {"sun_eu_greek", iconv_of("ISO-8859-7")},
    {"csiso88598e", iconv_of("ISO-8859-8")}, {"csisolatinhebrew", iconv_of("ISO-8859-8")},
    {"hebrew", iconv_of("ISO-8859-8")}, {"iso-8859-8", iconv_of("ISO-8859-8")},
    {"iso-8859-8-e", iconv_of("ISO-8859-8")}, {"iso-ir-138", iconv_of("ISO-8859-8")},
    {"iso8859-8", iconv_of("ISO-8859-8")}, {"iso88598", iconv_of("ISO-8859-8")},
    {"iso_8859-8", iconv_of("ISO-8859-8")}, {"iso_8859-8:1988", iconv_of("ISO-8859-8")},
    {"visual", iconv_of("ISO-8859-8")},
    {"csiso88598i", iconv_of("ISO-8859-8")}, {"iso-8859-8-i", iconv_of("ISO-8859-8")},
    {"logical", iconv_of("ISO-8859-8")},
    {"csisolatin6", iconv_of("ISO-8859-10")}, {"iso-8859-10", iconv_of("ISO-8859-10")},
    {"iso-ir-157", iconv_of("ISO-8859-10")}, {"iso8859-10", iconv_of("ISO-8859-10")},
    {"iso885910", iconv_of("ISO-8859-10")}, {"l6", iconv_of("ISO-8859-10")}, {"latin6", iconv_of("ISO-8859-10")},
    {"iso-8859-13", iconv_of("ISO-8859-13")}, {"iso8859-13", iconv_of("ISO-8859-13")},
    {"iso885913", iconv_of("ISO-8859-13")},
    {"iso-8859-14", iconv_of("ISO-8859-14")}, {"iso8859-14", iconv_of("ISO-8859-14")},
    {"iso885914", iconv_of("ISO-8859-14")},
    {"csisolatin9", iconv_of("ISO-8859-15")}, {"iso-8859-15", iconv_of("ISO-8859-15")},
    {"iso8859-15", iconv_of("ISO-8859-15")}, {"iso885915", iconv_of("ISO-8859-15")},
    {"iso_8859-15", iconv_of("ISO-8859-15")}, {"l9", iconv_of("ISO-8859-15")},
    {"iso-8859-16", iconv_of("ISO-8859-16")},
    {"cskoi8r", iconv_of("KOI8-R")}, {"koi", iconv_of("KOI8-R")}, {"koi8", iconv_of("KOI8-R")},
    {"koi8-r", iconv_of("KOI8-R")}, {"koi8_r", iconv_of("KOI8-R")},
    {"koi8-ru", iconv_of("KOI8-U")}, {"koi8-u", iconv_of("KOI8-U")},
    {"csmacintosh", iconv_of("MACINTOSH")}, {"mac", iconv_of("MACINTOSH")}, {"macintosh", iconv_of("MACINTOSH")},
    {"x-mac-roman", iconv_of("MACINTOSH")},
    {"dos-874", iconv_of("CP874")}, {"iso-8859-11", iconv_of("CP874")}, {"iso8859-11", iconv_of("CP874")},
    {"iso885911", iconv_of("CP874")}, {"tis-620", iconv_of("CP874")}, {"windows-874", iconv_of("CP874")},
    {"cp1250", iconv_of("CP1250")}, {"windows-1250", iconv_of("CP1250")}, {"x-cp1250", iconv_of("CP1250")},
    {"cp1251", iconv_of("CP1251")}, {"windows-1251", iconv_of("CP1251")}, {"x-cp1251", iconv_of("CP1251")},
    {"ansi_x3.4-1968", {Kind::windows1252}}, {"ascii", {Kind::windows1252}}, {"cp1252", {Kind::windows1252}},
    {"cp819", {Kind::windows1252}}, {"csisolatin1", {Kind::windows1252}}, {"ibm819", {Kind::windows1252}},
    {"iso-8859-1", {Kind::windows1252}}, {"iso-ir-100", {Kind::windows1252}}, {"iso8859-1", {Kind::windows1252}},
    {"iso88591", {Kind::windows1252}}, {"iso_8859-1", {Kind::windows1252}},
    {"iso_8859-1:1987", {Kind::windows1252}}, {"l1", {Kind::windows1252}}, {"latin1", {Kind::windows1252}},
    {"us-ascii", {Kind::windows1252}}, {"windows-1252", {Kind::windows1252}}, {"x-cp1252", {Kind::windows1252}},
    {"cp1253", iconv_of("CP1253")}, {"windows-1253", iconv_of("CP1253")}, {"x-cp1253", iconv_of("CP1253")},
    {"cp1254", iconv_of("CP1254")}, {"csisolatin5", iconv_of("CP1254")}, {"iso-8859-9", iconv_of("CP1254")},
    {"iso-ir-148", iconv_of("CP1254")}, {"iso8859-9", iconv_of("CP1254")}, {"iso88599", iconv_of("CP1254")},
    {"iso_8859-9", iconv_of("CP1254")}, {"iso_8859-9:1989", iconv_of("CP1254")}, {"l5", iconv_of("CP1254")},
    {"latin5", iconv_of("CP1254")}, {"windows-1254", iconv_of("CP1254")}, {"x-cp1254", iconv_of("CP1254")},
    {"cp1255", iconv_of("CP1255")}, {"windows-1255", iconv_of("CP1255")}, {"x-cp1255", iconv_of("CP1255")},
    {"cp1256", iconv_of("CP1256")}, {"windows-1256", iconv_of("CP1256")}, {"x-cp1256", iconv_of("CP1256")},
    {"cp1257", iconv_of("CP1257")}, {"windows-1257", iconv_of("CP1257")}, {"x-cp1257", iconv_of("CP1257")},
    {"cp1258", iconv_of("CP1258")}, {"windows-1258", iconv_of("CP1258")}, {"x-cp1258", iconv_of("CP1258")},
    {"x-mac-cyrillic", iconv_of("MAC-CYRILLIC")}, {"x-mac-ukrainian", iconv_of("MAC-CYRILLIC")},
    {"chinese", iconv_of("GBK")}, {"csgb2312", iconv_of("GBK")}, {"csiso58gb231280", iconv_of("GBK")},
    {"gb2312", iconv_of("GBK")}, {"gb_2312", iconv_of("GBK")}, {"gb_2312-80", iconv_of("GBK")},
    {"gbk", iconv_of("GBK")}, {"iso-ir-58", iconv_of("GBK")}, {"x-gbk", iconv_of("GBK")},
    {"gb18030", iconv_of("GB18030")},
    {"big5", iconv_of("BIG5-HKSCS")}, {"big5-hkscs", iconv_of("BIG5-HKSCS")}, {"cn-big5", iconv_of("BIG5-HKSCS")},
    {"csbig5", iconv_of("BIG5-HKSCS")}, {"x-x-big5", iconv_of("BIG5-HKSCS")},
    {"cseucpkdfmtjapanese", iconv_of("EUC-JP")}, {"euc-jp", iconv_of("EUC-JP")}, {"x-euc-jp", iconv_of("EUC-JP")},
    {"csiso2022jp", iconv_of("ISO-2022-JP")}, {"iso-2022-jp", iconv_of("ISO-2022-JP")},
    {"csshiftjis", iconv_of("CP932")}, {"ms932", iconv_of("CP932")}, {"ms_kanji", iconv_of("CP932")},
    {"shift-jis", iconv_of("CP932")}, {"shift_jis", iconv_of("CP932")}, {"sjis", iconv_of("CP932")},
    {"windows-31j", iconv_of("CP932")}, {"x-sjis", iconv_of("CP932")},
    {"cseuckr", iconv_of("CP949")}, {"csksc56011987", iconv_of("CP949")}, {"euc-kr", iconv_of("CP949")},
    {"iso-ir-149", iconv_of("CP949")}, {"korean", iconv_of("CP949")}, {"ks_c_5601-1987", iconv_of("CP949")},
    {"ks_c_5601-1989", iconv_of("CP949")}, {"ksc5601", iconv_of("CP949")}, {"ksc_5601", iconv_of("CP949")},
    {"windows-949", iconv_of("CP949")},
    {"csiso2022kr", {Kind::replacement}}, {"hz-gb-2312", {Kind::replacement}}, {"iso-2022-cn", {Kind::replacement}},
    {"iso-2022-cn-ext", {Kind::replacement}}, {"iso-2022-kr", {Kind::replacement}},
    {"replacement", {Kind::replacement}},
    {"unicodefffe", {Kind::utf16be}}, {"utf-16be", {Kind::utf16be}},
    {"csunicode", {Kind::utf16le}}, {"iso-10646-ucs-2", {Kind::utf16le}}, {"ucs-2", {Kind::utf16le}},
    {"unicode", {Kind::utf16le}}, {"unicodefeff", {Kind::utf16le}}, {"utf-16", {Kind::utf16le}},
    {"utf-16le", {Kind::utf16le}},
    {"x-user-defined", {Kind::user_defined}},
};

// U+FFFD takes three bytes in UTF-8 (EF BF BD), so replacing a single bad byte makes the output
// longer than the input.
constexpr char32_t kReplacement = 0xFFFD;

// Trims and lowers the caller's label, then compares it with the table as a whole string: " Latin1
// " becomes "latin1" and finds windows1252, while "latin-1" finds nothing. The table side is not
// lowered, so an entry with a capital letter could not match.
std::optional<Encoding> find_label(std::string_view label) {
    const std::string lowered = common::ascii_lower(common::trim_unicode_space(label));
    for (const Label& l : kLabels)
        if (l.label == lowered) return l.encoding;
    return std::nullopt;
}

// Walks the bytes in pairs and joins surrogate pairs into one code point. Malformed input does not
// fail: a lone surrogate or an odd last byte turns into U+FFFD and decoding goes on. A byte order
// mark is expected to be gone already, as decode() removes it.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    // Reads two bytes without a bounds check, so the callers test that at + 1 lies inside the
    // text. The bytes 20 AC give 0x20AC in big-endian order and 0xAC20 in little-endian order.
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended.
    auto unit = [&](std::size_t at) -> char16_t {
        const auto a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
        return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
    };
    std::size_t i = 0;
    // Written as i + 1 < size rather than i < size - 1, which would wrap around to a huge number
    // for an empty text.
    for (; i + 1 < bytes.size(); i += 2) {
        const char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // The trail unit occupies bytes i + 2 and i + 3, so both must exist before it is read.
            if (i + 3 < bytes.size()) {
                const char16_t low = unit(i + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // Each half carries ten bits. For D83D DE00 the lead gives 0x3D << 10 = 0xF400
                    // and the trail gives 0x200, and with 0x10000 added the result is U+1F600.
                    common::append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
                    // Skips the trail unit, on top of the step of the loop itself. Without this
                    // the trail would be seen again as a lone surrogate and add a U+FFFD.
                    i += 2;
                    continue;
                }
            }
            // Only the lead unit is used up here. The unit after it is examined on the next pass,
            // so D83D 0041 becomes U+FFFD followed by "A".
            common::append_utf8(out, kReplacement);  // a lead unit without its trail
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            common::append_utf8(out, kReplacement);
        } else {
            common::append_utf8(out, u);
        }
    }
    if (i < bytes.size()) common::append_utf8(out, kReplacement);  // an odd last byte
    return out;
}

// windows-1252 as the standard defines it: the five bytes CP1252 leaves
// undefined map to the C1 controls of the same value.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Maps each byte to one code point without any failure case. ASCII bytes are copied, and the upper
// half depends on the flag: x-user-defined moves 0x80..0xFF to U+F780..U+F7FF, while windows-1252
// uses the table for 0x80..0x9F and the byte's own value from 0xA0 on.
std::string decode_single_byte(std::string_view bytes, bool user_defined) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) out.push_back(ch);
        else if (user_defined) common::append_utf8(out, 0xF780 + (b - 0x80));
        else if (b < 0xA0) common::append_utf8(out, kWindows1252High[b - 0x80]);
        else common::append_utf8(out, b);
    }
    return out;
}

// Converters stay open per thread: closing the last one of an encoding
// unloads its module, and loading it again costs more than most files.
struct Converters {
    // Holds only converters that opened successfully, which is what lets the destructor close
    // every entry. The keys are views of the names passed to get(), not copies.
    std::map<std::string_view, iconv_t> open;
    ~Converters() {
        for (auto& [name, cd] : open) iconv_close(cd);
    }
    iconv_t get(const char* name) {
        // A cached converter may still carry state from an earlier text that ended in the middle
        // of a sequence, so it is reset before reuse. Otherwise the start of the next file could
        // be read in the wrong shift state.
        if (auto it = open.find(name); it != open.end()) {
            iconv(it->second, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
            return it->second;
        }
        // A failed open is handed back as iconv's (iconv_t)-1 and is not stored, so a later call
        // for the same name tries again.
        iconv_t cd = iconv_open("UTF-8", name);
        if (cd != reinterpret_cast<iconv_t>(-1)) open.emplace(name, cd);
        return cd;
    }
};

// Converts as much as iconv accepts in one go, and on an error grows the buffer, replaces a byte
// or ends, then resumes where iconv stopped. The variable done counts the valid bytes of out, and
// what lies beyond it is spare room that is cut off at the end.
std::string decode_iconv(std::string_view bytes, const char* name) {
    thread_local Converters converters;
    iconv_t cd = converters.get(name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return common::utf8_lossy(bytes);  // never for the names above
    std::string out;
    // Three output bytes per input byte is a first estimate, and the E2BIG branch doubles the
    // buffer if it falls short. The extra 16 keep the size above zero for an empty input, so that
    // doubling has something to work on.
    out.resize(bytes.size() * 3 + 16);
    // iconv takes a pointer to non-const input although it only reads the bytes. It advances this
    // pointer and lowers in_left itself, which is how the loop resumes after an error.
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    std::size_t done = 0;
    auto replace = [&] {
        std::string fffd;
        common::append_utf8(fffd, kReplacement);
        // Makes room before the copy, because memcpy, unlike iconv, does not stop at the end of
        // the buffer.
        if (out.size() - done < fffd.size()) out.resize(out.size() * 2 + fffd.size());
        std::memcpy(out.data() + done, fffd.data(), fffd.size());
        done += fffd.size();
    };
    while (in_left > 0) {
        // Recomputed on every pass, since a resize may have moved the string's storage.
        char* dst = out.data() + done;
        std::size_t dst_left = out.size() - done;
        const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
        // Has to come before the error is handled: iconv also writes the characters that precede
        // the failure, and they would be overwritten if done stayed behind.
        done = out.size() - dst_left;
        if (rc != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
        } else if (errno == EILSEQ) {
            // Gives up one byte only and tries again from the next, so valid text right after a
            // bad byte survives. Stepping over the byte is also what guarantees progress, as iconv
            // leaves the input pointer on the sequence it rejected.
            replace();
            ++in;
            --in_left;
        } else {  // EINVAL: cut off by the end of the bytes
            // An incomplete sequence gets a single U+FFFD however many of its bytes are present.
            // The loop must end here, because no more input will arrive to complete it and in_left
            // would stay above zero.
            replace();
            break;
        }
    }
    // Flush the shift state (ISO-2022-JP).
    for (;;) {
        // With null input, iconv writes whatever the converter still holds back, and for that it
        // needs free space just as before. When the space is too small the buffer doubles and the
        // call is repeated.
        char* dst = out.data() + done;
        std::size_t dst_left = out.size() - done;
        if (iconv(cd, nullptr, nullptr, &dst, &dst_left) != static_cast<std::size_t>(-1)) {
            done = out.size() - dst_left;
            break;
        }
        // Any other error ends the flush and keeps the text converted up to this point.
        if (errno != E2BIG) break;
        out.resize(out.size() * 2);
    }
    out.resize(done);
    return out;
}

}  // namespace

// Turns a file's raw bytes into UTF-8. The one error is an unknown label; bad bytes become
// replacement characters instead. A byte order mark outranks the label: FF FE 41 00 labelled
// "utf-8" is read as UTF-16LE and gives "A".
std::expected<std::string, std::string> decode(std::string_view bytes, std::string_view label) {
    auto encoding = find_label(label);
    // Checked before the byte order mark is looked at, so an unknown label is refused even for a
    // file whose mark would settle the encoding.
    if (!encoding) return std::unexpected("Unknown encoding: " + std::string(label));
    Kind kind = encoding->kind;
    // The mark is removed from the view as well as noted, or it would end up as U+FEFF at the
    // front of the first header or field.
    if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) {
        kind = Kind::utf8;
        bytes.remove_prefix(3);
    } else if (bytes.size() >= 2 && bytes.starts_with("\xFF\xFE")) {
        kind = Kind::utf16le;
        bytes.remove_prefix(2);
    } else if (bytes.size() >= 2 && bytes.starts_with("\xFE\xFF")) {
        kind = Kind::utf16be;
        bytes.remove_prefix(2);
    }
    switch (kind) {
        case Kind::utf8: return common::utf8_lossy(bytes);
        case Kind::utf16le: return decode_utf16(bytes, false);
        case Kind::utf16be: return decode_utf16(bytes, true);
        case Kind::windows1252: return decode_single_byte(bytes, false);
        case Kind::user_defined: return decode_single_byte(bytes, true);
        // The standard assigns these labels to encodings it refuses to decode: non-empty content
        // becomes one U+FFFD as a whole, and empty content stays empty.
        case Kind::replacement: {
            std::string out;
            if (!bytes.empty()) common::append_utf8(out, kReplacement);
            return out;
        }
        case Kind::iconv: break;
    }
    // Reached only when the label chose iconv and no byte order mark changed the kind, so
    // iconv_name is set here.
    return decode_iconv(bytes, encoding->iconv_name);
}

}  // namespace quorvy::db_csv_import::csv_source
