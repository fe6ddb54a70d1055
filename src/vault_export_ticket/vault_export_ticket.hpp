#pragma once
// Export tickets of the vault: the managed value the shell registers.
#include <mutex>

namespace quorvy::vault_export_ticket {

struct ExportTickets {
    std::mutex mutex;
};

}  // namespace quorvy::vault_export_ticket
