"""recommend_model and determine_default_runtime: the decision tables, the exact
order in which they read and compare a report's objects, the errors they let
through with the failing step's traceback line, and their reference counts."""

from __future__ import annotations

import math
import operator
import sys
import traceback
from fractions import Fraction
from typing import Any

import pytest
from conftest import gpu_report
from hypothesis import given
from hypothesis import strategies as st

import vorn_builder.autoset as autoset_module

LARGE = "Qwen2.5-Coder-7B or Llama3.2-8B"
MEDIUM = "Qwen2.5-Coder-3B or Gemma3-4B"
SMALL = "Qwen2.5-1.5B or Llama-3.2-1B"
ABSENT = None  # gpu_report leaves "vram_gb" out for None
TIER_NAMES = {LARGE: "large", MEDIUM: "medium", SMALL: "small"}


def module_entries(exc: BaseException) -> list[tuple[str, int]]:
    """(function name, line) of the traceback entries the module added."""
    return [(entry.name, entry.lineno) for entry in traceback.extract_tb(exc.__traceback__)
            if entry.filename == "vorn_builder/autoset"]


# --- decision tables -------------------------------------------------------

@pytest.mark.parametrize(
    ("detected", "vram_gb", "total_gb", "expected"),
    [
        (True, 24, 8, LARGE),
        (True, 16, 8, LARGE),
        (True, 12, 64, MEDIUM),
        (True, 8, 4, MEDIUM),
        (True, 6, 64, SMALL),
        (True, 0, 32, LARGE),
        (True, 0, 16, MEDIUM),
        (False, ABSENT, 32, LARGE),
        (False, ABSENT, 31.9, MEDIUM),
        (False, ABSENT, 16, MEDIUM),
        (False, ABSENT, 15, SMALL),
        (True, 7.5, 128, SMALL),
        # Below: where the exact-type fast paths and the generic protocol meet.
        (False, 24, 8, SMALL),             # vram_gb of an undetected GPU is ignored
        (True, 15.999, 31.999, MEDIUM),
        (True, -0.0, 32, LARGE),           # minus zero is zero
        (True, math.nan, 64, SMALL),       # NaN is not zero and not at least anything
        (True, math.inf, 0, LARGE),
        (True, 10**30, 0, LARGE),          # beyond a C long
        (True, -10**30, 64, SMALL),
        (True, False, 32, LARGE),          # False == 0 by the generic test
        (True, True, 16, SMALL),           # True is 1: some graphics memory
        (True, Fraction(0), 16, MEDIUM),   # generic equality with 0
        (True, Fraction(33, 2), 0, LARGE),
        (0, ABSENT, 40, LARGE),            # detected by truth value
        ([], ABSENT, 40, LARGE),
        ("yes", 8, 64, MEDIUM),
    ],
    ids=lambda value: TIER_NAMES.get(value, repr(value)) if isinstance(value, str) else repr(value),
)
def test_recommend_model_table(autoset, detected, vram_gb, total_gb, expected):
    assert autoset.recommend_model(gpu_report(vram_gb, total_gb, detected)) == expected


@pytest.mark.parametrize(
    ("detected", "vram_gb", "expected"),
    [
        (True, 4, "llama.cpp"),
        (True, 3.9, "ollama"),
        (True, 24, "llama.cpp"),
        (False, 24, "ollama"),
        (False, ABSENT, "ollama"),
        (True, 4.0, "llama.cpp"),
        (True, 0, "ollama"),
        (True, math.nan, "ollama"),
        (True, 10**30, "llama.cpp"),
        (True, Fraction(7, 2), "ollama"),
        (1, 4, "llama.cpp"),
        ("", 24, "ollama"),
    ],
    ids=repr,
)
def test_determine_default_runtime_table(autoset, detected, vram_gb, expected):
    # Only "gpu" is read: the report has no "ram" at all.
    report = {"gpu": gpu_report(vram_gb, 0, detected)["gpu"]}
    assert autoset.determine_default_runtime(report) == expected


@pytest.mark.parametrize(
    ("function", "first", "second"),
    [
        ("recommend_model", gpu_report(24, 8), gpu_report(float("16.5"), 0)),
        ("recommend_model", gpu_report(12, 8), gpu_report(None, float("20.5"), False)),
        ("recommend_model", gpu_report(2, 8), gpu_report(float("7.5"), 99)),
        ("determine_default_runtime", gpu_report(24, 8), gpu_report(float("4.5"), 0)),
        ("determine_default_runtime", gpu_report(2, 8), gpu_report(None, 0, False)),
    ],
    ids=["large", "medium", "small", "llama.cpp", "ollama"],
)
def test_results_are_the_same_text_objects_every_call(autoset, function, first, second):
    choose = getattr(autoset, function)
    result = choose(first)
    assert type(result) is str
    assert choose(second) is result
    assert choose(first) is result


