// The clone into a folder inside a WSL distribution, made by the distribution's
// own git through one fixed script; credentials travel only in the environment.
#include "common/text.hpp"
#include "git_sync/code_repo.hpp"

namespace quorvy::git_sync::code_repo {
// Clones a repository inside a WSL distribution and reads back the branch that ended up checked
// out. clone_in_wsl checks the branch name and credentials, passes plain values as script
// arguments and secrets as environment variables, and lets the given runner execute the script.
// The exit status decides which output is read: standard error gives one failure line without user
// information, standard output gives the branch and whether the wanted one was missing.
bool has_space_or_control(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const common::Utf8Step step = common::utf8_step(text, at);
        if (step.kind == common::Utf8Step::Kind::Valid) {
            const char32_t c = step.code_point;
            // Covers Unicode spaces, the C0 controls, and DEL with the C1 controls from 0x7f to
            // 0x9f. Bytes that are not valid UTF-8 are stepped over.
            if (common::is_unicode_space(c) || c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
        }
        at += step.length;
    }
    return false;
}

namespace {

// Drops the user information of every address in the line.
std::string without_userinfo(std::string_view line) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const auto scheme = line.find("://", at);
        if (scheme == std::string_view::npos) break;
        const std::size_t start = scheme + 3;
        std::size_t end = start;
        // A quote or space also ends the authority, because git often prints an address inside
        // quotes within a sentence.
        while (end < line.size() && !common::is_ascii_space(line[end]) && line[end] != '"' && line[end] != '\'' &&
               line[end] != '/')
            ++end;
        const std::string_view authority = line.substr(start, end - start);
        out.append(line.substr(at, start - at));
        const auto at_sign = authority.rfind('@');
        // Of ://u:p@h/r only ://h/r is left. The search resumes at the end of the authority, so a
        // second address in the line is handled too.
        out.append(at_sign == std::string_view::npos ? authority : authority.substr(at_sign + 1));
        at = end;
    }
    out.append(line.substr(at));
    return out;
}

}  // namespace

const std::string_view kWslCloneScript =
    "cd -- \"$1\" || exit 3\n"
    "name=$2; url=$3; branch=$4; auth=$5\n"
    "export GIT_TERMINAL_PROMPT=0\n"
    "if [ \"$auth\" = userpass ]; then\n"
    "  git -c credential.helper= -c 'credential.helper=!f() { [ \"$1\" = get ] && printf "
    "\"username=%s\\npassword=%s\\n\" \"$QUORVY_GIT_USER\" \"$QUORVY_GIT_PASS\"; }; f' clone -q -- \"$url\" "
    "\"$name\" || exit 5\n"
    "else\n"
    "  git clone -q -- \"$url\" \"$name\" || exit 5\n"
    "fi\n"
    "cd -- \"$name\" || exit 5\n"
    "if [ -n \"$branch\" ] && [ \"$(git symbolic-ref -q --short HEAD)\" != \"$branch\" ]; then\n"
    "  if git rev-parse -q --verify \"refs/remotes/origin/$branch\" >/dev/null; then\n"
    "    git checkout -q -b \"$branch\" --track \"origin/$branch\" || echo missing\n"
    "  else\n"
    "    echo missing\n"
    "  fi\n"
    "fi\n"
    "printf '\\036'; git symbolic-ref -q --short HEAD\n"
    "exit 0";

// Takes the last line that is not blank, where git usually puts its reason, and falls back to a
// fixed text when there is none.
std::string wsl_failure_line(std::string_view stderr_text) {
    const std::string text = common::utf8_lossy(stderr_text);
    std::string last;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = common::trim_unicode_space(line);
        if (!line.empty()) last = std::string(line);
        start = end + 1;
    }
    if (last.empty()) return "git failed";
    // User information goes before the cut; cutting first could remove the '@' that marks it and
    // leave part of a password.
    return capped(without_userinfo(last), 300);
}

// Splits at 0x1e, the \036 of the script: "missing\n", that byte and "main\n" give "main" and
// true. Without the byte, all the text is taken as the branch. A branch itself called "missing"
// stands after the byte and raises no flag.
std::pair<std::string, bool> wsl_clone_answer(std::string_view stdout_text) {
    const std::string text = common::utf8_lossy(stdout_text);
    const auto rs = text.find('\x1e');
    if (rs == std::string::npos) return {std::string(common::trim_unicode_space(text)), false};
    bool missing = false;
    const std::string_view before(text.data(), rs);
    std::size_t start = 0;
    while (start <= before.size()) {
        std::size_t end = before.find('\n', start);
        if (end == std::string_view::npos) end = before.size();
        if (common::trim_unicode_space(before.substr(start, end - start)) == "missing") missing = true;
        start = end + 1;
    }
    return {std::string(common::trim_unicode_space(std::string_view(text).substr(rs + 1))), missing};
}

Result<ClonedRepo> clone_in_wsl(const WslTarget& target, const std::string& name, const std::string& dest,
                                const std::string& url, const Opt& branch, git_credentials::GitAuth auth,
                                const ShRunner& run) {
    // Refused before anything runs, since the script knows only user name with password or no
    // credentials.
    if (std::holds_alternative<git_credentials::SshKey>(auth)) return std::unexpected(std::string(kWslSshKey));
    const std::string wanted(branch ? common::trim_unicode_space(*branch) : std::string_view());
    // A leading '-' could be read by git as an option. An empty name is allowed and keeps the
    // branch the clone chose.
    if (!wanted.empty() && (wanted.front() == '-' || has_space_or_control(wanted)))
        return std::unexpected(std::string(kWslBadBranch));
    std::vector<std::pair<std::string, std::string>> env;
    std::string kind = "none";
    if (auto* up = std::get_if<git_credentials::UserPass>(&auth)) {
        kind = "userpass";
        env.emplace_back("QUORVY_GIT_USER", up->username);
        env.emplace_back("QUORVY_GIT_PASS", up->password.text());
    }
    const std::vector<std::string> args{target.parent, name, std::string(common::trim_unicode_space(url)), wanted, kind};
    auto ran = run(target.distro, kWslCloneScript, args, env);
    if (!ran) return std::unexpected(std::string(kWslNotStarted));
    // Reached when the script ran but failed; a script that could not be started has its own
    // message above.
    if (ran->status != 0) return std::unexpected(std::string(kClonePrefix) + wsl_failure_line(ran->stderr_text));
    auto [head, missing] = wsl_clone_answer(ran->stdout_text);
    return ClonedRepo{dest, std::move(head), missing};
}

}  // namespace quorvy::git_sync::code_repo
