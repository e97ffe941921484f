"""The settings llama-server runs with (context, slots, threads, overrides), the router's
model list and the threads its models share, the thread count chosen from /proc/stat over
a second and when to choose it again, and the command line it gets."""

from __future__ import annotations

import configparser
from dataclasses import replace
from pathlib import Path

import pytest
from tiny_gguf import make_tiny_llama

from vorn_builder.toolchain.models import gguf_reader
from vorn_builder.toolchain.models.record import GgufFacts
from vorn_builder.toolchain.serving import llama_server
from vorn_builder.toolchain.serving.llama_server import (
    GIB,
    Overrides,
    Resources,
    ServedModel,
    plan_server,
)
from vorn_builder.toolchain.serving import command, handover, supervise


def facts(context: int | None = 32768, layers: int = 32, kv_heads: int = 8, head: int = 128) -> GgufFacts:
    return GgufFacts("llama", 8_000_000_000, "Q4_0", context, "m", layers, kv_heads, head, head)


# An 8B llama: 32 layers, 8 key/value heads of 128: 128 KiB of f16 cache per token.
LLAMA_8B = facts()
WEIGHTS_8B = 4 * GIB
PER_TOKEN_8B = 32 * 8 * 256 * 2


def test_kv_bytes_per_token():
    assert llama_server.kv_bytes_per_token(LLAMA_8B) == PER_TOKEN_8B == 128 * 1024
    assert llama_server.kv_bytes_per_token(facts(layers=0)) is None
    assert llama_server.kv_bytes_per_token(None) is None


@pytest.mark.parametrize(
    ("model", "memory_gb", "overrides", "ctx", "parallel", "slot_ctx"),
    [
        # 16 GB: half of the 11 GB beside the weights holds 44k tokens: the whole 32k context, 4 slots.
        (LLAMA_8B, 16, Overrides(), 32768, 4, None),
        # 7 GB: half of 2 GB is 8k tokens: the context is bounded by memory, 2 users of 4k.
        (LLAMA_8B, 7, Overrides(), 8192, 2, None),
        # 5.5 GB: 2k tokens fit; still one user with the least useful context.
        (LLAMA_8B, 5.5, Overrides(), 2048, 1, None),
        # 2 GB does not even hold the weights: one slot of the least context.
        (LLAMA_8B, 2, Overrides(), 2048, 1, None),
        # A model trained on 2k: slots of 2k, the pool wider than one slot so that each has
        # its own, and no one request beyond the trained 2k.
        (facts(context=2048), 16, Overrides(), 8192, 4, 2048),
        # A model whose header gives no shape: one user of 4k.
        (facts(layers=0), 64, Overrides(), 4096, 1, None),
        (LLAMA_8B, 16, Overrides(ctx=4096), 4096, 1, None),
        (LLAMA_8B, 16, Overrides(ctx=16384), 16384, 4, None),
        (LLAMA_8B, 16, Overrides(parallel=2), 32768, 2, None),
        (LLAMA_8B, 7, Overrides(ctx=65536, parallel=8), 65536, 8, 32768),
    ],
    ids=["room-for-all", "bounded-by-memory", "short-of-memory", "weights-do-not-fit", "short-trained-context",
         "shape-unknown", "ctx-set", "ctx-set-large", "slots-set", "both-set-beyond-memory"],
)
def test_context_and_slots(model, memory_gb, overrides, ctx, parallel, slot_ctx):
    plan = plan_server(model, WEIGHTS_8B, Resources(int(memory_gb * GIB), 8, 8), overrides)
    assert (plan.ctx, plan.parallel, plan.slot_ctx) == (ctx, parallel, slot_ctx)
    assert plan.kv_unified and plan.flash_attn == "auto" and plan.repeat_penalty == 1.0
    assert plan.ctx % 256 == 0


def test_memory_bounds_are_told():
    bounded = plan_server(LLAMA_8B, WEIGHTS_8B, Resources(7 * GIB, 8, 8))
    assert bounded.notes == ("context bounded by memory: 8192 of the model's 32768 tokens",)
    assert bounded.memory_bytes == WEIGHTS_8B + llama_server.RUNTIME_OVERHEAD + 8192 * PER_TOKEN_8B
    assert plan_server(LLAMA_8B, WEIGHTS_8B, Resources(16 * GIB, 8, 8)).notes == ()


