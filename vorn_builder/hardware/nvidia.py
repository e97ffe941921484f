"""NVIDIA cards, through NVML when its binding is installed, else nvidia-smi; with
CUDA's visibility rules, MIG instances and unified parts."""

from __future__ import annotations

import math
import re
import subprocess
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path

from . import probe
from .probe import COMMAND_TIMEOUT, GIB, MIB, CommandFailed, Runner

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

# WSL puts the Windows driver's tools here instead of on PATH.
WSL_DRIVER_DIR = "/usr/lib/wsl/lib"
SMI_FORMAT = "--format=csv,noheader,nounits"
SMI_FIELDS = ("name", "memory.total", "compute_cap", "mig.mode.current", "uuid", "index")
# Drivers before compute_cap existed reject the whole query; these fields they all know.
SMI_BASIC_FIELDS = ("name", "memory.total", "uuid", "index")

# Current CUDA builds of the runtimes leave out Kepler and older.
MIN_COMPUTE_CAPABILITY = (5, 0)
# Parts whose memory is the system's: nvidia-smi and NVML give no memory size for them.
NVIDIA_UNIFIED_NAMES = re.compile(r"GB10|Jetson|Orin|Xavier|Tegra|Thor", re.I)
# "MIG 1g.10gb  Device  0: (UUID: MIG-...)" in `nvidia-smi -L`.
SMI_MIG_LINE = re.compile(r"^\s*MIG\s+\d+g\.(\d+)gb\S*\s+Device\s+(\d+):\s*\(UUID:\s*(MIG-[^)\s]+)\)")
SMI_GPU_LINE = re.compile(r"^GPU\s+(\d+):.*\(UUID:\s*(GPU-[^)\s]+)\)")
NVIDIA_VENDOR = "0x10de"


def load_nvml() -> Any | None:
    """The NVML binding (``pynvml`` of nvidia-ml-py), or None when it is not installed."""
    try:
        import pynvml  # noqa: PLC0415 - only machines that probe NVIDIA cards need it
    except ImportError:
        return None
    return pynvml


class _NvidiaCard:
    """One card as NVML or nvidia-smi describes it, before the counting rules."""

    # A plain class, not a dataclass: the dataclass machinery would cost the
    # `hardware` command more than its probes.
    __slots__ = ("index", "name", "source", "uuid", "memory", "memory_problem", "compute_capability", "mig",
                 "mig_instances", "driver_version", "driver_cuda")

    def __init__(self, index: int, name: str, source: str) -> None:
        self.index = index
        self.name = name
        self.source = source
        self.uuid: str | None = None
        self.memory: int | None = None
        # Why memory is None: "unavailable" ([N/A], not supported) or "denied".
        self.memory_problem: str | None = None
        self.compute_capability: tuple[int, int] | None = None
        self.mig = False
        # (uuid, bytes) of each MIG instance, when MIG is on.
        self.mig_instances: list[tuple[str, int]] = []
        # The driver's version, and the newest CUDA version it runs ("12.2").
        self.driver_version: str | None = None
        self.driver_cuda: str | None = None


def detect_devices(
    root: Path,
    run: Runner,
    env: Mapping[str, str],
    system: str,
    machine: str,
    total_memory: int,
    notes: list[str],
    nvml: Any,
) -> list[dict[str, Any]]:
    cards = _nvml_cards(nvml, notes) if nvml is not None else None
    if cards is None:
        cards = _smi_cards(root, run, env, system, notes)
    elif any(card.memory_problem == "denied" for card in cards):
        # NVML may refuse what nvidia-smi (set up with more rights) still tells.
        _fill_denied_memory(cards, _smi_cards(root, run, env, system, []))
    selectors = probe.visible_list(env.get("CUDA_VISIBLE_DEVICES"))
    if selectors is not None and not selectors and cards:
        notes.append(f"CUDA_VISIBLE_DEVICES={env['CUDA_VISIBLE_DEVICES']!r} hides every NVIDIA card")
    return [_nvidia_device(card, selectors, machine, total_memory) for card in cards]


