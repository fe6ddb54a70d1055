/*
 * Settles the delimiter and quote of a CSV text, splits it into records and builds a preview with
 * unique column names. resolve() turns the options into a dialect, a CsvReader walks the text with
 * it, and preview() copies each record out before the next read reuses its strings. Width, names
 * and nulls are worked out only after the rows are read, because a later row may be the widest.
 * The reader holds a view, so the text must outlive it.
 */
#include "db_csv_import/csv_source.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace quorvy::db_csv_import::csv_source {
namespace {

constexpr char kTab = '\t';

std::string must_be_single(std::string_view option) {
    return "The " + std::string(option) + " must be a single ASCII character";
}

// A present key must have its type; a missing one keeps the default.
template <class T>
std::expected<void, std::string> read_optional(const Json& obj, std::string_view key, T& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    auto value = common::read_json<T>(*it);
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
}

bool is_auto(std::string_view delimiter) { return delimiter.empty() || common::ascii_iequals(delimiter, "auto"); }

// Counts the four candidates on the first line, leaving out quoted parts. A doubled quote flips
// `inside` twice and so changes nothing. For a;b;"x,y,z" it finds two semicolons and no comma, and
// answers ';'.
char detect_delimiter(std::string_view text, std::optional<char> quote) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t comma = 0, semicolon = 0, tab = 0, pipe = 0;
    bool inside = false;
    for (const char c : line) {
        if (quote && c == *quote) {
            inside = !inside;
            continue;
        }
        if (inside) continue;
        switch (c) {
            case ',': ++comma; break;
            case ';': ++semicolon; break;
            case kTab: ++tab; break;
            case '|': ++pipe; break;
            default: break;
        }
    }
    // Each test needs a strict majority over the candidates below it, so ties go to comma, then
    // semicolon, then tab, then pipe. One comma and one semicolon give ',', and so does a line
    // with no candidate at all.
    if (pipe > comma && pipe > semicolon && pipe > tab) return '|';
    if (tab > comma && tab > semicolon) return kTab;
    if (semicolon > comma) return ';';
    return ',';
}

// The reader does not say whether a field was quoted, so "" counts as empty here too and becomes
// null under empty_as_null. The marker must match the whole field exactly, and an empty marker
// matches nothing.
std::optional<std::string> cell_of(std::string_view field, const CsvOptions& options) {
    if (!options.null_marker.empty() && field == options.null_marker) return std::nullopt;
    if (field.empty() && options.empty_as_null) return std::nullopt;
    return std::string(field);
}

std::string column_name(std::size_t i) { return "column" + std::to_string(i + 1); }

std::string_view strip_leading_bom(std::string_view name) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (name.starts_with(kBom)) name.remove_prefix(kBom.size());
    return name;
}

// Case is ignored for ASCII letters, so "ID" and "id" count as the same column name.
bool taken(const std::vector<std::string>& names, std::string_view candidate) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return common::ascii_iequals(n, candidate); });
}

}  // namespace

// Unknown keys are ignored, and the first option with a wrong type ends the reading with its
// error.
std::expected<CsvOptions, std::string> read_options(const Json& value) {
    if (!value.is_object()) return std::unexpected(common::invalid_type(value, "struct CsvOptions"));
    CsvOptions o;
    std::expected<void, std::string> ok;
    if (ok = read_optional(value, "delimiter", o.delimiter); !ok) return std::unexpected(ok.error());
    if (ok = read_optional(value, "header", o.header); !ok) return std::unexpected(ok.error());
    if (ok = read_optional(value, "quote", o.quote); !ok) return std::unexpected(ok.error());
    if (ok = read_optional(value, "encoding", o.encoding); !ok) return std::unexpected(ok.error());
    if (ok = read_optional(value, "nullMarker", o.null_marker); !ok) return std::unexpected(ok.error());
    if (ok = read_optional(value, "emptyAsNull", o.empty_as_null); !ok) return std::unexpected(ok.error());
    return o;
}

