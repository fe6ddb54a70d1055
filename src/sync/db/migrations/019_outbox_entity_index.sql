-- Each acknowledgement asks whether the entity still has queued ops; without
-- this index that question scans the scope's whole outbox.
CREATE INDEX idx_outbox_entity ON outbox (workspace_id, entity_type, entity_id);
