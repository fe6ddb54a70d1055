#pragma once
// The user's ssh command as git takes and runs it: the variant git finds for
// it, the first word of a command line as git splits it, the host and port
// git hands it for an address, and a text quoted for the shell.
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::agent_code::worktree_git::ssh_command {

// Whether git takes a remote address as a folder on this computer: file://,
// or no scheme and no host before a colon.
bool local_address(std::string_view url);

// The forms of ssh git knows (ssh.variant), each given its own options.
enum class Variant { Auto, Ssh, Plink, Putty, TortoisePlink, Simple };

// A variant's name as git reads it; any other is OpenSSH.
Variant named_variant(std::string_view name);

// The ssh command git runs: a command line (GIT_SSH_COMMAND,
// core.sshCommand), which a shell runs with git's arguments after it, or a
// program (GIT_SSH, ssh).
struct SshCommand {
    std::string text;
    bool command_line = false;
};

// The first word of a command line as git splits it (quotes, backslashes),
// or none where git cannot split it (an open quote, a backslash at the end).
std::optional<std::string> first_word(std::string_view line);

// The variant git finds for a command: GIT_SSH_VARIANT (own), else ssh.variant,
// else the command's base name (ssh, plink, tortoiseplink, with or without
// .exe, in any case); Auto where git would ask the command itself (-G).
Variant variant_of(const SshCommand& ssh, std::optional<std::string_view> own, std::optional<std::string_view> configured);

// The text in single quotes for the shell (and git's split), each ' as '\''.
std::string shell_quoted(std::string_view text);

// The host and port git hands the ssh command for an address it reaches
// over ssh (ssh://, git+ssh://, ssh+git:// or [user@]host:path); none for
// any other.
struct SshAddress {
    std::string host, port;
};
std::optional<SshAddress> ssh_address(std::string_view url);

}  // namespace quorvy::agent_code::worktree_git::ssh_command
