// The LOCAL INFILE names of a MySQL text: any text scans without failing, and
// a text without the word INFILE names no file.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "db_mysql/db_mysql.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto names = quorvy::db_mysql::local_infile_names(text);
    if (!names.empty() && quorvy::common::ascii_upper(text).find("INFILE") == std::string::npos) std::abort();
    for (const auto& name : names)
        if (name.size() > text.size()) std::abort();  // a name is never longer than its literal
    return 0;
}
