/*
 * Reads JSON text into Json values and writes them back, either in member order or sorted by name,
 * keeping each number read as it was spelled. read runs a recursive descent Reader, which charges
 * a JsonSpend for values and text as it goes; number_from_lexeme picks a native number only where
 * it prints back the same, and otherwise stores the spelling as a tagged binary value. The writers
 * share one recursive write into a Sink, which wipes the buffers it outgrows. Reader and writer
 * scan strings with the same plain_end and utf8_sequence.
 */
#include "common/json_canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/secret.hpp"
#include "common/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvy::common::json {
namespace {

// Binary subtype that marks a number held as its lexeme.
constexpr std::uint64_t kLexemeSubtype = 0x4e554d;  // "NUM"

// The subtype is what tells a held number from any other binary value; write refuses a binary
// value without it.
bool is_lexeme(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kLexemeSubtype;
}

std::string lexeme_text(const Json& v) {
  const auto& bytes = v.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// Does not check the text itself: number_from_lexeme calls it after the grammar check, and write
// later copies the bytes out unquoted.
Json make_lexeme(std::string_view text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kLexemeSubtype);
}

// Length of a valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which
  // take one byte.
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms and values past the Unicode range. For example E0 9F BF decodes to
  // 0x7FF, which fits in two bytes, so it fails as a three-byte sequence.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return len;
}

#if !defined(__SSE2__)
// Eight bytes at a time where vectors are not available.
std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the eight bytes is below 0x20, '"' or '\\', or not ASCII.
bool any_special(std::uint64_t v) {
  // The top bit of a byte comes out set when that byte is zero. A borrow from a zero byte can also
  // flag the byte above it, so the result says only whether there is a hit, not where; plain_end
  // finds the place byte by byte.
  const auto zero_in = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const std::uint64_t control = (v - kOnes * 0x20) & ~v & kHighs;
  return ((control | zero_in(v ^ (kOnes * '"')) | zero_in(v ^ (kOnes * '\\'))) | (v & kHighs)) != 0;
}
#endif

bool is_special(unsigned char c) { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\'; }

#if defined(__SSE2__)
// Bit k set when byte k of the 16 is below 0x20, '"', '\\' or not ASCII.
int special_mask(__m128i v) {
  // Compared as signed bytes, everything from 0x80 up is below 0x20 too.
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return _mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash)));
}
#endif

// The first byte at or after i that is below 0x20, '"', '\\' or not ASCII; n if none.
// With out, the bytes before it are copied there as they are scanned; out must
// have room for n - i bytes, and bytes past the returned point may be written.
std::size_t plain_end(const char* s, std::size_t i, std::size_t n, char* out = nullptr) {
#if defined(__SSE2__)
  // Whole blocks are loaded only while they fit before n, so neither the reads nor the copies go
  // past the end of the text or the room promised in out.
  for (; i + 32 <= n; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
    if (out != nullptr) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
      out += 32;
    }
    // The first half fills bits 0 to 15 and the second bits 16 to 31, so the lowest set bit is the
    // offset in the block: a quote at byte 3 of b sets bit 19 and gives i + 19. The test for zero
    // must come first, as __builtin_ctz is undefined for 0.
    const unsigned mask = static_cast<unsigned>(special_mask(a)) | static_cast<unsigned>(special_mask(b)) << 16;
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  // Fewer than 32 bytes are left here, so one 16-byte step is enough before the byte loop.
  if (i + 16 <= n) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    if (out != nullptr) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
      out += 16;
    }
    if (const int mask = special_mask(a)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#else
  // A block with a special byte is neither copied nor skipped; the byte loop below goes through it
  // again and stops at the exact place.
  for (; i + 8 <= n && !any_special(load8(s + i)); i += 8)
    if (out != nullptr) std::memcpy(out, s + i, 8), out += 8;
#endif
  for (; i < n && !is_special(static_cast<unsigned char>(s[i])); ++i)
    if (out != nullptr) *out++ = s[i];
  return i;
}

// Recursive descent over one text. pos_ is the next unread byte, and the methods advance it past
// what they accept, so the position in an error is where reading stopped. An object serves for a
// single document() call, since neither pos_ nor the spend is reset.
class Reader {
 public:
  Reader(std::string_view text, ReadOptions options) : s_(text), opt_(options), spend_(options.budget) {}

