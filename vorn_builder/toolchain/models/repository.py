"""A repository of the model hub by name: ``OWNER/REPO[:QUANT]`` (also the hub's short
address or a URL of the repository or of one of its files), its GGUF files grouped by
quantisation, and the files a pull takes.

The names come from the repository's file list. A split model (``-00001-of-0000N.gguf``)
is one choice of all its parts; a vision model's projector (``mmproj-*.gguf``) goes
with every choice. The sizes and digests come from a metadata request on each file, as
for a catalogue file, several at once.
"""

from __future__ import annotations

import re
from collections.abc import Mapping, Sequence
from urllib.parse import urlsplit

from .hub import HubFile, hub_endpoint, hub_error, hub_file_info
from .record import ModelError, require

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import NamedTuple
else:
    from ...records import NamedTuple

# A quantisation as file names give it (Q4_K_M, IQ4_XS, Q8_0, F16, BF16, ...), never
# inside a word; the last one in the path counts.
_QUANT = re.compile(
    r"(?<![A-Za-z0-9])(I?Q[1-8](?:_[A-Z0-9]{1,4})*|TQ[12]_0|MXFP4(?:_MOE)?|BF16|FP?16|FP?32)(?![A-Za-z0-9])",
    re.IGNORECASE,
)
_SPLIT = re.compile(r"(?P<stem>.+)-(?P<part>\d{5})-of-(?P<count>\d{5})\.gguf", re.IGNORECASE)
_QUANT_TEXT = re.compile(r"[A-Za-z0-9_]{1,32}")
# Which projector goes with the model when a repository holds several.
_PROJECTOR_ORDER = ("F16", "BF16", "Q8_0", "F32")
# Metadata requests asked at once for a listing.
METADATA_WORKERS = 8


class HubName(NamedTuple):
    repo: str
    quant: str | None = None
    # A file the name picks (a URL of a file, or --file).
    file: str | None = None
    revision: str | None = None


class Variant(NamedTuple):
    """One choice of a repository: a quantisation's file, or all the parts of a split one."""

    label: str
    quant: str | None
    files: tuple[str, ...]


class Listing(NamedTuple):
    repo: str
    revision: str | None
    variants: tuple[Variant, ...]
    projectors: tuple[str, ...]
    # Split models some of whose parts are missing: never offered.
    incomplete: tuple[str, ...]
    # The repository's other files (safetensors, configuration, ...).
    others: tuple[str, ...]

    def find(self, quant: str) -> Variant | None:
        wanted = quant.upper()
        return next((v for v in self.variants if v.label.upper() == wanted), None) or next(
            (v for v in self.variants if v.quant == wanted), None
        )

    def holding(self, file: str) -> Variant | None:
        return next((v for v in self.variants if file in v.files), None)


def quant_of(path: str) -> str | None:
    """The quantisation a file's name (or its folder's) gives, upper case; None when none."""
    found = _QUANT.findall(path)
    if not found:
        return None
    quant = found[-1].upper()
    return {"FP16": "F16", "FP32": "F32"}.get(quant, quant)


def is_projector(path: str) -> bool:
    return path.rsplit("/", 1)[-1].lower().startswith("mmproj")


def parse_hub_name(
    text: str, env: Mapping[str, str], *, file: str | None = None, revision: str | None = None
) -> HubName:
    """``OWNER/REPO[:QUANT]``, the hub's short address or a URL of a repository or of one
    of its files, read by the hub client's own parser; ModelError when it names none."""
    hub = require("huggingface_hub")
    from huggingface_hub.utils import parse_hf_uri

    body, quant = text.strip(), None
    head, colon, tail = body.rpartition(":")
    if colon and "/" in head and _QUANT_TEXT.fullmatch(tail):
        body, quant = head, tail.upper()
    endpoint = hub_endpoint(env)
    hosts = {host.lower() for host in hub.constants.HF_URL_HOSTS}
    if endpoint:
        hosts.add((urlsplit(endpoint).hostname or "").lower())
    first = body.split("/", 1)[0].lower().partition(":")[0]
    if "://" in body:
        address = body
    elif first in hosts:
        address = f"https://{body}"
    else:
        address = f"hf://{body}"
    try:
        uri = parse_hf_uri(address, endpoint=endpoint)
    except ValueError as exc:
        reason = str(exc).split("\n")[0]
        raise ModelError(
            f"{text!r} names no model of the hub ({reason})",
            ["name a repository as OWNER/REPO or OWNER/REPO:QUANT, or by its address"],
        ) from None
    if uri.type != "model":
        raise ModelError(f"{text!r} names a {uri.type} of the hub, not a model")
    picked = uri.path_in_repo or None
    if picked is not None and not picked.lower().endswith(".gguf"):
        raise ModelError(f"{text!r} names {picked} in {uri.id}, which is no GGUF file")
    if file is not None and picked is not None and file != picked:
        raise ModelError(f"{text!r} names the file {picked} and --file names {file}: give one of them")
    return HubName(uri.id, quant, file or picked, revision or uri.revision)


