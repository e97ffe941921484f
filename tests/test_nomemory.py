"""Allocation failures: with the allocations of a call failing one at a time,
each path of the four functions (and the module's load, in a fresh interpreter)
gives its normal outcome or raises MemoryError (or passes on what a failing
collaborator raised), with the module's traceback entry; never a crash and never
a SystemError of the module's own.

For each path, allocation number `start` fails and all others succeed, for every
`start` until the call has gone through unharmed many times in a row (it makes
fewer allocations than that). Paths that run no Python code inside the call are
also swept with every allocation from `start` on failing, so that their error
handling runs with no memory at all; the interpreter's own Python code (pathlib,
json, the collaborators) does not survive that.

The one entry that can be lost: when the failing allocation is the traceback
entry's own, the exception goes on without that entry (and with every other).
The outcome is looked at after the hooks are off. An allocation made while the
exception leaves the test's own frames can fail too (the frame object or its
traceback entry); such a MemoryError is the interpreter's, not the module's, and
is recognised by its traceback lacking the call's own frame."""

from __future__ import annotations

import _testcapi
import contextlib
import gc
import json
import json.encoder
import re
import sys
import types
from dataclasses import dataclass

import pytest
from call_paths import (  # noqa: F401
    LARGE,
    MODULE_FILE,
    PATHS,
    CallPath,
    Outcome,
    call_once,
    check_outcome,
    module_entries,
    scratch_dir,
)

set_nomemory = _testcapi.set_nomemory
remove_mem_hooks = _testcapi.remove_mem_hooks

# Errors the interpreter itself makes of a failed allocation; the module passes
# them on like any other error, with its entry:
INTERPRETER_MASKS = [
    # A Python function's exception is lost when, as its frame is cleared, the
    # object of the frame below cannot be made (the interpreter clears the
    # error: CPython issue 131173); its caller reports this.
    (SystemError, re.compile(
        r"<function \S+ at 0x[0-9a-f]+> returned NULL without setting an exception")),
    # os.fspath() reports a failed lookup of __fspath__ as a type error.
    (TypeError, re.compile(r"expected str, bytes or os\.PathLike object, not PosixPath")),
    # open() reports a buffered file's lock that cannot be made as a RuntimeError.
    (RuntimeError, re.compile(r"can't allocate read lock")),
]


def interpreter_mask(exc: BaseException) -> bool:
    return any(type(exc) is kind and pattern.fullmatch(str(exc))
               for kind, pattern in INTERPRETER_MASKS)


# A sweep stops after this many exact outcomes in a row: the call's allocations
# are all past by then (the longest makes a few hundred).
SETTLED = 300
MAX_ALLOCATIONS = 20000


# The interpreter's json.dump cannot be swept: with an indent it runs Python
# code that defines functions at every call, and CPython 3.12 drops a code
# object's reference twice when making such a function fails (CPython issue
# 122752), which corrupts the heap; its C encoder returns a result with an
# exception set when an allocation inside it fails. The sweeps write through
# this plain encoder instead (enough for the settings the paths hold); what the
# module does around the call is the same.
def _encode(value) -> str:
    if isinstance(value, str):
        return json.encoder.encode_basestring_ascii(value)
    if isinstance(value, dict):
        parts = []
        for key, item in value.items():
            parts.append(json.encoder.encode_basestring_ascii(key) + ": " + _encode(item))
        return "{" + ", ".join(parts) + "}"
    if isinstance(value, list):
        parts = []
        for item in value:
            parts.append(_encode(item))
        return "[" + ", ".join(parts) + "]"
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def _plain_dump(obj, stream, *, indent):
    stream.write(_encode(obj))


def with_plain_dump(autoset) -> None:
    current = vars(autoset).get("json")
    if current is json:
        autoset.json = types.SimpleNamespace(load=json.load, dump=_plain_dump)
    elif isinstance(current, types.SimpleNamespace) and current.dump is json.dump:
        current.dump = _plain_dump


def attempt(built: CallPath, start: int, stop: int) -> Outcome:
    """One call with allocations start..stop-1 failing (stop 0: all from start)."""
    built.reset()
    call = built.call
    # Made now, this frame's object is not an allocation of the unwinding below.
    sys._getframe()
    set_nomemory(start, stop)
    try:
        result = call()
    except BaseException as exc:  # noqa: BLE001 - every outcome is judged
        remove_mem_hooks()
        return Outcome(error=exc, entries=module_entries(exc))
    remove_mem_hooks()
    return Outcome(result=result)


def frames_of(exc: BaseException) -> list:
    codes = []
    tb = exc.__traceback__
    while tb is not None:
        codes.append(tb.tb_frame.f_code)
        tb = tb.tb_next
    return codes


