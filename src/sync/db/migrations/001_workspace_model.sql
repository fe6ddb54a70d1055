CREATE TABLE workspaces (
    id          TEXT PRIMARY KEY,
    name        TEXT NOT NULL DEFAULT '',
    data        TEXT NOT NULL DEFAULT '{}',
    updated_at  INTEGER NOT NULL,
    version     INTEGER NOT NULL DEFAULT 1,
    deleted     INTEGER NOT NULL DEFAULT 0,
    server_seq  INTEGER
);

CREATE TABLE collections (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT NOT NULL,
    data          TEXT NOT NULL,
    sort_key      TEXT NOT NULL DEFAULT '',
    updated_at    INTEGER NOT NULL,
    version       INTEGER NOT NULL DEFAULT 1,
    deleted       INTEGER NOT NULL DEFAULT 0,
    server_seq    INTEGER
);

CREATE TABLE requests (
    id             TEXT PRIMARY KEY,
    workspace_id   TEXT NOT NULL,
    collection_id  TEXT NOT NULL,
    data           TEXT NOT NULL,
    sort_key       TEXT NOT NULL DEFAULT '',
    updated_at     INTEGER NOT NULL,
    version        INTEGER NOT NULL DEFAULT 1,
    deleted        INTEGER NOT NULL DEFAULT 0,
    server_seq     INTEGER
);

CREATE TABLE environments (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT NOT NULL,
    data          TEXT NOT NULL,
    sort_key      TEXT NOT NULL DEFAULT '',
    updated_at    INTEGER NOT NULL,
    version       INTEGER NOT NULL DEFAULT 1,
    deleted       INTEGER NOT NULL DEFAULT 0,
    server_seq    INTEGER
);

CREATE TABLE variable_scopes (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT NOT NULL,
    scope         TEXT NOT NULL,
    data          TEXT NOT NULL DEFAULT '[]',
    updated_at    INTEGER NOT NULL,
    version       INTEGER NOT NULL DEFAULT 1,
    deleted       INTEGER NOT NULL DEFAULT 0,
    server_seq    INTEGER,
    UNIQUE (workspace_id, scope)
);

CREATE TABLE schema_folders (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT NOT NULL,
    data          TEXT NOT NULL,
    sort_key      TEXT NOT NULL DEFAULT '',
    updated_at    INTEGER NOT NULL,
    version       INTEGER NOT NULL DEFAULT 1,
    deleted       INTEGER NOT NULL DEFAULT 0,
    server_seq    INTEGER
);

CREATE TABLE schema_items (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT NOT NULL,
    data          TEXT NOT NULL,
    sort_key      TEXT NOT NULL DEFAULT '',
    updated_at    INTEGER NOT NULL,
    version       INTEGER NOT NULL DEFAULT 1,
    deleted       INTEGER NOT NULL DEFAULT 0,
    server_seq    INTEGER
);

CREATE TABLE outbox (
    seq           INTEGER PRIMARY KEY AUTOINCREMENT,
    workspace_id  TEXT NOT NULL,
    entity_type   TEXT NOT NULL,
    entity_id     TEXT NOT NULL,
    op            TEXT NOT NULL CHECK (op IN ('upsert','delete')),
    fields        TEXT NOT NULL,
    base_version  INTEGER,
    created_at    INTEGER NOT NULL
);

CREATE TABLE sync_state (
    workspace_id           TEXT NOT NULL,
    target                 TEXT NOT NULL CHECK (target IN ('cloud','team','git')),
    pull_cursor            TEXT,
    last_acked_outbox_seq  INTEGER NOT NULL DEFAULT 0,
    last_push_at           INTEGER,
    last_pull_at           INTEGER,
    status                 TEXT,
    PRIMARY KEY (workspace_id, target)
);

CREATE TABLE device_prefs (
    workspace_id  TEXT NOT NULL,
    key           TEXT NOT NULL,
    value         TEXT,
    PRIMARY KEY (workspace_id, key)
);

CREATE TABLE workspace_migrations (
    workspace_id    TEXT PRIMARY KEY,
    schema_version  INTEGER NOT NULL,
    migrated_at     INTEGER NOT NULL
);

CREATE INDEX idx_collections_ws ON collections (workspace_id, deleted, sort_key);
CREATE INDEX idx_requests_ws ON requests (workspace_id, deleted);
CREATE INDEX idx_requests_col ON requests (collection_id, deleted, sort_key);
CREATE INDEX idx_environments_ws ON environments (workspace_id, deleted, sort_key);
CREATE INDEX idx_schema_folders_ws ON schema_folders (workspace_id, deleted, sort_key);
CREATE INDEX idx_schema_items_ws ON schema_items (workspace_id, deleted, sort_key);
CREATE INDEX idx_outbox_ws ON outbox (workspace_id, seq);
