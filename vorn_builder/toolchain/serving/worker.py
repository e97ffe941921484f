"""Worker machines for the engine's RPC backend: `vorn-builder worker`, and what `serve`
and `hardware` ask of a worker.

A worker is the engine's ``ggml-rpc-server``: it holds and computes the layers a
llama-server started with ``--rpc HOST:PORT`` gives it. Its protocol has no
authentication and no encryption, so it listens on loopback unless the user says the
network is trusted; no layer of this package's own is put over it.

Before a server attaches, a worker is asked the protocol's hello and its devices'
memory, with a deadline. It serves one client at a time: one that a server holds
accepts a connection and then never answers, so it is never asked while attached.
While attached it is watched passively, through the server's own connection to it
(``/proc/PID/net/tcp``): a worker that died has closed its end.
"""

from __future__ import annotations

import argparse
import contextlib
import ipaddress
import os
import signal
import socket
import struct
import subprocess
import time
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path

from ... import reporter
from ...home import home_from, log_dir
from ...process import wait_noticing_signals
from .address import is_loopback

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 50052
HELLO_TIMEOUT = 3.0
READY_TIMEOUT = 30.0
STOP_TIMEOUT = 10.0
# A request: the command (1 byte), the size of its input (8 bytes), the input; an
# answer: its size (8 bytes), then the data. Little-endian, as the engine lays it out.
CMD_GET_DEVICE_MEMORY = 11
CMD_HELLO = 14
CMD_DEVICE_COUNT = 15
# Transport capabilities that both sides exchange in the hello; zeros ask for plain TCP.
HELLO_CAPS_SIZE = 24
# What a worker may report of itself; a worker that reports more is not believed (a
# count of 2**32 - 1 devices would have the probe ask for ever).
MAX_DEVICES = 64
MAX_DEVICE_BYTES = 1 << 50
# The kernel's state of a TCP connection whose far end has closed it.
TCP_CLOSE_WAIT = "08"
PORT_SECURITY = (
    "anyone who can reach {address} gets the use of this machine through the engine's protocol,"
    " which has no password and no encryption: run it on a network you trust, never on one open to others"
)


class WorkerError(Exception):
    """A worker address or option the user can fix, told in one line."""


class NoAnswer(Exception):
    """A worker that did not answer the hello; the text says how."""


@dataclass(frozen=True)
class WorkerAddress:
    host: str
    port: int

    def __str__(self) -> str:
        return f"{self.host}:{self.port}"


@dataclass(frozen=True)
class WorkerInfo:
    """A worker that answered, as it reports itself."""

    address: WorkerAddress
    version: str
    # Free and total bytes of each of its devices.
    devices: tuple[tuple[int, int], ...]

    @property
    def free_bytes(self) -> int:
        return sum(free for free, _ in self.devices)

    @property
    def total_bytes(self) -> int:
        return sum(total for _, total in self.devices)


# --- addresses ----------------------------------------------------------------------


def parse_address(text: str) -> WorkerAddress:
    """``HOST:PORT`` as the engine takes it (it splits at the first colon: no IPv6 literal)."""
    host, colon, port_text = text.strip().partition(":")
    if not colon or not host or not port_text:
        raise WorkerError(f"a worker is given as HOST:PORT, got {text!r}")
    if ":" in port_text or host.startswith("["):
        raise WorkerError(f"the engine takes no IPv6 address for a worker ({text!r}): give its name or IPv4 address")
    if not port_text.isdigit() or not 0 < int(port_text) <= 65535:
        raise WorkerError(f"a worker's port is a number from 1 to 65535, got {port_text!r} in {text!r}")
    return WorkerAddress(host, int(port_text))


def parse_workers(text: str) -> list[WorkerAddress]:
    """The workers of ``H:P[,H:P...]``, each once, in the order given."""
    found: list[WorkerAddress] = []
    for part in text.split(","):
        address = parse_address(part)
        if address not in found:
            found.append(address)
    return found


