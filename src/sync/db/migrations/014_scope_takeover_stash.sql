CREATE TABLE scope_takeover_stash (
    workspace_id  TEXT NOT NULL,
    entity_id     TEXT NOT NULL,
    server_seq    INTEGER,
    change        TEXT NOT NULL,
    stashed_at    INTEGER NOT NULL,
    PRIMARY KEY (workspace_id, entity_id)
);

CREATE INDEX idx_scope_takeover_entity ON scope_takeover_stash (entity_id);
