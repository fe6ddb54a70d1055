CREATE TABLE vault_items (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT NOT NULL,
    vault_id      TEXT NOT NULL,
    data          TEXT NOT NULL DEFAULT '',
    rev           INTEGER NOT NULL DEFAULT 0,
    sync_mode     TEXT NOT NULL DEFAULT 'inherit',
    updated_at    INTEGER NOT NULL,
    version       INTEGER NOT NULL DEFAULT 1,
    deleted       INTEGER NOT NULL DEFAULT 0,
    server_seq    INTEGER
);

CREATE INDEX idx_vault_items_scope ON vault_items (workspace_id, deleted);

CREATE TABLE vault_device (
    key    TEXT PRIMARY KEY,
    value  TEXT
);

CREATE TABLE vault_incoming (
    seq          INTEGER PRIMARY KEY AUTOINCREMENT,
    item_id      TEXT NOT NULL,
    source       TEXT NOT NULL CHECK (source IN ('pull','ack')),
    deleted      INTEGER NOT NULL DEFAULT 0,
    data         TEXT NOT NULL DEFAULT '',
    vault_id     TEXT,
    version      INTEGER,
    server_seq   INTEGER,
    updated_at   INTEGER NOT NULL,
    received_at  INTEGER NOT NULL
);

CREATE INDEX idx_vault_incoming_item ON vault_incoming (item_id, seq);
