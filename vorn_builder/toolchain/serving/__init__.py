"""Serving: `serve` and `stop`, the supervisor, llama.cpp's own server behind the package's front, the server's record, the workers and the chat page.
Offers ``command`` (component "backend" and the commands), ``record`` (the running server) and ``webpage`` (component "gui")."""
