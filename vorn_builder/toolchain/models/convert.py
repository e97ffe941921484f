"""Safetensors models converted here into a GGUF file the engine serves.

- The folder (a hub snapshot of the weights, config and tokenizer files only, or the
  user's own) is checked first: its ``config.json`` names an architecture this release
  has tested (``TESTED``), encoder-decoder models are refused for serving, and the
  disk must hold the files the conversion writes.
- The output type is the user's (``f16``, ``bf16``, ``q8_0``, or a quantisation of the
  engine such as ``Q4_K_M``) or chosen by the fit: ``f16`` for a small model that fits,
  ``q8_0`` above about 1 B parameters, ``Q4_K_M`` when only that fits.
- The converter writes ``f16``/``bf16``/``q8_0`` itself; every other type is quantised
  from its ``f16`` file by the engine's own quantiser through the binding
  (``llama_model_quantize``) in the engine's environment, a child of its own.
- Each step runs as a supervised child with a progress line and a log under ``logs/``;
  a failed conversion is told in one line that names the architecture or the missing
  piece.
"""

from __future__ import annotations

import json
import re
import shutil
import struct
from collections.abc import Callable, Mapping, Sequence
from datetime import datetime, timezone
from pathlib import Path

from ... import durable, fit, reporter
from ...process import ProgramError, run_program, usable_core_count
from ..engine.installed import engine_python
from . import converter, kinds
from .record import GgufFacts, ModelError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, NamedTuple
else:
    from ...records import NamedTuple

CONVERT_TIMEOUT = 6 * 3600.0
CONVERT_THREADS = 4
QUANTISE_TIMEOUT = 6 * 3600.0
CONFIG_LIMIT = 4 << 20
SAFETENSORS_HEADER_LIMIT = 100 << 20
# The files of a repository the conversion needs: weights, config and tokenizer.
SOURCE_PATTERNS = ("*.safetensors", "*.json", "tokenizer*", "*.model", "1_Pooling/*")
# The architectures (config.json's "architectures") this release has converted, served
# and checked against the original model, with what each is for.
TESTED = {
    "LlamaForCausalLM": "chat",
    "GPT2LMHeadModel": "chat",
    "BertModel": "embedding",
    # BERT cross-encoders with one token type (with the pooler kept by the package's
    # patch); those of two are refused (kinds.refusal).
    "BertForSequenceClassification": "reranking",
    # SmolVLM: the text model, and its projector from a second run (--mmproj).
    "Idefics3ForConditionalGeneration": "vision",
}
TESTED_TEXT = "Llama-architecture chat models, BERT embedding models and rerankers, SmolVLM and GPT-2"
# Types the converter writes itself; the rest are quantised from its f16 file.
CONVERTER_TYPES = ("f32", "f16", "bf16", "q8_0")
ENGINE_TYPES = (
    "Q2_K", "Q2_K_S", "Q3_K_S", "Q3_K_M", "Q3_K_L", "Q4_0", "Q4_1", "Q4_K_S", "Q4_K_M", "Q5_0", "Q5_1",
    "Q5_K_S", "Q5_K_M", "Q6_K", "IQ4_NL", "IQ4_XS",
)
# Bits per weight before the conversion tells the real figure (rows that a K-quant's
# blocks do not divide fall back to larger types).
NOMINAL_BITS = {"f32": 32.0, "f16": 16.0, "bf16": 16.0, "q8_0": 8.5, "Q6_K": 6.6, "Q5_K_M": 5.7, "Q4_K_M": 4.9}
SMALL_PARAMETERS = 1.0e9
DTYPE_BYTES = {"F64": 8, "F32": 4, "F16": 2, "BF16": 2, "I64": 8, "I32": 4, "I16": 2, "I8": 1, "U8": 1, "BOOL": 1,
               "F8_E4M3": 1, "F8_E5M2": 1}
