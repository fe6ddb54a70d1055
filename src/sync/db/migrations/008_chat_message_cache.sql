CREATE TABLE chat_message_cache (
    account_id  TEXT NOT NULL,
    channel_id  TEXT NOT NULL,
    uid         TEXT NOT NULL,
    id          INTEGER,
    server_seq  INTEGER NOT NULL,
    data        TEXT NOT NULL,
    expires_at  INTEGER,
    cached_at   INTEGER NOT NULL,
    PRIMARY KEY (account_id, channel_id, uid)
);

CREATE INDEX idx_chat_cache_seq ON chat_message_cache (account_id, channel_id, server_seq);
CREATE INDEX idx_chat_cache_expiry ON chat_message_cache (expires_at);