@pytest.mark.parametrize(
    ("usable", "idle", "gpu", "overrides", "threads", "layers"),
    [
        (8, 8, False, Overrides(), 8, "0"),
        (8, 3, False, Overrides(), 3, "0"),
        (8, 0, False, Overrides(), 1, "0"),
        (4, 4, True, Overrides(), 4, "auto"),
        (8, 2, False, Overrides(threads=6, gpu_layers=0), 6, "0"),
        (8, 8, True, Overrides(gpu_layers=12), 8, "12"),
    ],
    ids=["idle-machine", "busy-machine", "every-core-busy", "gpu", "threads-and-layers-set", "layers-set"],
)
def test_threads_and_gpu_layers(usable, idle, gpu, overrides, threads, layers):
    plan = plan_server(LLAMA_8B, WEIGHTS_8B, Resources(16 * GIB, usable, idle, gpu), overrides)
    assert (plan.threads, plan.threads_batch, plan.gpu_layers) == (threads, threads, layers)


def test_slots_on_a_gpu_go_beyond_four():
    plan = plan_server(facts(context=65536), WEIGHTS_8B, Resources(64 * GIB, 8, 8, gpu_offload=True))
    assert plan.parallel == llama_server.MAX_SLOTS_GPU


def _stat_line(name: str, user: int, idle: int) -> str:
    # user nice system idle iowait irq softirq steal
    return f"{name} {user} 0 0 {idle} 0 0 0 0 0 0"


@pytest.mark.parametrize(
    ("ticks", "allowed", "idle"),
    [
        ({0: (0, 100), 1: (0, 100), 2: (100, 0), 3: (60, 40)}, {0, 1, 2, 3}, 2),
        ({0: (0, 100), 1: (0, 100), 2: (100, 0), 3: (60, 40)}, {2, 3}, 0),
        ({0: (0, 0), 1: (50, 50)}, {0, 1}, 2),
        ({0: (0, 100)}, {0, 5}, 1),
    ],
    ids=["half-busy", "only-busy-cores-allowed", "silent-core-and-half-idle-core", "allowed-core-missing"],
)
def test_idle_cores(tmp_path: Path, ticks, allowed, idle):
    stat = tmp_path / "proc" / "stat"
    stat.parent.mkdir()
    stat.write_text("cpu 1 2 3 4\n" + "".join(_stat_line(f"cpu{n}", 1000, 1000) + "\n" for n in ticks))

    def advance(seconds: float) -> None:
        lines = ["cpu 1 2 3 4"]
        lines += [_stat_line(f"cpu{n}", 1000 + busy, 1000 + free) for n, (busy, free) in ticks.items()]
        stat.write_text("\n".join(lines) + "\nintr 5 6\n")

    assert llama_server.idle_cores(allowed, root=tmp_path, sleep=advance) == idle


def test_idle_cores_without_proc_counts_every_allowed_core(tmp_path: Path):
    assert llama_server.idle_cores({0, 1, 2}, root=tmp_path, sleep=lambda s: None) == 3


def test_real_proc_stat_gives_a_count_within_the_usable_cores():
    usable = llama_server.usable_cores()
    assert 0 <= llama_server.idle_cores(usable, interval=0.05) <= len(usable)


class RecordedStat:
    """/proc/stat and /proc/loadavg under a folder, advanced by each ``sleep`` to the next
    recorded sample: per core, the busy and idle ticks of that interval."""

    def __init__(self, root: Path, samples: list[dict[int, tuple[int, int]]], load: float | None = None) -> None:
        self.root = root
        self.samples = iter(samples)
        self.totals = {core: (1000, 1000) for core in samples[0]}
        (root / "proc").mkdir()
        if load is not None:
            (root / "proc" / "loadavg").write_text(f"{load:.2f} 1.00 0.50 3/400 1234\n")
        self._write()

    def _write(self) -> None:
        lines = ["cpu 1 2 3 4"] + [_stat_line(f"cpu{n}", busy, idle) for n, (busy, idle) in self.totals.items()]
        (self.root / "proc" / "stat").write_text("\n".join(lines) + "\nintr 5 6\n")

    def sleep(self, seconds: float) -> None:
        for core, (busy, idle) in next(self.samples).items():
            self.totals[core] = (self.totals[core][0] + busy, self.totals[core][1] + idle)
        self._write()


BUSY, IDLE = (20, 0), (0, 20)


