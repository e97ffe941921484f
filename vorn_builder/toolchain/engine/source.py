"""The engine's pinned source distribution, fetched from the package index without pip.

``pip download --no-binary`` prepares the distribution's metadata, which for the engine
means compiling the library: many minutes for a file that only has to be fetched. So the
archive's link and sha256 are read from the index's simple API (JSON or HTML, honouring
the user's pip index settings), the archive is fetched and checked against that digest,
and only the parts asked for are unpacked. The Vulkan build's patched copy and the
model converter both come from here.

Run as ``python -m vorn_builder.toolchain.engine.source`` the fetch is the child that
the toolchain supervises (one line per stage and a ``fetched N of M`` line as it goes).
"""

from __future__ import annotations

import argparse
import hashlib
import html.parser
import json
import os
import re
import ssl
import sys
import tarfile
import time
import urllib.parse
import urllib.request
from collections.abc import Mapping, Sequence
from pathlib import Path, PurePosixPath

from ...process import ProgramError, ToolchainError, run_program

FETCH_TIMEOUT = 1800.0
CONFIG_TIMEOUT = 60.0
READ_SECONDS = 60.0
CHUNK = 1 << 20
# A progress line at most this often (the archive is tens of MB).
PROGRESS_SECONDS = 0.5
INDEX_PAGE_LIMIT = 64 << 20
SIMPLE_ACCEPT = "application/vnd.pypi.simple.v1+json, text/html;q=0.1"
# pip's own default index, asked of pip when no setting names one.
PIP_DEFAULT_INDEX = "from pip._internal.models.index import PyPI; print(PyPI.simple_url)"
FETCHED = re.compile(r"^fetched (\d+) of (\d+)$")


class SourceError(ToolchainError):
    """The source distribution could not be found, fetched or checked."""


def normalized(name: str) -> str:
    """A project's name as the simple API spells it (PEP 503)."""
    return re.sub(r"[-_.]+", "-", name).lower()


def archive_name(package: str, version: str) -> str:
    """The file name of the source distribution (PEP 625)."""
    return f"{re.sub(r'[-_.]+', '_', package).lower()}-{version}.tar.gz"


# --- the user's pip settings --------------------------------------------------------


def pip_settings(listing: str) -> dict[str, str]:
    """The settings of ``pip config list`` that a download uses, by key, as pip ranks
    them: the environment over a ``download`` or ``install`` section over ``global``."""
    found: dict[str, dict[str, str]] = {}
    for line in listing.splitlines():
        key, sep, value = line.partition("=")
        if not sep or "." not in key:
            continue
        section, _, name = key.rpartition(".")
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
            value = value[1:-1]
        found.setdefault(name, {})[section] = value
    settings = {}
    for name, by_section in found.items():
        for section in (":env:", "download", "install", "global"):
            if section in by_section:
                settings[name] = by_section[section]
                break
    return settings


def index_urls(settings: Mapping[str, str], default_index: str | None) -> list[str]:
    """The simple indexes pip would ask, in its order: the index, then the extra ones."""
    if settings.get("no-index", "").lower() in ("1", "true", "yes", "on"):
        return []
    first = settings.get("index-url") or default_index
    urls = [first] if first else []
    urls += [url for url in settings.get("extra-index-url", "").split() if url not in urls]
    return urls


def read_pip_settings(python: Path, env: Mapping[str, str], log_file: Path) -> tuple[list[str], str | None]:
    """The indexes and the certificate file that ``python``'s pip would use."""
    listing = run_program([python, "-m", "pip", "config", "list"], env=env, timeout=CONFIG_TIMEOUT,
                          log_file=log_file).output
    settings = pip_settings(listing)
    default = None
    if not settings.get("index-url"):
        try:
            default = run_program([python, "-c", PIP_DEFAULT_INDEX], env=env, timeout=CONFIG_TIMEOUT,
                                  log_file=log_file).output.strip().splitlines()[-1]
        except (ProgramError, IndexError):
            default = None
    urls = index_urls(settings, default)
    if not urls:
        raise SourceError("pip's settings name no package index (set PIP_INDEX_URL) to fetch the engine's source from")
    return urls, settings.get("cert") or None


