UPDATE vault_meta SET sync_default = 'on', server_seq = NULL WHERE sync_default = 'off';
