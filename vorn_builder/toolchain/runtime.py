"""Which runtime runs a home's models: the one story that `pull`, `serve`, `chat` and
the printed next steps follow.

The engine (llama.cpp, built into the home) runs them whenever it is installed. ollama
runs them only when the user asks for it (``--runtime ollama``), or when the home has no
engine while an ollama server answers. The runtime that the set-up pass chooses for the
hardware is shown, never followed: it is a choice for a machine, not a fact of the home.

Standard library only; the HTTP client loads only when ollama is asked.
"""

from __future__ import annotations

from collections.abc import Mapping
from pathlib import Path

from .engine import installed as installed_engine

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import NamedTuple
else:
    from ..records import NamedTuple

ENGINE = "llama.cpp"
OLLAMA = "ollama"
OLLAMA_DEFAULT = "127.0.0.1:11434"
# Long enough for a server on this machine, short enough not to hold a command up.
OLLAMA_PROBE_SECONDS = 1.0


class HomeRuntime(NamedTuple):
    """The runtime that runs the home's models, and why."""

    name: str
    # ollama's address (``http://host:port``) when ollama is the runtime.
    url: str | None
    # Whether the user named it (``--runtime``) rather than the home deciding.
    asked: bool


def has_engine(home: Path) -> bool:
    """Whether the home's engine can run models: its server program is in place."""
    return installed_engine.server_binary(home).is_file()


def ollama_url(environ: Mapping[str, str]) -> str:
    """ollama's address from ``OLLAMA_HOST`` as ollama reads it (a bare host, host:port or
    a URL), as ``scheme://host:port``."""
    address = environ.get("OLLAMA_HOST") or OLLAMA_DEFAULT
    if "://" not in address:
        address = f"http://{address}"
    scheme, _, rest = address.partition("://")
    hostport = rest.split("/", 1)[0]
    host = hostport.rsplit(":", 1)[0] if ":" in hostport.lstrip("[").split("]")[-1] else hostport
    port = hostport.rsplit(":", 1)[1] if host != hostport else "11434"
    if host in ("0.0.0.0", ""):
        host = "127.0.0.1"
    return f"{scheme}://{host}:{port}"


def ollama_answering(url: str, timeout: float = OLLAMA_PROBE_SECONDS) -> bool:
    """Whether an ollama server answers at ``url`` (its version, within ``timeout`` s)."""
    import http.client
    import json
    from urllib.parse import urlsplit

    parts = urlsplit(url)
    kind = http.client.HTTPSConnection if parts.scheme == "https" else http.client.HTTPConnection
    connection = kind(parts.hostname or "", parts.port, timeout=timeout)
    try:
        connection.request("GET", "/api/version")
        response = connection.getresponse()
        return response.status == 200 and "version" in json.loads(response.read(64 * 1024))
    except (OSError, http.client.HTTPException, ValueError, TypeError):
        return False
    finally:
        connection.close()


def home_runtime(home: Path, asked: str | None, environ: Mapping[str, str]) -> HomeRuntime:
    """The runtime for a command of ``home``: ``asked`` when the user named one; else the
    engine when it is installed; else ollama when its server answers; else the engine
    (whose absence the command then reports with the command that installs it)."""
    if asked == OLLAMA:
        return HomeRuntime(OLLAMA, ollama_url(environ), True)
    if asked == ENGINE:
        return HomeRuntime(ENGINE, None, True)
    if not has_engine(home):
        url = ollama_url(environ)
        if ollama_answering(url):
            return HomeRuntime(OLLAMA, url, False)
    return HomeRuntime(ENGINE, None, False)
