// The drive's name rules, the path fold and path resolution over arbitrary
// bytes: every rule answers and a label is never empty.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "team_drive/core/names.hpp"
#include "team_drive/core/path.hpp"
#include "team_drive/core/remote_tree.hpp"

namespace td = quorvy::team_drive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)td::names::is_ignored(text);
    (void)td::names::path_is_ignored(text);
    for (std::uint8_t os = 0; os < 4; ++os) (void)td::names::invalid_on(static_cast<td::names::TargetOs>(os), text);
    if (td::names::safe_label(text).empty()) std::abort();
    (void)td::path::fold(text);
    int tries = 0;
    (void)td::path::unique_conflict_name(text, "Ana", "2024-05-01", [&](const std::string&) { return ++tries < 3; });
    // The bytes as a chain of parent links, each byte naming its parent.
    td::remote_tree::Links links;
    for (std::size_t i = 0; i < size && i < 64; ++i) {
        std::optional<std::string> parent;
        if (data[i] % 8 != 0) parent = "n" + std::to_string(data[i] % 16);
        links.emplace("n" + std::to_string(i % 16), std::make_pair(parent, std::string(1, static_cast<char>(data[i]))));
    }
    (void)td::remote_tree::resolve_paths(links);
    return 0;
}
