// The repository address of a skill install: whatever is typed, an accepted
// address is https, names an owner and a repository, and carries no login.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent_skills/agent_skills.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto address = quorvy::agent_skills::parse_source(input, "forge.example");
    if (!address) return 0;
    const std::string_view repo = address->repo;
    if (!repo.starts_with("https://")) std::abort();
    const std::string_view rest = repo.substr(8);
    const std::string_view host = rest.substr(0, rest.find('/'));
    if (host.find('@') != std::string_view::npos || host.find(' ') != std::string_view::npos) std::abort();
    if (rest.find('/') == std::string_view::npos) std::abort();
    if (address->sub_folder && address->sub_folder->empty()) std::abort();
    return 0;
}