Json to_json(const CsvPreview& preview) {
    Json rows = Json::array();
    for (const auto& row : preview.rows) {
        Json cells = Json::array();
        // A null cell becomes JSON null, which keeps it apart from an empty string.
        for (const auto& cell : row) cell ? cells.push_back(*cell) : cells.push_back(nullptr);
        rows.push_back(std::move(cells));
    }
    Json out = common::json::object_with_room(4);
    out["headers"] = preview.headers;
    out["rows"] = std::move(rows);
    out["delimiter"] = preview.delimiter;
    out["totalBytes"] = preview.total_bytes;
    return out;
}

// The two characters \t are accepted besides a real TAB, since preview() reports a TAB in that
// form and its answer can be passed back as an option. A letter such as é takes two bytes in UTF-8
// and fails the size test.
std::expected<char, std::string> single_byte(std::string_view value, std::string_view option) {
    if (value == "\\t") return kTab;
    if (value.size() == 1 && static_cast<unsigned char>(value[0]) <= 127) return value[0];
    return std::unexpected(must_be_single(option));
}

std::expected<CsvDialect, std::string> resolve(const CsvOptions& options, std::string_view text) {
    CsvDialect dialect;
    // The quote comes first because detecting the delimiter depends on it. An empty option leaves
    // it unset, which turns quoting off.
    if (!options.quote.empty()) {
        auto quote = single_byte(options.quote, "quote character");
        if (!quote) return std::unexpected(quote.error());
        dialect.quote = *quote;
    }
    if (is_auto(options.delimiter)) {
        dialect.delimiter = detect_delimiter(text, dialect.quote);
    } else {
        auto delimiter = single_byte(options.delimiter, "delimiter");
        if (!delimiter) return std::unexpected(delimiter.error());
        dialect.delimiter = *delimiter;
    }
    // A detected delimiter can clash too: with ',' as the quote and no other candidate on the
    // first line, detection falls back to ','.
    if (dialect.quote && *dialect.quote == dialect.delimiter) return std::unexpected(std::string(kDelimiterQuoteClash));
    return dialect;
}

// Growing the vector can move its strings, so a reference from an earlier call must not be used
// after this one. Clearing keeps a string's storage for the next record.
std::string& CsvRecord::next_field() {
    if (size_ == fields_.size()) fields_.emplace_back();
    std::string& field = fields_[size_++];
    field.clear();
    return field;
}

// Walks the text once from pos_ and leaves pos_ just after the record's line end. For a,"b""c"
// followed by CRLF it yields the fields a and b"c and moves pos_ from 0 to 10. On false the record
// is empty.
std::expected<bool, std::string> CsvReader::read(CsvRecord& record) {
    record.size_ = 0;
    const std::size_t n = text_.size();
    while (pos_ < n && (text_[pos_] == '\n' || text_[pos_] == '\r')) ++pos_;
    if (pos_ >= n) return false;
    std::string* field = &record.next_field();
    // A quote opens a quoted part only while this is true, so the quote in a"b is plain text.
    bool at_field_start = true;
    while (pos_ < n) {
        const char c = text_[pos_];
        if (at_field_start && quote_ && c == *quote_) {
            const std::size_t opened = pos_;
            ++pos_;
            for (;;) {
                const std::size_t close = text_.find(*quote_, pos_);
                if (close == std::string_view::npos)
                    return std::unexpected("a quoted field starting at byte " + std::to_string(opened) +
                                           " is never closed");
                field->append(text_.substr(pos_, close - pos_));
                pos_ = close + 1;
                // Two quotes in a row stand for one literal quote, and the field goes on; a single
                // one closes it.
                if (pos_ < n && text_[pos_] == *quote_) {
                    field->push_back(*quote_);
                    ++pos_;
                    continue;
                }
                break;
            }
            at_field_start = false;
            continue;
        }
        if (c == delimiter_) {
            ++pos_;
            // The field is opened as soon as the delimiter is seen, so a line ending in a
            // delimiter gets a last empty field: "a," has two.
            field = &record.next_field();
            at_field_start = true;
            continue;
        }
        if (c == '\n') {
            ++pos_;
            return true;
        }
        if (c == '\r') {
            ++pos_;
            // CRLF is taken as one line end, so position() does not stop between its two bytes.
            if (pos_ < n && text_[pos_] == '\n') ++pos_;
            return true;
        }
        // The run of ordinary bytes up to the next delimiter or line end.
        std::size_t end = pos_ + 1;
        while (end < n && text_[end] != delimiter_ && text_[end] != '\n' && text_[end] != '\r') ++end;
        // Appended, not assigned, to keep what a quoted part already put there: "ab"cd gives abcd.
        // The run holds at least one byte, so the loop moves forward.
        field->append(text_.substr(pos_, end - pos_));
        pos_ = end;
        at_field_start = false;
    }
    // The text ran out without a line end; what was gathered is still a record.
    return true;
}

