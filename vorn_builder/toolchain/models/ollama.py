"""Models pulled by an ollama server."""

from __future__ import annotations

import time
from collections.abc import Mapping

from ... import reporter
from .record import ModelError, require

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import TypeVar

    T = TypeVar("T")
else:
    pass

OLLAMA_DEFAULT_HOST = "127.0.0.1:11434"
OLLAMA_READ_SECONDS = 300.0

# --- ollama ------------------------------------------------------------------------------


def ollama_host(env: Mapping[str, str]) -> str:
    return env.get("OLLAMA_HOST") or OLLAMA_DEFAULT_HOST


def hub_tag(repo: str, quant: str | None) -> str:
    """The name ollama pulls a repository of the hub by: the hub's short address, the
    repository and the quantisation (``SHORT/OWNER/REPO:QUANT``)."""
    require("huggingface_hub")
    from urllib.parse import urlsplit

    from huggingface_hub import constants

    # The hosts the hub client knows as the hub's, but the endpoint it uses: the short
    # address is the shortest of them.
    hosts = set(constants.HF_URL_HOSTS) - {urlsplit(constants.ENDPOINT).hostname}
    short = min(hosts, key=lambda host: (len(host), host)) if hosts else urlsplit(constants.ENDPOINT).hostname
    return f"{short}/{repo}" + (f":{quant}" if quant else "")


def pull_with_ollama(tag: str, host: str) -> None:
    """Have the ollama server at ``host`` pull ``tag``, showing its progress."""
    ollama = require("ollama")
    client = ollama.Client(host=host, timeout=OLLAMA_READ_SECONDS)
    started = time.monotonic()
    live = reporter.is_live()
    status = None
    shown: tuple[str | None, int] = (None, -1)
    try:
        for update in client.pull(tag, stream=True):
            status = update.status
            if update.total and update.completed is not None:
                tenth = update.completed * 10 // update.total
                if live or (update.digest, tenth) != shown:
                    shown = (update.digest, tenth)
                    seconds = time.monotonic() - started
                    reporter.print_transfer(
                        f"{tag} {(update.digest or '')[:19]}".rstrip(),
                        update.completed,
                        update.total,
                        update.completed / seconds if seconds > 0 else None,
                        final=update.completed >= update.total,
                    )
            elif status:
                reporter.print_detail(status)
    except ollama.ResponseError as exc:
        raise ModelError(f"ollama at {host} could not pull {tag}: {exc.error}") from None
    except Exception as exc:  # the client's transport errors
        raise ModelError(f"the pull of {tag} from ollama at {host} broke off: {exc}; run the same command again") from None
    if status != "success":
        raise ModelError(f"ollama at {host} ended the pull of {tag} without success (last status: {status})")