def _nvml_cards(nvml: Any, notes: list[str]) -> list[_NvidiaCard] | None:
    """The cards NVML lists, or None when NVML cannot be used here."""
    try:
        nvml.nvmlInit()
    except Exception as exc:  # noqa: BLE001 - any failure to load the library means "ask nvidia-smi"
        if getattr(exc, "value", None) != getattr(nvml, "NVML_ERROR_LIBRARY_NOT_FOUND", object()):
            notes.append(f"NVML did not start ({_nvml_error(exc)}); asking nvidia-smi")
        return None
    try:
        cards = [_nvml_card(nvml, index) for index in range(nvml.nvmlDeviceGetCount())]
        # Older bindings lack these queries.
        driver = _nvml_ask(nvml, nvml.nvmlSystemGetDriverVersion)[0] if hasattr(nvml, "nvmlSystemGetDriverVersion") else None
        cuda = (_nvml_ask(nvml, nvml.nvmlSystemGetCudaDriverVersion)[0]
                if hasattr(nvml, "nvmlSystemGetCudaDriverVersion") else None)
        for card in cards:
            card.driver_version = _text(driver)
            # 12020 for CUDA 12.2.
            card.driver_cuda = f"{int(cuda) // 1000}.{int(cuda) % 1000 // 10}" if cuda else None
        return cards
    except nvml.NVMLError as exc:
        notes.append(f"NVML failed while listing the cards ({_nvml_error(exc)}); asking nvidia-smi")
        return None
    finally:
        try:
            nvml.nvmlShutdown()
        except nvml.NVMLError:
            pass


def _nvml_card(nvml: Any, index: int) -> _NvidiaCard:
    handle = nvml.nvmlDeviceGetHandleByIndex(index)
    name, _ = _nvml_ask(nvml, nvml.nvmlDeviceGetName, handle)
    card = _NvidiaCard(index=index, name=_text(name) or f"NVIDIA GPU {index}", source="NVML")
    uuid, _ = _nvml_ask(nvml, nvml.nvmlDeviceGetUUID, handle)
    card.uuid = _text(uuid)
    memory, problem = _nvml_ask(nvml, nvml.nvmlDeviceGetMemoryInfo, handle)
    if memory is not None and int(memory.total) > 0:
        card.memory = int(memory.total)
    else:
        card.memory_problem = problem or "unavailable"
    capability, _ = _nvml_ask(nvml, nvml.nvmlDeviceGetCudaComputeCapability, handle)
    if capability is not None:
        card.compute_capability = (int(capability[0]), int(capability[1]))
    mode, _ = _nvml_ask(nvml, nvml.nvmlDeviceGetMigMode, handle)
    card.mig = mode is not None and mode[0] == nvml.NVML_DEVICE_MIG_ENABLE
    if card.mig:
        slots, _ = _nvml_ask(nvml, nvml.nvmlDeviceGetMaxMigDeviceCount, handle)
        for slot in range(slots or 0):
            instance, _ = _nvml_ask(nvml, nvml.nvmlDeviceGetMigDeviceHandleByIndex, handle, slot)
            if instance is None:
                continue  # an empty slot
            mig_uuid, _ = _nvml_ask(nvml, nvml.nvmlDeviceGetUUID, instance)
            mig_memory, _ = _nvml_ask(nvml, nvml.nvmlDeviceGetMemoryInfo, instance)
            if mig_memory is not None:
                card.mig_instances.append((_text(mig_uuid) or f"MIG-{index}-{slot}", int(mig_memory.total)))
    return card


def _nvml_ask(nvml: Any, function: Callable[..., Any], *args: Any) -> tuple[Any, str | None]:
    """A query's answer, or None and "denied" / "unavailable" when NVML refuses it."""
    try:
        return function(*args), None
    except nvml.NVMLError as exc:
        denied = getattr(exc, "value", None) == nvml.NVML_ERROR_NO_PERMISSION
        return None, "denied" if denied else "unavailable"


def _nvml_error(exc: BaseException) -> str:
    return str(exc) or type(exc).__name__