# Converting a hub snapshot holds the safetensors, the f16 file and the quantised one at once.
DISK_FACTOR_HUB = 3
DISK_FACTOR_FOLDER = 2
WRITING = re.compile(r"Writing:\s+(\d+)%")
TENSOR_READ = re.compile(r"^INFO:hf-to-gguf:(\S+),.*-->")
QUANTISED = re.compile(r"^\[\s*(\d+)/\s*(\d+)\]")
# A hub pull starts the converter while the weights download, so that its start (torch
# and the tokenizer libraries: about 3 s, more than the conversion of a small model)
# overlaps the transfer. Above this size the transfer dwarfs the start, and a converter
# waiting for hours would only hold memory.
EARLY_START_LIMIT = 4 << 30
# What every run imports after its start, to read the config and the tokenizer: loaded
# while the early converter waits, when its environment has them.
EARLY_IMPORTS = "transformers:AutoConfig transformers:AutoTokenizer sentencepiece"
# The early converter: it runs the script's module level (its imports) at once, then
# waits for the pull to write its gate: "go" when the files are whole, "stop" (even after
# "go") to leave at once, writing nothing. The script's own main() does the conversion.
EARLY_CODE = """
import os, runpy, sys, threading, time
gate, preload, script, *argv = sys.argv[1:]
opened = threading.Event()

def watch():
    # Watched to the end: "stop" after "go" ends a conversion the pull gave up on.
    while True:
        try:
            with open(gate, encoding="utf-8") as handle:
                word = handle.read()
        except FileNotFoundError:
            word = None
        if word == "go":
            opened.set()
        elif word is not None:
            os._exit(0)
        time.sleep(0.1 if opened.is_set() else 0.02)

threading.Thread(target=watch, daemon=True).start()
sys.path.insert(0, os.path.dirname(os.path.abspath(script)))
sys.argv = [script, *argv]
namespace = runpy.run_path(script, run_name="__early__")
for item in preload.split():
    module, _, name = item.partition(":")
    try:
        loaded = __import__(module, fromlist=[name] if name else [])
        if name:
            getattr(loaded, name)
    except Exception:
        pass
opened.wait()
main = namespace.get("main")
if not callable(main):
    sys.exit(script + " has no main(): it cannot be started before its files are whole")
main()
# The interpreter's teardown with torch loaded takes most of a second, and the converter
# has closed the files it wrote by now.
sys.stdout.flush()
sys.stderr.flush()
os._exit(0)
"""

QUANTISE_CODE = """
import ctypes, sys
import llama_cpp
source, target, name = sys.argv[1:4]
params = llama_cpp.llama_model_quantize_default_params()
params.ftype = getattr(llama_cpp, "LLAMA_FTYPE_MOSTLY_" + name)
params.nthread = 0
sys.exit(llama_cpp.llama_model_quantize(source.encode(), target.encode(), ctypes.byref(params)))
"""


class SourceFacts(NamedTuple):
    """What the folder to convert says of the model before it is converted."""

    architecture: str
    kind: str
    parameters: int
    weights_bytes: int


# --- the folder -------------------------------------------------------------------------


def read_config(folder: Path) -> dict[str, Any]:
    path = folder / "config.json"
    try:
        config = json.loads(durable.read_regular(path, CONFIG_LIMIT))
    except FileNotFoundError:
        raise ModelError(f"{folder} has no config.json: it is not a model folder of safetensors") from None
    except (OSError, ValueError) as exc:
        raise ModelError(f"{path} cannot be read as JSON: {exc}") from None
    if not isinstance(config, dict):
        raise ModelError(f"{path} is not a JSON object")
    return config


def config_architecture(config: Mapping[str, Any]) -> str | None:
    names = config.get("architectures")
    if isinstance(names, list) and names and isinstance(names[0], str):
        return names[0]
    return None


def check_architecture(config: Mapping[str, Any], where: str) -> tuple[str, str]:
    """The architecture and kind of the model, refused unless this release has tested it."""
    name = config_architecture(config)
    if name is None:
        raise ModelError(f"{where}'s config.json names no architecture (\"architectures\"): it cannot be converted")
    if config.get("is_encoder_decoder") is True or name.endswith("ForConditionalGeneration") and "decoder_start_token_id" in config:
        raise ModelError(
            f"{where} is an encoder-decoder model ({name}): the converter writes it, but the engine's server"
            " cannot serve it (it stops at load); nothing was installed"
        )
    kind = TESTED.get(name)
    if kind is None:
        raise ModelError(
            f"{where} is a {name} model, not among the architectures this release has tested"
            f" ({TESTED_TEXT})",
            ["convert it yourself with the engine's convert_hf_to_gguf.py and import the file with"
             " `pull --from FILE.gguf`"],
        )
    if kind == kinds.RERANKING:
        # Said before anything is fetched or converted, by the rule that reads a GGUF file.
        labels = config.get("id2label")
        facts = GgufFacts(
            "bert", 0, None, None, None,
            classifier_labels=len(labels) if isinstance(labels, dict) and labels else 1,
            token_types=config.get("type_vocab_size") if isinstance(config.get("type_vocab_size"), int) else None,
        )
        kinds.check_servable(facts, where)
    return name, kind


