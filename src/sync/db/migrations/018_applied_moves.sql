-- Versions the sync service gave rows of a move to the cloud whose local
-- commit then failed; the retry sends them as base versions.
CREATE TABLE applied_moves (
    workspace_id  TEXT NOT NULL,
    entity_id     TEXT NOT NULL,
    version       INTEGER NOT NULL,
    PRIMARY KEY (workspace_id, entity_id)
);
