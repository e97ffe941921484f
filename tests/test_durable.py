"""Durable writes, numbered backups, locks and bounded reads of the package's own files."""

from __future__ import annotations

import errno
import fcntl
import os
import socket
import stat
import time
from pathlib import Path

import pytest
from blocking import deadline, held_by_child, make_char_device

from vorn_builder import durable


def temp_of(path: Path, tag: str) -> Path:
    return path.parent / f"{durable.temp_prefix(path)}{tag}{durable.TEMP_SUFFIX}"


def mode_of(path: Path) -> int:
    return stat.S_IMODE(path.lstat().st_mode)


class TestWrite:
    @pytest.mark.parametrize(
        ("existing_mode", "given_mode", "umask", "expected"),
        [
            pytest.param(None, None, 0o000, 0o600, id="new-file-private-whatever-the-umask"),
            pytest.param(None, None, 0o077, 0o600, id="new-file-strict-umask"),
            pytest.param(0o644, None, 0o077, 0o644, id="replaced-file-keeps-its-mode"),
            pytest.param(0o400, None, 0o022, 0o400, id="read-only-file-stays-read-only"),
            pytest.param(0o644, 0o640, 0o022, 0o640, id="given-mode-wins"),
        ],
    )
    def test_mode(
        self, tmp_path: Path, existing_mode: int | None, given_mode: int | None, umask: int, expected: int
    ) -> None:
        path = tmp_path / "record.json"
        if existing_mode is not None:
            path.write_text("old")
            path.chmod(existing_mode)
        old_umask = os.umask(umask)
        try:
            durable.write_text(path, "new", given_mode)
        finally:
            os.umask(old_umask)
        assert path.read_text() == "new"
        assert mode_of(path) == expected
        assert sorted(p.name for p in tmp_path.iterdir()) == ["record.json"]

    def test_json_layout(self, tmp_path: Path) -> None:
        durable.write_json(tmp_path / "r.json", {"b": [1, 2], "a": "é"})
        assert (tmp_path / "r.json").read_text(encoding="utf-8") == (
            '{\n    "b": [\n        1,\n        2\n    ],\n    "a": "\\u00e9"\n}\n'
        )

    def test_stale_temporaries_are_removed_but_never_one_a_live_writer_holds(self, tmp_path: Path) -> None:
        path = tmp_path / "components.json"
        killed = [temp_of(path, "0123456789ab"), temp_of(path, "fedcba987654")]
        for temp in killed:
            temp.write_text("half of a record")
        live = temp_of(path, "a1b2c3d4e5f6")
        others = [tmp_path / ".components.json.notes", temp_of(tmp_path / "config.json", "0123456789ab"),
                  tmp_path / "components.json.tmp"]
        for other in others:
            other.write_text("not a temporary file of components.json")
        with held_by_child(live):
            durable.write_json(path, {"components": {}})
            assert live.exists()
        assert not any(temp.exists() for temp in killed)
        assert all(other.exists() for other in others)
        assert durable.remove_stale_temps(path) == [live]

    def test_a_temporary_removed_before_its_writer_locked_it_is_made_again(
        self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        # Another writer's cleanup can take a just-created, not yet locked file for a
        # leftover; the write must still land.
        path = tmp_path / "components.json"
        real_flock = fcntl.flock
        raced: list[str] = []

        def flock_after_a_cleanup(fd: int, operation: int) -> None:
            if operation == fcntl.LOCK_EX and not raced:
                raced.extend(p.name for p in tmp_path.iterdir() if durable.is_temp_name(p))
                for name in raced:
                    os.unlink(tmp_path / name)
            real_flock(fd, operation)

        monkeypatch.setattr(durable.fcntl, "flock", flock_after_a_cleanup)
        durable.write_text(path, "whole")
        assert len(raced) == 1
        assert path.read_text() == "whole"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["components.json"]

    @pytest.mark.parametrize(
        ("failing", "error", "raised"),
        [
            pytest.param("write", errno.ENOSPC, OSError, id="disk-full-while-writing"),
            pytest.param("fsync", errno.EIO, OSError, id="io-error-on-fsync"),
            pytest.param("open", errno.EACCES, PermissionError, id="folder-not-writable"),
        ],
    )
    def test_errors_name_the_file_not_its_temporary(
        self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, failing: str, error: int, raised: type
    ) -> None:
        path = tmp_path / "components.json"
        path.write_text("old")
        real = getattr(os, failing)

        def fail(*args: object, **kwargs: object) -> object:
            target = args[0]
            if failing == "open" and not durable.is_temp_name(os.fspath(target)):
                return real(*args, **kwargs)
            raise OSError(error, os.strerror(error), os.fspath(target) if failing == "open" else None)

        monkeypatch.setattr(os, failing, fail)
        with pytest.raises(raised) as caught:
            durable.write_text(path, "new")
        monkeypatch.undo()
        assert (caught.value.errno, caught.value.filename) == (error, str(path))
        assert path.read_text() == "old"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["components.json"]


class TestMoveAside:
    def test_numbered_names_never_replace_an_earlier_copy(self, tmp_path: Path) -> None:
        path = tmp_path / "components.json"
        kept = []
        for content in ["first", "second", "third"]:
            path.write_text(content)
            kept.append(durable.move_aside(path, ".damaged"))
        assert [p.name for p in kept] == ["components.json.damaged", "components.json.damaged.1",
                                          "components.json.damaged.2"]
        assert [p.read_text() for p in kept] == ["first", "second", "third"]
        assert not path.exists()

    def test_a_name_taken_at_the_last_moment_is_skipped(
        self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        path = tmp_path / "config.json"
        path.write_text("damaged")
        taken = tmp_path / "config.json.bak"
        real_numbered_name = durable.numbered_name

        def racing(target: Path, suffix: str) -> Path:
            # Another process takes the free name between the look and the move.
            free = real_numbered_name(target, suffix)
            if free == taken:
                taken.write_text("another process's copy")
            return free

        monkeypatch.setattr(durable, "numbered_name", racing)
        assert durable.move_aside(path, ".bak") == tmp_path / "config.json.bak.1"
        assert taken.read_text() == "another process's copy"
        assert (tmp_path / "config.json.bak.1").read_text() == "damaged"

    def test_a_link_is_moved_itself(self, tmp_path: Path) -> None:
        target = tmp_path / "elsewhere"
        target.write_text("kept where it is")
        (tmp_path / "config.json").symlink_to(target)
        kept = durable.move_aside(tmp_path / "config.json", ".bak")
        assert kept.is_symlink() and os.readlink(kept) == str(target)
        assert target.read_text() == "kept where it is"


class TestLocked:
    def test_waits_with_a_message_then_gives_up_naming_the_lock(self, tmp_path: Path) -> None:
        lock_file = tmp_path / ".lock"
        waits: list[str] = []
        with held_by_child(lock_file), deadline(10):
            started = time.monotonic()
            with pytest.raises(TimeoutError) as raised:
                with durable.locked(lock_file, timeout=0.3, on_wait=lambda: waits.append("waiting")):
                    pytest.fail("entered a lock another process holds")
            assert time.monotonic() - started >= 0.3
        assert waits == ["waiting"]
        assert raised.value.filename == str(lock_file)
        assert "another vorn-builder process" in str(raised.value)

    def test_free_lock_is_taken_without_a_message_and_made_private(self, tmp_path: Path) -> None:
        lock_file = tmp_path / ".lock"
        waits: list[str] = []
        with durable.locked(lock_file, timeout=0, on_wait=lambda: waits.append("waiting")):
            probe = os.open(lock_file, os.O_RDONLY)
            try:
                with pytest.raises(BlockingIOError):
                    fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
            finally:
                os.close(probe)
        assert waits == []
        assert mode_of(lock_file) == 0o600

    def test_the_lock_is_taken_once_its_holder_ends(self, tmp_path: Path) -> None:
        lock_file = tmp_path / ".lock"
        waits: list[str] = []
        with held_by_child(lock_file, seconds=0.5), deadline(10):
            with durable.locked(lock_file, timeout=30, on_wait=lambda: waits.append("waiting")):
                pass
        assert waits == ["waiting"]


    def test_a_close_error_after_a_locked_write_is_not_a_failed_write(
        self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        path = tmp_path / "components.json"
        path.write_text("old")
        real_close = os.close
        with durable.locked(tmp_path / "components.json.lock"):
            durable.write_text(path, "new")
            monkeypatch.setattr(os, "close", close_then_fail(real_close))
        monkeypatch.undo()
        assert path.read_text() == "new"

    def test_an_error_inside_the_block_wins_over_a_close_error(
        self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
    ) -> None:
        real_close = os.close
        with pytest.raises(ValueError, match="inside"):
            with durable.locked(tmp_path / ".lock"):
                monkeypatch.setattr(os, "close", close_then_fail(real_close))
                raise ValueError("inside")
        monkeypatch.undo()
        # The lock was let go all the same: another taker gets it at once.
        with durable.locked(tmp_path / ".lock", timeout=0):
            pass


def bound_socket(path: Path) -> None:
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(str(path))


class TestReadRegular:
    @pytest.mark.parametrize(
        ("make", "message"),
        [
            pytest.param(lambda p: os.mkfifo(p), "a FIFO", id="fifo"),
            pytest.param(lambda p: p.mkdir(), "a folder", id="folder"),
            pytest.param(lambda p: bound_socket(p), "a socket", id="socket"),
            pytest.param(make_char_device, "a character device", id="device"),
            pytest.param(lambda p: p.write_bytes(b"x" * 101), "larger than 100 bytes", id="too-large"),
        ],
    )
    def test_anything_but_a_small_regular_file_is_refused_at_once(
        self, tmp_path: Path, make, message: str
    ) -> None:
        path = tmp_path / "config.json"
        make(path)
        with deadline(10), pytest.raises(OSError, match=message) as raised:
            durable.read_regular(path, limit=100)
        assert raised.value.filename == str(path)

    def test_a_regular_file_and_a_link_to_one_are_read(self, tmp_path: Path) -> None:
        (tmp_path / "real.json").write_bytes(b"x" * 100)
        (tmp_path / "link.json").symlink_to("real.json")
        assert durable.read_regular(tmp_path / "real.json", limit=100) == b"x" * 100
        assert durable.read_regular(tmp_path / "link.json", limit=100) == b"x" * 100
        with pytest.raises(FileNotFoundError):
            durable.read_regular(tmp_path / "missing.json")

    @pytest.mark.parametrize(
        ("make", "options", "message"),
        [
            pytest.param(lambda p: p.symlink_to("real.json"), {"follow_links": False},
                         "not a regular file but a symbolic link", id="link-not-followed"),
            pytest.param(lambda p: p.symlink_to("fifo"), {}, "a FIFO", id="link-to-a-fifo"),
            pytest.param(lambda p: (p.write_bytes(b"k"), p.chmod(0o640)), {"private": True},
                         "other users may read it", id="not-private"),
        ],
    )
    def test_links_and_shared_files_are_refused_where_asked(
        self, tmp_path: Path, make, options: dict, message: str
    ) -> None:
        (tmp_path / "real.json").write_bytes(b"{}")
        os.mkfifo(tmp_path / "fifo")
        path = tmp_path / "config.json"
        make(path)
        with deadline(10), pytest.raises(OSError, match=message) as raised:
            durable.read_regular(path, **options)
        assert raised.value.filename == str(path)

    def test_open_regular_streams_a_file_of_any_size(self, tmp_path: Path) -> None:
        path = tmp_path / "model.gguf"
        path.write_bytes(b"x" * 1000)
        with durable.open_regular(path, None) as reader:
            assert reader.read() == b"x" * 1000
        with pytest.raises(OSError, match="larger than 999 bytes"):
            durable.open_regular(path, 999)


def close_then_fail(real_close):
    """os.close as NFS can make it: the descriptor is closed, and EIO reported."""

    def close(fd: int) -> None:
        real_close(fd)
        raise OSError(errno.EIO, os.strerror(errno.EIO))

    return close


class TestCloseAfterRename:
    @pytest.mark.parametrize(
        "write",
        [
            pytest.param(lambda source, path: durable.write_text(path, "new"), id="write-text"),
            pytest.param(lambda source, path: durable.copy_file(source, path), id="copy"),
            pytest.param(lambda source, path: durable.copy_file(source, path, hard_link=True), id="hard-link"),
            pytest.param(lambda source, path: durable.move_into_place(source, path), id="move-into-place"),
        ],
    )
    def test_a_close_error_after_the_rename_is_not_a_failed_write(
        self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, write
    ) -> None:
        source = tmp_path / "new.json"
        source.write_text("new")
        path = tmp_path / "components.json"
        path.write_text("old")
        monkeypatch.setattr(os, "close", close_then_fail(os.close))
        write(source, path)  # raises nothing
        monkeypatch.undo()
        assert path.read_text() == "new"
        assert not [name for name in os.listdir(tmp_path) if durable.is_temp_name(name)]


def failing(error: int):
    """A system call that fails with ``error``."""

    def fail(*args: object) -> int:
        raise OSError(error, os.strerror(error))

    return fail


class TestCopy:
    @pytest.mark.parametrize(
        ("no_clone", "copy_range"),
        [
            pytest.param(errno.EOPNOTSUPP, "works", id="no-clone-then-copy-in-the-kernel"),
            pytest.param(errno.EXDEV, errno.EXDEV, id="no-clone-no-kernel-copy-across-file-systems"),
            pytest.param(errno.ENOTTY, errno.ENOSYS, id="old-kernel"),
            pytest.param(errno.EINVAL, "copies-nothing", id="kernel-copy-of-nothing"),
            pytest.param(errno.EOPNOTSUPP, "missing", id="no-copy-file-range-at-all"),
        ],
    )
    def test_every_way_down_gives_the_same_bytes(
        self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, no_clone: int, copy_range: object
    ) -> None:
        source = tmp_path / "model.gguf"
        source.write_bytes(os.urandom(2 * durable.COPY_CHUNK + 12345))

        monkeypatch.setattr(fcntl, "ioctl", failing(no_clone))
        if copy_range == "missing":
            monkeypatch.delattr(os, "copy_file_range")
        elif copy_range == "copies-nothing":
            monkeypatch.setattr(os, "copy_file_range", lambda *args: 0)
        elif isinstance(copy_range, int):
            monkeypatch.setattr(os, "copy_file_range", failing(copy_range))
        target = tmp_path / "installed.gguf"
        assert durable.copy_file(source, target) == "copied"
        assert target.read_bytes() == source.read_bytes()

    def test_a_full_disk_is_an_error_naming_the_copy(self, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        source = tmp_path / "model.gguf"
        source.write_bytes(b"x" * 4096)

        monkeypatch.setattr(fcntl, "ioctl", failing(errno.EOPNOTSUPP))
        monkeypatch.setattr(os, "copy_file_range", failing(errno.ENOSPC))
        target = tmp_path / "installed.gguf"
        with pytest.raises(OSError) as raised:
            durable.copy_file(source, target)
        assert (raised.value.errno, raised.value.filename) == (errno.ENOSPC, str(target))
        assert sorted(os.listdir(tmp_path)) == ["model.gguf"]

    def test_a_fifo_source_is_refused_at_once(self, tmp_path: Path) -> None:
        os.mkfifo(tmp_path / "model.gguf")
        with deadline(10), pytest.raises(OSError, match="a FIFO"):
            durable.copy_file(tmp_path / "model.gguf", tmp_path / "installed.gguf")
