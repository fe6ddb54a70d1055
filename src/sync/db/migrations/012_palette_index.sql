CREATE VIRTUAL TABLE palette_fts USING fts5(
    title,
    detail,
    content = '',
    contentless_delete = 1,
    detail = none,
    tokenize = 'trigram remove_diacritics 1'
);

CREATE TABLE palette_entries (
    id          INTEGER PRIMARY KEY,
    src         TEXT NOT NULL,
    src_id      TEXT NOT NULL,
    kind        TEXT NOT NULL,
    scope       TEXT NOT NULL,
    parent_id   TEXT,
    title       TEXT NOT NULL,
    detail      TEXT,
    title_norm  TEXT NOT NULL,
    updated_at  INTEGER NOT NULL,
    meta        TEXT
);

CREATE UNIQUE INDEX idx_palette_entries_src ON palette_entries (src, src_id);
CREATE INDEX idx_palette_entries_prefix ON palette_entries (scope, kind, title_norm);
CREATE INDEX idx_palette_entries_parent ON palette_entries (parent_id)
    WHERE parent_id IS NOT NULL AND kind <> 'request';

CREATE TABLE palette_queue (
    seq     INTEGER PRIMARY KEY,
    src     TEXT NOT NULL,
    src_id  TEXT NOT NULL
);

CREATE TABLE palette_index_state (
    id                  INTEGER PRIMARY KEY CHECK (id = 1),
    backfill_rowid      INTEGER NOT NULL DEFAULT 0,
    backfill_req_rowid  INTEGER NOT NULL DEFAULT 0,
    backfill_col_rowid  INTEGER NOT NULL DEFAULT 0,
    backfilled          INTEGER NOT NULL DEFAULT 0,
    rebuilt_at          INTEGER
);

INSERT INTO palette_index_state (id) VALUES (1);

CREATE TRIGGER palette_ext_ai AFTER INSERT ON extension_documents BEGIN
    INSERT INTO palette_queue (src, src_id) VALUES ('ext', NEW.id);
END;

CREATE TRIGGER palette_ext_au
AFTER UPDATE OF extension_id, record_type, parent_id, data, deleted, workspace_id ON extension_documents BEGIN
    INSERT INTO palette_queue (src, src_id) VALUES ('ext', NEW.id);
END;

CREATE TRIGGER palette_ext_aid AFTER UPDATE OF id ON extension_documents BEGIN
    INSERT INTO palette_queue (src, src_id) VALUES ('ext', OLD.id);
    INSERT INTO palette_queue (src, src_id) VALUES ('ext', NEW.id);
END;

CREATE TRIGGER palette_ext_ad AFTER DELETE ON extension_documents BEGIN
    INSERT INTO palette_queue (src, src_id) VALUES ('ext', OLD.id);
END;

CREATE TRIGGER palette_req_ai AFTER INSERT ON requests BEGIN
    INSERT INTO palette_queue (src, src_id) VALUES ('req', NEW.id);
END;

CREATE TRIGGER palette_req_au AFTER UPDATE OF workspace_id, collection_id, data, deleted ON requests BEGIN
    INSERT INTO palette_queue (src, src_id) VALUES ('req', NEW.id);
END;

CREATE TRIGGER palette_req_aid AFTER UPDATE OF id ON requests BEGIN
    INSERT INTO palette_queue (src, src_id) VALUES ('req', OLD.id);
    INSERT INTO palette_queue (src, src_id) VALUES ('req', NEW.id);
END;

CREATE TRIGGER palette_req_ad AFTER DELETE ON requests BEGIN
    INSERT INTO palette_queue (src, src_id) VALUES ('req', OLD.id);
END;

CREATE TRIGGER palette_col_ai AFTER INSERT ON collections BEGIN
    INSERT INTO palette_queue (src, src_id) VALUES ('col', NEW.id);
END;

CREATE TRIGGER palette_col_au AFTER UPDATE OF workspace_id, data, deleted ON collections BEGIN
    INSERT INTO palette_queue (src, src_id) VALUES ('col', NEW.id);
END;

CREATE TRIGGER palette_col_aid AFTER UPDATE OF id ON collections BEGIN
    INSERT INTO palette_queue (src, src_id) VALUES ('col', OLD.id);
    INSERT INTO palette_queue (src, src_id) VALUES ('col', NEW.id);
END;

CREATE TRIGGER palette_col_ad AFTER DELETE ON collections BEGIN
    INSERT INTO palette_queue (src, src_id) VALUES ('col', OLD.id);
END;
