"""A stand-in for the engine's ggml-rpc-server, run by the worker tests.

    python standin_worker.py PORT_FILE [FREE_BYTES]
    python standin_worker.py -H HOST -p PORT -t THREADS     (as the engine's worker is started)

It listens on 127.0.0.1, port 0, writes the port to PORT_FILE (or on HOST:PORT), and serves one client
at a time with a backlog of one, as the engine's worker does (a second client waits
unanswered). It answers the protocol's hello, the device count and the device memory,
and one command more that the fake llama-server sends for every token it writes
(GET_ALIGNMENT). The tests stop it with SIGKILL, freeze it with SIGSTOP, or have it
close every connection it holds by touching ``PORT_FILE.abort``.
"""

from __future__ import annotations

import os
import socket
import struct
import sys
from pathlib import Path

CMD_GET_ALIGNMENT = 1
CMD_GET_DEVICE_MEMORY = 11
CMD_HELLO = 14
CMD_DEVICE_COUNT = 15
CAPS = 24


def read(conn: socket.socket, count: int) -> bytes:
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def answer(conn: socket.socket, data: bytes) -> None:
    conn.sendall(struct.pack("<Q", len(data)) + data)


def serve_client(conn: socket.socket, free: int, abort_file: Path) -> None:
    command, size = struct.unpack("<BQ", read(conn, 9))
    if command != CMD_HELLO or size != CAPS:
        return
    read(conn, size)
    answer(conn, bytes([10, 0, 2, 0]) + bytes(CAPS))
    while True:
        command, size = struct.unpack("<BQ", read(conn, 9))
        payload = read(conn, size)
        if abort_file.exists():
            return  # the fault the test asked for: the connection ends without an answer
        if command == CMD_DEVICE_COUNT:
            answer(conn, struct.pack("<I", 1))
        elif command == CMD_GET_DEVICE_MEMORY and payload == struct.pack("<I", 0):
            answer(conn, struct.pack("<QQ", free, 2 * free))
        elif command == CMD_GET_ALIGNMENT:
            answer(conn, struct.pack("<Q", 32))
        else:
            return


def main(argv: list[str]) -> int:
    listener = socket.socket()
    free = 4 * 1024**3
    if argv[0] == "-H":
        listener.bind((argv[1], int(argv[3])))
        listener.listen(1)
        abort_file = Path(os.devnull + ".none")
    else:
        port_file = Path(argv[0])
        free = int(argv[1]) if len(argv) > 1 else free
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port_file.with_suffix(".tmp").write_text(str(listener.getsockname()[1]))
        os.replace(port_file.with_suffix(".tmp"), port_file)
        abort_file = Path(f"{port_file}.abort")
    while True:
        conn, _ = listener.accept()
        with conn:
            try:
                serve_client(conn, free, abort_file)
            except (EOFError, OSError):
                pass


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