def check_bind_host(host: str, trusted_network: bool) -> str:
    """The IPv4 address the worker listens on (the engine binds no name nor IPv6):
    loopback always, any other only on a network the user says is trusted."""
    address = "127.0.0.1" if host.lower() == "localhost" else host
    try:
        ipaddress.IPv4Address(address)
    except ValueError:
        raise WorkerError(f"a worker listens on an IPv4 address (the engine takes no name or IPv6), got {host!r}") from None
    if not is_loopback(address) and not trusted_network:
        raise WorkerError(
            f"refusing to listen on {host}: the engine's worker protocol has no password and no encryption,"
            " so anyone who reaches the port gets the use of this machine; on a network you trust,"
            " add --trusted-network"
        )
    return address


# --- the protocol's hello -------------------------------------------------------------


def _exchange(sock: socket.socket, command: int, payload: bytes, answer_size: int, deadline: float) -> bytes:
    _time_left(sock, deadline)
    sock.sendall(struct.pack("<BQ", command, len(payload)) + payload)
    head = _read(sock, 8, deadline)
    (size,) = struct.unpack("<Q", head)
    if size != answer_size:
        raise NoAnswer(f"answered command {command} with {size} bytes where {answer_size} were due")
    return _read(sock, size, deadline)


def _time_left(sock: socket.socket, deadline: float) -> None:
    """Bounds the next step by what is left of the one deadline of the whole probe, so
    that a worker dripping its bytes cannot stretch it."""
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError
    sock.settimeout(left)


def _read(sock: socket.socket, count: int, deadline: float) -> bytes:
    data = b""
    while len(data) < count:
        _time_left(sock, deadline)
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise NoAnswer("closed the connection without an answer")
        data += chunk
    return data


def hello(address: WorkerAddress, timeout: float = HELLO_TIMEOUT) -> WorkerInfo:
    """The worker's version and memory; NoAnswer when it does not give them in ``timeout`` s."""
    deadline = time.monotonic() + timeout
    try:
        with socket.create_connection((address.host, address.port), timeout=timeout) as sock:
            answer = _exchange(sock, CMD_HELLO, bytes(HELLO_CAPS_SIZE), 4 + HELLO_CAPS_SIZE, deadline)
            major, minor, patch = answer[:3]
            (count,) = struct.unpack("<I", _exchange(sock, CMD_DEVICE_COUNT, b"", 4, deadline))
            if not 0 < count <= MAX_DEVICES:
                raise NoAnswer(f"reports {count} devices, where a worker has 1 to {MAX_DEVICES}")
            devices = []
            for device in range(count):
                answer = _exchange(sock, CMD_GET_DEVICE_MEMORY, struct.pack("<I", device), 16, deadline)
                free, total = struct.unpack("<QQ", answer)
                if not free <= total <= MAX_DEVICE_BYTES:
                    raise NoAnswer(f"reports {free} bytes free of {total} on device {device}, which cannot be")
                devices.append((free, total))
    except TimeoutError:
        raise NoAnswer(f"no answer within {timeout:g} s (frozen, or held by another server)") from None
    except ConnectionRefusedError:
        raise NoAnswer("nothing listens there (connection refused)") from None
    except socket.gaierror as exc:
        raise NoAnswer(f"its name does not resolve: {exc.strerror}") from None
    except OSError as exc:
        raise NoAnswer(exc.strerror or str(exc)) from None
    return WorkerInfo(address, f"{major}.{minor}.{patch}", tuple(devices))


def probe_workers(
    addresses: Sequence[WorkerAddress], timeout: float = HELLO_TIMEOUT
) -> tuple[list[WorkerInfo], list[tuple[WorkerAddress, str]]]:
    """The workers that answer the hello (in the order given) and why each other one did not."""
    if not addresses:
        return [], []
    # Here, not at the top: `serve` without workers needs no pool (nor the logging it loads).
    from concurrent.futures import ThreadPoolExecutor

    def ask(address: WorkerAddress) -> WorkerInfo | str:
        try:
            return hello(address, timeout)
        except NoAnswer as exc:
            return str(exc)

    with ThreadPoolExecutor(max_workers=len(addresses)) as pool:
        results = list(pool.map(ask, addresses))
    answering = [r for r in results if isinstance(r, WorkerInfo)]
    lost = [(a, r) for a, r in zip(addresses, results) if isinstance(r, str)]
    return answering, lost


def memory_text(info: WorkerInfo) -> str:
    return f"{info.free_bytes / 1024**3:.1f} GB free of {info.total_bytes / 1024**3:.1f} GB"


# --- watching a worker through the server's connection -----------------------------------


