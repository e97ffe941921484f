"""Hardware detection against fixture trees and fake commands."""

from __future__ import annotations

import math
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vorn_builder import autoset, hardware
from vorn_builder.toolchain.models import catalogue

GIB = 1024**3
MIB = 1024**2
LARGE, MEDIUM, SMALL = (tier.tier for tier in catalogue.load_catalogue())


def meminfo(total_gib: float, available_gib: float) -> str:
    kb = lambda gib: int(gib * 1024 * 1024)  # noqa: E731
    return (
        f"MemTotal:       {kb(total_gib)} kB\n"
        f"MemFree:        {kb(available_gib) // 2} kB\n"
        f"MemAvailable:   {kb(available_gib)} kB\n"
        "Buffers:          123456 kB\n"
    )


CPUINFO = "".join(
    f"processor\t: {n}\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz\n\n"
    for n in range(8)
)
LINUX = {"proc/meminfo": meminfo(16, 12), "proc/cpuinfo": CPUINFO, "proc/sys/kernel/osrelease": "6.8.0-45-generic\n"}
SMI = "usr/bin/nvidia-smi"
EXECUTABLE = "#!/bin/sh\nexit 0\n"


def amd_card(vram: int, gtt: int, card: int = 0, device: str = "0x744c") -> dict[str, str]:
    return {
        f"sys/class/drm/card{card}/device/vendor": "0x1002\n",
        f"sys/class/drm/card{card}/device/device": f"{device}\n",
        f"sys/class/drm/card{card}/device/mem_info_vram_total": f"{vram}\n",
        f"sys/class/drm/card{card}/device/mem_info_gtt_total": f"{gtt}\n",
        # Connector entries sit beside the cards and must not count as devices.
        f"sys/class/drm/card{card}-DP-1/status": "connected\n",
    }


KFD = {"dev/kfd": ""}


def intel_card(device: str, files: dict[str, str]) -> dict[str, str]:
    found = {"sys/class/drm/card0/device/vendor": "0x8086\n", "sys/class/drm/card0/device/device": f"{device}\n"}
    found.update({f"sys/class/drm/card0/{rel}": text for rel, text in files.items()})
    return found


class FakeNVMLError(Exception):
    def __init__(self, value: int):
        super().__init__(f"NVML error {value}")
        self.value = value


@dataclass
class NvmlCard:
    name: str
    memory: int | None  # None: the memory query fails with memory_error
    uuid: str
    capability: tuple[int, int] = (8, 9)
    memory_error: int = 3
    mig: bool = False
    instances: list[tuple[str, int]] = field(default_factory=list)