def _sample(busy: int, cores: int = 8) -> dict[int, tuple[int, int]]:
    """One interval in which the first ``busy`` of ``cores`` cores were busy."""
    return {core: BUSY if core < busy else IDLE for core in range(cores)}


@pytest.mark.parametrize(
    ("busy_per_sample", "threads", "why"),
    [
        # One core kept for the front, which wakes at every token.
        ([0, 0, 0], 7, "one kept for the front"),
        ([3, 3, 2], 5, None),
        # A burst of other work in one tenth of a second, or a lull, is not the machine's load.
        ([0, 8, 0], 7, "one kept for the front"),
        ([8, 0, 8], 4, "half the cores"),
        # Every core busy all along: half of them still, not one.
        ([8, 8, 8], 4, "half the cores"),
        ([6, 7, 6], 4, "half the cores"),
    ],
    ids=["idle", "three-busy", "one-burst", "one-lull", "all-busy", "mostly-busy"],
)
def test_threads_are_chosen_from_several_samples(tmp_path: Path, busy_per_sample, threads, why):
    stat = RecordedStat(tmp_path, [_sample(busy) for busy in busy_per_sample], load=6.5)
    choice = llama_server.choose_threads(range(8), root=tmp_path, samples=3, interval=0.1, sleep=stat.sleep)
    assert choice.threads == threads
    assert f"{8 - sorted(busy_per_sample)[1]} of 8 cores idle over 0.3 s, load average 6.5" in choice.reason
    assert why is None or f": {why}" in choice.reason


@pytest.mark.parametrize(("cores", "threads"), [(1, 1), (2, 2), (3, 3), (4, 3)])
def test_a_core_is_kept_for_the_front_only_on_four_or_more(tmp_path: Path, cores, threads):
    stat = RecordedStat(tmp_path, [_sample(0, cores)] * 3)
    assert llama_server.choose_threads(range(cores), root=tmp_path, sleep=stat.sleep).threads == threads


def test_threads_without_the_kernels_counters_are_the_allowed_cores_but_the_fronts(tmp_path: Path):
    choice = llama_server.choose_threads({0, 1, 2, 3}, root=tmp_path, sleep=lambda s: None)
    assert choice == llama_server.ThreadChoice(3, "3 of 4 cores (how busy they are cannot be read)")


