CREATE TABLE mail_messages (
    id                INTEGER PRIMARY KEY AUTOINCREMENT,
    received_at       INTEGER NOT NULL,
    envelope_from     TEXT NOT NULL,
    envelope_to       TEXT NOT NULL,
    from_addr         TEXT NOT NULL DEFAULT '',
    to_addrs          TEXT NOT NULL DEFAULT '',
    subject           TEXT NOT NULL DEFAULT '',
    snippet           TEXT NOT NULL DEFAULT '',
    size              INTEGER NOT NULL,
    attachment_count  INTEGER NOT NULL DEFAULT 0,
    read              INTEGER NOT NULL DEFAULT 0,
    raw               BLOB NOT NULL,
    search_text       TEXT NOT NULL DEFAULT '',
    spam_score        REAL NOT NULL DEFAULT 0,
    spam_reasons      TEXT NOT NULL DEFAULT '[]'
);

CREATE INDEX idx_mail_messages_received ON mail_messages (received_at DESC);
