"""The models: their record in the home, the GGUF reader, the import of a local file, the download from the hub, the ollama pull and the catalogue.
Offers ``record`` (reading) and ``store`` (changing) the installed models, ``gguf_reader`` for a file's facts, and ``commands`` for `pull`, `models` and `rm`."""