# --- exact types only take the fast paths ----------------------------------

class LyingInt(int):
    """An int whose comparisons say the opposite of its value."""

    def __ge__(self, other):
        return not int.__ge__(self, other)

    def __eq__(self, other):
        return not int.__eq__(self, other)

    __hash__ = int.__hash__


class ZeroFloat(float):
    """A float equal to 0 whatever its value."""

    def __eq__(self, other):
        return other == 0

    __hash__ = float.__hash__


class DefaultingDict(dict):
    def __missing__(self, key):
        return {"vram_gb": 24, "detected": True, "total_gb": 8}.get(key, key)


@pytest.mark.parametrize(
    ("report", "model", "runtime"),
    [
        pytest.param(gpu_report(LyingInt(2), 8), LARGE, "llama.cpp", id="int-subclass-ge"),
        pytest.param(gpu_report(LyingInt(20), 20), MEDIUM, "ollama", id="int-subclass-ge-and-eq"),
        pytest.param(gpu_report(ZeroFloat(6.0), 32), LARGE, "llama.cpp", id="float-subclass-eq"),
        pytest.param(DefaultingDict(gpu=DefaultingDict(detected=True), ram=DefaultingDict()),
                     LARGE, "llama.cpp", id="dict-subclass-missing"),
    ],
)
def test_subclasses_take_the_generic_protocol(autoset, report, model, runtime):
    assert autoset.recommend_model(report) == model
    assert autoset.determine_default_runtime(report) == runtime


def reference_recommend(hw: Any) -> str:
    ram = hw["ram"]["total_gb"]
    vram = hw["gpu"]["vram_gb"] if hw["gpu"]["detected"] else 0
    if vram >= 16 or (ram >= 32 and vram == 0):
        return LARGE
    if vram >= 8 or (ram >= 16 and vram == 0):
        return MEDIUM
    return SMALL


def reference_runtime(hw: Any) -> str:
    if not hw["gpu"]["detected"]:
        return "ollama"
    return "llama.cpp" if hw["gpu"]["vram_gb"] >= 4 else "ollama"


numbers = st.one_of(
    st.integers(min_value=-2**70, max_value=2**70),
    st.integers(min_value=-2, max_value=40),
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(min_value=-1, max_value=40),
    st.sampled_from([0.0, -0.0, 4.0, 8.0, 16.0, 32.0, 3.9999999999999996, 15.999999999999998]),
    st.booleans(),
)


@given(detected=st.one_of(st.booleans(), numbers), vram=numbers, ram=numbers)
def test_exact_numbers_decide_as_python_would(detected, vram, ram):
    # The exact-type fast paths must agree with Python's own comparisons.
    report = gpu_report(vram, ram, detected)
    assert autoset_module.recommend_model(report) == reference_recommend(report)
    assert autoset_module.determine_default_runtime(report) == reference_runtime(report)


# --- recording objects: the order of evaluation ----------------------------

class Boom(Exception):
    pass


class Trace:
    """The shared log of a report's objects. `trap` = (event, n) makes the n-th
    occurrence of that event raise `boom` instead of answering."""

    def __init__(self, trap: tuple[tuple, int] | None = None):
        self.log: list[tuple] = []
        self.trap = trap
        self.boom = Boom("trapped")

    def note(self, *event: Any) -> None:
        self.log.append(event)
        if self.trap and self.trap[0] == event and self.log.count(event) == self.trap[1]:
            raise self.boom


def as_logged(other: Any) -> Any:
    # The constants must arrive as exact ints; anything else shows up in the log.
    return other if type(other) is int else ("not an int", other)


class Verdict:
    """The result of a recorded comparison, recording its own truth test."""

    def __init__(self, trace: Trace, label: str, value: bool):
        self.trace, self.label, self.value = trace, label, value

    def __bool__(self):
        self.trace.note("bool", self.label)
        return self.value


