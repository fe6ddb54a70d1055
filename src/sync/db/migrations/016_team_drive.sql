CREATE TABLE team_drive_base (
    team_id     TEXT NOT NULL,
    node_id     TEXT NOT NULL,
    parent_id   TEXT,
    name        TEXT NOT NULL,
    kind        TEXT NOT NULL CHECK (kind IN ('file','folder')),
    version_id  TEXT,
    size        INTEGER NOT NULL DEFAULT 0,
    mtime_ms    INTEGER NOT NULL DEFAULT 0,
    hash        BLOB,
    file_id     INTEGER,
    PRIMARY KEY (team_id, node_id)
);

CREATE TABLE team_drive_remote (
    team_id     TEXT NOT NULL,
    node_id     TEXT NOT NULL,
    parent_id   TEXT,
    name        TEXT NOT NULL,
    kind        TEXT NOT NULL CHECK (kind IN ('file','folder')),
    version_id  TEXT,
    size        INTEGER NOT NULL DEFAULT 0,
    can_edit    INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY (team_id, node_id)
);

CREATE TABLE team_drive_gone (
    team_id  TEXT NOT NULL,
    node_id  TEXT NOT NULL,
    PRIMARY KEY (team_id, node_id)
);

CREATE TABLE team_drive_local (
    team_id   TEXT NOT NULL,
    path      TEXT NOT NULL,
    kind      TEXT NOT NULL CHECK (kind IN ('file','folder')),
    size      INTEGER NOT NULL DEFAULT 0,
    mtime_ms  INTEGER NOT NULL DEFAULT 0,
    hash      BLOB,
    file_id   INTEGER,
    PRIMARY KEY (team_id, path)
);

CREATE TABLE team_drive_cursor (
    team_id     TEXT PRIMARY KEY,
    since       INTEGER NOT NULL DEFAULT 0,
    access_rev  INTEGER
);
