CREATE TABLE outbox_parked (
    seq           INTEGER PRIMARY KEY,
    workspace_id  TEXT NOT NULL,
    entity_type   TEXT NOT NULL,
    entity_id     TEXT NOT NULL,
    op            TEXT NOT NULL CHECK (op IN ('upsert','delete')),
    fields        TEXT NOT NULL,
    base_version  INTEGER,
    created_at    INTEGER NOT NULL,
    parked_at     INTEGER NOT NULL,
    http_status   INTEGER NOT NULL,
    reason        TEXT NOT NULL
);

CREATE INDEX idx_outbox_parked_ws ON outbox_parked (workspace_id, seq);