class Number:
    """A recorded number. Every comparison operator is logged, so a wrong one shows."""

    __hash__ = None

    def __init__(self, trace: Trace, name: str, value: Any):
        self.trace, self.name, self.value = trace, name, value

    def _compare(self, op: str, symbol: str, other: Any, result: bool) -> Verdict:
        self.trace.note(op, self.name, as_logged(other))
        return Verdict(self.trace, f"{self.name}{symbol}{other}", result)

    def __ge__(self, other):
        return self._compare("ge", ">=", other, self.value >= other)

    def __eq__(self, other):
        return self._compare("eq", "==", other, self.value == other)

    def __le__(self, other):
        return self._compare("le", "<=", other, self.value <= other)

    def __gt__(self, other):
        return self._compare("gt", ">", other, self.value > other)

    def __lt__(self, other):
        return self._compare("lt", "<", other, self.value < other)

    def __ne__(self, other):
        return self._compare("ne", "!=", other, self.value != other)

    def __bool__(self):
        self.trace.note("bool", self.name)
        return bool(self.value)


class Mapping:
    """A recorded mapping. A list value gives its items one per lookup."""

    def __init__(self, trace: Trace, name: str, items: dict[str, Any]):
        self.trace, self.name, self.items = trace, name, items

    def __getitem__(self, key):
        self.trace.note("getitem", self.name, key)
        value = self.items[key]
        return value.pop(0) if isinstance(value, list) else value


def recorded_report(trace: Trace, detected: Any, vram: Any, ram: Any) -> Mapping:
    gpu = Mapping(trace, "gpu", {"detected": Number(trace, "detected", detected),
                                 "vram_gb": Number(trace, "vram", vram)})
    return Mapping(trace, "hw", {
        "ram": Mapping(trace, "ram", {"total_gb": Number(trace, "ram", ram)}),
        "gpu": gpu,
    })


RAM_THEN_DETECTED = [
    ("getitem", "hw", "ram"), ("getitem", "ram", "total_gb"),
    ("getitem", "hw", "gpu"), ("getitem", "gpu", "detected"), ("bool", "detected"),
]
VRAM = [("getitem", "hw", "gpu"), ("getitem", "gpu", "vram_gb")]


def ge(name, limit):
    return [("ge", name, limit), ("bool", f"{name}>={limit}")]


def eq0(name="vram"):
    return [("eq", name, 0), ("bool", f"{name}==0")]


RECOMMEND_ORDERS = {
    # id: (detected, vram, ram, expected result, expected log)
    "large-by-vram": (True, 24, 8, LARGE, RAM_THEN_DETECTED + VRAM + ge("vram", 16)),
    "memory-compared-only-after-vram-failed-zero-test-only-after-memory-held": (
        True, 12, 64, MEDIUM,
        RAM_THEN_DETECTED + VRAM + ge("vram", 16) + ge("ram", 32) + eq0()
        + ge("vram", 8)),
    "large-by-memory-with-zero-vram": (
        True, 0, 32, LARGE,
        RAM_THEN_DETECTED + VRAM + ge("vram", 16) + ge("ram", 32) + eq0()),
    "no-zero-test-when-memory-falls-short": (
        True, 6, 8, SMALL,
        RAM_THEN_DETECTED + VRAM + ge("vram", 16) + ge("ram", 32)
        + ge("vram", 8) + ge("ram", 16)),
    "medium-by-memory": (
        True, 0, 20, MEDIUM,
        RAM_THEN_DETECTED + VRAM + ge("vram", 16) + ge("ram", 32)
        + ge("vram", 8) + ge("ram", 16) + eq0()),
    # Undetected: vram is the int 0 (not recorded) and "vram_gb" is never read.
    "undetected-vram-not-read": (
        False, 24, 20, MEDIUM,
        RAM_THEN_DETECTED + ge("ram", 32) + ge("ram", 16)),
    "undetected-small": (
        False, 24, 8, SMALL, RAM_THEN_DETECTED + ge("ram", 32) + ge("ram", 16)),
}


@pytest.mark.parametrize(("detected", "vram", "ram", "expected", "log"),
                         RECOMMEND_ORDERS.values(), ids=RECOMMEND_ORDERS.keys())
def test_recommend_model_order_of_evaluation(autoset, detected, vram, ram, expected, log):
    trace = Trace()
    assert autoset.recommend_model(recorded_report(trace, detected, vram, ram)) == expected
    assert trace.log == log


