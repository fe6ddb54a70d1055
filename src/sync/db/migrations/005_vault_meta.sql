CREATE TABLE vault_meta (
    workspace_id       TEXT PRIMARY KEY,
    vault_id           TEXT NOT NULL,
    version            INTEGER NOT NULL,
    kdf                TEXT,
    sync_default       TEXT NOT NULL DEFAULT 'off',
    bridge_enabled     INTEGER NOT NULL DEFAULT 0,
    bridge_token_hash  TEXT,
    passkeys_enabled   INTEGER NOT NULL DEFAULT 0,
    passkey_approval   TEXT NOT NULL DEFAULT 'app',
    settings_extra     TEXT NOT NULL DEFAULT '{}',
    updated_at         INTEGER NOT NULL,
    rev                INTEGER NOT NULL DEFAULT 0,
    version_ctr        INTEGER NOT NULL DEFAULT 1,
    server_seq         INTEGER
);