  std::expected<Json, std::string> document() {
    skip_ws();
    auto v = value(0);
    if (!v) return v;
    skip_ws();
    if (pos_ != s_.size()) return fail("unexpected text after the value");
    return v;
  }

 private:
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(std::string(what) + " at byte " + std::to_string(pos_));
  }

  void skip_ws() {
    // Only the four whitespace characters of JSON are listed; std::isspace would also let through
    // vertical tab and form feed.
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  bool literal(std::string_view word) {
    // substr is cut short at the end of the text, so a truncated word such as "tru" compares
    // unequal instead of reading past the end.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::expected<Json, std::string> value(std::size_t depth) {
    if (pos_ >= s_.size()) return fail("unexpected end of text");
    // Charged before the value is built, containers included, so [1,2] costs 3. The budget's
    // message stays at the front of the error, which keeps json_over_budget working on it.
    if (!spend_.value()) return fail(spend_.error());
    switch (s_[pos_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        auto str = string();
        if (!str) return std::unexpected(str.error());
        return Json(std::move(*str));
      }
      case 't': if (literal("true")) return Json(true); break;
      case 'f': if (literal("false")) return Json(false); break;
      case 'n': if (literal("null")) return Json(nullptr); break;
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return number();
    }
    return fail("unexpected character");
  }

  std::expected<Json, std::string> object(std::size_t depth) {
    // Depth counts the containers already open. With a depth budget of 1, [1] is read but [[1]] is
    // refused; the check also bounds the recursion of value, object and array.
    if (depth >= opt_.budget.depth) return fail("nesting too deep");
    ++pos_;
    Json out = Json::object();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return out;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a member name");
      // Kept because pos_ will have moved past the whole member by the time a duplicate is found.
      const std::size_t name_at = pos_;
      auto name = string();
      if (!name) return std::unexpected(name.error());
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
      ++pos_;
      skip_ws();
      auto member = value(depth + 1);
      if (!member) return member;
      if (out.contains(*name)) {
        if (opt_.refuse_duplicates)
          return std::unexpected("duplicate member name \"" + *name + "\" at byte " + std::to_string(name_at));
      }
      // Without refuse_duplicates the last value wins but keeps the first one's place:
      // {"a":1,"b":2,"a":3} reads as a = 3, then b = 2.
      out[*name] = std::move(*member);
      skip_ws();
      if (pos_ >= s_.size()) return fail("unexpected end of text");
      // After a comma the loop demands another name, so a trailing comma as in {"a":1,} fails with
      // "expected a member name".
      if (s_[pos_] == ',') { ++pos_; continue; }
      if (s_[pos_] == '}') { ++pos_; return out; }
      return fail("expected ',' or '}'");
    }
  }

  std::expected<Json, std::string> array(std::size_t depth) {
    if (depth >= opt_.budget.depth) return fail("nesting too deep");
    ++pos_;
    Json out = Json::array();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return out;
    }
    while (true) {
      skip_ws();
      // An empty array has already returned, so a ']' seen here follows a comma and value()
      // refuses it as an unexpected character.
      auto element = value(depth + 1);
      if (!element) return element;
      out.push_back(std::move(*element));
      skip_ws();
      if (pos_ >= s_.size()) return fail("unexpected end of text");
      if (s_[pos_] == ',') { ++pos_; continue; }
      if (s_[pos_] == ']') { ++pos_; return out; }
      return fail("expected ',' or ']'");
    }
  }

  // Reads four hex digits and moves past them only when all four are valid; on failure pos_ stays
  // where the digits should start.
  std::optional<std::uint32_t> hex4() {
    if (pos_ + 4 > s_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(s_[pos_ + k]);
      if (digit < 0) return std::nullopt;
      v = (v << 4) | static_cast<std::uint32_t>(digit);
    }
    pos_ += 4;
    return v;
  }

  // Expects pos_ on the opening quote and leaves it after the closing one. Member names come
  // through here too, so they are charged as text like string values.
  std::expected<std::string, std::string> string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return fail("unterminated string");
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        if (!spend_.text(out.size())) return fail(spend_.error());
        ++pos_;
        return out;
      }
      if (c < 0x20) return fail("control character in string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return fail("unterminated string");
        const char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto hi = hex4();
            if (!hi) return fail("invalid \\u escape");
            std::uint32_t cp = *hi;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone surrogate in \\u escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (s_.substr(pos_, 2) != "\\u") return fail("lone surrogate in \\u escape");
              pos_ += 2;
              auto lo = hex4();
              if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return fail("lone surrogate in \\u escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            common::append_utf8(out, static_cast<char32_t>(cp));
            break;
          }
          // pos_ already stands past the escape letter; stepping back makes the error point at it.
          default: --pos_; return fail("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        // The byte at pos_ is known to be plain by now, so the scan starts one further on and each
        // pass takes at least one byte.
        const std::size_t end = plain_end(s_.data(), pos_ + 1, s_.size());
        out.append(s_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      const std::size_t len = utf8_sequence(s_, pos_);
      if (len == 0) return fail("invalid UTF-8 in string");
      out.append(s_.substr(pos_, len));
      pos_ += len;
    }
  }

  // Finds where the number ends and leaves the choice of representation to number_from_lexeme. A
  // leading zero ends the integer part, so for 01 the lexeme is 0 and the caller then fails on the
  // 1.
  std::expected<Json, std::string> number() {
    const std::size_t start = pos_;
    bool integral = true;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return fail("invalid number");
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    } else {
      return fail("invalid number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (pos_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_]))) return fail("invalid number");
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_]))) return fail("invalid number");
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    const std::string_view lex = s_.substr(start, pos_ - start);
    (void)integral;
    // Dereferenced without a check: number_from_lexeme returns nothing only for text outside the
    // number grammar, and the scan above accepts the same grammar. A change to one must be made in
    // the other.
    return *number_from_lexeme(lex);
  }

  std::string_view s_;
  ReadOptions opt_;
  JsonSpend spend_;
  std::size_t pos_ = 0;
};

