// A change-feed answer body read as team storage sends it and turned into
// the drive's page: changes, cursor and flags, whatever the body holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "team_drive/remote/remote.hpp"
#include "team_files/transfer/api.hpp"

namespace tr = quorvy::team_files::transfer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint64_t since = data[0] * 1000ull;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    auto answer = tr::wire::parse_text<tr::nodes::ChangesPage>(
        body, [](const tr::wire::Json& v) { return tr::nodes::read_changes_page(v); });
    if (!answer) return 0;
    const auto page = quorvy::team_drive::remote::page_of(*answer, since);
    if (page.changes.size() > answer->changes.size()) std::abort();
    if (!page.has_more && page.cursor < since) std::abort();
    return 0;
}
