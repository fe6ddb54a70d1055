#pragma once
// SFTP requests on an open channel, with libssh2's errors in the form every
// message shows them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/ftp.hpp"

struct _LIBSSH2_SFTP;
struct _LIBSSH2_SESSION;

namespace quorvy::ftp {

struct SftpConn;
class ReplaceNote;

struct SftpAttrs {
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> mtime;
    std::optional<unsigned long> permissions;
    std::optional<unsigned long> uid;
    std::optional<unsigned long> gid;
};

// "[SFTP(<status>)] <message>" for a status error, else "[Session(<code>)] <message>".
std::string sftp_error(SftpConn& conn);
std::optional<std::string> sftp_realpath(_LIBSSH2_SFTP* sftp, std::string_view path);
std::expected<SftpAttrs, std::string> sftp_stat(SftpConn& conn, std::string_view path, bool follow_links);
std::optional<std::uint64_t> sftp_mtime(SftpConn& conn, std::string_view path);

std::expected<std::vector<FtpEntry>, std::string> sftp_list(SftpConn& conn, const std::string& path);
std::expected<void, std::string> sftp_delete_recursive(SftpConn& conn, const std::string& path);
// Replaced (true), not replaced and nothing left behind (false), or the error
// of writing the partial file.
std::expected<bool, std::string> sftp_safe_write(SftpConn& conn, const std::string& path, std::string_view bytes);
// Renames partial over path in one step where the server offers it
// (posix-rename@openssh.com), else stepping the old file aside as
// "<path>.quorvy-old" where the server refuses to overwrite; false leaves path
// as it was and partial in place. An old file a run cut short left aside is
// put back first. The record of the replacement is note, made by the caller
// before the partial file, or one of its own around the renames.
bool sftp_replace(SftpConn& conn, const std::string& partial, const std::string& path, ReplaceNote* note = nullptr);
inline constexpr std::string_view kAsideSuffix = ".quorvy-old";
// The steps of a replacement (common::step).
inline constexpr std::string_view kStepRemoteAside = "remote-replace.aside";
inline constexpr std::string_view kStepRemoteReplaced = "remote-replace.replaced";
// A "<path>.quorvy-old" without "<path>" takes its name back; beside a
// "<path>" it is removed.
void sftp_put_back(SftpConn& conn, const std::string& path);
namespace test_hooks {
// Tests only: replacements act as on a server without posix-rename.
void skip_posix_rename(bool skip);
}  // namespace test_hooks
void sftp_unlink_quietly(SftpConn& conn, const std::string& path);
// Gives partial the permission bits of target when target exists; false
// when they could not be set.
bool sftp_keep_mode(SftpConn& conn, const std::string& target, const std::string& partial);
// Creates or truncates the file (mode 0644) and writes all bytes.
std::expected<void, std::string> sftp_write_in_place(SftpConn& conn, const std::string& path, std::string_view bytes);

}  // namespace quorvy::ftp