// Output that never reallocates behind our back: text grown here is wiped
// from the old buffer, as the compact text may be a secret about to be sealed.
class Sink {
 public:
  explicit Sink(std::size_t estimate) { s_.reserve(estimate); }
  void room(std::size_t n) {
    // Every append calls this first, so the string does not reallocate by itself and free an old
    // buffer unwiped.
    if (s_.capacity() - s_.size() >= n) return;
    std::string bigger;
    // At least doubling keeps the total copying linear in the output size; the other operand
    // covers a single piece larger than that.
    bigger.reserve(std::max(s_.capacity() * 2, s_.size() + n));
    bigger.append(s_);
    wipe_all();
    s_.swap(bigger);
  }
  void put(char c) {
    room(1);
    s_.push_back(c);
  }
  void put(std::string_view t) {
    room(t.size());
    s_.append(t);
  }
  // Copies the plain bytes of s from i on (see plain_end); returns where it stopped.
  std::size_t put_plain(std::string_view s, std::size_t i) {
    // The copy writes whole blocks before it knows where the plain run ends, so room is taken for
    // the rest of s, and the returned length then cuts the string back to the run.
    const std::size_t old = s_.size(), most = s.size() - i;
    room(most);
    std::size_t end = i;
    s_.resize_and_overwrite(old + most, [&](char* p, std::size_t) {
      end = plain_end(s.data(), i, s.size(), p + old);
      return old + (end - i);
    });
    return end;
  }
  // Scratch bytes past the end may hold copied text as well.
  void wipe_all() { wipe(s_.data(), s_.capacity()); }
  std::string take() { return std::move(s_); }

 private:
  std::string s_;
};

// Close to the written size for most values, so that the text is rarely moved.
std::size_t estimate(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get_ref<const std::string&>().size() + 2;
    case Json::value_t::binary: return v.get_binary().size();
    case Json::value_t::array: {
      std::size_t n = 2 + v.size();
      for (const auto& e : v) n += estimate(e);
      return n;
    }
    case Json::value_t::object: {
      std::size_t n = 2;
      // The 4 covers two quotes, a colon and a comma, so {"a":1} is estimated at 2 + 1 + 4 + 24 =
      // 31. Escapes are not counted; the Sink grows if they need more.
      for (const auto& m : v.get_ref<const Json::object_t&>()) n += m.first.size() + 4 + estimate(m.second);
      return n;
    }
    default: return 24;
  }
}

