// The user's ssh command as git reads it: any text, as a command line, a
// program, a variant's name and a remote address, reads without a crash; a
// word quoted for the shell is the first word of a line again, and a host or
// port read from an address holds no "/".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent_code/worktree/ssh_command.hpp"

namespace sc = quorvy::agent_code::worktree_git::ssh_command;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto cut = text.find('\n');
    const std::string_view head = text.substr(0, cut);
    const std::string_view rest = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    (void)sc::named_variant(head);
    (void)sc::local_address(text);
    for (const bool line : {true, false}) {
        const sc::SshCommand command{std::string(rest), line};
        (void)sc::variant_of(command, std::nullopt, std::nullopt);
        (void)sc::variant_of(command, head, std::nullopt);
        (void)sc::variant_of(command, std::nullopt, head);
    }
    if (const auto word = sc::first_word(text)) {
        const auto again = sc::first_word(sc::shell_quoted(*word) + " -o x");
        if (!again || *again != *word) std::abort();
    }
    if (const auto address = sc::ssh_address(text))
        if (address->host.find('/') != std::string::npos || address->port.find('/') != std::string::npos) std::abort();
    return 0;
}