RUNTIME_ORDERS = {
    "detected-enough": (True, 4, "llama.cpp", RAM_THEN_DETECTED[2:] + VRAM + ge("vram", 4)),
    "detected-too-little": (True, 3.9, "ollama",
                            RAM_THEN_DETECTED[2:] + VRAM + ge("vram", 4)),
    "undetected-vram-not-read": (False, 24, "ollama", RAM_THEN_DETECTED[2:]),
}


@pytest.mark.parametrize(("detected", "vram", "expected", "log"),
                         RUNTIME_ORDERS.values(), ids=RUNTIME_ORDERS.keys())
def test_determine_default_runtime_order_of_evaluation(autoset, detected, vram, expected, log):
    trace = Trace()
    # "ram" is in the report but never read.
    assert autoset.determine_default_runtime(recorded_report(trace, detected, vram, 64)) == expected
    assert trace.log == log


@pytest.mark.parametrize("function", ["recommend_model", "determine_default_runtime"])
def test_gpu_is_looked_up_afresh_for_each_use(autoset, function):
    trace = Trace()
    # The first "gpu" answers the detection, the second the memory.
    first = Mapping(trace, "gpu#1", {"detected": True})
    second = Mapping(trace, "gpu#2", {"detected": False, "vram_gb": Number(trace, "vram", 16)})
    report = Mapping(trace, "hw", {"gpu": [first, second], "ram": {"total_gb": 0}})
    result = getattr(autoset, function)(report)
    assert result == {"recommend_model": LARGE, "determine_default_runtime": "llama.cpp"}[function]
    assert trace.log[-6:-2] == [("getitem", "hw", "gpu"), ("getitem", "gpu#1", "detected"),
                                ("getitem", "hw", "gpu"), ("getitem", "gpu#2", "vram_gb")]


# --- errors ------------------------------------------------------------------

