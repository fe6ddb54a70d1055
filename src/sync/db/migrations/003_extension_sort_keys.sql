UPDATE extension_documents SET sort_key = 'V' WHERE sort_key = '';