class FakeNVML:
    """Answers like the NVML binding for a table of cards."""

    NVMLError = FakeNVMLError
    NVML_ERROR_NOT_SUPPORTED = 3
    NVML_ERROR_NO_PERMISSION = 4
    NVML_ERROR_NOT_FOUND = 6
    NVML_ERROR_LIBRARY_NOT_FOUND = 12
    NVML_DEVICE_MIG_ENABLE = 1

    def __init__(self, *cards: NvmlCard, init_error: int | None = None):
        self.cards = cards
        self.init_error = init_error
        self.open = False

    def nvmlInit(self) -> None:
        if self.init_error is not None:
            raise FakeNVMLError(self.init_error)
        self.open = True

    def nvmlShutdown(self) -> None:
        self.open = False

    def nvmlDeviceGetCount(self) -> int:
        assert self.open, "NVML used before nvmlInit"
        return len(self.cards)

    def nvmlDeviceGetHandleByIndex(self, index: int) -> tuple[int, int | None]:
        return (index, None)

    def _card(self, handle: tuple[int, int | None]) -> NvmlCard:
        return self.cards[handle[0]]

    def nvmlDeviceGetName(self, handle: Any) -> bytes:
        return self._card(handle).name.encode()  # older bindings answer bytes

    def nvmlDeviceGetUUID(self, handle: Any) -> str:
        card = self._card(handle)
        return card.uuid if handle[1] is None else card.instances[handle[1]][0]

    def nvmlDeviceGetMemoryInfo(self, handle: Any) -> SimpleNamespace:
        card = self._card(handle)
        if handle[1] is not None:
            return SimpleNamespace(total=card.instances[handle[1]][1])
        if card.memory is None:
            raise FakeNVMLError(card.memory_error)
        return SimpleNamespace(total=card.memory, free=card.memory // 2)

    def nvmlDeviceGetCudaComputeCapability(self, handle: Any) -> tuple[int, int]:
        return self._card(handle).capability

    def nvmlDeviceGetMigMode(self, handle: Any) -> tuple[int, int]:
        card = self._card(handle)
        if not card.mig and not card.instances:
            raise FakeNVMLError(self.NVML_ERROR_NOT_SUPPORTED)
        return (int(card.mig), int(card.mig))

    def nvmlDeviceGetMaxMigDeviceCount(self, handle: Any) -> int:
        return 7

    def nvmlDeviceGetMigDeviceHandleByIndex(self, handle: Any, slot: int) -> tuple[int, int]:
        if slot >= len(self._card(handle).instances):
            raise FakeNVMLError(self.NVML_ERROR_NOT_FOUND)
        return (handle[0], slot)


class DriverNVML(FakeNVML):
    """A binding that also answers the driver's queries (older ones lack them)."""

    def __init__(self, version: str, cuda: int, *cards: NvmlCard):
        super().__init__(*cards)
        self.version, self.cuda = version, cuda

    def nvmlSystemGetDriverVersion(self) -> str:
        return self.version

    def nvmlSystemGetCudaDriverVersion(self) -> int:
        return self.cuda


RTX_4090 = NvmlCard("NVIDIA GeForce RTX 4090", 24564 * MIB, "GPU-4090aaaa-0000-1111-2222-333344445555")
RTX_3060 = NvmlCard("NVIDIA GeForce RTX 3060", 12288 * MIB, "GPU-3060bbbb-0000-1111-2222-333344445555", (8, 6))
MIG_SMALL = "MIG-11111111-2222-3333-4444-555555555555"
MIG_LARGE = "MIG-99999999-8888-7777-6666-555555555555"
A100_MIG = NvmlCard("NVIDIA A100-SXM4-80GB", 81920 * MIB, "GPU-a100cccc-0000-1111-2222-333344445555", (8, 0),
                    mig=True, instances=[(MIG_SMALL, 9728 * MIB), (MIG_LARGE, 39424 * MIB)])
SMI_FULL = "--query-gpu=name,memory.total,compute_cap,mig.mode.current,uuid,index"
SMI_BASIC = "--query-gpu=name,memory.total,uuid,index"
SMI_CSV = "--format=csv,noheader,nounits"


@dataclass
class Machine:
    files: dict[str, str] = field(default_factory=dict)
    executables: tuple[str, ...] = ()
    # argv[0]'s file name (or the whole argv joined) -> output, or an exception to raise
    commands: dict[str, Any] = field(default_factory=dict)
    env: dict[str, str] = field(default_factory=lambda: {"PATH": "/usr/local/bin:/usr/bin"})
    system: str = "Linux"
    machine: str = "x86_64"
    nvml: Any = None


class FakeRunner:
    """Answers probe commands from a table and records what was asked."""

    def __init__(self, answers: dict[str, Any]):
        self.answers = answers
        self.calls: list[tuple[list[str], float]] = []

    def __call__(self, argv: Any, timeout: float) -> str:
        self.calls.append((list(argv), timeout))
        for key in (" ".join([Path(argv[0]).name, *argv[1:]]), " ".join(argv), Path(argv[0]).name):
            if key in self.answers:
                answer = self.answers[key]
                if isinstance(answer, BaseException):
                    raise answer
                return answer
        raise FileNotFoundError(argv[0])


def build(tmp_path: Path, machine: Machine) -> Path:
    root = tmp_path / "root"
    root.mkdir()
    for rel, text in machine.files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    for rel in machine.executables:
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if not path.exists():
            path.write_text(EXECUTABLE)
        path.chmod(0o755)
    return root


def detect(tmp_path: Path, machine: Machine, run: Any = None) -> tuple[dict[str, Any], FakeRunner]:
    fake = FakeRunner(machine.commands)
    root = build(tmp_path, machine)
    report = hardware.detect_all(
        root=root, run=run or fake, env=machine.env, system=machine.system, machine=machine.machine,
        nvml=machine.nvml,
    )
    return report, fake


def pick(report: dict[str, Any], path: str) -> Any:
    # "tier" and "runtime" are what the compiled module makes of the report.
    if path == "tier":
        return autoset.recommend_model(report)
    if path == "runtime":
        return autoset.determine_default_runtime(report)
    value: Any = report
    for key in path.split("."):
        value = value[int(key)] if isinstance(value, list) else value[key]
    return value




def vulkan_summary(*devices: tuple[str, str, str]) -> str:
    """``vulkaninfo --summary`` as Debian 12's vulkan-tools prints it, for (type, name, vendor id) devices."""
    text = ("==========\nVULKANINFO\n==========\n\nVulkan Instance Version: 1.3.239\n\n\n"
            "Instance Extensions: count = 2\n-------------------------------\n"
            "VK_EXT_debug_report                    : extension revision 10\n"
            "VK_KHR_surface                         : extension revision 25\n\n"
            "Instance Layers: count = 1\n--------------------------\n"
            "VK_LAYER_MESA_device_select Linux device selection layer 1.3.211  version 1\n\n"
            "Devices:\n========\n")
    for n, (kind, name, vendor) in enumerate(devices):
        text += (f"GPU{n}:\n\tapiVersion         = 1.3.230\n\tvendorID           = {vendor}\n"
                 f"\tdeviceID           = 0x0000\n\tdeviceType         = PHYSICAL_DEVICE_TYPE_{kind}\n"
                 f"\tdeviceName         = {name}\n\tdriverName         = driver{n}\n")
    return text


LAVAPIPE = ("CPU", "llvmpipe (LLVM 15.0.6, 256 bits)", "0x10005")
VULKANINFO = "usr/bin/vulkaninfo"

SCENARIOS = {
    "plain-linux": (
        Machine(files=LINUX),
        {"ram.total_gb": 16.0, "ram.available_gb": 12.0, "gpu.detected": False, "gpu.vram_gb": 0.0,
         "gpu.devices": [], "cpu.logical_cores": 8, "os.wsl": False, "os.container": None,
         "cpu.model": "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz", "os.release": "6.8.0-45-generic"},
        "nvidia-smi not found",
    ),
    "cgroup-v2-container": (
        Machine(files={**LINUX, "proc/meminfo": meminfo(64, 60), "proc/self/cgroup": "0::/\n",
                       "sys/fs/cgroup/memory.max": f"{4 * GIB}\n", "sys/fs/cgroup/memory.current": f"{GIB}\n",
                       ".dockerenv": ""}),
        {"ram.total_gb": 4.0, "ram.available_gb": 3.0, "os.container": "docker"},
        "cgroup v2",
    ),
    "cgroup-v2-limit-on-parent": (
        # The process's own group is unlimited; its parent slice holds the limit.
        Machine(files={**LINUX, "proc/meminfo": meminfo(64, 60), "proc/self/cgroup": "0::/work.slice/job.scope\n",
                       "sys/fs/cgroup/work.slice/job.scope/memory.max": "max\n",
                       "sys/fs/cgroup/work.slice/memory.max": f"{8 * GIB}\n"}),
        {"ram.total_gb": 8.0},
        "cgroup v2",
    ),
    "cgroup-v1-container": (
        # A host path the container cannot see; its own root holds the limit.
        Machine(files={**LINUX, "proc/meminfo": meminfo(32, 30),
                       "proc/self/cgroup": "5:cpu,cpuacct:/docker/abc\n4:memory:/docker/abc\n0::/\n",
                       "sys/fs/cgroup/memory/memory.limit_in_bytes": f"{2 * GIB}\n",
                       "sys/fs/cgroup/memory/memory.usage_in_bytes": f"{GIB // 2}\n",
                       "proc/1/cgroup": "4:memory:/kubepods/burstable/pod1\n"}),
        {"ram.total_gb": 2.0, "ram.available_gb": 1.5, "os.container": "kubernetes"},
        "cgroup v1",
    ),
    "cgroup-v1-unlimited": (
        Machine(files={**LINUX, "proc/self/cgroup": "4:memory:/\n",
                       "sys/fs/cgroup/memory/memory.limit_in_bytes": "9223372036854771712\n"}),
        {"ram.total_gb": 16.0, "ram.source": "/proc/meminfo"},
        "nvidia-smi not found",
    ),
    "nvidia-two-cards": (
        Machine(files=LINUX, executables=(SMI,),
                commands={"nvidia-smi": "NVIDIA GeForce RTX 3060, 12288\nNVIDIA GeForce RTX 4090, 24564\n"}),
        {"gpu.detected": True, "gpu.vram_gb": 24.0, "gpu.name": "NVIDIA GeForce RTX 4090",
         "gpu.devices.0.vram_gb": 12.0, "gpu.devices.1.kind": "discrete"},
        None,
    ),
    "nvidia-smi-failing": (
        Machine(files=LINUX, executables=(SMI,),
                commands={"nvidia-smi": hardware.CommandFailed("exit status 9: couldn't communicate with the driver")}),
        {"gpu.detected": False, "gpu.devices": []},
        "couldn't communicate with the driver",
    ),
    "nvidia-smi-garbage": (
        Machine(files=LINUX, executables=(SMI,),
                commands={"nvidia-smi": "Segmentation fault\n\x00\x7f??\n[N/A], [N/A]\n, 8192\n"}),
        {"gpu.detected": False, "gpu.devices": []},
        "4 line(s)",
    ),
    "nvidia-card-without-tool": (
        Machine(files={**LINUX, "sys/class/drm/card1/device/vendor": "0x10de\n"}),
        {"gpu.detected": False},
        "nvidia-smi did not report it",
    ),
    "amd-discrete": (
        Machine(files={**LINUX, **KFD, **amd_card(vram=16 * GIB - 16 * 1024**2, gtt=16 * GIB)}),
        {"gpu.detected": True, "gpu.vram_gb": 16.0, "gpu.devices.0.kind": "discrete",
         "gpu.devices.0.vendor": "AMD", "gpu.devices.0.name": "AMD GPU 0x744c"},
        None,
    ),
    "amd-apu": (
        Machine(files={**LINUX, **amd_card(vram=512 * 1024**2, gtt=15 * GIB)}),
        {"gpu.detected": False, "gpu.vram_gb": 0.0, "gpu.devices.0.kind": "integrated",
         "gpu.devices.0.shared_gb": 15.0},
        None,
    ),
    "wsl-driver-folder": (
        # nvidia-smi is not on PATH, only in the folder WSL maps the Windows driver into.
        Machine(files={**LINUX, "proc/sys/kernel/osrelease": "5.15.153.1-microsoft-standard-WSL2\n"},
                executables=("usr/lib/wsl/lib/nvidia-smi",),
                commands={"nvidia-smi": "NVIDIA GeForce RTX 4070 Laptop GPU, 8188\n"}),
        {"os.wsl": True, "gpu.detected": True, "gpu.vram_gb": 8.0},
        None,
    ),
    "apple-16gb-default-budget": (
        Machine(system="Darwin", machine="arm64",
                commands={"sysctl -n hw.memsize": f"{16 * GIB}\n", "sysctl -n iogpu.wired_limit_mb": "0\n",
                          "sysctl -n machdep.cpu.brand_string": "Apple M2\n", "sysctl -n hw.logicalcpu": "8\n",
                          "sw_vers -productVersion": "14.5\n"}),
        {"ram.total_gb": 16.0, "gpu.detected": True, "gpu.vram_gb": 10.7, "gpu.name": "Apple M2 GPU",
         "gpu.devices.0.kind": "unified", "cpu.logical_cores": 8, "os.distribution": "macOS 14.5"},
        None,
    ),
    "apple-64gb-default-budget": (
        Machine(system="Darwin", machine="arm64",
                commands={"sysctl -n hw.memsize": f"{64 * GIB}\n",
                          "sysctl -n iogpu.wired_limit_mb": hardware.CommandFailed("unknown oid")}),
        {"ram.total_gb": 64.0, "gpu.detected": True, "gpu.vram_gb": 48.0},
        None,
    ),
    "apple-wired-limit": (
        Machine(system="Darwin", machine="arm64",
                commands={"sysctl -n hw.memsize": f"{64 * GIB}\n", "sysctl -n iogpu.wired_limit_mb": "57344\n"}),
        {"gpu.vram_gb": 56.0, "gpu.source": "sysctl iogpu.wired_limit_mb"},
        None,
    ),
    "overrides-replace-detection": (
        Machine(files=LINUX, executables=(SMI,), commands={"nvidia-smi": "NVIDIA GeForce RTX 4090, 24564\n"},
                env={"PATH": "/usr/bin", "VORN_RAM_GB": "8", "VORN_VRAM_GB": "0"}),
        {"ram.total_gb": 8.0, "ram.available_gb": 8.0, "gpu.detected": False, "gpu.vram_gb": 0.0},
        "VORN_VRAM_GB=0 replaces the detected graphics memory (24 GB)",
    ),
    "override-adds-gpu": (
        Machine(files=LINUX, env={"PATH": "/usr/bin", "VORN_VRAM_GB": "12.5"}),
        {"gpu.detected": True, "gpu.vram_gb": 12.5, "ram.total_gb": 16.0},
        "VORN_VRAM_GB=12.5",
    ),
    "bad-override-ignored": (
        Machine(files=LINUX, env={"PATH": "/usr/bin", "VORN_RAM_GB": "lots", "VORN_VRAM_GB": "-4"}),
        {"ram.total_gb": 16.0, "gpu.detected": False},
        "VORN_RAM_GB='lots' ignored",
    ),
    # Machines as people run them; each row says what a user would call right.
    "nvml-driver-and-its-cuda-version": (
        Machine(files=LINUX, nvml=DriverNVML("535.104.05", 12020, RTX_3060)),
        {"gpu.devices.0.driver_version": "535.104.05", "gpu.devices.0.driver_cuda": "12.2"},
        None,
    ),
    "nvml-first": (
        Machine(files=LINUX, executables=(SMI,), commands={"nvidia-smi": hardware.CommandFailed("must not run")},
                nvml=FakeNVML(RTX_3060, RTX_4090)),
        {"gpu.detected": True, "gpu.vram_gb": 24.0, "gpu.source": "NVML", "gpu.devices.0.compute_capability": "8.6",
         "ram.total_gb": 16.0, "tier": LARGE, "runtime": "llama.cpp"},
        None,
    ),
    "nvml-library-missing-smi-answers": (
        Machine(files=LINUX, executables=(SMI,), nvml=FakeNVML(init_error=12),
                commands={f"nvidia-smi {SMI_FULL} {SMI_CSV}":
                          "NVIDIA GeForce RTX 4070, 12282, 8.9, [N/A], GPU-4070dddd-0000, 0\n"}),
        {"gpu.detected": True, "gpu.vram_gb": 12.0, "gpu.source": "nvidia-smi", "tier": MEDIUM, "runtime": "llama.cpp"},
        None,
    ),
    "mig-largest-instance": (
        Machine(files={**LINUX, "proc/meminfo": meminfo(256, 250)}, nvml=FakeNVML(A100_MIG)),
        {"ram.total_gb": 256.0, "gpu.detected": True, "gpu.vram_gb": 38.5, "gpu.devices.0.mig": True,
         "tier": LARGE, "runtime": "llama.cpp"},
        None,
    ),
    "mig-instance-chosen-by-cuda-visible-devices": (
        Machine(files={**LINUX, "proc/meminfo": meminfo(256, 250)}, nvml=FakeNVML(A100_MIG),
                env={"PATH": "/usr/bin", "CUDA_VISIBLE_DEVICES": MIG_SMALL}),
        {"gpu.detected": True, "gpu.vram_gb": 9.5, "tier": MEDIUM, "runtime": "llama.cpp"},
        None,
    ),
    "mig-through-nvidia-smi": (
        Machine(files={**LINUX, "proc/meminfo": meminfo(256, 250)}, executables=(SMI,),
                commands={f"nvidia-smi {SMI_FULL} {SMI_CSV}":
                          "NVIDIA A100-SXM4-80GB, 81920, 8.0, Enabled, GPU-a100cccc-0000, 0\n",
                          "nvidia-smi -L": "GPU 0: NVIDIA A100-SXM4-80GB (UUID: GPU-a100cccc-0000)\n"
                          f"  MIG 1g.10gb     Device  0: (UUID: {MIG_SMALL})\n"
                          f"  MIG 3g.40gb     Device  1: (UUID: {MIG_LARGE})\n"}),
        {"gpu.detected": True, "gpu.vram_gb": 40.0, "gpu.source": "nvidia-smi, largest MIG instance",
         "tier": LARGE, "runtime": "llama.cpp"},
        None,
    ),
    "mig-without-instances": (
        Machine(files=LINUX, nvml=FakeNVML(NvmlCard("NVIDIA H100 80GB HBM3", 81559 * MIB, "GPU-h100", (9, 0),
                                                    mig=True))),
        {"gpu.detected": False, "gpu.devices.0.usable": False, "tier": MEDIUM, "runtime": "ollama"},
        "no MIG instance exists",
    ),
    "gb10-unified-memory": (
        Machine(files={**LINUX, "proc/meminfo": meminfo(119.7, 110)}, machine="aarch64",
                nvml=FakeNVML(NvmlCard("NVIDIA GB10", None, "GPU-gb10eeee", (12, 1)))),
        {"ram.total_gb": 119.7, "gpu.detected": True, "gpu.vram_gb": 89.8, "gpu.kind": "unified",
         "tier": LARGE, "runtime": "llama.cpp"},
        None,
    ),
    "jetson-through-nvidia-smi": (
        Machine(files={**LINUX, "proc/meminfo": meminfo(16, 12)}, machine="aarch64", executables=(SMI,),
                commands={f"nvidia-smi {SMI_FULL} {SMI_CSV}": "Orin (nvgpu), [N/A], 8.7, [N/A], [N/A], [N/A]\n"}),
        {"gpu.detected": True, "gpu.vram_gb": 10.7, "gpu.kind": "unified", "tier": MEDIUM, "runtime": "llama.cpp"},
        None,
    ),
    "nvml-denied-memory-smi-answers": (
        Machine(files=LINUX, executables=(SMI,),
                nvml=FakeNVML(NvmlCard("NVIDIA L4", None, "GPU-l4ffff", memory_error=4)),
                commands={f"nvidia-smi {SMI_FULL} {SMI_CSV}": "NVIDIA L4, 23034, 8.9, Disabled, GPU-l4ffff, 0\n"}),
        {"gpu.detected": True, "gpu.vram_gb": 22.5, "gpu.source": "NVML, memory from nvidia-smi",
         "tier": LARGE, "runtime": "llama.cpp"},
        None,
    ),
    "smi-insufficient-permissions": (
        Machine(files={**LINUX, "proc/meminfo": meminfo(64, 60)}, executables=(SMI,),
                commands={f"nvidia-smi {SMI_FULL} {SMI_CSV}":
                          "NVIDIA A10, [Insufficient Permissions], 8.6, Disabled, GPU-a10, 0\n"}),
        {"gpu.detected": False, "gpu.devices.0.name": "NVIDIA A10", "gpu.devices.0.usable": False,
         "ram.total_gb": 64.0, "tier": LARGE, "runtime": "ollama"},
        "nvidia-smi was denied the card's memory size (Insufficient Permissions)",
    ),
    "kepler-card-not-counted": (
        Machine(files={**LINUX, "proc/meminfo": meminfo(64, 60)},
                nvml=FakeNVML(NvmlCard("Tesla K80", 11441 * MIB, "GPU-k80", (3, 7)))),
        {"gpu.detected": False, "gpu.devices.0.vram_gb": 11.2, "gpu.devices.0.usable": False,
         "tier": LARGE, "runtime": "ollama"},
        "compute capability 3.7 is below 5.0",
    ),
    "smi-old-driver-rejects-field": (
        Machine(files=LINUX, executables=(SMI,),
                commands={f"nvidia-smi {SMI_FULL} {SMI_CSV}":
                          hardware.CommandFailed('exit status 2: Field "compute_cap" is not a valid field to query.'),
                          f"nvidia-smi {SMI_BASIC} {SMI_CSV}": "Tesla P40, 24451, GPU-p40, 0\n"}),
        {"gpu.detected": True, "gpu.vram_gb": 23.9, "tier": LARGE, "runtime": "llama.cpp"},
        None,
    ),
    "cuda-visible-devices-index": (
        Machine(files=LINUX, nvml=FakeNVML(RTX_4090, RTX_3060), env={"PATH": "/usr/bin", "CUDA_VISIBLE_DEVICES": "1"}),
        {"gpu.detected": True, "gpu.vram_gb": 12.0, "gpu.devices.0.usable": False, "tier": MEDIUM,
         "runtime": "llama.cpp"},
        None,
    ),
    "cuda-visible-devices-uuid-prefix": (
        Machine(files=LINUX, nvml=FakeNVML(RTX_4090, RTX_3060),
                env={"PATH": "/usr/bin", "CUDA_VISIBLE_DEVICES": "GPU-3060bbbb"}),
        {"gpu.detected": True, "gpu.vram_gb": 12.0, "tier": MEDIUM, "runtime": "llama.cpp"},
        None,
    ),
    "cuda-visible-devices-empty": (
        Machine(files=LINUX, nvml=FakeNVML(RTX_4090), env={"PATH": "/usr/bin", "CUDA_VISIBLE_DEVICES": ""}),
        {"gpu.detected": False, "gpu.devices.0.note": "hidden by CUDA_VISIBLE_DEVICES", "tier": MEDIUM,
         "runtime": "ollama"},
        "hides every NVIDIA card",
    ),
    "cuda-visible-devices-minus-one": (
        Machine(files=LINUX, nvml=FakeNVML(RTX_4090), env={"PATH": "/usr/bin", "CUDA_VISIBLE_DEVICES": "-1"}),
        {"gpu.detected": False, "ram.total_gb": 16.0, "tier": MEDIUM, "runtime": "ollama"},
        None,
    ),
    "amd-without-kfd": (
        Machine(files={**LINUX, **amd_card(vram=24 * GIB, gtt=8 * GIB)}),
        {"gpu.detected": False, "gpu.devices.0.vram_gb": 24.0, "gpu.devices.0.usable": False,
         "tier": MEDIUM, "runtime": "ollama"},
        "/dev/kfd is missing",
    ),
    "amd-hip-visible-devices": (
        Machine(files={**LINUX, **KFD, **amd_card(vram=24 * GIB, gtt=8 * GIB),
                       **amd_card(vram=8 * GIB, gtt=8 * GIB, card=1, device="0x73ff")},
                env={"PATH": "/usr/bin", "HIP_VISIBLE_DEVICES": "1"}),
        {"gpu.detected": True, "gpu.vram_gb": 8.0, "gpu.devices.0.note": "hidden by HIP_VISIBLE_DEVICES",
         "tier": MEDIUM, "runtime": "llama.cpp"},
        None,
    ),
    "amd-rocr-visible-devices": (
        Machine(files={**LINUX, **KFD, **amd_card(vram=24 * GIB, gtt=8 * GIB),
                       **amd_card(vram=8 * GIB, gtt=8 * GIB, card=1, device="0x73ff")},
                env={"PATH": "/usr/bin", "ROCR_VISIBLE_DEVICES": "0"}),
        {"gpu.detected": True, "gpu.vram_gb": 24.0, "gpu.devices.1.usable": False, "tier": LARGE,
         "runtime": "llama.cpp"},
        None,
    ),
    "amd-apu-4gb-carve-out-on-64gb": (
        # A firmware UMA setting of 4 GB must not pull a 64 GB machine down to the smallest tier.
        Machine(files={**LINUX, **KFD, "proc/meminfo": meminfo(60, 50),
                       **amd_card(vram=4 * GIB, gtt=30 * GIB, device="0x15bf")}),
        {"gpu.detected": False, "gpu.devices.0.kind": "integrated", "ram.total_gb": 60.0,
         "tier": LARGE, "runtime": "ollama"},
        "firmware carve-out",
    ),
    "amd-unified-apu-96gb-carve-out": (
        Machine(files={**LINUX, **KFD, "proc/meminfo": meminfo(31, 28),
                       **amd_card(vram=96 * GIB, gtt=16 * GIB, device="0x1586")}),
        {"gpu.detected": True, "gpu.vram_gb": 96.0, "gpu.kind": "unified", "tier": LARGE, "runtime": "llama.cpp"},
        None,
    ),
    "intel-arc-xe": (
        Machine(files={**LINUX, **intel_card("0x56a0", {"device/tile0/memory/physical_vram_size_bytes": f"{16 * GIB}\n"})}),
        {"gpu.detected": True, "gpu.vram_gb": 16.0, "gpu.devices.0.kind": "discrete", "tier": LARGE,
         "runtime": "llama.cpp"},
        None,
    ),
    "intel-arc-i915": (
        Machine(files={**LINUX, **intel_card("0x56a5", {"lmem_total_bytes": f"{8 * GIB}\n"})}),
        {"gpu.detected": True, "gpu.vram_gb": 8.0, "tier": MEDIUM, "runtime": "llama.cpp"},
        None,
    ),
    "intel-integrated": (
        Machine(files={**LINUX, **intel_card("0x46a6", {})}),
        {"gpu.detected": False, "gpu.devices.0.kind": "integrated", "tier": MEDIUM, "runtime": "ollama"},
        None,
    ),
    "apple-under-rosetta": (
        Machine(system="Darwin", machine="x86_64",
                commands={"sysctl -n hw.memsize": f"{16 * GIB}\n", "sysctl -n sysctl.proc_translated": "1\n",
                          "sysctl -n machdep.cpu.brand_string": "VirtualApple @ 2.50GHz processor\n"}),
        {"gpu.detected": True, "gpu.vram_gb": 10.7, "gpu.name": "Apple Silicon GPU", "os.rosetta": True,
         "tier": MEDIUM, "runtime": "llama.cpp"},
        "arm64 Python",
    ),
    "intel-mac": (
        Machine(system="Darwin", machine="x86_64",
                commands={"sysctl -n hw.memsize": f"{16 * GIB}\n", "sysctl -n sysctl.proc_translated": "0\n"}),
        {"gpu.detected": False, "os.rosetta": False, "tier": MEDIUM, "runtime": "ollama"},
        "Intel-based Macs",
    ),
    "cgroup-limit-without-meminfo": (
        Machine(files={"proc/self/cgroup": "0::/\n", "sys/fs/cgroup/memory.max": f"{6 * GIB}\n",
                       "sys/fs/cgroup/memory.current": f"{2 * GIB}\n"}),
        {"ram.total_gb": 6.0, "ram.available_gb": 4.0, "gpu.detected": False, "tier": SMALL, "runtime": "ollama"},
        "/proc/meminfo unreadable",
    ),
    "fake-root-without-memory-figures": (
        # Nothing readable: the real machine's figures must not leak into a fake root.
        Machine(files={}),
        {"ram.total_gb": 0.0, "ram.available_gb": None, "ram.source": "unknown", "tier": SMALL, "runtime": "ollama"},
        "memory size unknown",
    ),
    "cgroup-page-cache-counts-as-available": (
        Machine(files={**LINUX, "proc/meminfo": meminfo(64, 60), "proc/self/cgroup": "0::/\n",
                       "sys/fs/cgroup/memory.max": f"{8 * GIB}\n", "sys/fs/cgroup/memory.current": f"{7 * GIB}\n",
                       "sys/fs/cgroup/memory.stat": f"anon {3 * GIB}\nfile {4 * GIB}\ninactive_file {3 * GIB}\n"}),
        {"ram.total_gb": 8.0, "ram.available_gb": 4.0},
        None,
    ),
    "cgroup-v1-page-cache": (
        Machine(files={**LINUX, "proc/meminfo": meminfo(64, 60), "proc/self/cgroup": "4:memory:/\n",
                       "sys/fs/cgroup/memory/memory.limit_in_bytes": f"{4 * GIB}\n",
                       "sys/fs/cgroup/memory/memory.usage_in_bytes": f"{4 * GIB}\n",
                       "sys/fs/cgroup/memory/memory.stat": f"inactive_file 1\ntotal_inactive_file {GIB}\n"}),
        {"ram.total_gb": 4.0, "ram.available_gb": 1.0},
        None,
    ),
    "vulkan-software-driver-only": (
        Machine(files=LINUX, executables=(VULKANINFO,), commands={"vulkaninfo --summary": vulkan_summary(LAVAPIPE)}),
        {"gpu.detected": False, "gpu.vram_gb": 0.0, "gpu.devices.0.name": "llvmpipe (LLVM 15.0.6, 256 bits)",
         "gpu.devices.0.kind": "cpu", "gpu.devices.0.vendor": "Mesa", "gpu.devices.0.usable": False,
         "runtime": "ollama"},
        "runs on the CPU, not a GPU",
    ),
    "vulkan-lists-the-amd-card-and-swiftshader": (
        # The card Vulkan sees is the one sysfs already gave, with its memory: not listed twice.
        Machine(files={**LINUX, **amd_card(16 * GIB, 8 * GIB), **KFD}, executables=(VULKANINFO,),
                commands={"vulkaninfo --summary": vulkan_summary(
                    ("DISCRETE_GPU", "AMD Radeon RX 7900 XTX (RADV NAVI31)", "0x1002"),
                    ("CPU", "SwiftShader Device (Subzero)", "0x1AE0"))}),
        {"gpu.detected": True, "gpu.vram_gb": 16.0, "gpu.kind": "discrete",
         "gpu.devices.1": {"name": "SwiftShader Device (Subzero)", "vendor": "Google", "vram_gb": 0.0, "kind": "cpu",
                           "source": "vulkaninfo", "usable": False, "note": hardware.vulkan.CPU_DEVICE_NOTE}},
        None,
    ),
    "vulkaninfo-without-a-driver": (
        Machine(files=LINUX, executables=(VULKANINFO,), commands={"vulkaninfo --summary": hardware.CommandFailed(
            "exit status 1: ERROR: [Loader Message] vkCreateInstance failed with ERROR_INCOMPATIBLE_DRIVER")}),
        {"gpu.detected": False, "gpu.devices": []},
        "vulkaninfo --summary failed (exit status 1: ERROR: [Loader Message]",
    ),
    "vulkaninfo-hangs": (
        Machine(files=LINUX, executables=(VULKANINFO,),
                commands={"vulkaninfo --summary": subprocess.TimeoutExpired("vulkaninfo", 5)}),
        {"gpu.detected": False, "gpu.devices": []},
        "vulkaninfo gave no answer within 5 s",
    ),
    "kubernetes-pod-by-environment": (
        Machine(files={**LINUX, ".dockerenv": ""}, env={"PATH": "/usr/bin", "KUBERNETES_SERVICE_HOST": "10.0.0.1"}),
        {"os.container": "kubernetes"},
        None,
    ),
    "kubernetes-pod-by-secrets": (
        Machine(files={**LINUX, "var/run/secrets/kubernetes.io/serviceaccount/token": "t"}),
        {"os.container": "kubernetes"},
        None,
    ),
}


@pytest.mark.parametrize(("machine", "expected", "note"), SCENARIOS.values(), ids=SCENARIOS.keys())
def test_detection(tmp_path: Path, machine: Machine, expected: dict[str, Any], note: str | None) -> None:
    report, fake = detect(tmp_path, machine)
    assert {path: pick(report, path) for path in expected} == expected
    if note is not None:
        # Said in the report's notes, or in the note of the device it concerns.
        said = [*report["notes"], *(d.get("note", "") for d in report["gpu"]["devices"])]
        assert any(note in n for n in said), said
    # Probe commands always carry a bounded timeout and go as argument lists, never through a shell.
    assert all(0 < timeout <= 10 and isinstance(argv, list) for argv, timeout in fake.calls)


def test_nvml_is_shut_down_and_smi_asked_when_listing_fails(tmp_path: Path) -> None:
    class Failing(FakeNVML):
        def nvmlDeviceGetHandleByIndex(self, index: int) -> tuple[int, int | None]:
            raise FakeNVMLError(15)  # the GPU fell off the bus

    nvml = Failing(RTX_4090)
    machine = Machine(files=LINUX, executables=(SMI,), nvml=nvml,
                      commands={"nvidia-smi": "NVIDIA GeForce RTX 4090, 24564, 8.9, Disabled, GPU-4090, 0\n"})
    report, _ = detect(tmp_path, machine)
    assert nvml.open is False
    assert report["gpu"]["source"] == "nvidia-smi" and report["gpu"]["vram_gb"] == 24.0
    assert any("NVML failed" in n for n in report["notes"]), report["notes"]


def test_a_fake_root_never_loads_the_real_nvml(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    def real_library() -> None:
        raise AssertionError("the real NVML was loaded for a fake root")

    monkeypatch.setattr(hardware, "load_nvml", real_library)
    report, _ = detect(tmp_path, Machine(files=LINUX))
    assert report["gpu"]["detected"] is False


class Untouchable:
    def __getattr__(self, name: str) -> Any:
        raise AssertionError(f"NVML's {name} was used")


def test_without_gpus_no_graphics_probe_runs_and_the_overrides_still_hold(tmp_path: Path) -> None:
    machine = Machine(files=LINUX, executables=(SMI, VULKANINFO), nvml=Untouchable(),
                      commands={"nvidia-smi": "NVIDIA GeForce RTX 4090, 24564\n",
                                "vulkaninfo --summary": vulkan_summary(LAVAPIPE)},
                      env={"PATH": "/usr/bin", "VORN_RAM_GB": "8"})
    fake = FakeRunner(machine.commands)
    report = hardware.detect_all(root=build(tmp_path, machine), run=fake, env=machine.env, system="Linux",
                                 machine="x86_64", nvml=machine.nvml, gpus=False)
    assert (report["gpu"]["detected"], report["gpu"]["devices"], report["ram"]["total_gb"]) == (False, [], 8.0)
    assert fake.calls == []


def test_report_holds_what_the_extension_reads(tmp_path: Path) -> None:
    report, _ = detect(tmp_path, SCENARIOS["nvidia-two-cards"][0])
    assert isinstance(report["gpu"]["detected"], bool)
    assert isinstance(report["gpu"]["vram_gb"], float)
    assert isinstance(report["ram"]["total_gb"], float)
    assert {"os", "cpu", "ram", "gpu", "notes"} <= report.keys()


def test_nvidia_smi_is_looked_up_on_path_only_in_absolute_folders(tmp_path: Path) -> None:
    machine = Machine(files=LINUX, executables=("bin/nvidia-smi",), commands={"nvidia-smi": "Card, 8192\n"},
                      env={"PATH": "bin:/usr/bin"})
    report, fake = detect(tmp_path, machine)
    assert report["gpu"]["detected"] is False
    assert fake.calls == []


def test_hanging_nvidia_smi_is_cut_off_by_the_timeout(tmp_path: Path) -> None:
    # A wedged driver: the answer only comes long after the timeout.
    hang = Machine(files={**LINUX, SMI: "#!/bin/sh\nsleep 60\necho 'NVIDIA GeForce RTX 4090, 24564'\n"},
                   executables=(SMI,))
    report, _ = detect(tmp_path, hang, run=lambda argv, timeout: hardware.run_command(argv, 0.5))
    assert report["gpu"]["detected"] is False
    assert any("no answer within" in n for n in report["notes"]), report["notes"]


@pytest.fixture(scope="module")
def smi_root(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return build(tmp_path_factory.mktemp("smi"), Machine(files=LINUX, executables=(SMI,)))


# Lines that look like nvidia-smi's mixed with anything at all.
SMI_LINES = st.lists(
    st.one_of(
        st.text(max_size=30),
        st.builds("{}, {}".format, st.text(max_size=12), st.one_of(st.floats(), st.integers(), st.text(max_size=6))),
    ),
    max_size=5,
).map("\n".join)


@settings(max_examples=100, deadline=None)
@given(output=SMI_LINES, ram=st.text(max_size=8), vram=st.text(max_size=8))
def test_no_probe_output_or_override_breaks_detection(smi_root: Path, output: str, ram: str, vram: str) -> None:
    env = {"PATH": "/usr/bin", "VORN_RAM_GB": ram, "VORN_VRAM_GB": vram}
    report = hardware.detect_all(root=smi_root, run=FakeRunner({"nvidia-smi": output}), env=env,
                                 system="Linux", machine="x86_64")
    gpu = report["gpu"]
    figures = [report["ram"]["total_gb"], gpu["vram_gb"], *(d["vram_gb"] for d in gpu["devices"])]
    assert all(isinstance(x, float) and math.isfinite(x) and x >= 0 for x in figures)
    assert isinstance(gpu["detected"], bool) and gpu["detected"] == (gpu["vram_gb"] > 0)
    if gpu["source"] == "nvidia-smi":
        assert gpu["vram_gb"] == max(d["vram_gb"] for d in gpu["devices"] if d["usable"])


class TestRunCommand:
    def script(self, tmp_path: Path, body: str) -> Path:
        path = tmp_path / "tool"
        path.write_text(f"#!/bin/sh\n{body}\n")
        path.chmod(0o755)
        return path

    def test_arguments_reach_the_program_unexpanded(self, tmp_path: Path) -> None:
        tool = self.script(tmp_path, 'printf "%s|" "$@"')
        assert hardware.run_command([str(tool), "$(echo hi)", "a b", "*"]) == "$(echo hi)|a b|*|"

    def test_failure_carries_the_exit_status_and_first_error_line(self, tmp_path: Path) -> None:
        tool = self.script(tmp_path, "echo 'driver not loaded' >&2; echo more >&2; exit 9")
        with pytest.raises(hardware.CommandFailed, match=r"exit status 9: driver not loaded$"):
            hardware.run_command([str(tool)])

    def test_timeout_kills_the_command_and_what_it_started(self, tmp_path: Path) -> None:
        if not Path("/proc/self/stat").exists():
            pytest.skip("needs /proc to look at the killed process")
        # The tool hands its work to a child, as wrapper scripts do, and would
        # leave a mark if it were allowed to finish.
        tool = self.script(tmp_path, 'sleep 30 &\necho $! > "$0.pid"\nwait\necho done > "$0.finished"')
        with pytest.raises(subprocess.TimeoutExpired):
            hardware.run_command([str(tool)], 2.0)
        assert not Path(f"{tool}.finished").exists()
        child = Path(f"/proc/{Path(f'{tool}.pid').read_text().strip()}/stat")
        for _ in range(100):  # SIGKILL is delivered asynchronously; give it a moment
            try:
                if child.read_text().rsplit(")", 1)[1].split()[0] == "Z":
                    break
            except FileNotFoundError:
                break
            time.sleep(0.05)
        else:
            pytest.fail("the command's child outlived the timeout")

    def test_missing_program_raises_oserror(self, tmp_path: Path) -> None:
        with pytest.raises(OSError):
            hardware.run_command([str(tmp_path / "absent")])