def _kernel_address(address: WorkerAddress) -> set[str]:
    """The worker as ``/proc/net/tcp`` writes a remote end: IPv4 in the host's byte order."""
    try:
        infos = socket.getaddrinfo(address.host, address.port, socket.AF_INET, socket.SOCK_STREAM)
    except OSError:
        return set()
    found = set()
    for info in infos:
        packed = socket.inet_aton(str(info[4][0]))
        found.add(f"{struct.unpack('=I', packed)[0]:08X}:{address.port:04X}")
    return found


def resolve_for_watching(addresses: Iterable[WorkerAddress]) -> dict[str, WorkerAddress]:
    return {key: address for address in addresses for key in _kernel_address(address)}


def closed_workers(pid: int, watched: dict[str, WorkerAddress], proc_root: Path = Path("/proc")) -> list[WorkerAddress]:
    """The workers whose end of a connection held by process ``pid`` has closed: the
    worker ended (a frozen one keeps its connection open, and is found by a probe instead)."""
    if not watched:
        return []
    inodes = set()
    try:
        for entry in (proc_root / str(pid) / "fd").iterdir():
            # A descriptor may close while the list is read (the listing's own does).
            with contextlib.suppress(OSError):
                link = os.readlink(entry)
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
        table = (proc_root / str(pid) / "net" / "tcp").read_text()
    except OSError:
        return []
    lost: list[WorkerAddress] = []
    for line in table.splitlines()[1:]:
        fields = line.split()
        if len(fields) < 10 or fields[9] not in inodes or fields[3] != TCP_CLOSE_WAIT:
            continue
        address = watched.get(fields[2])
        if address is not None and address not in lost:
            lost.append(address)
    return lost


# --- a worker on this machine ------------------------------------------------------------

# The kernel's state of a TCP socket that listens.
TCP_LISTEN = "0A"


def is_this_machine(host: str) -> bool:
    """Whether ``host`` is one of this machine's own addresses: loopback, or an address a
    socket here can be bound to."""
    if is_loopback(host):
        return True
    try:
        infos = socket.getaddrinfo(host, None, socket.AF_INET, socket.SOCK_STREAM)
    except OSError:
        return False
    for info in infos:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
            try:
                sock.bind((str(info[4][0]), 0))
            except OSError:
                continue
            return True
    return False


def _listening_inodes(port: int, proc_root: Path) -> set[str]:
    try:
        table = (proc_root / "net" / "tcp").read_text()
    except OSError:
        return set()
    found = set()
    for line in table.splitlines()[1:]:
        fields = line.split()
        if len(fields) >= 10 and fields[3] == TCP_LISTEN and fields[1].rsplit(":", 1)[-1] == f"{port:04X}":
            found.add(fields[9])
    return found


def threads_of_argv(argv: Sequence[str], default: int) -> int:
    """The threads a ggml-rpc-server command line gives it (``-t N``), else ``default``."""
    for flag, value in zip(argv, argv[1:]):
        if flag in ("-t", "--threads") and value.isdigit():
            return int(value)
    return default


def local_worker_threads(address: WorkerAddress, proc_root: Path = Path("/proc")) -> int | None:
    """The threads of the worker at ``address`` when it runs on this machine: the process
    that listens on its port, its ``-t`` read from its command line. None for a worker of
    another machine, or one whose process this user cannot read (another user's)."""
    if not is_this_machine(address.host):
        return None
    inodes = _listening_inodes(address.port, proc_root)
    if not inodes:
        return None
    for entry in proc_root.iterdir():
        if not entry.name.isdigit():
            continue
        try:
            links = {os.readlink(fd) for fd in (entry / "fd").iterdir()}
            if not any(link.startswith("socket:[") and link[8:-1] in inodes for link in links):
                continue
            argv = (entry / "cmdline").read_bytes().decode("utf-8", "replace").split("\0")
        except OSError:
            continue  # another user's process, or one that ended meanwhile
        from .llama_server import usable_cores

        return threads_of_argv([a for a in argv if a], len(usable_cores()))
    return None


# --- the command -------------------------------------------------------------------------


def worker_argv(binary: Path, host: str, port: int, threads: int) -> list[str]:
    return [str(binary), "-H", host, "-p", str(port), "-t", str(threads)]


