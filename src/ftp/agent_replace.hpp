#pragma once
// The SFTP replace with its record, handed to the agents' uploads of ssh_term.

namespace quorvy::ftp {

// Installs the replace into ssh_term (start-up, with the commands).
void install_agent_replace();

}  // namespace quorvy::ftp
