CREATE VIRTUAL TABLE palette_body_fts USING fts5(
    text,
    content = '',
    contentless_delete = 1,
    detail = none,
    tokenize = 'trigram remove_diacritics 1'
);

CREATE TABLE palette_body_map (
    fts_rowid  INTEGER PRIMARY KEY,
    src_id     TEXT NOT NULL UNIQUE,
    doc_id     TEXT NOT NULL,
    block_id   TEXT NOT NULL,
    scope      TEXT NOT NULL,
    bytes      INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_palette_body_doc ON palette_body_map (doc_id);

CREATE TABLE palette_body_truncated (
    doc_id  TEXT PRIMARY KEY
) WITHOUT ROWID;

ALTER TABLE palette_index_state ADD COLUMN body_backfill_rowid INTEGER NOT NULL DEFAULT 0;
ALTER TABLE palette_index_state ADD COLUMN body_backfilled INTEGER NOT NULL DEFAULT 0;