def test_the_threads_of_this_machine_are_within_its_cores():
    usable = llama_server.usable_cores()
    choice = llama_server.choose_threads(samples=2, interval=0.05)
    assert max(1, len(usable) // 2) <= choice.threads <= max(len(usable) - 1, min(len(usable), 3))


def test_the_threads_and_why_are_in_the_plan():
    resources = Resources(16 * GIB, 8, 5, threads_reason="5 of 8 cores idle over 1 s")
    chosen = plan_server(LLAMA_8B, WEIGHTS_8B, resources)
    pinned = plan_server(LLAMA_8B, WEIGHTS_8B, resources, Overrides(threads=3))
    assert (chosen.threads, chosen.threads_reason) == (5, "5 of 8 cores idle over 1 s")
    assert (pinned.threads, pinned.threads_reason) == (3, "set with --threads")
    # As the serve process gets it.
    assert handover.ServeSettings.from_json(
        handover.ServeSettings([ServedModel("m", Path("/m.gguf"), chosen)]).to_json()).models[0].plan == chosen


@pytest.mark.parametrize(
    ("threads", "loaded", "each"),
    [(14, 2, 7), (15, 2, 7), (14, 1, 14), (3, 4, 1), (8, 3, 2)],
    ids=["two-loaded", "odd-cores", "one-loaded", "fewer-threads-than-models", "three-loaded"],
)
def test_a_routers_models_share_the_threads(tmp_path: Path, threads, loaded, each):
    served = [llama_server.with_threads(_served(name, f"/h/models/{name}.gguf"), threads, "idle")
              for name in ("a", "b", "c")]
    shared = llama_server.share_threads(served, loaded)
    assert [(m.plan.threads, m.plan.threads_batch) for m in shared] == [(each, each)] * 3
    assert each * min(loaded, 3) <= max(threads, loaded)
    preset = configparser.ConfigParser()
    preset.read_string(llama_server.router_preset(shared))
    assert {(preset[m]["threads"], preset[m]["threads-batch"]) for m in ("a", "b", "c")} == {(str(each), str(each))}
    if loaded > 1:
        assert f"{threads} shared by the {loaded} models" in shared[0].plan.threads_reason


@pytest.mark.parametrize(
    ("workers", "pinned", "retuned"),
    [((), False, True), ((), True, False), (("127.0.0.1:50052",), False, False)],
    ids=["chosen", "set-with-threads", "with-workers"],
)
def test_the_threads_are_chosen_again_unless_set_or_shared_with_a_worker(workers, pinned, retuned):
    served = [_served("tiny", "/h/models/t.gguf")]
    settings = command.serve_settings(served, Resources(16 * GIB, 8, 7), gui=False, workers=workers,
                                      threads_pinned=pinned)
    assert settings.retune_threads is retuned


@pytest.mark.parametrize(
    ("current", "chosen", "slowdowns", "restart_at"),
    [
        # Three checks in a row that want fewer threads.
        (14, [7, 7, 7, 7], [None] * 4, 2),
        # A lull between them starts the count again.
        (14, [7, 7, 14, 7, 7, 7], [None] * 6, 5),
        # A count near the running one is no reason to restart.
        (14, [12, 12, 12, 12], [None] * 4, None),
        (2, [3, 3, 3], [None] * 3, None),
        # The machine quieted: more threads.
        (7, [14, 14, 14], [None] * 3, 2),
        # Decode steps at twice their first time are load too: sooner.
        (14, [7, 7, 7], [2.5, 2.5, 2.5], 1),
        (14, [7, 7, 7], [1.2, 1.2, 1.2], 2),
    ],
    ids=["sustained-load", "a-lull-between", "near-enough", "too-few-to-matter", "load-gone", "slow-decode",
         "decode-as-fast"],
)
def test_the_threads_are_chosen_again_only_when_the_load_lasts(current, chosen, slowdowns, restart_at):
    watch = llama_server.ThreadWatch(current, needed=3)
    verdicts = [watch.observe(llama_server.ThreadChoice(n, "recorded"), slow) for n, slow in zip(chosen, slowdowns)]
    restarts = [i for i, verdict in enumerate(verdicts) if verdict is not None]
    assert restarts == ([] if restart_at is None else [restart_at])
    if restart_at is not None:
        assert watch.current == chosen[restart_at]


@pytest.mark.parametrize(
    ("line", "ms"),
    [
        (b"0.00.723.801 I slot print_timing: id  0 | task 2 |        eval time =      44.53 ms /    20 tokens"
         b" (    2.23 ms per token,   449.13 tokens per second)", 44.53 / 20),
        (b"[56741] 0.00.367.040 I slot print_timing: id  0 | task 0 |        eval time =      91.20 ms /    10 tokens", 9.12),
        (b"0.00.645.933 I slot print_timing: id  0 | task 0 | prompt eval time =       5.20 ms /     9 tokens", None),
        (b"0.00.645.939 I slot print_timing: id  0 | task 0 |        eval time =       0.00 ms /     1 tokens", None),
        (b"0.00.629.265 I srv  server_run_i: model loaded", None),
    ],
    ids=["answer", "a-routers-child", "prompt", "one-token-warm-up", "other-line"],
)
def test_decode_timing_from_the_servers_lines(line, ms):
    assert llama_server.decode_timing(line) == (None if ms is None else pytest.approx(ms))


def test_shape_from_a_gguf_header(tmp_path: Path):
    read = gguf_reader.read_gguf_facts(make_tiny_llama(tmp_path / "tiny.gguf"))
    # tiny_gguf: 2 layers, 2 key/value heads, 32 wide over 4 heads; the head width is
    # not in the header, so it is the embedding's share.
    assert (read.block_count, read.head_count_kv, read.embedding_length, read.head_count) == (2, 2, 32, 4)
    assert (read.key_length, read.value_length) == (None, None)
    assert llama_server.kv_bytes_per_token(read) == 2 * 2 * (8 + 8) * 2
    # Without grouped-query attention every query head keeps its own key and value.
    assert llama_server.kv_bytes_per_token(read._replace(head_count_kv=None)) == 2 * 4 * (8 + 8) * 2


def _served(name: str, path: str, ctx: int = 4096, parallel: int = 2, memory_gb: float = 3) -> ServedModel:
    plan = llama_server.ServerPlan(ctx, parallel, 4, 4, "0", memory_bytes=int(memory_gb * GIB))
    return ServedModel(name, Path(path), plan)


def test_router_preset_names_the_models_of_the_record(tmp_path: Path):
    served = [_served("qwen2.5-1.5b-instruct", "/h/models/q.gguf", 8192, 2), _served("tiny", "/h/models/t.gguf", 1024, 4)]
    text = llama_server.router_preset(served)
    preset = configparser.ConfigParser()
    preset.read_string(text)
    assert preset.sections() == ["qwen2.5-1.5b-instruct", "tiny"]
    assert dict(preset["qwen2.5-1.5b-instruct"]) == {
        "model": "/h/models/q.gguf", "ctx-size": "8192", "parallel": "2", "kv-unified": "true",
        "n-gpu-layers": "0", "threads": "4", "threads-batch": "4", "load-on-startup": "true",
    }
    assert "load-on-startup" not in preset["tiny"] and preset["tiny"]["ctx-size"] == "1024"


@pytest.mark.parametrize(
    "served",
    [_served("a]b", "/m.gguf"), _served("", "/m.gguf"), _served("ok", "/models/a;b.gguf"), _served("x\ny", "/m.gguf")],
    ids=["bracket-in-name", "empty-name", "comment-mark-in-path", "line-break-in-name"],
)
def test_router_preset_refuses_what_it_cannot_write(served):
    with pytest.raises(ValueError):
        llama_server.router_preset([served])


@pytest.mark.parametrize(
    ("sizes", "memory_gb", "count"),
    [([3, 3, 3], 10, 3), ([3, 3, 3], 7, 2), ([12, 1], 8, 1), ([3, 3], None, 1)],
    ids=["all-fit", "two-fit", "default-alone-does-not-fit", "memory-unknown"],
)
def test_models_max(sizes, memory_gb, count):
    plans = [_served(f"m{n}", "/m.gguf", memory_gb=size).plan for n, size in enumerate(sizes)]
    memory = None if memory_gb is None else memory_gb * GIB
    assert llama_server.models_max(plans, memory) == count


def test_command_lines(tmp_path: Path):
    binary, sock = Path("/h/engine/bin/llama-server"), tmp_path / "llama.sock"
    single = llama_server.server_argv(binary, sock, _served("tiny", "/h/models/t.gguf", 1024, 4))
    assert single == [
        str(binary), "-m", "/h/models/t.gguf", "--alias", "tiny", "--host", str(sock), "--jinja", "-fa", "auto",
        "--repeat-penalty", "1", "-n", "4096", "--no-webui", "--offline", "-t", "4", "-tb", "4",
        "-c", "1024", "-np", "4", "-ngl", "0", "--threads-http", "12", "--kv-unified",
    ]
    limited = _served("tiny", "/h/models/t.gguf", 8192, 4)
    limited = ServedModel(limited.name, limited.path, replace(limited.plan, slot_ctx=2048))
    assert llama_server.server_argv(binary, sock, limited)[-2:] == ["--kv-unified-per-slot", "2048"]
    assert "kv-unified-per-slot = 2048" in llama_server.router_preset([limited])
    router = llama_server.router_argv(binary, sock, tmp_path / "models.ini", _served("x", "/m").plan, 2)
    assert router[:5] == [str(binary), "--models-preset", str(tmp_path / "models.ini"), "--models-max", "2"]
    # The per-model settings, threads too, stay in the preset: the router's own would override them.
    assert not {"-c", "-np", "-m", "--kv-unified", "-t", "-tb"} & set(router)
    # A client that names no bound on an answer gets the server's, in the router's children too.
    assert router[router.index("-n") + 1] == str(llama_server.ANSWER_TOKENS)


def test_server_environment_passes_no_key_and_no_llama_options(tmp_path: Path):
    given = {"PATH": "/bin", "HOME": "/home/u", "VORN_API_KEY": "k", "LLAMA_API_KEY": "k",
             "LLAMA_ARG_CTX_SIZE": "9", "HF_HUB_CACHE": "/hub", "CUDA_VISIBLE_DEVICES": "1"}
    env = llama_server.server_env(given, tmp_path)
    assert env == {"PATH": "/bin", "HOME": "/home/u", "CUDA_VISIBLE_DEVICES": "1", "LLAMA_CACHE": str(tmp_path),
                   "GGML_NO_BACKTRACE": "1"}