def group_files(paths: Sequence[str]) -> tuple[list[Variant], list[str], list[str]]:
    """The repository's GGUF files as choices, its projectors, and the split models
    some of whose parts are missing."""
    variants: list[Variant] = []
    splits: dict[tuple[str, int], dict[int, str]] = {}
    projectors = []
    for path in sorted(paths):
        if not path.lower().endswith(".gguf"):
            continue
        if is_projector(path):
            projectors.append(path)
            continue
        split = _SPLIT.fullmatch(path)
        if split:
            splits.setdefault((split["stem"], int(split["count"])), {})[int(split["part"])] = path
            continue
        quant = quant_of(path)
        variants.append(Variant(quant or path.rsplit("/", 1)[-1][: -len(".gguf")], quant, (path,)))
    incomplete = []
    for (stem, count), parts in sorted(splits.items()):
        if sorted(parts) != list(range(1, count + 1)):
            incomplete.append(f"{stem} ({len(parts)} of {count} parts)")
            continue
        quant = quant_of(stem)
        variants.append(Variant(quant or stem.rsplit("/", 1)[-1], quant, tuple(parts[i] for i in range(1, count + 1))))
    # Two choices of one label (a quantisation in two folders, say) are told apart by their file.
    labels = [v.label for v in variants]
    variants = [v if labels.count(v.label) == 1 else v._replace(label=v.files[0][: -len(".gguf")]) for v in variants]
    return variants, projectors, incomplete


def list_repository(name: HubName, env: Mapping[str, str]) -> Listing:
    """The repository's files by name, grouped; ModelError saying what the hub refused."""
    hub = require("huggingface_hub")
    from ... import __version__

    token = env.get("HF_TOKEN") or None
    api = hub.HfApi(
        endpoint=hub_endpoint(env), token=token or False, library_name="vorn_builder", library_version=__version__
    )
    try:
        paths = api.list_repo_files(name.repo, revision=name.revision)
    except (OSError, hub.errors.HTTPError) as exc:
        raise hub_error(exc, hub, env, repo=name.repo, what="the file list",
                        url=f"{hub_endpoint(env) or hub.constants.ENDPOINT}/{name.repo}",
                        revision=name.revision) from None
    variants, projectors, incomplete = group_files(paths)
    others = tuple(p for p in paths if not p.lower().endswith(".gguf"))
    return Listing(name.repo, name.revision, tuple(variants), tuple(projectors), tuple(incomplete), others)


def file_infos(name: HubName, paths: Sequence[str], env: Mapping[str, str]) -> dict[str, HubFile]:
    """The metadata of each of ``paths`` (size, sha256, commit), several asked at once."""
    paths = list(dict.fromkeys(paths))
    if len(paths) <= 1:
        return {path: hub_file_info(name.repo, path, name.revision, env) for path in paths}
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(max_workers=min(METADATA_WORKERS, len(paths))) as pool:
        answers = list(pool.map(lambda path: hub_file_info(name.repo, path, name.revision, env), paths))
    return dict(zip(paths, answers))


def total_bytes(paths: Sequence[str], infos: Mapping[str, HubFile]) -> int | None:
    sizes = [infos[path].size for path in paths]
    return None if any(size is None for size in sizes) else sum(size for size in sizes if size is not None)


def pick_projector(projectors: Sequence[str]) -> str | None:
    """The projector that goes with the model: f16 where there is one."""
    for quant in _PROJECTOR_ORDER:
        for path in projectors:
            if quant_of(path) == quant:
                return path
    return projectors[0] if projectors else None