def same(got: Outcome, reference: Outcome) -> bool:
    if reference.error is None:
        return got.error is None and got.result == reference.result
    return (got.error is not None and type(got.error) is type(reference.error)
            and str(got.error) == str(reference.error) and got.entries == reference.entries)


def same_kind(exc: BaseException, expected: BaseException | None) -> bool:
    return (expected is not None and type(exc) is type(expected)
            and str(exc) == str(expected))


def raised_below_module(exc: BaseException) -> bool:
    """The exception was raised in Python code that the module called: its
    traceback goes on past the module's first entry."""
    codes = frames_of(exc)
    files = [code.co_filename for code in codes]
    if MODULE_FILE not in files:
        return False
    return any(f != MODULE_FILE for f in files[files.index(MODULE_FILE):])


@dataclass
class Sweep:
    built: CallPath
    reference: Outcome
    # Starts at which a traceback entry could not be made, and which entry.
    lost_entries: list
    memory_errors: int = 0
    allocations: int = 0

    @property
    def own_entry(self) -> str:
        return f"vorn_builder.autoset.{self.built.function}"

    def judge_single(self, start: int, got: Outcome) -> None:
        built, reference = self.built, self.reference
        where = f"allocation {start}"
        if got.error is None:
            # A failed read is swallowed: a call that raises for what it read
            # can then succeed, on an empty configuration.
            assert reference.error is None or built.read_may_fail, \
                f"{where}: returned {got.result!r}"
            assert got.result == (reference.result if reference.error is None else None), where
            built.check_done(False)
            return
        exc = got.error
        built.check_failed()
        if built.call.__code__ not in frames_of(exc):
            # Made while the exception left the call's own frame: the failed
            # allocation was the interpreter's, and what the module raised is
            # the context (lost when the frame object itself could not be made).
            assert type(exc) is MemoryError, f"{where}: {exc!r}"
            if exc.__context__ is not None:
                context = exc.__context__
                assert same(Outcome(error=context, entries=module_entries(context)),
                            reference), f"{where}: {context!r}"
            return
        has_own_entry = any(name == self.own_entry for name, _ in got.entries)
        if same_kind(exc, reference.error):
            if got.entries != reference.entries:
                # The one failed allocation was a traceback entry's own: that
                # entry is missing, every other one is there.
                missing = [entry for entry in reference.entries if entry not in got.entries]
                assert len(missing) == 1 and len(got.entries) == len(reference.entries) - 1, \
                    f"{where}: entries {got.entries}, expected {reference.entries}"
                self.lost_entries.append((start, missing[0]))
            return
        assert has_own_entry, f"{where}: {exc!r} without the module's entry: {got.entries}"
        if type(exc) is MemoryError:
            self.memory_errors += 1
        elif not interpreter_mask(exc):
            # Passed on from Python code that the module called, where the
            # failed allocation became another error (a SystemError there is
            # the interpreter's lost exception again, seen by its own loop).
            assert raised_below_module(exc), f"{where}: {exc!r}, entries {got.entries}"
            assert type(exc) is not SystemError or \
                str(exc) == "error return without exception set", f"{where}: {exc!r}"

    def judge_onward(self, start: int, got: Outcome) -> None:
        built, reference = self.built, self.reference
        where = f"allocations from {start} on"
        if got.error is None:
            assert reference.error is None, f"{where}: returned {got.result!r}"
            assert got.result == reference.result, where
            built.check_done(False)
            return
        exc = got.error
        built.check_failed()
        if type(exc) is MemoryError or interpreter_mask(exc):
            return
        assert not isinstance(exc, SystemError), f"{where}: {exc!r}"
        assert reference.error is not None, f"{where}: {exc!r}"
        assert type(exc) is type(reference.error), f"{where}: {exc!r}"


def exact(built: CallPath, got: Outcome, reference: Outcome) -> bool:
    """The call gave exactly its normal outcome, file contents included."""
    if not same(got, reference):
        return False
    if got.error is None:
        try:
            built.check_done(True)
        except AssertionError:
            return False
    return True


_EVENTS = [event for name, event in vars(sys.monitoring.events).items()
           if name.isupper() and name != "NO_EVENTS" and event & (event - 1) == 0]


@contextlib.contextmanager
def quiet_interpreter():
    """No collector, trace, profile or monitoring callback runs during a sweep:
    such a callback is some tool's Python code (hypothesis leaves one
    installed) and would meet the failing allocations."""
    gc.disable()
    trace, profile = sys.gettrace(), sys.getprofile()
    sys.settrace(None)
    sys.setprofile(None)
    callbacks = {}
    for tool in range(6):
        if sys.monitoring.get_tool(tool) is not None:
            for event in _EVENTS:
                callbacks[tool, event] = sys.monitoring.register_callback(tool, event, None)
    try:
        yield
    finally:
        for (tool, event), callback in callbacks.items():
            sys.monitoring.register_callback(tool, event, callback)
        sys.settrace(trace)
        sys.setprofile(profile)
        gc.enable()


