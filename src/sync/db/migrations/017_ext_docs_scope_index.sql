CREATE INDEX IF NOT EXISTS idx_ext_docs_scope_id ON extension_documents (workspace_id, extension_id, json_extract(data, '$.scope_id'));