def safetensors_files(folder: Path) -> list[Path]:
    return sorted(path for path in folder.rglob("*.safetensors") if path.is_file())


def safetensors_parameters(path: Path) -> int:
    """The number of weights in a safetensors file, from its header alone."""
    with durable.open_regular(path, None) as handle:
        head = handle.read(8)
        if len(head) != 8:
            raise ModelError(f"{path} is not a safetensors file (it ends before its header)")
        (length,) = struct.unpack("<Q", head)
        if length > SAFETENSORS_HEADER_LIMIT:
            raise ModelError(f"{path} has a header of {length} bytes, more than a safetensors file holds")
        try:
            header = json.loads(handle.read(length))
        except ValueError:
            raise ModelError(f"{path} is not a safetensors file (its header is not JSON)") from None
    count = 0
    for name, entry in header.items():
        if name == "__metadata__" or not isinstance(entry, dict):
            continue
        shape = entry.get("shape")
        if isinstance(shape, list) and all(isinstance(n, int) and n >= 0 for n in shape):
            size = 1
            for n in shape:
                size *= n
            count += size
    return count


def inspect_folder(folder: Path, where: str | None = None) -> SourceFacts:
    where = where or str(folder)
    architecture, kind = check_architecture(read_config(folder), where)
    weights = safetensors_files(folder)
    if not weights:
        raise ModelError(f"{where} holds no .safetensors weights")
    parameters = sum(safetensors_parameters(path) for path in weights)
    return SourceFacts(architecture, kind, parameters, sum(path.stat().st_size for path in weights))


# --- the output type ------------------------------------------------------------------


def output_type(text: str) -> str:
    """The canonical spelling of an output type, or the error listing those known."""
    lowered = text.strip().lower()
    for name in CONVERTER_TYPES:
        if lowered == name:
            return name
    for name in ENGINE_TYPES:
        if lowered == name.lower():
            return name
    raise ModelError(
        f"unknown output type {text!r}",
        [f"the converter writes {', '.join(CONVERTER_TYPES)}; the engine's quantiser makes {', '.join(ENGINE_TYPES)}"],
    )


def need_gb(parameters: int, bits: float) -> float:
    return parameters * bits / 8 / 1024**3 + fit.RUNTIME_OVERHEAD_GB


def choose_output_type(parameters: int, hw: Mapping[str, Any]) -> tuple[str, str]:
    """The output type the fit chooses for a model of ``parameters``, and why."""
    billions = parameters / 1e9
    candidates = (["f16"] if parameters <= SMALL_PARAMETERS else []) + ["q8_0", "Q4_K_M"]
    for name in candidates:
        verdict, _ = fit.check_fit(hw, need_gb(parameters, NOMINAL_BITS[name]))
        if verdict == fit.FITS_NONE:
            continue
        if name == "f16":
            why = f"a small model ({billions:.2g} B parameters) that fits at full precision ({verdict})"
        elif name == "q8_0":
            reason = "above about 1 B parameters" if parameters > SMALL_PARAMETERS else "f16 does not fit"
            why = f"{billions:.2g} B parameters, {reason} ({verdict})"
        else:
            why = f"{billions:.2g} B parameters: only a 4-bit quantisation fits this machine ({verdict})"
        return name, why
    raise ModelError(
        f"a model of {billions:.2g} B parameters {fit.FITS_NONE} on this machine, even as Q4_K_M"
        f" (it needs about {need_gb(parameters, NOMINAL_BITS['Q4_K_M']):.1f} GB)",
        ["choose a smaller model, or a smaller quantisation with --quant (Q3_K_M, Q2_K)"],
    )


def bits_per_weight(size_bytes: int, parameters: int) -> float:
    return size_bytes * 8 / parameters if parameters else 0.0


# --- the steps ------------------------------------------------------------------------


