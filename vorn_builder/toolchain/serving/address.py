"""The public address of `serve`: whether a host is this machine's loopback, and the
socket bound to it. No event loop: the `serve` command binds the port itself before
it starts the serve process.
"""

from __future__ import annotations

import ipaddress
import socket

LOOPBACK_NAMES = ("localhost", "127.0.0.1", "::1", "[::1]")


def is_loopback(host: str) -> bool:
    """Whether ``host``, a name or an address (IPv6 with or without brackets), is this
    machine's loopback, IPv4-mapped IPv6 forms included."""
    name = host.lower()
    if name in LOOPBACK_NAMES:
        return True
    if name.startswith("[") and name.endswith("]"):
        name = name[1:-1]
    try:
        address = ipaddress.ip_address(name)
    except ValueError:
        return False
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped is not None:
        return address.ipv4_mapped.is_loopback
    return address.is_loopback


def bind_socket(host: str, port: int) -> socket.socket:
    """A TCP socket bound to ``host``:``port``, not yet listening (serving starts that)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    # A restarted server may take the port of one whose connections are still in
    # TIME_WAIT, but never one that is listening.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((host.strip("[]"), port))
    except OSError:
        sock.close()
        raise
    return sock
