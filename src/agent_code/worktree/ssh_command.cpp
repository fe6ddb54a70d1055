// The user's ssh command as git reads it, without running anything.
#include "agent_code/worktree/ssh_command.hpp"

#include <algorithm>
#include <cctype>

namespace quorvy::agent_code::worktree_git::ssh_command {

// Whether git takes a remote address as a folder on this computer: file://,
// or no scheme and no host before a colon.
bool local_address(std::string_view url) {
    if (url.starts_with("file://")) return true;
    if (url.find("://") != std::string_view::npos) return false;
    const auto colon = url.find(':');
    return colon == std::string_view::npos || url.find('/') < colon;
}

// A variant's name as git reads it; any other is OpenSSH.
Variant named_variant(std::string_view name) {
    if (name == "auto") return Variant::Auto;
    if (name == "plink") return Variant::Plink;
    if (name == "putty") return Variant::Putty;
    if (name == "tortoiseplink") return Variant::TortoisePlink;
    if (name == "simple") return Variant::Simple;
    return Variant::Ssh;
}

// The first word of a command line as git splits it (quotes, backslashes),
// or none where git cannot split it (an open quote, a backslash at the end).
std::optional<std::string> first_word(std::string_view line) {
    std::string first;
    bool first_done = false;
    char quoted = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
            first_done = true;
        } else if (!quoted && (c == '\'' || c == '"')) {
            quoted = c;
        } else if (c == quoted) {
            quoted = 0;
        } else {
            if (c == '\\' && quoted != '\'') {
                if (++i == line.size()) return std::nullopt;
                c = line[i];
            }
            if (!first_done) first += c;
        }
    }
    if (quoted || line.empty()) return std::nullopt;
    return first;
}

// The variant git finds for a command: GIT_SSH_VARIANT (own), else ssh.variant,
// else the command's base name (ssh, plink, tortoiseplink, with or without
// .exe, in any case); Auto where git would ask the command itself (-G).
Variant variant_of(const SshCommand& ssh, std::optional<std::string_view> own, std::optional<std::string_view> configured) {
    if (own) {
        if (const Variant v = named_variant(*own); v != Variant::Auto) return v;
    } else if (configured) {
        if (const Variant v = named_variant(*configured); v != Variant::Auto) return v;
    }
    std::string program = ssh.text;
    if (ssh.command_line) {
        const auto word = first_word(ssh.text);
        if (!word) return Variant::Auto;
        program = *word;
    }
    while (program.size() > 1 && program.back() == '/') program.pop_back();
    if (const auto slash = program.rfind('/'); slash != std::string::npos && program.size() > 1)
        program.erase(0, slash + 1);
    std::ranges::transform(program, program.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (program.ends_with(".exe")) program.resize(program.size() - 4);
    if (program == "ssh") return Variant::Ssh;
    if (program == "plink") return Variant::Plink;
    if (program == "tortoiseplink") return Variant::TortoisePlink;
    return Variant::Auto;
}

std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::optional<SshAddress> ssh_address(std::string_view url) {
    SshAddress out;
    std::string_view rest;
    for (std::string_view scheme : {"ssh://", "git+ssh://", "ssh+git://"})
        if (url.starts_with(scheme)) rest = url.substr(scheme.size());
    if (!rest.empty() || url.find("://") == std::string_view::npos) {
        if (rest.empty()) {
            if (local_address(url)) return std::nullopt;
            out.host = url.substr(0, url.find(':'));
            return out;
        }
        std::string_view where = rest.substr(0, rest.find('/'));
        const auto at = where.rfind('@');
        const std::string_view user = at == std::string_view::npos ? std::string_view() : where.substr(0, at + 1);
        std::string_view host = at == std::string_view::npos ? where : where.substr(at + 1);
        if (host.starts_with('[')) {
            const auto close = host.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            if (host.substr(close + 1).starts_with(':')) out.port = host.substr(close + 2);
            host = host.substr(1, close - 1);
        } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
            out.port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
        out.host = std::string(user) + std::string(host);
        return out;
    }
    return std::nullopt;
}

}  // namespace quorvy::agent_code::worktree_git::ssh_command
