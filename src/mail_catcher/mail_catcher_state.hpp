#pragma once
// The managed state the shell registers for this subsystem at start-up.
namespace quorvy::mail_catcher {

struct MailCatcherState {};

inline MailCatcherState init_state() { return {}; }

}  // namespace quorvy::mail_catcher