def worker_env(environ: dict[str, str] | os._Environ[str]) -> dict[str, str]:
    from .llama_server import PASSED_VARIABLES

    env = {name: environ[name] for name in PASSED_VARIABLES if name in environ}
    env.setdefault("PATH", os.defpath)
    return env


def free_port(host: str, port: int) -> int:
    """``port`` (a free one when 0) if it can be bound on ``host``; WorkerError if not."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
            sock.bind((host, port))
            return int(sock.getsockname()[1])
    except OSError as exc:
        raise WorkerError(f"cannot listen on {host}:{port}: {exc.strerror}") from None


def wait_listening(process: subprocess.Popen[bytes], address: WorkerAddress, timeout: float) -> WorkerInfo:
    deadline = time.monotonic() + timeout
    while True:
        if process.poll() is not None:
            raise WorkerError(f"ggml-rpc-server ended with status {process.returncode} before it listened")
        try:
            return hello(address, timeout=1.0)
        except NoAnswer:
            if time.monotonic() >= deadline:
                raise WorkerError(f"ggml-rpc-server did not answer on {address} within {timeout:g} s") from None
            time.sleep(0.05)


def _stop(process: subprocess.Popen[bytes], timeout: float = STOP_TIMEOUT) -> int:
    if process.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
    return int(process.wait())


class _Stopped(Exception):
    pass


def _raise_stopped(signum: int, frame: object) -> None:
    raise _Stopped


def run_worker_command(args: argparse.Namespace) -> int:
    from ..engine.installed import rpc_binary

    home = home_from(args)
    try:
        host = check_bind_host(args.host, args.trusted_network)
        binary = rpc_binary(home)
        if not os.access(binary, os.X_OK):
            raise WorkerError(
                f"the engine's ggml-rpc-server is not installed in {home}: run `vorn-builder autoset --engine`"
            )
        port = free_port(host, args.port)
    except WorkerError as exc:
        reporter.print_error(str(exc))
        return 1
    if not is_loopback(host):
        reporter.print_warning(PORT_SECURITY.format(address=f"{host}:{port}"))
    from .llama_server import choose_threads

    # As `serve` chooses its own: a worker and a server on one machine then share it.
    if args.threads:
        threads, why = args.threads, "set with --threads"
    else:
        choice = choose_threads()
        threads, why = choice.threads, choice.reason
    log_file = log_dir(home) / f"worker-{port}.log"
    previous = signal.signal(signal.SIGTERM, _raise_stopped)
    try:
        with os.fdopen(os.open(log_file, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600), "ab") as log:
            process = subprocess.Popen(
                worker_argv(binary, host, port, threads),
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
                env=worker_env(os.environ),
                cwd=home,
                # Its own group: Ctrl-C is this command's to handle, and it stops the worker.
                start_new_session=True,
            )
        try:
            return _report_and_wait(process, host, port, threads, log_file, why)
        finally:
            _stop(process)
    except (KeyboardInterrupt, _Stopped):
        reporter.print_step("Worker stopped.")
        return 0
    except WorkerError as exc:
        reporter.print_error(f"{exc} (see {log_file})")
        return 1
    except OSError as exc:
        reporter.print_error(f"cannot start the worker: {exc.strerror or exc}")
        return 1
    finally:
        signal.signal(signal.SIGTERM, previous)


def _report_and_wait(
    process: subprocess.Popen[bytes], host: str, port: int, threads: int, log_file: Path, why: str = ""
) -> int:
    probe_host = "127.0.0.1" if host in ("0.0.0.0", "") else host
    info = wait_listening(process, WorkerAddress(probe_host, port), READY_TIMEOUT)
    given = f"{socket.gethostname()}:{port}" if host in ("0.0.0.0", "") else f"{host}:{port}"
    reporter.print_step(f"Worker ready on {host}:{port} ({threads} threads, {memory_text(info)})")
    if why:
        reporter.print_detail(f"threads: {why}")
    reporter.print_detail(f"On the server, give it with: vorn-builder serve --model NAME --rpc {given}")
    if is_loopback(host):
        reporter.print_detail("It listens on loopback: only servers on this machine reach it.")
    reporter.print_detail(f"Its log: {log_file}. Press Ctrl-C to stop.")
    status = wait_noticing_signals(process)
    if status != 0:
        raise WorkerError(f"ggml-rpc-server ended with status {status}")
    reporter.print_step("Worker stopped.")
    return 0