def run_sweeps(built: CallPath) -> Sweep:
    for _ in range(3):  # warm: cached traceback frames, specialised bytecode
        built.reset()
        check_outcome(built, call_once(built))
    built.reset()
    reference = call_once(built)
    check_outcome(built, reference)
    sweep = Sweep(built, reference, [])

    with quiet_interpreter():
        in_a_row, start = 0, 0
        while in_a_row < SETTLED:
            assert start < MAX_ALLOCATIONS, "the call never got past the failures"
            got = attempt(built, start, start + 1)
            sweep.judge_single(start, got)
            in_a_row = in_a_row + 1 if exact(built, got, reference) else 0
            start += 1
        sweep.allocations = start - SETTLED
        if built.in_c:
            for start in range(sweep.allocations + SETTLED):
                sweep.judge_onward(start, attempt(built, start, 0))
    return sweep


@pytest.mark.parametrize("name", sorted(PATHS))
def test_every_allocation_failing_in_turn(name, autoset, scratch_dir):
    built = PATHS[name](autoset, scratch_dir)
    with_plain_dump(autoset)
    sweep = run_sweeps(built)
    # Each entry of the normal exception is lost at most once: when the
    # allocation of that very entry is the one that fails.
    lost = [entry for _, entry in sweep.lost_entries]
    assert len(lost) == len(set(lost)), sweep.lost_entries


def test_failures_reach_the_module(autoset, scratch_dir):
    """The sweeps do make the module's own work fail: a run allocates, and
    its MemoryErrors come out with the run's entry."""
    built = PATHS["run_autoset-all"](autoset, scratch_dir)
    with_plain_dump(autoset)
    sweep = run_sweeps(built)
    assert sweep.memory_errors > 0


# ---------------------------------------------------------------------------
# The load, in a fresh interpreter: the create step and the exec step each
# swept over their allocations on fresh module objects.

LOAD_SWEEP = r'''
import _imp, _testcapi, gc, importlib.util, json, sys
import vorn_builder, vorn_builder.hardware, vorn_builder.bootstrap
import vorn_builder.installer, vorn_builder.reporter

MODE, FIRST, SPARES = {mode!r}, {first}, 40
set_nomemory, remove_mem_hooks = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
create_dynamic, exec_dynamic = _imp.create_dynamic, _imp.exec_dynamic
spec = importlib.util.find_spec("vorn_builder.autoset")


def describe(exc):
    if exc is None:
        return None
    chain, tb = [], exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        chain.append([code.co_filename, code.co_name, tb.tb_lineno])
        tb = tb.tb_next
    return {{"type": type(exc).__name__, "message": str(exc), "chain": chain,
            "context": describe(exc.__context__)}}


def fresh_module():
    module = create_dynamic(spec)
    # What the import system sets between the two steps.
    module.__spec__, module.__loader__ = spec, spec.loader
    module.__package__, module.__file__ = spec.parent, spec.origin
    return module


def guarded(step, argument, start):
    stop = start + 1 if MODE == "single" else 0
    sys._getframe()
    set_nomemory(start, stop)
    try:
        result = step(argument)
    except BaseException as exc:
        remove_mem_hooks()
        return None, exc
    remove_mem_hooks()
    return result, None


def main():
    report = {{"create": [], "exec": [], "again": [], "second": []}}
    # Warm-up: one load that fails at the first sibling, after the module has
    # made its constants, so that the attempts below all start alike.
    hardware = sys.modules["vorn_builder.hardware"]
    sys.modules["vorn_builder.hardware"] = None
    del vorn_builder.hardware
    try:
        exec_dynamic(fresh_module())
        raise SystemExit("the warm-up load did not fail")
    except ImportError:
        pass
    sys.modules["vorn_builder.hardware"] = vorn_builder.hardware = hardware
    spares = [fresh_module() for _ in range(SPARES)]
    gc.disable()

    if FIRST == 0:
        in_a_row = 0
        for start in range(100000):
            module, exc = guarded(create_dynamic, spec, start)
            report["create"].append([start, describe(exc)])
            in_a_row = in_a_row + 1 if exc is None else 0
            if in_a_row == 8:
                break

    start = FIRST
    while True:
        module = fresh_module()
        _, exc = guarded(exec_dynamic, module, start)
        report["exec"].append([start, describe(exc),
                               [name for name in vars(module) if not name.startswith("__")]])
        if exc is None:
            break
        start += 1
    hw = {{"gpu": {{"detected": True, "vram_gb": 24}}, "ram": {{"total_gb": 8}}}}
    report["works"] = module.recommend_model(hw)
    report["bound"] = [name for name in vars(module) if not name.startswith("__")]
    sys.modules["vorn_builder.autoset"] = module

    # The kept module, created again, and a second module object executed.
    for start in range(SPARES):
        again, exc = guarded(create_dynamic, spec, start)
        report["again"].append([start, describe(exc), again is module if exc is None else None])
        _, exc = guarded(exec_dynamic, spares[start], start)
        report["second"].append([start, describe(exc)])
    print(json.dumps(report))


main()
'''