// Writes s quoted and escaped; false when s is not valid UTF-8.
bool write_string(Sink& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.room(s.size() + 2);
  out.put('"');
  const std::size_t n = s.size();
  std::size_t i = 0;
  // Each pass copies a plain run, then handles what stopped it: a non-ASCII run or one byte to
  // escape. When nothing is left, put_plain returns n and the loop ends, also for an empty string.
  while ((i = out.put_plain(s, i)) < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t start = i;
      // The whole non-ASCII run is validated before it is copied in one piece. On a bad sequence
      // the text written so far stays in the Sink, and write_text wipes it.
      while (i < n && static_cast<unsigned char>(s[i]) >= 0x80) {
        const std::size_t len = utf8_sequence(s, i);
        if (len == 0) return false;
        i += len;
      }
      out.put(s.substr(start, i - start));
      continue;
    }
    ++i;
    switch (c) {
      case '"': out.put("\\\""); break;
      case '\\': out.put("\\\\"); break;
      case 0x08: out.put("\\b"); break;
      case 0x09: out.put("\\t"); break;
      case 0x0A: out.put("\\n"); break;
      case 0x0C: out.put("\\f"); break;
      case 0x0D: out.put("\\r"); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.put(std::string_view(u, 6));
      }
    }
  }
  out.put('"');
  return true;
}

