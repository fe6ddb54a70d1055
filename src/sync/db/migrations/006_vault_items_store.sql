DROP TABLE vault_items;

CREATE TABLE vault_items (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT NOT NULL,
    vault_id      TEXT NOT NULL,
    item_type     TEXT NOT NULL,
    name          TEXT NOT NULL,
    idx           TEXT NOT NULL DEFAULT '{}',
    favorite      INTEGER NOT NULL DEFAULT 0,
    sync_mode     TEXT NOT NULL DEFAULT 'inherit',
    created_at    TEXT NOT NULL,
    nonce         TEXT,
    data          TEXT,
    updated_at    INTEGER NOT NULL,
    version       INTEGER NOT NULL DEFAULT 1,
    deleted       INTEGER NOT NULL DEFAULT 0,
    server_seq    INTEGER
);

CREATE INDEX idx_vault_items_scope ON vault_items (workspace_id, deleted);
CREATE INDEX idx_vault_items_type ON vault_items (workspace_id, item_type, deleted);

DELETE FROM outbox WHERE workspace_id LIKE 'vault:%';
DELETE FROM sync_state WHERE workspace_id LIKE 'vault:%';
DELETE FROM vault_device WHERE key IN ('migrated_from', 'migrated_at', 'enrolled_at', 'last_reconcile_at');