BOUND = ["json", "hardware", "bootstrap", "installer", "reporter", "write_default_config",
         "determine_default_runtime", "recommend_model", "run_autoset"]
INIT = "init vorn_builder.autoset"


def run_load_sweep(make_package, mode: str, first: int) -> dict:
    package = make_package()
    done = package.run(LOAD_SWEEP.format(mode=mode, first=first), timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout)


def entries_of(error: dict) -> list:
    return [(name, line) for file, name, line in error["chain"] if file == MODULE_FILE]


def judge_load_error(error: dict, where: str, reference: tuple | None = None) -> str:
    """'own' when the module raised it with its entry, 'before' for a
    MemoryError made before the module's code ran (no entry), 'caller' for one
    made while the exception left the sweep's own frame, 'lost' for the normal
    error whose entry could not be made."""
    assert error["type"] != "SystemError", (where, error)
    if not any(name == "guarded" for _, name, _ in error["chain"]):
        assert error["type"] == "MemoryError", (where, error)
        return "caller"
    entries = entries_of(error)
    if reference is not None and error["type"] == reference[0]:
        assert error["message"] == reference[1], (where, error)
        if not entries:
            return "lost"  # the failed allocation was the entry's own
        assert entries == [(INIT, 1)], (where, error)
        return "own"
    assert error["type"] == "MemoryError", (where, error)
    if not entries:
        return "before"
    assert len(entries) == 1 and entries[0][0] == INIT, (where, error)
    return "own"


def check_monotone(kinds: list, where: str) -> None:
    """The interpreter's allocations before the module's code come first:
    once a failure carries the module's entry, every later one does."""
    if "own" in kinds:
        first_own = kinds.index("own")
        assert "before" not in kinds[first_own:], (where, kinds)


def judge_load_run(run: dict, mode: str) -> None:
    assert run["works"] == LARGE
    assert run["bound"] == BOUND
    exec_kinds = []
    for start, error, bound in run["exec"]:
        if error is not None:
            kind = judge_load_error(error, f"{mode} exec, allocation {start}")
            exec_kinds.append(kind)
            # Failures without the entry come before the module's code binds anything.
            assert kind != "before" or bound == [], (start, bound)
        # A failed load leaves a prefix of the bindings, in order.
        assert bound == BOUND[:len(bound)], (start, bound)
    for start, error, same_module in run["again"]:
        if error is None:
            assert same_module, start
        else:
            judge_load_error(error, f"{mode} create again, allocation {start}")
    already = ("RuntimeError",
               "Module 'autoset' has already been imported. Re-initialisation is not supported.")
    second = [judge_load_error(error, f"{mode} second module, allocation {start}", already)
              for start, error in run["second"] if error is not None]
    assert "own" in second
    assert second.count("lost") <= (1 if mode == "single" else len(second)), second
    create_kinds = [judge_load_error(error, f"{mode} create, allocation {start}")
                    for start, error in run["create"] if error is not None]
    if mode == "single":
        for kinds, where in ((exec_kinds, "exec"), (second, "second module"),
                             (create_kinds, "create")):
            check_monotone(kinds, where)


def test_load_with_allocations_failing(make_package):
    onward = run_load_sweep(make_package, "onward", 0)
    judge_load_run(onward, "onward")
    allocations = onward["exec"][-1][0]
    # One process has one successful load. A single failure that was swallowed
    # lets a load succeed before the end: the sweep then goes on in a new process.
    runs = [run_load_sweep(make_package, "single", 0)]
    while runs[-1]["exec"][-1][0] < allocations:
        assert len(runs) < 10, [run["exec"][-1][0] for run in runs]
        runs.append(run_load_sweep(make_package, "single", runs[-1]["exec"][-1][0] + 1))
    for run in runs:
        judge_load_run(run, "single")
    assert "own" in [judge_load_error(error, "create") for _, error in runs[0]["create"] if error]