CsvReader reader(std::string_view text, char delimiter, std::optional<char> quote) {
    return CsvReader(text, delimiter, quote);
}

std::expected<CsvPreview, std::string> preview(std::string_view text, const CsvOptions& options,
                                               std::size_t max_rows) {
    auto dialect = resolve(options, text);
    if (!dialect) return std::unexpected(dialect.error());
    CsvReader records = reader(text, dialect->delimiter, dialect->quote);
    CsvRecord record;

    std::optional<std::vector<std::string>> header;
    if (options.header) {
        auto got = records.read(record);
        if (!got) return std::unexpected(got.error());
        // A text with no record leaves the header unset, and the preview then has no columns.
        if (*got) {
            header.emplace();
            for (std::size_t i = 0; i < record.size(); ++i) header->emplace_back(record[i]);
        }
    }
    std::vector<std::vector<std::string>> data;
    // Reading stops at max_rows, so an unclosed quote further down is not reported here.
    while (data.size() < max_rows) {
        auto got = records.read(record);
        if (!got) return std::unexpected(got.error());
        if (!*got) break;
        std::vector<std::string>& row = data.emplace_back();
        for (std::size_t i = 0; i < record.size(); ++i) row.emplace_back(record[i]);
    }

    // The widest record read sets the width. With a header of two fields and a row of three, the
    // third column is named column3.
    std::size_t width = header ? header->size() : 0;
    for (const auto& row : data) width = std::max(width, row.size());

    CsvPreview out;
    for (std::size_t i = 0; i < width; ++i) {
        std::string base;
        if (header && i < header->size()) base = strip_leading_bom(common::trim_unicode_space((*header)[i]));
        if (base.empty()) base = column_name(i);
        std::string candidate = base;
        // Numbers are tried from 2 until a name is free, so the headers id,ID,id become id, ID_2,
        // id_3: id_2 is refused because it equals ID_2 when case is ignored.
        for (std::size_t counter = 2; taken(out.headers, candidate); ++counter)
            candidate = base + "_" + std::to_string(counter);
        out.headers.push_back(std::move(candidate));
    }
    for (const auto& row : data) {
        auto& cells = out.rows.emplace_back();
        cells.reserve(width);
        // Cells missing from a short row are null even when empty_as_null is off; that option
        // matters only for fields that are present.
        for (std::size_t i = 0; i < width; ++i)
            cells.push_back(i < row.size() ? cell_of(row[i], options) : std::nullopt);
    }
    out.delimiter = dialect->delimiter == kTab ? std::string("\\t") : std::string(1, dialect->delimiter);
    // The size of the whole text, not just of the rows shown.
    out.total_bytes = text.size();
    return out;
}

}  // namespace quorvy::db_csv_import::csv_source