def step_log(home: Path, stamp: str, step: str) -> Path:
    from ..logs import logs_dir

    return logs_dir(home) / f"convert-{stamp}-{step}.log"


def conversion_failure(tail: Sequence[str], architecture: str, venv: Path) -> str:
    """One line for a converter that failed, from the end of what it printed."""
    text = "\n".join(tail)
    if match := re.search(r"Model (\S+) is not supported", text):
        return f"the converter has no conversion for the architecture {match[1]}"
    if match := re.search(r"Can not map tensor '([^']+)'", text):
        return f"the converter cannot map the tensor {match[1]} of this {architecture} model"
    if match := re.search(r"No module named '([^']+)'", text):
        return f"the converter's environment lacks the module {match[1]} (remove {venv} to install it again)"
    if "pre-tokenizer was not recognized" in text:
        return f"the converter does not know this {architecture} model's tokenizer (its BPE pre-tokenizer)"
    if match := re.search(r"(?:FileNotFoundError|OSError): .*?['\"]?([^'\"\s]+\.(?:json|model|txt|safetensors))['\"]?", text):
        return f"the converter found no {Path(match[1]).name} in the model's folder"
    errors = [line.strip() for line in tail if re.match(r"^\s*\w+(Error|Exception): ", line)]
    if errors:
        return f"the converter failed on this {architecture} model: {errors[-1]}"
    return f"the converter failed on this {architecture} model"