def _text(value: Any) -> str | None:
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    return value.strip() or None if isinstance(value, str) else None


def _smi_cards(
    root: Path, run: Runner, env: Mapping[str, str], system: str, notes: list[str]
) -> list[_NvidiaCard]:
    smi = _find_nvidia_smi(root, env, system)
    if smi is None:
        notes.append(f"nvidia-smi not found on PATH or in {WSL_DRIVER_DIR}: NVIDIA cards not probed")
        return []
    fields = SMI_FIELDS
    try:
        try:
            text = run([str(smi), f"--query-gpu={','.join(fields)}", SMI_FORMAT], COMMAND_TIMEOUT)
        except CommandFailed as exc:
            if "field" not in str(exc).lower():
                raise
            # An older driver that does not know compute_cap or the MIG mode.
            fields = SMI_BASIC_FIELDS
            text = run([str(smi), f"--query-gpu={','.join(fields)}", SMI_FORMAT], COMMAND_TIMEOUT)
    except subprocess.TimeoutExpired:
        notes.append(f"nvidia-smi gave no answer within {COMMAND_TIMEOUT:g} s: NVIDIA cards not counted")
        return []
    except (OSError, CommandFailed) as exc:
        notes.append(f"nvidia-smi failed ({exc}): NVIDIA cards not counted")
        return []
    cards, skipped = _parse_nvidia_smi(text, fields)
    if skipped:
        notes.append(f"nvidia-smi printed {skipped} line(s) without a card name and memory size; ignored")
    if any(card.mig for card in cards):
        _smi_mig_instances(run, smi, cards, notes)
    return cards


def _find_nvidia_smi(root: Path, env: Mapping[str, str], system: str) -> Path | None:
    names = ["nvidia-smi", "nvidia-smi.exe"] if system == "Windows" else ["nvidia-smi"]
    return probe.find_program(root, env, names, also=[WSL_DRIVER_DIR])


def _parse_nvidia_smi(text: str, fields: Sequence[str]) -> tuple[list[_NvidiaCard], int]:
    cards: list[_NvidiaCard] = []
    skipped = 0
    for line in text.splitlines():
        if not line.strip():
            continue
        parts = [p.strip() for p in line.split(",")]
        # A name may hold commas; the other fields never do.
        extra = max(len(parts) - len(fields), 0)
        parts = [",".join(parts[: extra + 1]), *parts[extra + 1 :]]
        values = dict(zip(fields, parts))
        name = values.get("name", "")
        if len(parts) < 2 or not name or name.startswith("[") or not name.isprintable():
            skipped += 1
            continue
        card = _NvidiaCard(index=len(cards), name=name, source="nvidia-smi")
        index = values.get("index", "")
        if index.isdigit():
            card.index = int(index)
        uuid = values.get("uuid", "")
        card.uuid = uuid if uuid.startswith("GPU-") else None
        card.memory, card.memory_problem = _smi_memory(values.get("memory.total", ""))
        capability = re.fullmatch(r"(\d+)\.(\d+)", values.get("compute_cap", ""))
        if capability:
            card.compute_capability = (int(capability.group(1)), int(capability.group(2)))
        card.mig = values.get("mig.mode.current", "").lower() == "enabled"
        cards.append(card)
    return cards, skipped


def _smi_memory(text: str) -> tuple[int | None, str | None]:
    if "permission" in text.lower():
        return None, "denied"
    try:
        size = float(text) * MIB
    except ValueError:
        return None, "unavailable"
    if not math.isfinite(size) or size <= 0:
        return None, "unavailable"
    return int(size), None


