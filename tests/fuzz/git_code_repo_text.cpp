// The git views' readers of outside text: relative paths from the page, clone
// addresses, remote addresses read back from repositories, the clone script's
// output and error lines, and commit messages.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "git_sync/code_repo.hpp"
#include "git_sync/git_sync.hpp"

namespace git_sync = quorvy::git_sync;
namespace code_repo = quorvy::git_sync::code_repo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto rel = git_sync::safe_rel(text)) {
        if (rel->empty() || rel->front() == '/' || rel->front() == '\\' || rel->find(':') != std::string::npos)
            std::abort();
        if (*rel == ".." || rel->starts_with("../") || rel->ends_with("/..") || rel->find("/../") != std::string::npos)
            std::abort();
    }
    (void)code_repo::check_clone_url(text);
    if (code_repo::strip_userinfo(text).size() > text.size()) std::abort();
    if (code_repo::log_strip_userinfo(text).size() > text.size()) std::abort();
    const std::string line = code_repo::wsl_failure_line(text);
    if (line.empty() || !quorvy::common::is_valid_utf8(line) || line.find('\n') != std::string::npos) std::abort();
    auto [branch, missing] = code_repo::wsl_clone_answer(text);
    (void)missing;
    if (!quorvy::common::is_valid_utf8(branch)) std::abort();
    auto entry = code_repo::commit_entry("0", 0, "", text, text, true);
    if (!quorvy::common::is_valid_utf8(entry.summary) || !quorvy::common::is_valid_utf8(entry.body)) std::abort();
    return 0;
}
