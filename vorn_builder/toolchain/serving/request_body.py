"""What the front reads in a request's body before the engine gets it: the generation's
bounds (alternatives per token, completions and prompts per request), its share of the
queue (``max_tokens``), its media (inline only, and a larger body only with an image),
and the answer of ``/v1/models`` with each model's kind. A request refused is a
``Refusal``: the front answers it itself.

Standard library only, as the front.
"""

from __future__ import annotations

import json
import re
from collections.abc import Mapping

MIB = 1024 * 1024
# How many alternatives per token a request may ask, by path (the API's own limits).
# The engine takes each of these fields as the same count, bounded only by its
# vocabulary: unbounded, one request takes gigabytes of memory and answers hundreds of
# megabytes.
PROBABILITY_LIMITS = {"/v1/chat/completions": 20, "/v1/completions": 5}
PROBABILITY_FIELDS = ("n_probs", "logprobs", "top_logprobs")
# Fields by which one request asks for several completions, each taking a slot of its
# own while the front counts the request once.
COMPLETION_COUNT_FIELDS = ("n", "n_cmpl")
# The keys under which the engine's APIs take a media file: chat's image_url, input_audio
# and input_video (or video_url), the responses API's input_image (its image_url), and
# a messages API's image source ({"type": "url", "url": ...}).
MEDIA_KEYS = frozenset(("image_url", "input_audio", "input_video", "video_url"))
# A body is parsed for media only when it holds one of the keys, or an escape that
# could spell one.
MEDIA_MARKS = (b"image_url", b"input_audio", b"input_video", b"video_url", b"source", b"\\u")
# Media given inline: a data: URL, or bare base64 (which the engine decodes too).
INLINE_MEDIA = re.compile(r"data:.*|[A-Za-z0-9+/=\s]*", re.DOTALL)


class Refusal(Exception):
    """A request answered by the front itself with an error; the connection then closes."""

    def __init__(self, status: int, message: str, kind: str = "invalid_request_error",
                 headers: bytes = b"") -> None:
        super().__init__(message)
        self.status = status
        self.message = message
        self.kind = kind
        self.headers = headers


def request_budget(body: bytes, default: int) -> int:
    """The most tokens a generation request may ask for: its ``max_tokens`` (or the
    newer or the engine's own name for it), else ``default``."""
    try:
        asked = json.loads(body)
    except (ValueError, RecursionError):
        return default
    return budget_of(asked, default)


def budget_of(asked: object, default: int) -> int:
    """``request_budget`` of a body already parsed."""
    if isinstance(asked, dict):
        for key in ("max_tokens", "max_completion_tokens", "n_predict"):
            value = asked.get(key)
            if isinstance(value, int) and not isinstance(value, bool) and value > 0:
                return value
    return default


def size_text(size: int) -> str:
    return f"{size // MIB} MiB" if size % MIB == 0 else f"{size} bytes"


def too_large(limit: int) -> str:
    return f"the request body is larger than {size_text(limit)}"


class _Members(list):  # type: ignore[type-arg]
    """A JSON object as the list of its members, a repeated name kept each time: the
    engine's parser and this one need not keep the same one."""


def media_references(body: bytes) -> list[str] | None:
    """Each string of a JSON request body that the engine would load as a media file (an
    image, a sound, a video); None when the body may hold one but is not JSON this
    parser reads (nested too deep, say), which the engine's parser may still read."""
    if not any(mark in body for mark in MEDIA_MARKS):
        return []
    try:
        document = json.loads(body, object_pairs_hook=_Members)
    except (ValueError, RecursionError):
        return None
    found: list[str] = []
    stack: list[object] = [document]
    while stack:
        value = stack.pop()
        if isinstance(value, _Members):
            for key, item in value:
                if key in MEDIA_KEYS:
                    found += _media_addresses(item, ("url", "data"))
                elif key == "source" and isinstance(item, _Members):
                    found += _media_addresses(item, ("url",))
                stack.append(item)
        elif isinstance(value, list):
            stack.extend(value)
    return found