def run_converter(
    python: Path,
    tree: Path,
    folder: Path,
    target: Path,
    outtype: str,
    *,
    model_name: str,
    architecture: str,
    env: Mapping[str, str],
    log_file: Path,
    run: Callable[..., Any] = run_program,
    projector: bool = False,
    gate: Path | None = None,
) -> None:
    """Write ``folder`` as the GGUF file ``target`` of ``outtype`` with the converter;
    with ``projector``, a vision model's projector instead of its text model. With
    ``gate``, the converter starts at once and converts once the gate says "go"
    (:class:`EarlyConversion`); a gate that says anything else ends it, writing nothing."""
    title = f"converting {'the projector ' if projector else ''}to {outtype}"
    # Made on the first line of the conversion, so that its clock leaves out an early
    # converter's wait.
    progress: reporter.ProgressLine | None = None
    read = 0

    def line() -> reporter.ProgressLine:
        nonlocal progress
        if progress is None:
            progress = reporter.ProgressLine(title)
        return progress

    def feed(text: str) -> None:
        nonlocal read
        if match := WRITING.search(text):
            line().update("writing", f"{match[1]}%")
        elif TENSOR_READ.match(text):
            read += 1
            line().update("reading the tensors", str(read))

    partial = target.with_name(target.name + ".partial")
    child_env = converter.program_env(env)
    # The conversion is bound by memory and the disk: torch's default of a thread per core
    # only contends on a busy machine (33 s against 6 s with two threads, measured).
    for variable in ("OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        child_env.setdefault(variable, str(min(CONVERT_THREADS, usable_core_count())))
    script: list[str | Path] = [tree / converter.SCRIPT]
    if gate is not None:
        # -P: the early converter is started by -c, which would put the working folder first on the path.
        script = ["-P", "-c", EARLY_CODE, gate, EARLY_IMPORTS, *script]
    argv = [python, *script, folder, "--outtype", outtype, "--outfile", partial,
            "--model-name", model_name, *(["--mmproj"] if projector else [])]
    try:
        run(argv, env=child_env, timeout=CONVERT_TIMEOUT, log_file=log_file, progress=feed)
    except ProgramError as exc:
        partial.unlink(missing_ok=True)
        if gate is not None and _gate_word(gate) == "stop":
            return
        line().finish("failed")
        reason = conversion_failure(exc.tail, architecture, python.parent.parent)
        raise ModelError(f"{reason} (log: {log_file})") from None
    if gate is not None and _gate_word(gate) != "go":
        partial.unlink(missing_ok=True)
        return
    if not partial.is_file():
        line().finish("failed")
        raise ModelError(f"the converter ended without writing {target.name} (log: {log_file})")
    partial.replace(target)
    line().finish(f"written ({reporter.format_bytes(target.stat().st_size)})")


def _gate_word(gate: Path) -> str | None:
    try:
        return gate.read_text(encoding="utf-8")
    except FileNotFoundError:
        return None


class EarlyConversion:
    """The converter started before its files are whole (see ``EARLY_START_LIMIT``): it
    loads its libraries while the files download, in a thread of this process that waits
    for it, and converts once :meth:`finish` opens its gate; :meth:`cancel` ends it."""

    STOP_WAIT_SECONDS = 10.0

    def __init__(self, gate: Path, run_converter_args: tuple[Any, ...], run_converter_kwargs: dict[str, Any]):
        import threading

        self.gate = gate
        gate.unlink(missing_ok=True)
        self.ended = False
        self.error: BaseException | None = None
        self.thread = threading.Thread(
            target=self._run, args=run_converter_args, kwargs={**run_converter_kwargs, "gate": gate}, daemon=True,
        )
        self.thread.start()

    def _run(self, *args: Any, **kwargs: Any) -> None:
        try:
            run_converter(*args, **kwargs)
        except BaseException as exc:  # handed to the thread that waits for the conversion
            self.error = exc

    def _say(self, word: str) -> None:
        written = self.gate.with_name(self.gate.name + ".new")
        written.write_text(word, encoding="utf-8")
        written.replace(self.gate)

    def finish(self) -> None:
        """Let the conversion run (its files are whole) and wait for it."""
        self._say("go")
        self.thread.join()
        self.ended = True
        self.gate.unlink(missing_ok=True)
        if self.error is not None:
            raise self.error

    def cancel(self) -> None:
        """End the converter unless it has ended; nothing of it stays."""
        if self.ended:
            return
        self._say("stop")
        self.thread.join(self.STOP_WAIT_SECONDS)
        if not self.thread.is_alive():
            self.gate.unlink(missing_ok=True)


def quantise(
    python: Path,
    source: Path,
    target: Path,
    quant: str,
    *,
    env: Mapping[str, str],
    log_file: Path,
    run: Callable[..., Any] = run_program,
) -> None:
    """Quantise the GGUF file ``source`` to ``quant`` with the engine's own quantiser."""
    progress = reporter.ProgressLine(f"quantising to {quant}")

    def feed(line: str) -> None:
        if match := QUANTISED.match(line):
            progress.update("quantising", f"tensor {match[1]} of {match[2]}")

    partial = target.with_name(target.name + ".partial")
    try:
        run([python, "-c", QUANTISE_CODE, source, partial, quant], env=converter.program_env(env),
            timeout=QUANTISE_TIMEOUT, log_file=log_file, progress=feed)
    except ProgramError as exc:
        progress.finish("failed")
        partial.unlink(missing_ok=True)
        raise ModelError(f"the engine's quantiser could not make {quant} ({exc.program}"
                         f" ended with status {exc.returncode}; log: {log_file})") from None
    partial.replace(target)
    progress.finish(f"written ({reporter.format_bytes(target.stat().st_size)})")


class Converted(NamedTuple):
    """A GGUF file written from a folder of safetensors, and how."""

    path: Path
    outtype: str
    facts: SourceFacts
    converter: str
    why: str | None
    # A vision model's projector, written by a second run of the converter.
    projector: Path | None = None


class Prepared(NamedTuple):
    """The converter ready to run in ``home``: its tree, its environment's Python, the
    engine's Python (for the quantiser) and the stamp of this conversion's logs."""

    home: Path
    tree: Path
    python: Path
    engine: Path
    stamp: str

    def log(self, step: str) -> Path:
        return step_log(self.home, self.stamp, step)


def prepare_converter(
    home: Path,
    hw: Mapping[str, Any],
    env: Mapping[str, str],
    *,
    confirm: Callable[[str], bool],
    ensure_tree: Callable[..., Path] = converter.ensure_tree,
    ensure_environment: Callable[..., Path] = converter.ensure_environment,
) -> Prepared:
    """The converter's tree and environment, set up on first use (``confirm`` is asked
    before the environment is installed)."""
    stamp = datetime.now(timezone.utc).strftime("%Y%m%dT%H%M%S")
    engine = engine_python(home)
    if not engine.exists():
        raise ModelError("the engine is not installed; its converter and quantiser come with it",
                         [f"install it with: {reporter.command_for(home, 'autoset', '--engine')}"])
    tree = ensure_tree(home, python=engine, env=converter.program_env(env), log_file=step_log(home, stamp, "fetch"))
    plan = converter.plan_environment(tree, hw)
    python = ensure_environment(home, tree, plan, env=env, log_file=step_log(home, stamp, "environment"),
                                confirm=confirm)
    return Prepared(Path(home), tree, python, engine, stamp)


def _first_output(target: Path, quant: str) -> tuple[Path, str]:
    """The file the converter writes for ``target`` of ``quant``, and its type: the
    target itself, or an f16 file beside it that the engine then quantises."""
    if quant in CONVERTER_TYPES:
        return target, quant
    return target.with_name(f".{target.stem}.f16.gguf"), "f16"


def start_early(
    prepared: Prepared,
    folder: Path,
    target: Path,
    quant: str,
    *,
    model_name: str,
    architecture: str,
    env: Mapping[str, str],
    gate: Path,
    run: Callable[..., Any] = run_program,
) -> EarlyConversion:
    """Start the conversion of ``folder`` (still downloading) to ``target`` of ``quant``;
    :func:`convert_folder` given it lets it run."""
    target.parent.mkdir(parents=True, exist_ok=True)
    written, outtype = _first_output(target, output_type(quant))
    return EarlyConversion(gate, (prepared.python, prepared.tree, folder, written, outtype), {
        "model_name": model_name, "architecture": architecture, "env": env, "log_file": prepared.log("convert"),
        "run": run,
    })


def convert_folder(
    home: Path,
    folder: Path,
    target: Path,
    *,
    model_name: str,
    quant: str | None,
    hw: Mapping[str, Any],
    env: Mapping[str, str],
    confirm: Callable[[str], bool],
    facts: SourceFacts | None = None,
    why: str | None = None,
    disk_factor: int = DISK_FACTOR_FOLDER,
    prepared: Prepared | None = None,
    early: EarlyConversion | None = None,
    ensure_tree: Callable[..., Path] = converter.ensure_tree,
    ensure_environment: Callable[..., Path] = converter.ensure_environment,
    run: Callable[..., Any] = run_program,
) -> Converted:
    """Convert the safetensors model in ``folder`` to the GGUF file ``target``.

    Intermediate files are written beside ``target`` and removed; the converter's tree
    and environment are set up on first use, unless ``prepared`` gives them. ``early``,
    the converter already started for these files (:func:`start_early`), converts them
    in place of a new run; it is ended if the conversion stops before it.
    """
    try:
        facts = facts or inspect_folder(folder)
        if quant is None:
            quant, why = choose_output_type(facts.parameters, hw)
        else:
            quant = output_type(quant)
        reporter.print_detail(
            f"{facts.architecture} ({facts.kind}), {facts.parameters / 1e9:.2g} B parameters; output type {quant}"
            + (f": {why}" if why else "")
        )
        target.parent.mkdir(parents=True, exist_ok=True)
        need = facts.weights_bytes * disk_factor
        free = shutil.disk_usage(target.parent).free
        if free < need:
            raise ModelError(
                f"converting needs about {reporter.format_bytes(need)} free (the weights, the f16 file and the"
                f" quantised one) and {target.parent} has {reporter.format_bytes(free)}"
            )
        if prepared is None:
            prepared = prepare_converter(home, hw, env, confirm=confirm, ensure_tree=ensure_tree,
                                         ensure_environment=ensure_environment)
        written, outtype = _first_output(target, quant)
        try:
            if early is not None:
                early.finish()
            else:
                run_converter(prepared.python, prepared.tree, folder, written, outtype, model_name=model_name,
                              architecture=facts.architecture, env=env, log_file=prepared.log("convert"), run=run)
            if written != target:
                quantise(prepared.engine, written, target, quant, env=env, log_file=prepared.log("quantise"),
                         run=run)
        finally:
            if written != target:
                written.unlink(missing_ok=True)
    finally:
        if early is not None:
            early.cancel()
    projector = None
    if facts.kind == kinds.VISION:
        # The projector stays f16 whatever the text model's type: it is small, and the
        # engine quantises no projector.
        projector = target.with_name(f"mmproj-{target.name}")
        run_converter(prepared.python, prepared.tree, folder, projector, "f16", model_name=model_name,
                      architecture=facts.architecture, env=env, log_file=prepared.log("convert-projector"), run=run,
                      projector=True)
    return Converted(target, quant, facts, converter.converter_version(), why, projector)
