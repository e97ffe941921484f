"""write_default_config: the content of config/config.json, the guarded read, and
the durable write that keeps a user's settings through a failed write (temporary
file and rename, backups of unreadable files, permission bits, symbolic links)."""

from __future__ import annotations

import errno
import fcntl
import gc
import io
import json
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import traceback
import weakref
from types import SimpleNamespace
from typing import Any, Callable

import pytest

FRESH = b'{\n    "default_mode": "engine"\n}'
FUNC_NAME = "vorn_builder.autoset.write_default_config"


def config_path(home: pathlib.Path) -> pathlib.Path:
    return home / "config" / "config.json"


def put_config(home: pathlib.Path, content: bytes) -> pathlib.Path:
    path = config_path(home)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    return path


def listing(directory: pathlib.Path) -> list[str]:
    return sorted(os.listdir(directory)) if directory.exists() else []


def module_lines(exc: BaseException) -> list[int]:
    """Lines of the extension's traceback entries, outermost first."""
    entries = traceback.extract_tb(exc.__traceback__)
    ours = [e for e in entries if e.filename == "vorn_builder/autoset"]
    assert all(e.name == FUNC_NAME for e in ours)
    return [e.lineno for e in ours]


def fresh_text(text: str) -> str:
    """An equal text that is a new, non-interned object."""
    return "".join(list(text))


# ---------------------------------------------------------------------------
# What the file holds after a call

@pytest.mark.parametrize(
    ("existing", "mode", "expected", "backup"),
    [
        pytest.param(None, None, FRESH, None, id="no-directory"),
        pytest.param(
            b'{"theme": "dark", "default_mode": "gui", "port": 8080}', None,
            b'{\n    "theme": "dark",\n    "default_mode": "engine",\n    "port": 8080\n}',
            None, id="default-mode-kept-in-place"),
        pytest.param(
            b'{"theme": "dark"}', None,
            b'{\n    "theme": "dark",\n    "default_mode": "engine"\n}',
            None, id="default-mode-added-last"),
        pytest.param(
            b'{"paths": {"models": "/m", "cache": []}, "extra": {}, "n": [1, 2.5, null]}',
            "cli",
            b'{\n    "paths": {\n        "models": "/m",\n        "cache": []\n    },\n'
            b'    "extra": {},\n    "n": [\n        1,\n        2.5,\n        null\n    ],\n'
            b'    "default_mode": "cli"\n}',
            None, id="nested-layout"),
        pytest.param(b'{"theme": "dark",', None, FRESH, b'{"theme": "dark",', id="malformed"),
        pytest.param(b"\xff\xfe{}", None, FRESH, b"\xff\xfe{}", id="undecodable"),
        pytest.param(b"", None, FRESH, None, id="empty"),
        pytest.param(None, "gui", b'{\n    "default_mode": "gui"\n}', None, id="other-mode"),
        pytest.param(
            None, "m\u00f8d\u2603\U0001f680",
            b'{\n    "default_mode": "m\\u00f8d\\u2603\\ud83d\\ude80"\n}', None,
            id="non-ascii-mode-escaped"),
    ],
)
def test_file_content(autoset, home, existing, mode, expected, backup):
    if existing is not None:
        put_config(home, existing)
    args = (home,) if mode is None else (home, mode)

    assert autoset.write_default_config(*args) is None

    assert config_path(home).read_bytes() == expected
    names = ["config.json"] + (["config.json.bak"] if backup is not None else [])
    assert listing(home / "config") == names
    if backup is not None:
        assert (home / "config" / "config.json.bak").read_bytes() == backup


def test_fresh_file_bytes(autoset, tmp_path):
    home = tmp_path / "a" / "b" / ".vorn"  # missing parents are created too
    autoset.write_default_config(home)
    with open(config_path(home), "rb") as f:
        assert f.read() == b'{\n    "default_mode": "engine"\n}'


@pytest.mark.parametrize(
    "existing",
    [None, b'{"theme": "dark"}', b'{"a": {"b": [1, 2]}, "default_mode": "x", "z": 1}',
     b"not json"],
    ids=["fresh", "added-last", "in-place", "malformed"],
)
def test_two_calls_equal_one(autoset, home, existing):
    if existing is not None:
        put_config(home, existing)
    autoset.write_default_config(home)
    once = config_path(home).read_bytes()
    names = listing(home / "config")
    autoset.write_default_config(home)
    assert config_path(home).read_bytes() == once
    assert listing(home / "config") == names


@pytest.mark.parametrize(
    "content",
    [b"[1, 2]", b'"text"', b"3", b"null", b"true"],
    ids=["array", "string", "number", "null", "true"],
)
def test_non_object_file_raises_type_error_and_is_untouched(autoset, home, content):
    path = put_config(home, content)
    with pytest.raises(TypeError) as info:
        autoset.write_default_config(home)
    assert module_lines(info.value) == [22]
    assert path.read_bytes() == content
    assert listing(home / "config") == ["config.json"]


def test_config_as_regular_file_raises_file_exists(autoset, home):
    home.mkdir(parents=True)
    (home / "config").write_bytes(b"i am a file")
    with pytest.raises(FileExistsError) as info:
        autoset.write_default_config(home)
    assert module_lines(info.value) == [11]
    assert listing(home) == ["config"]
    assert (home / "config").read_bytes() == b"i am a file"


def test_home_as_plain_text_raises_type_error(autoset, home):
    with pytest.raises(TypeError, match="unsupported operand") as info:
        autoset.write_default_config(str(home))
    assert module_lines(info.value) == [10]
    assert not home.exists() and not home.parent.exists()


# ---------------------------------------------------------------------------
# The calls made of json

