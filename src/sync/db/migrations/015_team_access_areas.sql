ALTER TABLE extension_documents ADD COLUMN access_area_id INTEGER;

CREATE INDEX idx_ext_docs_access_area ON extension_documents (workspace_id, access_area_id)
    WHERE access_area_id IS NOT NULL;

CREATE TABLE team_access_state (
    workspace_id  TEXT PRIMARY KEY,
    access_rev    INTEGER NOT NULL,
    areas         TEXT NOT NULL,
    updated_at    INTEGER NOT NULL
);
