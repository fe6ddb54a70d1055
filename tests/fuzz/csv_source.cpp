// The CSV file reading: any bytes decode to valid UTF-8 in every encoding
// kind, the dialect resolves or refuses, the reader's position only moves
// forward within the text, and every preview row is as wide as its names.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "db_csv_import/csv_source.hpp"

namespace csv = quorvy::db_csv_import::csv_source;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static constexpr std::string_view kLabels[] = {"utf-8", "utf-16le", "utf-16be", "windows-1252", "shift_jis",
                                                   "euc-kr", "iso-2022-jp", "gb18030", "x-user-defined", "big5"};
    static constexpr std::string_view kDelimiters[] = {"auto", ",", ";", "\\t", "|", "\""};
    const std::uint8_t pick = data[0], flags = data[1];
    std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    auto text = csv::decode(bytes, kLabels[pick % std::size(kLabels)]);
    if (!text || !quorvy::common::is_valid_utf8(*text)) std::abort();

    csv::CsvOptions options;
    options.delimiter = std::string(kDelimiters[(pick / 16) % std::size(kDelimiters)]);
    options.quote = flags & 1 ? "" : (flags & 2 ? "'" : "\"");
    options.header = flags & 4;
    options.empty_as_null = flags & 8;
    options.null_marker = flags & 16 ? "NULL" : "";

    if (auto shown = csv::preview(*text, options, 50)) {
        for (const auto& row : shown->rows)
            if (row.size() != shown->headers.size()) std::abort();
        if (shown->total_bytes != text->size()) std::abort();
    }
    auto dialect = csv::resolve(options, *text);
    if (!dialect) return 0;
    csv::CsvReader reader = csv::reader(*text, dialect->delimiter, dialect->quote);
    csv::CsvRecord record;
    std::size_t last = 0;
    for (;;) {
        auto got = reader.read(record);
        if (!got || !*got) break;
        if (reader.position() <= last || reader.position() > text->size()) std::abort();
        last = reader.position();
    }
    return 0;
}
