#pragma once
// The records of remote replacements in progress, written whole before the
// partial file or the first rename and cleared once the file is in place, so
// that the next connect to the same server puts back an old file a run cut
// short left aside and removes the partial file it was writing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::ftp {

struct SftpConn;

// Where a connection keeps its records, and the server they name.
struct ReplaceRecords {
    std::filesystem::path folder;  // empty: no records are kept
    std::string server;            // "<user>@<host>:<port>"
};

std::string replace_server(std::string_view user, std::string_view host, std::uint16_t port);

// The record of one replacement of path through partial while it runs:
// written whole when made (before the partial file is created, or at the
// latest before the first rename), cleared when dropped, and kept for the next
// connect's repair after keep() (the old file is left aside). Where records
// are kept and this one cannot be written (the local folder is full, say),
// failed() tells why and the replacement must not start: nothing could
// repair it.
class ReplaceNote {
public:
    // kept names a local copy of the old text, beside the record, for a file
    // written over in place: the repair puts it back (see in_place.hpp).
    ReplaceNote(const ReplaceRecords& records, const std::string& path, const std::string& partial,
                const std::string& kept = {});
    ReplaceNote(const ReplaceNote&) = delete;
    ReplaceNote& operator=(const ReplaceNote&) = delete;
    ~ReplaceNote();
    void keep() { keep_ = true; }
    bool kept() const { return keep_; }
    // "cannot record the replacement of <path>: <error>", or none.
    const std::optional<std::string>& failed() const { return failed_; }

private:
    std::filesystem::path file_;  // empty: no record
    int held_ = -1;               // the record, open and locked while the replacement runs
    bool keep_ = false;
    std::optional<std::string> failed_;
};

// Every record of the connection's server from a run cut short: an old file
// left aside without the file takes its name back, an old file beside the new
// one is removed, the unsaved partial file is removed, then the record is
// cleared. Records that a replacement in progress holds, of this process or
// another, are left alone.
void repair_replaces(SftpConn& conn);

}  // namespace quorvy::ftp