# --- the index --------------------------------------------------------------------------


class _Anchors(html.parser.HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.links: list[tuple[str, str]] = []
        self._href: str | None = None
        self._text: list[str] = []

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        if tag == "a":
            self._href = dict(attrs).get("href")
            self._text = []

    def handle_data(self, data: str) -> None:
        if self._href is not None:
            self._text.append(data)

    def handle_endtag(self, tag: str) -> None:
        if tag == "a" and self._href is not None:
            self.links.append((self._href, "".join(self._text).strip()))
            self._href = None


def page_files(body: bytes, content_type: str, page_url: str) -> dict[str, tuple[str, str | None]]:
    """The files a simple index page lists: name -> (absolute URL, sha256 or None)."""
    files: dict[str, tuple[str, str | None]] = {}
    if "json" in content_type:
        for item in json.loads(body).get("files", ()):
            url = urllib.parse.urljoin(page_url, item["url"])
            files[item["filename"]] = (urllib.parse.urldefrag(url)[0], (item.get("hashes") or {}).get("sha256"))
        return files
    anchors = _Anchors()
    anchors.feed(body.decode("utf-8", "replace"))
    for href, text in anchors.links:
        url, fragment = urllib.parse.urldefrag(urllib.parse.urljoin(page_url, href))
        name = text or PurePosixPath(urllib.parse.urlsplit(url).path).name
        digest = dict(urllib.parse.parse_qsl(fragment)).get("sha256")
        files[name] = (url, digest)
    return files


def _open(url: str, cert: str | None, accept: str | None = None) -> tuple[object, str]:
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "file":
        path = Path(urllib.request.url2pathname(parts.path))
        # A local index is a tree of folders, each page an index.html (as pip reads it).
        if path.is_dir():
            path = path / "index.html"
        return open(path, "rb"), "text/html"
    context = ssl.create_default_context(cafile=cert) if parts.scheme == "https" else None
    request = urllib.request.Request(url, headers={"Accept": accept} if accept else {})
    response = urllib.request.urlopen(request, timeout=READ_SECONDS, context=context)
    return response, response.headers.get("Content-Type", "")


def find_archive(indexes: Sequence[str], package: str, version: str, cert: str | None) -> tuple[str, str]:
    """The URL and sha256 of the source distribution on the first index that lists it."""
    wanted = archive_name(package, version)
    tried = []
    for index in indexes:
        page = f"{index.rstrip('/')}/{normalized(package)}/"
        try:
            stream, content_type = _open(page, cert, SIMPLE_ACCEPT)
            with stream:  # type: ignore[attr-defined]
                body = stream.read(INDEX_PAGE_LIMIT)  # type: ignore[attr-defined]
        except (OSError, ValueError) as exc:
            tried.append(f"{_host(index)}: {getattr(exc, 'reason', None) or exc}")
            continue
        found = page_files(body, content_type, page).get(wanted)
        if found is None:
            tried.append(f"{_host(index)}: not listed")
            continue
        url, digest = found
        if not digest or not re.fullmatch(r"[0-9a-f]{64}", digest.lower()):
            raise SourceError(f"{_host(index)} lists {wanted} without a sha256 to check it against")
        return url, digest.lower()
    raise SourceError(f"no package index offers {wanted} ({'; '.join(tried) or 'no index to ask'})")


def _host(url: str) -> str:
    parts = urllib.parse.urlsplit(url)
    return parts.hostname or parts.path


def download(url: str, digest: str, target: Path, cert: str | None, out=sys.stdout) -> int:
    """Fetch ``url`` to ``target`` (written beside it, then moved), checked against ``digest``."""
    partial = target.with_name(target.name + ".part")
    hasher = hashlib.sha256()
    have = 0
    stream, _ = _open(url, cert)
    with stream, open(partial, "wb") as file:  # type: ignore[attr-defined]
        total = int(getattr(stream, "headers", {}).get("Content-Length") or 0)
        shown = 0.0
        while chunk := stream.read(CHUNK):  # type: ignore[attr-defined]
            hasher.update(chunk)
            file.write(chunk)
            have += len(chunk)
            if time.monotonic() - shown >= PROGRESS_SECONDS:
                shown = time.monotonic()
                print(f"fetched {have} of {total or have}", file=out, flush=True)
    if hasher.hexdigest() != digest:
        partial.unlink()
        name = PurePosixPath(urllib.parse.urlsplit(url).path).name
        raise SourceError(f"{name} does not match the index's sha256 (got {hasher.hexdigest()}, expected {digest})")
    os.replace(partial, target)
    print(f"fetched {have} of {have}", file=out, flush=True)
    return have


def unpack(archive: Path, dest: Path, parts: Sequence[str], strip: str = "") -> tuple[int, int]:
    """Unpack the members of the archive's project folder that lie under ``strip`` and start
    with one of ``parts`` (a file's path or a folder's with its ``/``; ``""`` is all), with
    ``strip`` removed from their paths. Returns the files and bytes unpacked."""
    files = size = 0
    with tarfile.open(archive) as tar:
        for member in tar:
            top, _, inner = member.name.partition("/")
            if not inner.startswith(strip):
                continue
            relative = inner[len(strip):]
            if not relative or not relative.startswith(tuple(parts)):
                continue
            member.name = relative
            # The "data" filter refuses links and paths that would leave the folder.
            tar.extract(member, dest, filter="data")
            if member.isfile():
                files += 1
                size += member.size
    return files, size


# --- as the toolchain uses it --------------------------------------------------------


def fetch_source(
    package: str,
    version: str,
    dest: Path,
    *,
    parts: Sequence[str] = ("",),
    strip: str = "",
    python: Path,
    env: Mapping[str, str],
    log_file: Path,
    progress=None,
) -> None:
    """Unpack ``parts`` of ``package`` ``version``'s source distribution into ``dest``
    (which must not exist yet), fetched and checked in a supervised child."""
    indexes, cert = read_pip_settings(python, env, log_file)
    argv = [sys.executable, "-m", __name__, package, version, str(dest), "--strip", strip]
    for index in indexes:
        argv += ["--index", index]
    if cert:
        argv += ["--cert", cert]
    for part in parts:
        argv += ["--part", part]
    try:
        run_program(argv, env=env, timeout=FETCH_TIMEOUT, log_file=log_file, progress=progress)
    except ProgramError as exc:
        said = [line[len("error: "):] for line in exc.tail if line.startswith("error: ")]
        if not said:
            raise
        raise SourceError(f"{said[-1]} (log: {log_file})") from None


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog=f"python -m {__name__}")
    parser.add_argument("package")
    parser.add_argument("version")
    parser.add_argument("dest", type=Path)
    parser.add_argument("--index", action="append", default=[])
    parser.add_argument("--cert")
    parser.add_argument("--part", action="append", default=[])
    parser.add_argument("--strip", default="")
    args = parser.parse_args(argv)
    try:
        url, digest = find_archive(args.index, args.package, args.version, args.cert)
        print(f"found {url} (sha256 {digest})", flush=True)
        args.dest.parent.mkdir(parents=True, exist_ok=True)
        archive = args.dest.parent / f".{args.dest.name}.tar.gz"
        try:
            download(url, digest, archive, args.cert)
            files, size = unpack(archive, args.dest, args.part or [""], args.strip)
        finally:
            archive.unlink(missing_ok=True)
    except (SourceError, OSError, tarfile.TarError, ValueError) as exc:
        print(f"error: {exc}", flush=True)
        return 1
    if not files:
        print(f"error: the archive holds nothing under {args.strip or 'its folder'} that was asked for", flush=True)
        return 1
    print(f"unpacked {files} files ({size} bytes)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