def _media_addresses(item: object, fields: tuple[str, ...]) -> list[str]:
    if isinstance(item, str):
        return [item]
    if isinstance(item, _Members):
        return [value for key, value in item if key in fields and isinstance(value, str)]
    return []


def is_inline(reference: str) -> bool:
    """Whether a media reference carries its bytes (a ``data:`` URL or bare base64), so
    that the engine fetches nothing: it fetches whatever begins with "http"."""
    return not reference.startswith("http") and INLINE_MEDIA.fullmatch(reference) is not None


def check_media(body: bytes, max_body: int, max_media_body: int | None) -> None:
    """Refusal (400) of a body whose media are not all inline; Refusal (413) of one over
    ``max_body`` that carries no image, or carries one when no bound is set for it."""
    references = media_references(body)
    if references is None:
        raise Refusal(400, "the request body is not JSON that can be checked for images")
    for reference in references:
        if not is_inline(reference):
            raise Refusal(400, f"an image must be sent as a data: URL (data:image/png;base64,...), not"
                               f" {reference[:80]!r}: the server does not fetch images from addresses")
    if len(body) > max_body and (not references or max_media_body is None):
        more = f"; a request with an image may be up to {size_text(max_media_body)}" if max_media_body else ""
        raise Refusal(413, too_large(max_body) + more)


def with_kinds(body: bytes, kinds: Mapping[str, str]) -> bytes:
    """The answer of /v1/models with a ``kind`` in each model's entry (the OpenAI list's
    ``data`` and the engine's own ``models``); the answer as it came when it is no such list."""
    try:
        document = json.loads(body)
    except ValueError:
        return body
    if not isinstance(document, dict):
        return body
    for listing in (document.get("data"), document.get("models")):
        for entry in listing if isinstance(listing, list) else ():
            if isinstance(entry, dict):
                name = entry.get("id", entry.get("model", entry.get("name")))
                if isinstance(name, str) and name in kinds:
                    entry["kind"] = kinds[name]
    return json.dumps(document).encode()


def _unique_keys(pairs: list[tuple[str, object]]) -> dict[str, object]:
    keys = [key for key, _ in pairs]
    if len(set(keys)) != len(keys):
        # Two parsers may take different ones of two equal keys: the bounds would hold for one only.
        raise ValueError("a key given twice")
    return dict(pairs)


def prompt_count(prompt: object) -> int:
    """How many prompts the engine makes of a completion request's ``prompt``: one for a
    text or a list of tokens (text pieces may be mixed in), else one per item of a list."""
    if not isinstance(prompt, list):
        return 1
    if any(isinstance(item, int) and not isinstance(item, bool) for item in prompt) and all(
        isinstance(item, (int, str)) for item in prompt
    ):
        return 1
    return len(prompt)


def check_generation(path: str, body: bytes) -> dict[str, object] | None:
    """Refuses (400, naming the field) a request that would take more of the engine than
    the front counts it for: more alternatives per token than the API allows, several
    completions, or several prompts. The body as parsed, for a path that generates
    (None for the others, which are not read here)."""
    limit = PROBABILITY_LIMITS.get(path)
    if limit is None:
        return None
    try:
        asked = json.loads(body, object_pairs_hook=_unique_keys)
    except (ValueError, RecursionError):
        raise Refusal(400, "the request body is not a JSON object with each key once") from None
    if not isinstance(asked, dict):
        raise Refusal(400, "the request body is not a JSON object")
    for name in PROBABILITY_FIELDS:
        value = asked.get(name)
        if value is None or isinstance(value, bool):
            continue
        if not isinstance(value, int) or not 0 <= value <= limit:
            raise Refusal(400, f"{name} must be a whole number from 0 to {limit} on {path}")
    for name in COMPLETION_COUNT_FIELDS:
        value = asked.get(name)
        if value is not None and (isinstance(value, bool) or value != 1):
            raise Refusal(400, f"{name} must be 1: one completion per request (send several requests instead)")
    if "prompt" in asked and prompt_count(asked["prompt"]) != 1:
        raise Refusal(400, "prompt must be a single prompt: one per request (send several requests instead)")
    return asked