@pytest.mark.parametrize(
    ("function", "report", "key", "line"),
    [
        ("recommend_model", {}, "ram", 33),
        ("recommend_model", {"gpu": {"detected": True, "vram_gb": 24}}, "ram", 33),
        ("recommend_model", {"ram": {}}, "total_gb", 33),
        ("recommend_model", {"ram": {"total_gb": 8}}, "gpu", 34),
        ("recommend_model", {"ram": {"total_gb": 8}, "gpu": {}}, "detected", 34),
        ("recommend_model", {"ram": {"total_gb": 8}, "gpu": {"detected": True}}, "vram_gb", 34),
        ("determine_default_runtime", {}, "gpu", 28),
        ("determine_default_runtime", {"gpu": {}}, "detected", 28),
        ("determine_default_runtime", {"gpu": {"detected": 1}}, "vram_gb", 28),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_missing_key_of_a_dict_is_a_key_error_carrying_the_key(autoset, function, report, key,
                                                               line):
    with pytest.raises(KeyError) as info:
        getattr(autoset, function)(report)
    assert type(info.value) is KeyError
    assert info.value.args == (key,)
    assert info.value.__context__ is None
    assert module_entries(info.value) == [(f"vorn_builder.autoset.{function}", line)]


def python_error(operation) -> str:
    try:
        operation()
    except TypeError as exc:
        return str(exc)
    raise AssertionError("the operation did not fail")


@pytest.mark.parametrize(
    ("function", "report", "line", "message"),
    [
        ("recommend_model", {"ram": {"total_gb": 8}, "gpu": {"detected": True, "vram_gb": None}},
         36, python_error(lambda: None >= 16)),
        ("recommend_model", gpu_report(12, None), 36, python_error(lambda: None >= 32)),
        ("recommend_model", gpu_report(None, None, False), 36, python_error(lambda: None >= 32)),
        ("recommend_model", gpu_report("24", 8), 36, python_error(lambda: "24" >= 16)),
        ("recommend_model", 5, 33, python_error(lambda: operator.getitem(5, "ram"))),
        ("recommend_model", {"ram": 5}, 33, python_error(lambda: operator.getitem(5, "total_gb"))),
        ("recommend_model", {"ram": {"total_gb": 8}, "gpu": None}, 34,
         python_error(lambda: operator.getitem(None, "detected"))),
        ("determine_default_runtime", {"gpu": {"detected": True, "vram_gb": None}}, 28,
         python_error(lambda: None >= 4)),
        ("determine_default_runtime", 5, 28, python_error(lambda: operator.getitem(5, "gpu"))),
        ("determine_default_runtime", {"gpu": "ab"}, 28, python_error(lambda: operator.getitem("ab", "detected"))),
    ],
    ids=["vram-None", "ram-None", "ram-None-undetected", "vram-text", "report-int", "ram-int",
         "gpu-None", "runtime-vram-None", "runtime-report-int", "runtime-gpu-text"],
)
def test_type_errors_pass_through_with_the_step_line(autoset, function, report, line, message):
    # The texts also show the operand order: the report's value left, the constant right.
    with pytest.raises(TypeError) as info:
        getattr(autoset, function)(report)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert module_entries(info.value) == [(f"vorn_builder.autoset.{function}", line)]


# Traps: (function, detected, vram, ram, trapped event, occurrence, line).
TRAPS = {
    "ram-lookup": ("recommend_model", True, 24, 8, ("getitem", "hw", "ram"), 1, 33),
    "total_gb-lookup": ("recommend_model", True, 24, 8, ("getitem", "ram", "total_gb"), 1, 33),
    "gpu-lookup": ("recommend_model", True, 24, 8, ("getitem", "hw", "gpu"), 1, 34),
    "detected-lookup": ("recommend_model", True, 24, 8, ("getitem", "gpu", "detected"), 1, 34),
    "detected-bool": ("recommend_model", True, 24, 8, ("bool", "detected"), 1, 34),
    "second-gpu-lookup": ("recommend_model", True, 24, 8, ("getitem", "hw", "gpu"), 2, 34),
    "vram-lookup": ("recommend_model", True, 24, 8, ("getitem", "gpu", "vram_gb"), 1, 34),
    "vram-ge-16": ("recommend_model", True, 24, 8, ("ge", "vram", 16), 1, 36),
    "vram-ge-16-bool": ("recommend_model", True, 24, 8, ("bool", "vram>=16"), 1, 36),
    "ram-ge-32": ("recommend_model", True, 0, 64, ("ge", "ram", 32), 1, 36),
    "ram-ge-32-bool": ("recommend_model", True, 0, 64, ("bool", "ram>=32"), 1, 36),
    "vram-eq-0-step3": ("recommend_model", True, 0, 64, ("eq", "vram", 0), 1, 36),
    "vram-eq-0-bool-step3": ("recommend_model", True, 0, 64, ("bool", "vram==0"), 1, 36),
    "vram-ge-8": ("recommend_model", True, 12, 8, ("ge", "vram", 8), 1, 38),
    "vram-ge-8-bool": ("recommend_model", True, 12, 8, ("bool", "vram>=8"), 1, 38),
    "ram-ge-16": ("recommend_model", True, 2, 20, ("ge", "ram", 16), 1, 38),
    "ram-ge-16-bool": ("recommend_model", False, 2, 20, ("bool", "ram>=16"), 1, 38),
    "vram-eq-0-step4": ("recommend_model", True, 0, 20, ("eq", "vram", 0), 1, 38),
    "vram-eq-0-bool-step4": ("recommend_model", True, 0, 20, ("bool", "vram==0"), 1, 38),
    "runtime-gpu-lookup": ("determine_default_runtime", True, 24, 8, ("getitem", "hw", "gpu"),
                           1, 28),
    "runtime-detected-lookup": ("determine_default_runtime", True, 24, 8,
                                ("getitem", "gpu", "detected"), 1, 28),
    "runtime-detected-bool": ("determine_default_runtime", True, 24, 8, ("bool", "detected"),
                              1, 28),
    "runtime-second-gpu-lookup": ("determine_default_runtime", True, 24, 8,
                                  ("getitem", "hw", "gpu"), 2, 28),
    "runtime-vram-lookup": ("determine_default_runtime", True, 24, 8,
                            ("getitem", "gpu", "vram_gb"), 1, 28),
    "runtime-vram-ge-4": ("determine_default_runtime", True, 24, 8, ("ge", "vram", 4), 1, 28),
    "runtime-vram-ge-4-bool": ("determine_default_runtime", True, 24, 8, ("bool", "vram>=4"),
                               1, 28),
}


@pytest.mark.parametrize(("function", "detected", "vram", "ram", "event", "occurrence", "line"),
                         TRAPS.values(), ids=TRAPS.keys())
def test_exceptions_pass_through_unchanged_with_the_step_line(
        autoset, function, detected, vram, ram, event, occurrence, line):
    trace = Trace(trap=(event, occurrence))
    with pytest.raises(Boom) as info:
        getattr(autoset, function)(recorded_report(trace, detected, vram, ram))
    assert info.value is trace.boom
    assert info.value.__context__ is None and info.value.__cause__ is None
    # Nothing more was asked after the failing step.
    assert trace.log[-1] == event
    assert module_entries(info.value) == [(f"vorn_builder.autoset.{function}", line)]
    # The module's entry sits between the caller and the raising Python code.
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    assert names[:2] == [test_exceptions_pass_through_unchanged_with_the_step_line.__name__,
                         f"vorn_builder.autoset.{function}"]


# --- reference counts ------------------------------------------------------

class Opaque:
    """A fresh, non-numeric object: any comparison with it fails."""


class Falsy:
    def __bool__(self):
        return False


class RaisingTruth:
    def __bool__(self):
        raise Boom("truth")


class RaisingComparison:
    def __ge__(self, other):
        raise Boom("comparison")


def fresh_report(vram: Any, ram: Any, detected: Any = True) -> tuple[dict, list]:
    """A report of fresh objects, and the objects whose counts are watched."""
    gpu = {"detected": detected, "vram_gb": vram}
    ram_section = {"total_gb": ram}
    report = {"gpu": gpu, "ram": ram_section}
    return report, [report, gpu, ram_section, vram, ram, detected]


class Section(dict):
    """A dict subclass: looked up through the generic protocol."""


def subclass_report(vram: Any, ram: Any, detected: bool = True) -> tuple[dict, list]:
    """A report of dict subclasses; without `detected`, "detected" is missing."""
    gpu = Section(vram_gb=vram, **({"detected": True} if detected else {}))
    ram_section = Section(total_gb=ram)
    report = Section(gpu=gpu, ram=ram_section)
    return report, [report, gpu, ram_section, vram, ram]


def report_without_gpu() -> tuple[dict, list]:
    ram_section = {"total_gb": float("8.5")}
    report = {"ram": ram_section}
    return report, [report, ram_section, ram_section["total_gb"]]


# id: (report builder, outcome of recommend_model, outcome of determine_default_runtime)
REFCOUNT_CASES = {
    "large": (lambda: fresh_report(float("24.5"), float("8.5")), LARGE, "llama.cpp"),
    "medium-by-memory": (lambda: fresh_report(float("-0.0"), float("20.5")), MEDIUM, "ollama"),
    "small-big-int": (lambda: fresh_report(-int("7" * 30), float("99.5")), SMALL, "ollama"),
    "undetected": (lambda: fresh_report(float("24.5"), float("40.5"), Falsy()), LARGE,
                   "ollama"),
    "recorded-numbers": (lambda: fresh_report(Number(Trace(), "vram", 0),
                                              Number(Trace(), "ram", 20)), MEDIUM, "ollama"),
    "generic-lookup": (lambda: subclass_report(float("12.5"), float("40.5")), MEDIUM,
                       "llama.cpp"),
    "generic-lookup-uncomparable": (lambda: subclass_report(float("12.5"), Opaque()),
                                    TypeError, "llama.cpp"),
    "generic-lookup-missing-key": (lambda: subclass_report(float("12.5"), float("1.5"),
                                                           detected=False), KeyError, KeyError),
    "key-error": (report_without_gpu, KeyError, KeyError),
    "uncomparable-vram": (lambda: fresh_report(Opaque(), float("8.5")), TypeError, TypeError),
    "uncomparable-ram": (lambda: fresh_report(float("1.5"), Opaque()), TypeError, "ollama"),
    "truth-raises": (lambda: fresh_report(float("9.5"), float("9.5"), RaisingTruth()), Boom,
                     Boom),
    "comparison-raises": (lambda: fresh_report(RaisingComparison(), float("2.5")), Boom, Boom),
}


def outcome_of(call, report):
    try:
        return call(report)
    except (KeyError, TypeError, Boom) as exc:
        return type(exc)


@pytest.mark.parametrize("function", ["recommend_model", "determine_default_runtime"])
@pytest.mark.parametrize(("build", "recommended", "runtime"), REFCOUNT_CASES.values(),
                         ids=REFCOUNT_CASES.keys())
def test_reference_counts_of_arguments_are_unchanged(autoset, function, build, recommended,
                                                     runtime):
    report, watched = build()
    call = getattr(autoset, function)
    # The first call also pays for first-use costs (a traceback frame per step).
    expected = recommended if function == "recommend_model" else runtime
    assert outcome_of(call, report) == expected
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(2000):
        outcome_of(call, report)
    assert [sys.getrefcount(obj) for obj in watched] == before
