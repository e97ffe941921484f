"""System memory, and what containers change about it: cgroup limits, and the markers
that tell a container's kind."""

from __future__ import annotations

import os
import re
from collections.abc import Mapping
from pathlib import Path

from . import probe
from .probe import Runner

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, NamedTuple
else:
    from ..records import NamedTuple

# cgroup v1 writes "no limit" as a number near 2**63.
CGROUP_UNLIMITED = 2**60


def detect_memory(
    root: Path, run: Runner, system: str, notes: list[str]
) -> tuple[dict[str, Any], int]:
    """System memory as the "ram" entry, and the effective total in bytes."""
    real_root = probe.is_real_root(root)
    total = available = None
    source = ""
    if system == "Linux":
        total, available = _meminfo(root)
        source = "/proc/meminfo"
        if total is None:
            if real_root:
                total, available = _sysconf_memory()
                source = "os.sysconf"
                notes.append("/proc/meminfo unreadable; memory size taken from os.sysconf")
            else:
                notes.append("/proc/meminfo unreadable")
        # The limit binds whether or not the machine's own figures could be read.
        capped = _cgroup_memory_cap(root)
        if capped is not None and (total is None or capped.limit < total):
            machine_has = f" (the machine has {probe.gb(total)} GB)" if total is not None else ""
            notes.append(f"memory capped at {probe.gb(capped.limit)} GB by {capped.label}{machine_has}")
            total, source = capped.limit, capped.label
            # The kernel reclaims inactive page cache before it counts the group as full.
            in_use = max((capped.usage or 0) - (capped.inactive_file or 0), 0)
            free_in_group = capped.limit - in_use
            available = min(available, free_in_group) if available is not None else free_in_group
    elif system == "Darwin":
        total = probe.run_int(run, ["sysctl", "-n", "hw.memsize"])
        available = _darwin_available(run)
        source = "sysctl hw.memsize"
        if total is None:
            if real_root:
                total, available = _sysconf_memory()
                source = "os.sysconf"
            fallback = "; memory size taken from os.sysconf" if real_root else ""
            notes.append(f"sysctl hw.memsize gave no answer{fallback}")
    elif real_root:
        total, available = _sysconf_memory()
        source = "os.sysconf"
    if total is None:
        notes.append("memory size unknown")
        total, available, source = 0, None, "unknown"
    ram = {
        "total_gb": probe.gb(total),
        "available_gb": probe.gb(max(available, 0)) if available is not None else None,
        "source": source,
    }
    return ram, total


def _meminfo(root: Path) -> tuple[int | None, int | None]:
    fields: dict[str, int] = {}
    for line in (probe.read(root, "/proc/meminfo") or "").splitlines():
        key, _, value = line.partition(":")
        parts = value.split()
        if parts and parts[0].isdigit():
            fields[key.strip()] = int(parts[0]) * 1024  # the kernel writes kB meaning KiB
    total = fields.get("MemTotal")
    available = fields.get("MemAvailable")
    if available is None and total is not None:
        # Kernels before 3.14 lack MemAvailable; free plus page cache is the old estimate.
        available = sum(fields.get(k, 0) for k in ("MemFree", "Buffers", "Cached"))
    return total, available


class _MemoryCap(NamedTuple):
    limit: int
    usage: int | None
    inactive_file: int | None
    label: str


def _cgroup_memory_cap(root: Path) -> _MemoryCap | None:
    """The tightest cgroup memory limit on this process, or None."""
    v1_path = v2_path = None
    for line in (probe.read(root, "/proc/self/cgroup") or "").splitlines():
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        if parts[0] == "0" and parts[1] == "":
            v2_path = parts[2]
        elif "memory" in parts[1].split(","):
            v1_path = parts[2]
    # On hybrid hosts the memory controller sits in the v1 hierarchy even
    # though a v2 tree is mounted too.
    if v1_path is not None:
        base, path, limit_name, usage_name = (
            "/sys/fs/cgroup/memory", v1_path, "memory.limit_in_bytes", "memory.usage_in_bytes"
        )
        label, inactive_keys = "cgroup v1 memory.limit_in_bytes", ("total_inactive_file", "inactive_file")
    else:
        base, path, limit_name, usage_name = "/sys/fs/cgroup", v2_path or "/", "memory.max", "memory.current"
        label, inactive_keys = "cgroup v2 memory.max", ("inactive_file",)
    best: _MemoryCap | None = None
    # A limit on any ancestor binds too. Inside a container the process's path
    # may name a host folder that is not mounted; the walk then ends at the
    # container's own root, which holds its limit.
    for folder in _ancestors(path):
        group = f"{base}{folder}"
        limit = probe.read_int(probe.under(root, f"{group}/{limit_name}"))
        if limit is None or limit >= CGROUP_UNLIMITED or (best is not None and limit >= best.limit):
            continue
        stat = _key_values(probe.read(root, f"{group}/memory.stat"))
        inactive = next((stat[k] for k in inactive_keys if k in stat), None)
        best = _MemoryCap(limit, probe.read_int(probe.under(root, f"{group}/{usage_name}")), inactive, label)
    return best


def _key_values(text: str | None) -> dict[str, int]:
    values: dict[str, int] = {}
    for line in (text or "").splitlines():
        key, _, value = line.strip().partition(" ")
        if value.strip().isdigit():
            values[key] = int(value)
    return values


def _ancestors(path: str) -> list[str]:
    parts = [p for p in path.split("/") if p]
    return ["/" + "/".join(parts[:n]) if n else "" for n in range(len(parts), -1, -1)]


def _darwin_available(run: Runner) -> int | None:
    text = probe.run_text(run, ["vm_stat"])
    if not text:
        return None
    page = re.search(r"page size of (\d+) bytes", text)
    counts = dict(re.findall(r"^Pages (free|inactive|speculative):\s+(\d+)\.", text, re.M))
    if not page or not counts:
        return None
    return int(page.group(1)) * sum(int(v) for v in counts.values())


def _sysconf_memory() -> tuple[int | None, int | None]:
    try:
        page = os.sysconf("SC_PAGE_SIZE")
        total = os.sysconf("SC_PHYS_PAGES") * page
    except (AttributeError, ValueError, OSError):
        return None, None
    try:
        available = os.sysconf("SC_AVPHYS_PAGES") * page
    except (ValueError, OSError):
        available = None
    return (total if total > 0 else None), available


def container_kind(root: Path, env: Mapping[str, str]) -> str | None:
    # A pod runs under some container runtime too; Kubernetes is the more useful name.
    if env.get("KUBERNETES_SERVICE_HOST") or probe.under(root, "/var/run/secrets/kubernetes.io").exists():
        return "kubernetes"
    # Podman and systemd-nspawn announce themselves; Docker leaves a marker file.
    if env.get("container"):
        return env["container"]
    if probe.under(root, "/.dockerenv").exists():
        return "docker"
    if probe.under(root, "/run/.containerenv").exists():
        return "podman"
    init_cgroup = probe.read(root, "/proc/1/cgroup") or ""
    for marker, kind in (("kubepods", "kubernetes"), ("docker", "docker"), ("lxc", "lxc")):
        if marker in init_cgroup:
            return kind
    return None
