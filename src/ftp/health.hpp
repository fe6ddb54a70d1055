#pragma once
// The probe and race rule shared by the watch thread and ftp_check.
#include <optional>
#include <string>

#include "ftp/session.hpp"

namespace quorvy::ftp::health {

// Nothing when the connection answered, else the failure's text. The caller holds the session.
std::optional<std::string> probe(FtpSession& session);
// Removes the id's session only when it is still this entry.
bool drop_if_current(const std::string& conn_id, const SessionEntry& entry);
// Waits for the session, probes it, and on failure drops it and reports it once.
bool check(const std::string& conn_id, const SessionEntry& entry);
void forget_app();

}  // namespace quorvy::ftp::health
