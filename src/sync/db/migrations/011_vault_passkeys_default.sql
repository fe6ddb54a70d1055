UPDATE vault_meta SET passkeys_enabled = 1, server_seq = NULL WHERE passkeys_enabled = 0;