def _smi_mig_instances(run: Runner, smi: Path, cards: list[_NvidiaCard], notes: list[str]) -> None:
    try:
        text = run([str(smi), "-L"], COMMAND_TIMEOUT)
    except (OSError, CommandFailed, subprocess.TimeoutExpired) as exc:
        notes.append(f"nvidia-smi -L failed ({exc}): MIG instances unknown")
        return
    by_uuid = {card.uuid: card for card in cards if card.uuid}
    by_index = {card.index: card for card in cards}
    current: _NvidiaCard | None = None
    for line in text.splitlines():
        gpu = SMI_GPU_LINE.match(line)
        if gpu:
            current = by_uuid.get(gpu.group(2)) or by_index.get(int(gpu.group(1)))
            continue
        mig = SMI_MIG_LINE.match(line)
        if mig and current is not None and current.mig:
            # The profile names the slice's memory in GB: "1g.10gb".
            current.mig_instances.append((mig.group(3), int(mig.group(1)) * GIB))


def _fill_denied_memory(cards: list[_NvidiaCard], others: list[_NvidiaCard]) -> None:
    for card in cards:
        if card.memory_problem != "denied":
            continue
        match = next((o for o in others if card.uuid and o.uuid == card.uuid), None) or next(
            (o for o in others if not card.uuid and o.index == card.index), None
        )
        if match is not None and match.memory is not None:
            card.memory, card.memory_problem = match.memory, None
            card.source = f"{card.source}, memory from {match.source}"


def _nvidia_device(
    card: _NvidiaCard, selectors: list[str] | None, machine: str, total_memory: int
) -> dict[str, Any]:
    visible, instances = _nvidia_visibility(card, selectors)
    kind, source, memory = "discrete", card.source, card.memory
    note = None
    if card.mig:
        largest = max(instances, key=lambda i: i[1], default=None)
        memory = largest[1] if largest else 0
        source = f"{card.source}, largest MIG instance"
        if largest is None:
            note = "MIG is on but no MIG instance exists; create one with nvidia-smi mig"
    elif memory is None and card.memory_problem == "unavailable" and (
        NVIDIA_UNIFIED_NAMES.search(card.name) or machine in ("aarch64", "arm64")
    ):
        memory, kind = probe.unified_budget(total_memory), "unified"
        source = f"{card.source}: unified memory, estimate from system memory"
    elif memory is None:
        memory = 0
        if card.memory_problem == "denied":
            note = (f"{card.source} was denied the card's memory size (Insufficient Permissions) and no"
                    " other source gave it; set VORN_VRAM_GB to count it")
        else:
            note = f"{card.source} gave no memory size for this card"
    if card.compute_capability is not None and card.compute_capability < MIN_COMPUTE_CAPABILITY:
        major, minor = card.compute_capability
        note = (f"compute capability {major}.{minor} is below 5.0, which current CUDA builds"
                " of the runtimes need")
    if not visible:
        note = "hidden by CUDA_VISIBLE_DEVICES"
    device = probe.make_device(card.name, "NVIDIA", memory, kind, source, usable=note is None, note=note)
    if card.compute_capability is not None:
        device["compute_capability"] = "{}.{}".format(*card.compute_capability)
    if card.uuid:
        device["uuid"] = card.uuid
    device["mig"] = card.mig
    if card.driver_cuda:
        device["driver_cuda"] = card.driver_cuda
    if card.driver_version:
        device["driver_version"] = card.driver_version
    return device


def _nvidia_visibility(
    card: _NvidiaCard, selectors: list[str] | None
) -> tuple[bool, list[tuple[str, int]]]:
    """Whether CUDA_VISIBLE_DEVICES leaves ``card`` visible, and which of its MIG instances."""
    if selectors is None:
        return True, card.mig_instances
    for item in selectors:
        if item.isdigit():
            if int(item) == card.index:
                return True, card.mig_instances
        elif item.startswith("GPU-"):
            # CUDA takes any unambiguous prefix of a UUID.
            if card.uuid and card.uuid.startswith(item):
                return True, card.mig_instances
        elif item.startswith("MIG-GPU-"):
            # The older MIG-GPU-<uuid>/<instance>/<compute> form names the card.
            if card.uuid and item[4:].split("/")[0] == card.uuid:
                return True, card.mig_instances
        else:
            chosen = [i for i in card.mig_instances if i[0].startswith(item)]
            if chosen:
                return True, chosen
    return False, card.mig_instances