class RecordingJson:
    """Stands in for the module's `json`: logs each call with what the file
    object looked like during it, then delegates to the real json."""

    def __init__(self, dump_hook: Callable[[Any], None] | None = None):
        self.calls: list[tuple] = []
        self.dump_hook = dump_hook

    @staticmethod
    def _file_state(f: Any) -> dict:
        return {"type": type(f), "mode": f.mode, "name": f.name, "closed": f.closed,
                "encoding": f.encoding}

    def load(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append(("load", args, kwargs, self._file_state(args[0])))
        result = json.load(*args, **kwargs)
        self.calls[-1] += (result,)
        return result

    def dump(self, *args: Any, **kwargs: Any) -> None:
        self.calls.append(("dump", args, kwargs, self._file_state(args[1])))
        if self.dump_hook:
            self.dump_hook(args[1])
        json.dump(*args, **kwargs)


def test_json_calls_and_arguments(autoset, home):
    old = b'{"theme": "dark", "default_mode": "gui"}'
    path = put_config(home, old)
    seen_during_dump: list[bytes] = []
    recorder = RecordingJson(dump_hook=lambda f: seen_during_dump.append(path.read_bytes()))
    autoset.json = recorder
    with open(os.devnull) as plain:
        default_encoding = plain.encoding

    autoset.write_default_config(home, fresh_text("cli"))

    assert [c[0] for c in recorder.calls] == ["load", "dump"]
    (_, load_args, load_kwargs, load_file, loaded), (_, dump_args, dump_kwargs, dump_file) = \
        recorder.calls
    assert len(load_args) == 1 and load_kwargs == {}
    assert load_file == {"type": io.TextIOWrapper, "mode": "r", "name": str(path),
                         "closed": False, "encoding": default_encoding}
    assert len(dump_args) == 2
    assert dump_kwargs == {"indent": 4} and type(dump_kwargs["indent"]) is int
    # The mapping that was loaded is the one given the new mode and written.
    assert dump_args[0] is loaded
    assert loaded == {"theme": "dark", "default_mode": "cli"}
    assert dump_file["type"] is io.TextIOWrapper
    assert (dump_file["mode"], dump_file["closed"], dump_file["encoding"]) == \
        ("w", False, default_encoding)
    # The write goes to another file beside the real one, which stays intact
    # until the new content is complete.
    assert os.path.dirname(dump_file["name"]) == str(path.parent)
    assert dump_file["name"] != str(path)
    assert seen_during_dump == [old]
    # Both files are closed when the call returns.
    assert load_args[0].closed and dump_args[1].closed
    assert path.read_bytes() == b'{\n    "theme": "dark",\n    "default_mode": "cli"\n}'
    assert listing(home / "config") == ["config.json"]


def test_json_global_looked_up_at_each_call(autoset, home):
    first, second = RecordingJson(), RecordingJson()
    autoset.json = first
    autoset.write_default_config(home)
    autoset.json = second
    autoset.write_default_config(home)
    assert [c[0] for c in first.calls] == ["dump"]
    assert [c[0] for c in second.calls] == ["load", "dump"]


def test_temporary_names_are_unique(autoset, home):
    recorder = RecordingJson()
    autoset.json = recorder
    for _ in range(3):
        autoset.write_default_config(home)
    names = [os.path.basename(c[3]["name"]) for c in recorder.calls if c[0] == "dump"]
    assert len(set(names)) == 3
    assert all(re.fullmatch(r"\.config\.json\.[0-9a-f]{12}\.tmp", name) for name in names)


def test_leftovers_of_killed_writers_removed_but_not_held_ones(autoset, home):
    """A killed write leaves its temporary file; the next write removes every
    one that no running writer holds a lock on, and nothing else."""
    config_dir = home / "config"
    config_dir.mkdir(parents=True)
    stale = [config_dir / f".config.json.{n:012x}.tmp" for n in (1, 2)]
    for path in stale:
        path.write_text("left by a killed write")
    held = config_dir / ".config.json.00000000000a.tmp"
    held.write_text("a running writer's")
    others = [config_dir / name for name in
              (".other.json.000000000001.tmp", "config.json.tmp", ".config.json.bak")]
    for path in others:
        path.write_text("not a temporary file of config.json")
    with open(held, "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        autoset.write_default_config(home)
        assert held.read_text() == "a running writer's"
    assert not any(path.exists() for path in stale)
    assert all(path.exists() for path in others)
    assert config_path(home).read_bytes() == FRESH


# ---------------------------------------------------------------------------
# The guarded read: the Exception family is swallowed, nothing else

class FailingLoad(RecordingJson):
    def __init__(self, make_exc: Callable[[], BaseException]):
        super().__init__()
        self.make_exc = make_exc

    def load(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append(("load", args, kwargs, self._file_state(args[0])))
        raise self.make_exc()


@pytest.mark.parametrize(
    "make_exc",
    [lambda: ValueError("bad"), lambda: PermissionError(errno.EACCES, "denied"),
     lambda: json.JSONDecodeError("x", "doc", 0), lambda: LookupError("x")],
    ids=["ValueError", "PermissionError", "JSONDecodeError", "LookupError"],
)
def test_read_swallows_exception_family(autoset, home, make_exc):
    old = b'{"theme": "dark"}'
    put_config(home, old)
    fake = FailingLoad(make_exc)
    autoset.json = fake

    assert autoset.write_default_config(home) is None

    assert sys.exc_info() == (None, None, None)
    assert [c[0] for c in fake.calls] == ["load", "dump"]
    assert fake.calls[1][1][0] == {"default_mode": "engine"}
    assert config_path(home).read_bytes() == FRESH
    # The settings that could not be read are kept aside.
    assert (home / "config" / "config.json.bak").read_bytes() == old


@pytest.mark.parametrize(
    "make_exc", [KeyboardInterrupt, lambda: SystemExit(3), GeneratorExit],
    ids=["KeyboardInterrupt", "SystemExit", "GeneratorExit"],
)
def test_read_passes_other_exceptions(autoset, home, make_exc):
    old = b'{"theme": "dark"}'
    put_config(home, old)
    fake = FailingLoad(make_exc)
    autoset.json = fake

    with pytest.raises(BaseException) as info:
        autoset.write_default_config(home)

    assert type(info.value) is type(make_exc())
    assert module_lines(info.value) == [17, 18]
    assert [c[0] for c in fake.calls] == ["load"]
    assert fake.calls[0][1][0].closed
    assert config_path(home).read_bytes() == old
    assert listing(home / "config") == ["config.json"]


# ---------------------------------------------------------------------------
# A failed write loses nothing

def dump_then_raise(exc: BaseException) -> Callable[[Any], None]:
    def hook(f: Any) -> None:
        f.write('{\n    "default_mode": "eng')
        f.flush()
        raise exc
    return hook


def unserialisable_mode(autoset) -> Any:
    return object()


def dump_writes_then_fails(autoset) -> str:
    autoset.json = RecordingJson(dump_then_raise(OSError(errno.ENOSPC, "No space left on device")))
    return "engine"


def dump_writes_then_interrupted(autoset) -> str:
    autoset.json = RecordingJson(dump_then_raise(KeyboardInterrupt()))
    return "engine"


def json_global_removed(autoset) -> str:
    del autoset.json
    return "engine"


DUMP_FAILURES = [
    pytest.param(unserialisable_mode, TypeError, "is not JSON serializable",
                 id="unserialisable-mode"),
    pytest.param(dump_writes_then_fails, OSError, "No space left on device",
                 id="dump-writes-then-raises"),
    pytest.param(dump_writes_then_interrupted, KeyboardInterrupt, None,
                 id="dump-writes-then-interrupted"),
    pytest.param(json_global_removed, NameError, "^name 'json' is not defined$",
                 id="json-global-removed"),
]


@pytest.mark.parametrize(("prepare", "exc_type", "message"), DUMP_FAILURES)
@pytest.mark.parametrize(
    "old", [None, b'{"default_mode":"gui",  "theme": "dark"}\n', b"{broken"],
    ids=["no-file", "settings", "malformed"])
def test_failed_write_leaves_file_as_it_was(autoset, home, prepare, exc_type, message, old):
    if old is not None:
        put_config(home, old)
    mode = prepare(autoset)

    with pytest.raises(exc_type, match=message) as info:
        autoset.write_default_config(home, mode)

    assert type(info.value) is exc_type
    assert module_lines(info.value) == [24, 25]
    # No temporary file, no backup, and the old file byte for byte.
    expected_names = [] if old is None else ["config.json"]
    assert listing(home / "config") == expected_names
    if old is not None:
        assert config_path(home).read_bytes() == old


def test_backups_of_unreadable_files(autoset, home):
    config_dir = home / "config"
    first = b'{"theme": "dark", oops}'
    put_config(home, first)

    autoset.write_default_config(home)
    assert listing(config_dir) == ["config.json", "config.json.bak"]
    assert (config_dir / "config.json.bak").read_bytes() == first
    assert config_path(home).read_bytes() == FRESH

    # The file is readable now: no second backup.
    autoset.write_default_config(home, "gui")
    assert listing(config_dir) == ["config.json", "config.json.bak"]

    # The same unreadable bytes again: the newest backup holds them already.
    put_config(home, first)
    autoset.write_default_config(home)
    assert listing(config_dir) == ["config.json", "config.json.bak"]

    # A later unreadable file gets a new name; the first backup stays.
    second = b"\x00\x01 garbage"
    put_config(home, second)
    autoset.write_default_config(home)
    assert listing(config_dir) == ["config.json", "config.json.bak", "config.json.bak.1"]
    assert (config_dir / "config.json.bak").read_bytes() == first
    assert (config_dir / "config.json.bak.1").read_bytes() == second
    assert config_path(home).read_bytes() == FRESH

    # Only the newest backup counts: the first bytes again get a third one.
    put_config(home, first)
    autoset.write_default_config(home)
    assert listing(config_dir) == ["config.json", "config.json.bak", "config.json.bak.1",
                                   "config.json.bak.2"]
    assert (config_dir / "config.json.bak.2").read_bytes() == first

    # An empty file has nothing to keep.
    put_config(home, b"")
    autoset.write_default_config(home)
    assert listing(config_dir) == ["config.json", "config.json.bak", "config.json.bak.1",
                                   "config.json.bak.2"]


@pytest.mark.parametrize("bits", [0o640, 0o600, 0o604, 0o444], ids=oct)
@pytest.mark.parametrize("old", [b'{"theme": "dark"}', b"{bad"], ids=["readable", "malformed"])
def test_permission_bits_survive_a_write(autoset, home, bits, old):
    path = put_config(home, old)
    path.chmod(bits)
    autoset.write_default_config(home)
    assert path.stat().st_mode & 0o7777 == bits
    assert b'"default_mode": "engine"' in path.read_bytes()


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002, 0o027], ids=oct)
def test_new_file_mode_follows_umask(autoset, home, umask):
    previous = os.umask(umask)
    try:
        autoset.write_default_config(home)
        plain = home / "plain"
        open(plain, "w").close()
    finally:
        os.umask(previous)
    assert config_path(home).stat().st_mode & 0o7777 == 0o666 & ~umask
    assert plain.stat().st_mode & 0o7777 == 0o666 & ~umask


@pytest.mark.parametrize(
    ("kind", "target_exists"),
    [("relative", True), ("absolute", True), ("chain", True), ("relative", False)],
    ids=["relative", "absolute", "link-to-link", "dangling"],
)
def test_symbolic_link_updated_at_target(home, tmp_path, kind, target_exists):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    target = elsewhere / "real.json"
    if target_exists:
        target.write_bytes(b'{"theme": "dark"}')
    link = config_path(home)
    link.parent.mkdir(parents=True)
    if kind == "absolute":
        link_text = str(target)
    elif kind == "chain":
        middle = elsewhere / "middle.json"
        middle.symlink_to("real.json")
        link_text = os.path.relpath(middle, link.parent)
    else:
        link_text = os.path.relpath(target, link.parent)
    link.symlink_to(link_text)
    # The link is followed on raw paths inside the extension, so the call runs in
    # a fresh interpreter: a crash there fails this case instead of ending the
    # run. Its working directory is elsewhere, so that a relative link resolved
    # against it would miss.
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    done = subprocess.run(
        [sys.executable, "-P", "-c",
         "import pathlib, sys\n"
         "from vorn_builder import autoset\n"
         "autoset.write_default_config(pathlib.Path(sys.argv[1]))",
         str(home)],
        cwd=cwd, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, f"exit status {done.returncode}: {done.stderr}"

    assert link.is_symlink() and os.readlink(link) == link_text
    expected = (b'{\n    "theme": "dark",\n    "default_mode": "engine"\n}' if target_exists
                else FRESH)
    assert target.read_bytes() == expected
    assert listing(link.parent) == ["config.json"]
    assert listing(elsewhere) == sorted(["real.json"] + (["middle.json"] if kind == "chain"
                                                         else []))


# ---------------------------------------------------------------------------
# Only the user's own regular file, and only what a plain open(..., "w") may do

NOBODY = 65534
RUN_IN_CHILD = """
import json, pathlib, sys, traceback
from vorn_builder import autoset
try:
    autoset.write_default_config(pathlib.Path(sys.argv[1]))
    print(json.dumps(None))
except OSError as exc:
    lines = [e.lineno for e in traceback.extract_tb(exc.__traceback__)
             if e.filename == "vorn_builder/autoset"]
    print(json.dumps([type(exc).__name__, exc.errno, exc.strerror, exc.filename,
                      exc.filename2, lines]))
"""


def raised_in_child(home: pathlib.Path) -> Any:
    """The call in a fresh interpreter, so that a write that hangs on a FIFO or
    crashes fails this test instead of the run."""
    done = subprocess.run([sys.executable, "-P", "-c", RUN_IN_CHILD, str(home)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def make_node(path: pathlib.Path, kind: int) -> None:
    try:
        os.mknod(path, kind | 0o666, os.makedev(1, 3) if kind == stat.S_IFCHR else 0)
    except PermissionError:
        pytest.skip("device nodes cannot be made here")


def inodes(directory: pathlib.Path) -> dict[str, tuple[int, int, int]]:
    return {name: (info.st_ino, info.st_mode, info.st_mtime_ns)
            for name in listing(directory) for info in [os.lstat(directory / name)]}


@pytest.mark.parametrize(
    ("make", "link_to", "kind"),
    [
        pytest.param(os.mkfifo, None, "a FIFO", id="fifo"),
        pytest.param(lambda p: make_node(p, stat.S_IFSOCK), None, "a socket", id="socket"),
        pytest.param(lambda p: make_node(p, stat.S_IFCHR), None, "a device", id="device"),
        pytest.param(None, "/dev/null", "a device", id="link-to-dev-null"),
        pytest.param(os.mkfifo, "pipe", "a FIFO", id="link-to-fifo"),
    ],
)
def test_special_files_never_opened_or_replaced(home, make, link_to, kind):
    config = config_path(home)
    config.parent.mkdir(parents=True)
    node = config if link_to is None else config.parent / link_to
    if make is not None:
        make(node)
    if link_to is not None:
        config.symlink_to(link_to)
    before, node_before = inodes(config.parent), os.lstat(node)

    got = raised_in_child(home)

    assert got == ["OSError", errno.EINVAL, f"Not a regular file ({kind})", str(config),
                   None if link_to is None else str(node), [17]]
    assert inodes(config.parent) == before
    node_after = os.lstat(node)
    assert (node_after.st_ino, node_after.st_mode) == (node_before.st_ino, node_before.st_mode)


def test_oversized_file_is_not_read(autoset, home):
    big = b'{"theme": "dark"}' + b" " * (16 << 20)
    put_config(home, big)
    recorder = RecordingJson()
    autoset.json = recorder
    autoset.write_default_config(home)
    assert [c[0] for c in recorder.calls] == ["dump"]
    assert config_path(home).read_bytes() == FRESH
    assert (home / "config" / "config.json.bak").read_bytes() == big


def _link_of_another_user(config, elsewhere):
    (elsewhere / "real.json").write_bytes(b'{"theme": "dark"}')
    config.symlink_to(elsewhere / "real.json")
    os.lchown(config, NOBODY, NOBODY)


def _link_to_another_users_file(config, elsewhere):
    (elsewhere / "real.json").write_bytes(b'{"theme": "dark"}')
    os.chown(elsewhere / "real.json", NOBODY, NOBODY)
    config.symlink_to(elsewhere / "real.json")


def _link_through_another_users_link(config, elsewhere):
    (elsewhere / "real.json").write_bytes(b'{"theme": "dark"}')
    (elsewhere / "middle.json").symlink_to("real.json")
    os.lchown(elsewhere / "middle.json", NOBODY, NOBODY)
    config.symlink_to(elsewhere / "middle.json")


def _dangling_link_into_another_users_directory(config, elsewhere):
    os.chown(elsewhere, NOBODY, NOBODY)
    config.symlink_to(elsewhere / "new.json")


@pytest.mark.skipif(os.geteuid() != 0, reason="files of another user are made with chown")
@pytest.mark.parametrize(
    ("plant", "message"),
    [
        pytest.param(_link_of_another_user, "a link that another user owns",
                     id="link-owned-by-another-user"),
        pytest.param(_link_to_another_users_file, "a link to another user's file",
                     id="link-to-another-users-file"),
        pytest.param(_link_through_another_users_link, "a link that another user owns",
                     id="chain-through-another-users-link"),
        pytest.param(_dangling_link_into_another_users_directory,
                     "a link into another user's directory", id="new-file-in-their-directory"),
    ],
)
def test_links_followed_only_to_the_users_own_files(autoset, home, tmp_path, plant, message):
    config = config_path(home)
    config.parent.mkdir(parents=True)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    plant(config, elsewhere)
    before = (inodes(config.parent), inodes(elsewhere))
    contents = {name: (elsewhere / name).read_bytes() for name in listing(elsewhere)
                if (elsewhere / name).is_file()}

    with pytest.raises(PermissionError, match=message) as info:
        autoset.write_default_config(home)

    assert info.value.filename == str(config)
    assert (inodes(config.parent), inodes(elsewhere)) == before
    assert {name: (elsewhere / name).read_bytes() for name in contents} == contents


# The cases below run as a user the file system's permissions apply to: as
# root, in a forked child that has become nobody.

@pytest.fixture
def user_home(tmp_path):
    """(home, uid, gid): a home that the unprivileged user owns and can reach."""
    if os.geteuid() != 0:
        yield tmp_path / "home" / ".vorn", os.geteuid(), os.getegid()
        return
    base = pathlib.Path(tempfile.mkdtemp(prefix="vorn-user-"))
    try:
        base.chmod(0o755)
        if any(not os.stat(parent).st_mode & stat.S_IXOTH for parent in base.parents):
            pytest.skip(f"another user cannot reach {base}")
        home = base / ".vorn"
        (home / "config").mkdir(parents=True)
        for path in (home, home / "config"):
            os.chown(path, NOBODY, NOBODY)
        yield home, NOBODY, NOBODY
    finally:
        shutil.rmtree(base)


# Run in a fresh interpreter rather than a fork of this one: the test process has
# other threads (the parallel runner's), and a child forked from it can deadlock on a
# lock one of them held (the likeliest cause of a sanitizer run that never ended).
WRITE_AS_USER = """
import json, os, pathlib, sys
from vorn_builder import autoset
uid, gid, home = int(sys.argv[1]), int(sys.argv[2]), pathlib.Path(sys.argv[3])
os.setgroups([])
os.setgid(gid)
os.setuid(uid)
try:
    autoset.write_default_config(home)
except OSError as exc:
    print(json.dumps([type(exc).__name__, exc.errno, exc.strerror, exc.filename]))
else:
    print("null")
"""


def write_default_config_as(autoset: Any, uid: int, gid: int, home: pathlib.Path) -> Any:
    """write_default_config(home) under `uid` (in a child switched to it when running
    as root): None, or (type name, errno, strerror, filename) of the OSError it raised."""
    if os.geteuid() == uid:
        try:
            autoset.write_default_config(home)
        except OSError as exc:
            return [type(exc).__name__, exc.errno, exc.strerror, exc.filename]
        return None
    # The interpreter and its modules are loaded before the switch: another user
    # may not be able to read them.
    done = subprocess.run([sys.executable, "-P", "-c", WRITE_AS_USER, str(uid), str(gid), str(home)],
                          capture_output=True, text=True, timeout=120, check=False)
    assert done.returncode == 0, f"the child failed: {done.stderr}"
    return json.loads(done.stdout)


SETTINGS = b'{"theme": "dark"}'
WITH_MODE = b'{\n    "theme": "dark",\n    "default_mode": "engine"\n}'
DENIED = ("PermissionError", errno.EACCES, "Permission denied")


@pytest.mark.parametrize(
    ("content", "bits", "owner", "dir_bits", "expected", "written", "backup"),
    [
        # A file the user may not write: the error of a plain open, nothing touched.
        pytest.param(SETTINGS, 0o444, "user", 0o755, DENIED, None, None, id="read-only-file"),
        pytest.param(SETTINGS, 0o000, "user", 0o755, DENIED, None, None, id="no-access-file"),
        pytest.param(SETTINGS, 0o644, "root", 0o755, DENIED, None, None,
                     id="another-owners-file"),
        # A writable file in a directory the user cannot write: rewritten in place.
        pytest.param(SETTINGS, 0o644, "user", 0o555, None, WITH_MODE, None,
                     id="read-only-directory"),
        # Another owner's file the user may write: in place, so the owner stays.
        pytest.param(SETTINGS, 0o666, "root", 0o755, None, WITH_MODE, None,
                     id="another-owners-writable-file"),
        # Unreadable but writable: replaced, the old bytes kept.
        pytest.param(SETTINGS, 0o200, "user", 0o755, None, FRESH, SETTINGS,
                     id="write-only-file"),
        # Unreadable settings that cannot be kept: refused, the file stays.
        pytest.param(b"{malformed", 0o644, "user", 0o555,
                     ("PermissionError", errno.EACCES,
                      "Cannot keep a backup of the unreadable file; left unchanged"),
                     None, None, id="backup-impossible"),
        # No file and a directory the user cannot write: the error names config.json.
        pytest.param(None, None, "user", 0o555, DENIED, None, None,
                     id="new-file-in-read-only-directory"),
    ],
)
def test_permissions_of_a_plain_open(autoset, user_home, content, bits, owner, dir_bits,
                                     expected, written, backup):
    home, uid, gid = user_home
    config = config_path(home)
    config.parent.mkdir(parents=True, exist_ok=True)
    if owner == "root" and os.geteuid() != 0:
        pytest.skip("needs a file of another user")
    if content is not None:
        config.write_bytes(content)
        os.chown(config, 0 if owner == "root" else uid, 0 if owner == "root" else gid)
        config.chmod(bits)
    config.parent.chmod(dir_bits)
    before = os.stat(config) if content is not None else None

    got = write_default_config_as(autoset, uid, gid, home)
    config.parent.chmod(0o755)

    assert got == (None if expected is None else [*expected, str(config)])
    names = ["config.json"] * (content is not None) + ["config.json.bak"] * (backup is not None)
    assert listing(config.parent) == names
    if content is None:
        return
    after = os.stat(config)
    assert (after.st_uid, stat.S_IMODE(after.st_mode)) == (before.st_uid, bits)
    config.chmod(0o600)
    assert config.read_bytes() == (content if written is None else written)
    # Replaced only by a writer free to make new files there as the owner.
    replaced = written is not None and dir_bits != 0o555 and owner != "root"
    assert (after.st_ino != before.st_ino) == replaced
    if backup is not None:
        kept = config.parent / "config.json.bak"
        kept.chmod(0o600)
        assert kept.read_bytes() == backup


def chattr(path: pathlib.Path, flags: str) -> None:
    if shutil.which("chattr") is None:
        pytest.skip("needs chattr")
    done = subprocess.run(["chattr", flags, str(path)], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"chattr {flags} is not possible here: {done.stderr.strip()}")


@pytest.mark.skipif(os.geteuid() != 0, reason="setting these flags needs root")
@pytest.mark.parametrize(
    ("flags", "content", "on_dir", "message"),
    [
        pytest.param("+i", SETTINGS, False, "Operation not permitted", id="immutable-file"),
        pytest.param("+a", SETTINGS, False, "Operation not permitted", id="append-only-file"),
        pytest.param("+i", b"{malformed", True,
                     "Cannot keep a backup of the unreadable file; left unchanged",
                     id="backup-in-immutable-directory"),
    ],
)
def test_protected_files_left_alone(autoset, home, flags, content, on_dir, message):
    config = put_config(home, content)
    protected = config.parent if on_dir else config
    before = inodes(config.parent)
    chattr(protected, flags)
    try:
        with pytest.raises(PermissionError) as info:
            autoset.write_default_config(home)
    finally:
        chattr(protected, flags.replace("+", "-"))
    assert (info.value.errno, info.value.strerror, info.value.filename) == \
        (errno.EPERM, message, str(config))
    assert inodes(config.parent) == before
    assert config.read_bytes() == content


@pytest.mark.skipif(os.geteuid() != 0, reason="files of another user are made with chown")
def test_root_replacing_another_users_file_keeps_its_owner(autoset, home):
    config = put_config(home, SETTINGS)
    os.chown(config, NOBODY, NOBODY)
    config.chmod(0o640)
    autoset.write_default_config(home)
    after = os.stat(config)
    assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == (NOBODY, NOBODY, 0o640)
    assert config.read_bytes() == WITH_MODE


@pytest.mark.parametrize("bits", [0o600, 0o640, None], ids=["0o600", "0o640", "new-file"])
def test_temporary_file_has_final_mode_before_content(autoset, home, bits):
    if bits is not None:
        put_config(home, SETTINGS).chmod(bits)
    seen = []

    def look(f):
        held = os.fstat(f.fileno())
        named = os.lstat(f.name)
        # The writer holds a lock on the open file it created; the file object
        # shares it (a descriptor of the same open file), a new open does not.
        fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        with open(f.name, "rb") as other, pytest.raises(BlockingIOError):
            fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
        seen.append((stat.S_IMODE(held.st_mode), held.st_size, (held.st_dev, held.st_ino),
                     (named.st_dev, named.st_ino)))

    autoset.json = RecordingJson(dump_hook=look)
    previous = os.umask(0o022)
    try:
        autoset.write_default_config(home)
    finally:
        os.umask(previous)
    [(mode, size, held, named)] = seen
    final = os.stat(config_path(home))
    assert mode == (0o644 if bits is None else bits) == stat.S_IMODE(final.st_mode)
    assert size == 0
    # The file written is the one created, and the one renamed into place.
    assert held == named == (final.st_dev, final.st_ino)


KILLED_WRITER = """
import json, pathlib, sys, time
from vorn_builder import autoset

def dump(obj, f, **kwargs):
    f.write("{")
    f.flush()
    print("writing", flush=True)
    time.sleep(600)

autoset.json = type("Slow", (), {"load": staticmethod(json.load), "dump": staticmethod(dump)})
autoset.write_default_config(pathlib.Path(sys.argv[1]))
"""


def test_temporary_file_of_a_killed_writer_removed_by_the_next(autoset, home):
    config_dir = home / "config"
    writer = subprocess.Popen([sys.executable, "-P", "-c", KILLED_WRITER, str(home)],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "writing\n"
        [held] = [name for name in listing(config_dir) if name.endswith(".tmp")]
        # The writer is still at work: its file stays.
        autoset.write_default_config(home)
        assert listing(config_dir) == sorted(["config.json", held])
        writer.kill()
        writer.wait(timeout=60)
    finally:
        writer.kill()
        writer.wait(timeout=60)
        writer.stdout.close()
    autoset.write_default_config(home, "gui")
    assert listing(config_dir) == ["config.json"]
    assert json.loads(config_path(home).read_text()) == {"default_mode": "gui"}


# ---------------------------------------------------------------------------
# Durable and retried: the system calls of a write, with interruptions injected

STRACE = shutil.which("strace")
WRITE_IN_CHILD = ("import pathlib, sys\nfrom vorn_builder import autoset\n"
                  "autoset.write_default_config(pathlib.Path(sys.argv[1]))")
SYSCALL = re.compile(r"^(?:\d+ +)?(\w+)\((\d+)[,)].*= (-?\d+)( EINTR)?")


@pytest.mark.skipif(STRACE is None, reason="needs strace")
@pytest.mark.parametrize(
    ("inject", "expected"),
    [
        pytest.param(None, ["fsync file", "renameat dir", "fsync dir"], id="plain"),
        pytest.param("fsync:error=EINTR:when=1",
                     ["fsync file EINTR", "fsync file", "renameat dir", "fsync dir"],
                     id="file-fsync-interrupted"),
        pytest.param("renameat:error=EINTR:when=1",
                     ["fsync file", "renameat dir EINTR", "renameat dir", "fsync dir"],
                     id="rename-interrupted"),
        pytest.param("fsync:error=EINTR:when=2",
                     ["fsync file", "renameat dir", "fsync dir EINTR", "fsync dir"],
                     id="directory-fsync-interrupted"),
    ],
)
def test_write_is_durable_and_retried_when_interrupted(home, tmp_path, inject, expected):
    put_config(home, SETTINGS)
    trace = tmp_path / "trace"
    command = [STRACE, "-f", "-qq", "-o", str(trace), "-e", "trace=fsync,renameat,rename"]
    if inject:
        command += ["-e", f"inject={inject}"]
    done = subprocess.run(command + [sys.executable, "-P", "-c", WRITE_IN_CHILD, str(home)],
                          capture_output=True, text=True, timeout=120)
    if not trace.exists() or (done.returncode != 0 and "ptrace" in done.stderr.lower()):
        pytest.skip(f"strace cannot trace here: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    assert config_path(home).read_bytes() == WITH_MODE
    assert listing(home / "config") == ["config.json"]
    calls = [m.groups() for line in trace.read_text().splitlines()
             if (m := SYSCALL.match(line))]
    # The directory is the one the rename went through; the file any other fd.
    dir_fd = next(fd for name, fd, _, _ in calls if name == "renameat")
    assert [f"{name} {'dir' if fd == dir_fd else 'file'}{' EINTR' if eintr else ''}"
            for name, fd, _, eintr in calls] == expected


# ---------------------------------------------------------------------------
# Traceback entries

def test_traceback_of_dump_after_swallowed_read(autoset, home):
    """The read's failure leaves no trace: the later dump error has only the
    write block's entries and no context."""
    put_config(home, b"{malformed")
    with pytest.raises(TypeError) as info:
        autoset.write_default_config(home, object())
    assert module_lines(info.value) == [24, 25]
    assert info.value.__context__ is None


def test_traceback_of_dump(autoset, home):
    with pytest.raises(TypeError) as info:
        autoset.write_default_config(home, object())
    entries = traceback.extract_tb(info.value.__traceback__)
    # The caller's frame, then the block's entry (24) holding the body's entry
    # (25, added first), then the frames of the dump itself.
    assert entries[0].name == test_traceback_of_dump.__name__
    assert [(e.filename, e.lineno, e.name) for e in entries[1:3]] == [
        ("vorn_builder/autoset", 24, FUNC_NAME), ("vorn_builder/autoset", 25, FUNC_NAME)]
    assert entries[3].filename == json.__file__ and entries[3].name == "dump"


def test_traceback_of_item_assignment(autoset, home):
    put_config(home, b"[]")
    with pytest.raises(TypeError) as info:
        autoset.write_default_config(home)
    entries = traceback.extract_tb(info.value.__traceback__)
    assert [(e.filename, e.lineno, e.name) for e in entries[1:]] == [
        ("vorn_builder/autoset", 22, FUNC_NAME)]


# ---------------------------------------------------------------------------
# The handled exception: exactly what the same `with` statements give in Python

def python_writer(vorn_dir: pathlib.Path, mode: Any = "engine") -> None:
    """The read and the write as plain `with` statements, for comparison."""
    config_file = vorn_dir / "config" / "config.json"
    config: Any = {}
    try:
        with open(config_file, "r") as f:
            config = json.load(f)
    except Exception:
        pass
    config["default_mode"] = mode
    with open(config_file, "w") as f:
        json.dump(config, f, indent=4)


class Outer(ValueError):
    """An exception a weak reference can watch."""


class Suspend:
    def __await__(self):
        yield


def _observe(write: Callable[..., None], home: pathlib.Path, mode: Any) -> list[str]:
    """What the caller sees right after the call (the handled exception, and the
    context of an error the call raised); descriptions only, so that nothing
    here keeps an exception alive."""
    seen = []
    try:
        write(home, mode)
        seen.append("returned")
    except TypeError as error:
        seen.append(f"raised, context {error.__context__!r}")
    seen.append(f"handled {sys.exception()!r}")
    return seen


def _after_resuming(seen: list[str]) -> None:
    seen.append(f"handled on resuming {sys.exception()!r}")
    try:
        raise KeyError("later")
    except KeyError as later:
        seen.append(f"later context {later.__context__!r}")


def _in_plain_call(write, home, mode):
    seen = _observe(write, home, mode)
    _after_resuming(seen)
    return seen


def _generator(write, home, mode):
    seen = _observe(write, home, mode)
    yield
    _after_resuming(seen)
    yield seen


async def _coroutine(write, home, mode):
    seen = _observe(write, home, mode)
    await Suspend()
    _after_resuming(seen)
    return seen


def _drive(runner: str, write, home, mode) -> tuple[list[str], bool]:
    """Starts the runner inside an `except` block and, for a generator or a
    coroutine, finishes it outside. Returns what it saw and whether the outer
    exception outlived its `except` block."""
    outer = Outer("outer")
    kept = weakref.ref(outer)
    try:
        raise outer
    except Outer:
        if runner == "plain":
            seen = _in_plain_call(write, home, mode)
        elif runner == "generator":
            task = _generator(write, home, mode)
            next(task)
        else:
            task = _coroutine(write, home, mode)
            task.send(None)
    del outer
    alive = kept() is not None
    if runner == "generator":
        seen = next(task)
    elif runner == "coroutine":
        with pytest.raises(StopIteration) as done:
            task.send(None)
        seen = done.value.value
    return seen, alive


@pytest.mark.parametrize("runner", ["plain", "generator", "coroutine"])
@pytest.mark.parametrize(
    ("existing", "mode"),
    [pytest.param(b"{malformed", "engine", id="swallowed-read-error"),
     pytest.param(b"{}", object(), id="raised-dump-error")],
)
def test_handled_exception_as_with_statement_gives(autoset, tmp_path, runner, existing, mode):
    results = {}
    for name, write in (("extension", autoset.write_default_config), ("python", python_writer)):
        home = tmp_path / name
        put_config(home, existing)
        results[name] = _drive(runner, write, home, mode)
    assert results["extension"] == results["python"]
    seen, alive = results["extension"]
    # Only a plain call is still inside the except block of `outer` afterwards;
    # a generator or coroutine resumed outside it sees nothing handled.
    outer = repr(Outer("outer"))
    after = outer if runner == "plain" else "None"
    first = "returned" if mode == "engine" else f"raised, context {outer}"
    assert seen == [first, f"handled {outer}", f"handled on resuming {after}",
                    f"later context {after}"]
    assert not alive


# ---------------------------------------------------------------------------
# References and memory over many calls

def _raise_fresh(exc_type: type[BaseException]) -> Callable[..., Any]:
    def fail(*args: Any, **kwargs: Any) -> Any:
        raise exc_type("fresh")
    return fail


def _partial_dump(obj: Any, f: Any, **kwargs: Any) -> None:
    f.write("{\n")
    raise OSError(errno.ENOSPC, "No space left on device")


def _case_success(autoset, home, objs):
    put_config(home, b'{"theme": "dark", "nested": {"a": [1, 2]}, "default_mode": "gui"}')
    return lambda: autoset.write_default_config(objs.home, objs.mode), None


def _case_fresh_file(autoset, home, objs):
    def call():
        config_path(home).unlink(missing_ok=True)
        autoset.write_default_config(vorn_dir=objs.home, mode=objs.mode)
    return call, None


def _case_bad_json(autoset, home, objs):
    def call():
        put_config(home, b'{"theme": ')
        (home / "config" / "config.json.bak").unlink(missing_ok=True)
        autoset.write_default_config(objs.home, objs.mode)
    return call, None


def _case_load_raises(autoset, home, objs):
    put_config(home, b"{}")
    autoset.json = SimpleNamespace(load=_raise_fresh(KeyboardInterrupt), dump=json.dump)
    return lambda: autoset.write_default_config(objs.home, objs.mode), KeyboardInterrupt


def _case_array(autoset, home, objs):
    put_config(home, b"[1, 2]")
    return lambda: autoset.write_default_config(objs.home, objs.mode), TypeError


def _case_unserialisable(autoset, home, objs):
    put_config(home, b'{"theme": "dark"}')
    return lambda: autoset.write_default_config(objs.home, objs.other), TypeError


def _case_partial_dump(autoset, home, objs):
    put_config(home, b'{"theme": "dark"}')
    autoset.json = SimpleNamespace(load=json.load, dump=_partial_dump)
    return lambda: autoset.write_default_config(objs.home, objs.mode), OSError


def _case_no_json(autoset, home, objs):
    put_config(home, b'{"theme": "dark"}')
    del autoset.json
    return lambda: autoset.write_default_config(objs.home, objs.mode), NameError


def _case_config_is_file(autoset, home, objs):
    home.mkdir(parents=True)
    (home / "config").write_bytes(b"x")
    return lambda: autoset.write_default_config(objs.home, objs.mode), FileExistsError


def _case_socket_file(autoset, home, objs):
    config_path(home).parent.mkdir(parents=True)
    os.mknod(config_path(home), stat.S_IFSOCK | 0o600)
    return lambda: autoset.write_default_config(objs.home, objs.mode), OSError


def _case_text_home(autoset, home, objs):
    return lambda: autoset.write_default_config(objs.text_home, objs.mode), TypeError


def _case_too_many(autoset, home, objs):
    return lambda: autoset.write_default_config(objs.home, objs.mode, objs.other), TypeError


def _case_unexpected_keyword(autoset, home, objs):
    return lambda: autoset.write_default_config(objs.home, **{objs.key: objs.mode}), TypeError


def _case_multiple_values(autoset, home, objs):
    return lambda: autoset.write_default_config(objs.home, vorn_dir=objs.home), TypeError


def _case_missing_home(autoset, home, objs):
    return lambda: autoset.write_default_config(mode=objs.mode), TypeError


@pytest.mark.parametrize(
    "case",
    [_case_success, _case_fresh_file, _case_bad_json, _case_load_raises, _case_array,
     _case_unserialisable, _case_partial_dump, _case_no_json, _case_config_is_file,
     _case_socket_file,
     _case_text_home, _case_too_many, _case_unexpected_keyword, _case_multiple_values,
     _case_missing_home],
    ids=lambda case: case.__name__.removeprefix("_case_").replace("_", "-"),
)
def test_references_and_memory_steady(autoset, home, case):
    objs = SimpleNamespace(
        home=pathlib.Path(str(home)),
        text_home=fresh_text(str(home)),
        mode=fresh_text("engine-x"),
        other=object(),
        key=fresh_text("bogus_key"),
    )
    call, exc_type = case(autoset, home, objs)

    def run(times: int) -> None:
        for _ in range(times):
            if exc_type is None:
                call()
                continue
            try:
                call()
            except exc_type:
                pass
            else:
                raise AssertionError(f"{exc_type.__name__} not raised")

    def blocks() -> int:
        gc.collect()
        return sys.getallocatedblocks()

    # The interpreter's own caches (file objects, the encoder, type caches) keep
    # growing for some hundred calls before they level off; a leak never does.
    for _ in range(20):
        before = blocks()
        run(100)
        if blocks() - before <= 5:
            break
    counts = {name: sys.getrefcount(obj) for name, obj in vars(objs).items()}
    # Another thread of the process (a parallel test worker's channel) allocates as it
    # likes: a leak grows on every try, that noise does not.
    for _ in range(3):
        before = blocks()
        run(300)
        grown = blocks() - before
        if grown < 30:
            break
    assert grown < 30
    assert {name: sys.getrefcount(obj) for name, obj in vars(objs).items()} == counts