template <class Int>
void write_integer(Sink& out, Int n) {
  // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20 characters,
  // so to_chars cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

std::expected<void, std::string> write(Sink& out, const Json& v, bool canonical) {
  switch (v.type()) {
    case Json::value_t::null: out.put("null"); return {};
    case Json::value_t::boolean: out.put(v.get<bool>() ? "true" : "false"); return {};
    case Json::value_t::number_integer: write_integer(out, v.get<std::int64_t>()); return {};
    case Json::value_t::number_unsigned: write_integer(out, v.get<std::uint64_t>()); return {};
    case Json::value_t::number_float: {
      // dump() would write NaN or infinity as null, silently changing the value, so they are
      // refused first.
      if (!std::isfinite(v.get<double>())) return std::unexpected(std::string("number is not finite"));
      out.put(v.dump());
      return {};
    }
    case Json::value_t::string:
      if (!write_string(out, v.get_ref<const std::string&>()))
        return std::unexpected(std::string("invalid UTF-8 in string"));
      return {};
    case Json::value_t::binary: {
      if (!is_lexeme(v)) return std::unexpected(std::string("binary value has no JSON form"));
      const auto& bytes = v.get_binary();
      out.put(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      return {};
    }
    case Json::value_t::array: {
      out.put('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.put(',');
        first = false;
        if (auto r = write(out, e, canonical); !r) return r;
      }
      out.put(']');
      return {};
    }
    case Json::value_t::object: {
      const auto member = [&](const Json::object_t::value_type& m, bool first) -> std::expected<void, std::string> {
        if (!first) out.put(',');
        if (!write_string(out, m.first)) return std::unexpected(std::string("invalid UTF-8 in member name"));
        out.put(':');
        return write(out, m.second, canonical);
      };
      const auto& members = v.get_ref<const Json::object_t&>();
      out.put('{');
      if (canonical) {
        // Pointers are sorted rather than members, which leaves the value untouched and copies no
        // strings. Names compare byte by byte, so "B" comes before "a".
        std::vector<const Json::object_t::value_type*> sorted;
        sorted.reserve(members.size());
        for (const auto& m : members) sorted.push_back(&m);
        std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
        for (std::size_t k = 0; k < sorted.size(); ++k)
          if (auto r = member(*sorted[k], k == 0); !r) return r;
      } else {
        bool first = true;
        for (const auto& m : members) {
          if (auto r = member(m, first); !r) return r;
          first = false;
        }
      }
      out.put('}');
      return {};
    }
    case Json::value_t::discarded: return std::unexpected(std::string("discarded value"));
  }
  return std::unexpected(std::string("unknown value type"));
}

std::expected<std::string, std::string> write_text(const Json& value, bool canonical) {
  Sink out(estimate(value));
  if (auto r = write(out, value, canonical); !r) {
    // The partial text may hold part of a secret, so it is wiped before the error is returned.
    out.wipe_all();
    return std::unexpected(r.error());
  }
  return out.take();
}

}  // namespace

std::expected<Json, std::string> read(std::string_view text, ReadOptions options) {
  return Reader(text, options).document();
}

std::expected<std::string, std::string> write_compact(const Json& value) { return write_text(value, false); }

std::expected<std::string, std::string> write_canonical(const Json& value) { return write_text(value, true); }

// True for held spellings as well, which as_u64 and as_i64 do not convert; a number by this test
// may still give nothing there.
bool is_number(const Json& value) { return value.is_number() || is_lexeme(value); }

std::optional<std::string> number_lexeme(const Json& value) {
  if (is_lexeme(value)) return lexeme_text(value);
  if (!value.is_number()) return std::nullopt;
  // A native number is printed afresh. NaN and infinity cannot be written, and so give nothing.
  auto text = write_compact(value);
  if (!text) return std::nullopt;
  return *text;
}

std::optional<Json> number_from_lexeme(std::string_view lex) {
  // Validate the grammar of a JSON number first.
  std::size_t i = 0;
  bool integral = true;
  const auto digit = [&](std::size_t k) { return k < lex.size() && lex[k] >= '0' && lex[k] <= '9'; };
  if (i < lex.size() && lex[i] == '-') ++i;
  if (!digit(i)) return std::nullopt;
  if (lex[i] == '0') ++i;
  else while (digit(i)) ++i;
  if (i < lex.size() && lex[i] == '.') {
    integral = false;
    ++i;
    if (!digit(i)) return std::nullopt;
    while (digit(i)) ++i;
  }
  if (i < lex.size() && (lex[i] == 'e' || lex[i] == 'E')) {
    integral = false;
    ++i;
    if (i < lex.size() && (lex[i] == '+' || lex[i] == '-')) ++i;
    if (!digit(i)) return std::nullopt;
    while (digit(i)) ++i;
  }
  if (i != lex.size()) return std::nullopt;

  const char* first = lex.data();
  const char* last = lex.data() + lex.size();
  // As an integer, -0 would become 0 and lose its sign, so it goes on to be held as text.
  if (integral && lex != "-0") {
    if (lex[0] == '-') {
      std::int64_t n = 0;
      // Negative integers become signed and all others unsigned, which covers the full range of
      // both types. One step beyond, such as 18446744073709551616, from_chars reports a range
      // error and the digits are kept as text.
      auto [p, ec] = std::from_chars(first, last, n);
      if (ec == std::errc() && p == last) return Json(n);
    } else {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(first, last, n);
      if (ec == std::errc() && p == last) return Json(n);
    }
    return make_lexeme(lex);
  }
  if (!integral) {
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    // The double is used only if it prints as the same text. 1.5 passes, while 1.50 (printed 1.5),
    // 1e2 (printed 100.0) and 1e400 (out of range) are held as their spelling.
    if (ec == std::errc() && p == last && std::isfinite(d) && Json(d).dump() == lex) return Json(d);
  }
  return make_lexeme(lex);
}

std::optional<std::uint64_t> as_u64(const Json& value) {
  // Unsigned is tested first because is_number_integer is true for unsigned values too, and
  // reading 2^63 or more as int64 would turn it negative. Floats such as 1.0 give nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Up to 9223372036854775807 the cast keeps the value; from 2^63 on there is no signed
    // equivalent.
    if (n <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n);
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Removes by putting the last member in the gap, so order is not kept: taking b from a, b, c, d
// leaves a, d, c. Returns false, changing nothing, for a value that is not an object or lacks the
// key.
bool remove_member(Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto& members = object.get_ref<Json::object_t&>();
  auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
  if (it == members.end()) return false;
  auto last = std::prev(members.end());
  if (it != last) {
    // ordered_map stores pairs with a const key; rebuild the object with the
    // last member moved into the removed one's slot.
    Json rebuilt = Json::object();
    for (auto m = members.begin(); m != last; ++m) {
      if (m == it) rebuilt[last->first] = std::move(last->second);
      else rebuilt[m->first] = std::move(m->second);
    }
    // The old members are replaced as a whole, so references or iterators to them taken before the
    // call are no longer valid.
    object = std::move(rebuilt);
  } else {
    members.erase(it);
  }
  return true;
}

}  // namespace quorvy::common::json
