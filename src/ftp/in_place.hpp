#pragma once
// A remote file written over in place, where a replacement cannot keep it
// (another owner, a folder the login may not add to, a server that cannot
// rename over it): its old text is kept first in a local copy that a
// replacement record names, so that the next connect puts it back when the
// write is cut short. The whole new text is kept there too before the first
// block goes out, and a step record says the server file's size and time
// before it and how far the write came: the next connect puts the old text
// back only over the state the write left, never over another client's save.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quorvy::ftp {

struct SftpConn;

// The next bytes of the new text into buf, 0 at its end.
using ReadSome = std::function<std::expected<std::size_t, std::string>(char* buf, std::size_t size)>;

// Writes the new text over path (a regular file) from its start, in place,
// and cuts it where the text ends; a failure puts the old text back. Where the connection keeps no
// records the file is written over with no copy, as before.
std::expected<void, std::string> sftp_write_over(SftpConn& conn, const std::string& path, const ReadSome& next);
std::expected<void, std::string> sftp_write_over(SftpConn& conn, const std::string& path, std::string_view bytes);

// The steps of a write over (common::step): the old text kept, each block of
// the new text about to be written.
inline constexpr std::string_view kStepRemoteOverKept = "remote-over.kept";
inline constexpr std::string_view kStepRemoteOverBlock = "remote-over.block";

// The record's kept copy put back over path; true once nothing is left to
// put back (no copy, or its text is in place).
bool sftp_put_back_kept(SftpConn& conn, const std::string& path, const std::string& kept);
// The same at the next connect, only over what the cut-short write left: a
// file another client saved since stays, its old text kept here (and said).
bool sftp_settle_kept(SftpConn& conn, const std::string& path, const std::string& kept);

}  // namespace quorvy::ftp
