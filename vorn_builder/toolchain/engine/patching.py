"""Applies the package's own patches to an unpacked source tree, strictly.

A patch is a unified diff against one release, so every hunk must meet its lines at
exactly the place it names: no fuzz and no offset, and a patch that does not fit
changes nothing. Lines before the first ``---`` say why the patch exists.
"""

from __future__ import annotations

import hashlib
import os
import re
from dataclasses import dataclass
from importlib import resources
from pathlib import Path, PurePosixPath

from ...process import ToolchainError

PATCHES_PACKAGE = "vorn_builder.toolchain.engine"
PATCHES_DIR = "patches"
HUNK = re.compile(r"@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@")


class PatchError(ToolchainError):
    """A patch does not fit the tree it is applied to."""


@dataclass(frozen=True)
class Hunk:
    start: int  # 1-based line of the old file
    old: tuple[str, ...]
    new: tuple[str, ...]


@dataclass(frozen=True)
class FilePatch:
    path: str
    hunks: tuple[Hunk, ...]


def patch_text(name: str) -> str:
    """The text of the package's patch ``name``."""
    return (resources.files(PATCHES_PACKAGE) / PATCHES_DIR / name).read_text(encoding="utf-8")


def patch_digest(name: str) -> str:
    return hashlib.sha256(patch_text(name).encode("utf-8")).hexdigest()


def parse_patch(text: str) -> list[FilePatch]:
    """The files and hunks of a unified diff whose paths carry ``a/`` and ``b/``."""
    files: list[FilePatch] = []
    lines = text.splitlines()
    index = 0
    while index < len(lines):
        if not (lines[index].startswith("--- ") and index + 1 < len(lines) and lines[index + 1].startswith("+++ ")):
            index += 1
            continue
        path = _tree_path(lines[index + 1][4:].split("\t")[0].strip())
        index += 2
        hunks: list[Hunk] = []
        while index < len(lines) and (match := HUNK.match(lines[index])):
            old_count = int(match[2]) if match[2] is not None else 1
            new_count = int(match[4]) if match[4] is not None else 1
            old: list[str] = []
            new: list[str] = []
            index += 1
            while (len(old) < old_count or len(new) < new_count) and index < len(lines):
                line = lines[index]
                tag, body = line[:1], line[1:]
                if tag in (" ", ""):
                    old.append(body)
                    new.append(body)
                elif tag == "-":
                    old.append(body)
                elif tag == "+":
                    new.append(body)
                elif not line.startswith("\\"):
                    raise PatchError(f"the patch for {path} has a malformed hunk line: {line!r}")
                index += 1
            if (len(old), len(new)) != (old_count, new_count):
                raise PatchError(f"the patch for {path} ends inside a hunk")
            hunks.append(Hunk(int(match[1]), tuple(old), tuple(new)))
        if not hunks:
            raise PatchError(f"the patch for {path} has no hunks")
        files.append(FilePatch(path, tuple(hunks)))
    if not files:
        raise PatchError("the patch names no file")
    return files


def _tree_path(name: str) -> str:
    path = PurePosixPath(name)
    parts = path.parts[1:] if path.parts and path.parts[0] == "b" else path.parts
    if not parts or path.is_absolute() or ".." in parts:
        raise PatchError(f"the patch names a file outside its tree: {name}")
    return "/".join(parts)


def apply_patch(tree: Path, text: str) -> list[str]:
    """Apply a unified diff to the files under ``tree``; returns the files changed.

    Every file is checked before any is written, so a patch that does not fit
    leaves the tree as it was.
    """
    results: list[tuple[Path, str]] = []
    for file in parse_patch(text):
        target = tree / file.path
        if target.is_symlink() or not target.is_file():
            raise PatchError(f"the patch's file {file.path} is not a regular file in {tree}")
        original = target.read_text(encoding="utf-8")
        newline = "\r\n" if "\r\n" in original else "\n"
        lines = original.splitlines()
        patched: list[str] = []
        position = 0
        for hunk in file.hunks:
            # A hunk that only adds lines names the line after which they go.
            begin = hunk.start - 1 if hunk.old else hunk.start
            if begin < position or tuple(lines[begin:begin + len(hunk.old)]) != hunk.old:
                raise PatchError(
                    f"the patch does not fit {file.path} at line {hunk.start}: the source is not"
                    " the release the patch was made for"
                )
            patched.extend(lines[position:begin])
            patched.extend(hunk.new)
            position = begin + len(hunk.old)
        patched.extend(lines[position:])
        ending = newline if original.endswith(("\n", "\r")) else ""
        results.append((target, newline.join(patched) + ending))
    for target, content in results:
        mode = os.stat(target).st_mode
        target.write_text(content, encoding="utf-8", newline="")
        os.chmod(target, mode)
    return [str(target.relative_to(tree)) for target, _ in results]
