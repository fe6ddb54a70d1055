#pragma once
// Turns the bytes of a picked CSV file into text, settles its dialect
// (delimiter and quote character), reads its records and makes the preview
// the front end shows before an import. Pure functions: nothing is kept.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/json_read.hpp"

namespace quorvy::db_csv_import::csv_source {

using Json = common::json::Json;

struct CsvOptions {
    std::string delimiter = "auto";
    bool header = true;
    std::string quote = "\"";
    std::string encoding = "utf-8";
    std::string null_marker;
    bool empty_as_null = true;
};
std::expected<CsvOptions, std::string> read_options(const Json& value);

struct CsvDialect {
    char delimiter = ',';
    std::optional<char> quote;
};

struct CsvPreview {
    std::vector<std::string> headers;
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::string delimiter;
    std::uint64_t total_bytes = 0;
};
Json to_json(const CsvPreview& preview);

inline constexpr std::string_view kDelimiterQuoteClash = "The delimiter and the quote character must differ";

// The text of the bytes in the labelled encoding (a byte-order mark wins and
// is dropped); malformed input becomes U+FFFD. Fails only for an unknown label.
std::expected<std::string, std::string> decode(std::string_view bytes, std::string_view label);

// One ASCII byte ("\t" is TAB); `option` names the option in the message.
std::expected<char, std::string> single_byte(std::string_view value, std::string_view option);

// The quote character and the delimiter, detected from the first line for
// "auto" or an empty delimiter.
std::expected<CsvDialect, std::string> resolve(const CsvOptions& options, std::string_view text);

// One record: its fields are `fields[0..size)`; the strings are kept between
// records so their storage is reused.
class CsvRecord {
public:
    std::size_t size() const { return size_; }
    std::string_view operator[](std::size_t i) const { return fields_[i]; }

private:
    friend class CsvReader;
    std::string& next_field();
    std::vector<std::string> fields_;
    std::size_t size_ = 0;
};

// An RFC 4180 reader that ends records at LF, CR or CRLF, allows records of
// differing lengths, trims nothing and skips empty lines. Text after a closing
// quote and a quote inside an unquoted field are kept as ordinary characters.
class CsvReader {
public:
    CsvReader(std::string_view text, char delimiter, std::optional<char> quote)
        : text_(text), delimiter_(delimiter), quote_(quote) {}
    // True with a record, false at the end of the text, or the reader's error
    // (a quoted field that never closes).
    std::expected<bool, std::string> read(CsvRecord& record);
    // The byte offset just after the last record read.
    std::size_t position() const { return pos_; }

private:
    std::string_view text_;
    char delimiter_;
    std::optional<char> quote_;
    std::size_t pos_ = 0;
};

CsvReader reader(std::string_view text, char delimiter, std::optional<char> quote);

// The header (when the options say there is one) and up to `max_rows` data rows.
std::expected<CsvPreview, std::string> preview(std::string_view text, const CsvOptions& options,
                                               std::size_t max_rows);

}  // namespace quorvy::db_csv_import::csv_source

template <>
struct quorvy::common::FromJson<quorvy::db_csv_import::csv_source::CsvOptions> {
    static constexpr std::string_view expecting = "struct CsvOptions";
    static Result<quorvy::db_csv_import::csv_source::CsvOptions> read(const Json& v) {
        return quorvy::db_csv_import::csv_source::read_options(v);
    }
};
