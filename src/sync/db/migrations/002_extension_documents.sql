CREATE TABLE extension_documents (
    id            TEXT PRIMARY KEY,
    workspace_id  TEXT NOT NULL,
    extension_id  TEXT NOT NULL,
    record_type   TEXT NOT NULL,
    parent_id     TEXT,
    data          TEXT NOT NULL DEFAULT '{}',
    sort_key      TEXT NOT NULL DEFAULT '',
    updated_at    INTEGER NOT NULL,
    version       INTEGER NOT NULL DEFAULT 1,
    deleted       INTEGER NOT NULL DEFAULT 0,
    server_seq    INTEGER
);

CREATE INDEX idx_ext_docs_ws ON extension_documents (workspace_id, deleted);
CREATE INDEX idx_ext_docs_scope ON extension_documents (workspace_id, extension_id, record_type, deleted);
