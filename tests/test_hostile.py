"""Hostile input: the extension against the plain-Python reference model.

Each example is a description (plain data drawn by hypothesis) of a hardware
report or a run's collaborators, built twice: once for the extension, once for
a fresh copy of the reference model. The objects built record every operation
done on them in their side's log, and may raise, return odd values or rebind
and delete the module's globals while a call is under way. Both sides must
give the same result or the same exception (type, text and args), and the same
log.
"""

from __future__ import annotations

import builtins
import contextlib
import importlib.util
import itertools
import math
import os
import pathlib
import stat
import types
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from hypothesis.control import currently_in_test_context

import vorn_builder.autoset as extension

REFERENCE_FILE = pathlib.Path(__file__).with_name("pure_autoset.py")
GLOBAL_NAMES = (
    "json",
    "hardware",
    "bootstrap",
    "installer",
    "reporter",
    "write_default_config",
    "determine_default_runtime",
    "recommend_model",
    "run_autoset",
)
COMPONENTS = ("engine", "gui", "cli", "backend", "air")

_reference_counter = itertools.count()


def fresh_reference() -> types.ModuleType:
    """A new module object of the reference model, with globals of its own."""
    name = f"pure_autoset_{next(_reference_counter)}"
    spec = importlib.util.spec_from_file_location(name, REFERENCE_FILE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Halt(BaseException):
    """Outside the Exception family, as a keyboard interrupt is."""


EXCEPTIONS = {
    cls.__name__: cls
    for cls in (ValueError, KeyError, TypeError, RuntimeError, ZeroDivisionError, OSError, Halt)
}
PLAIN_TYPES = (str, int, float, bool, type(None), complex, bytes, tuple, list, Fraction, Decimal,
               type(NotImplemented))


# ---------------------------------------------------------------------------
# One side of a comparison: the module under test, its log, and the names of
# the objects built for it.


class Side:
    def __init__(self, module: types.ModuleType):
        self.module = module
        self.log: list = []
        self._names: dict[int, str] = {}
        self._keep: list = []  # built objects stay alive, so their ids stay unique
        self._counter = itertools.count()
        self.armed = False  # set once the objects are built and the call starts

    def name(self, obj, kind: str) -> str:
        tag = f"{kind}{next(self._counter)}"
        self._names[id(obj)] = tag
        self._keep.append(obj)
        return tag

    def describe(self, value):
        tag = self._names.get(id(value))
        if tag is not None:
            return tag
        if type(value) in PLAIN_TYPES:
            return (type(value).__name__, repr(value))
        return (type(value).__name__, "?")

    def note(self, tag, operation, *args):
        self.log.append((tag, operation, tuple(self.describe(a) for a in args)))


def outcome(side: Side, call):
    try:
        result = call()
    except BaseException as exc:  # Halt included: it must leave both the same way
        return ("raised", type(exc), str(exc), tuple(side.describe(a) for a in exc.args))
    return ("returned", type(result), side.describe(result))


@contextlib.contextmanager
def isolated(module: types.ModuleType):
    """Restores the module's namespace and the shadowed built-ins afterwards."""
    namespace = vars(module)
    saved = dict(namespace)
    saved_builtins = {n: vars(builtins)[n] for n in GLOBAL_NAMES if n in vars(builtins)}
    try:
        yield
    finally:
        namespace.clear()
        namespace.update(saved)
        for n in GLOBAL_NAMES:
            if n in saved_builtins:
                setattr(builtins, n, saved_builtins[n])
            else:
                vars(builtins).pop(n, None)


# ---------------------------------------------------------------------------
# Building objects from descriptions.
#
# value:      ("plain", v) | ("int_sub", n) | ("float_sub", x) | ("len", n)
#             | ("num", base, number, {dunder: behaviour}) | ("callable", behaviour)
# behaviour:  ("return", value) | ("raise", name) | ("then", action, behaviour)
# action:     ("set", global, replacement) | ("del", global) | ("shadow", global, replacement)
# replacement: value | ("recorder", {operation: behaviour}) | ("callable", behaviour)
# mapping:    ("plain", v) | (kind, [(key, value)], {dunder: behaviour}) with kind one of
#             "dict", "dict_sub", "mapping", "proxy"; key: text | ("collide", text, behaviour)


class Tagged:
    """Shown by its tag, never by an address: texts and logs of the two sides
    must be comparable."""

    _tag = "untagged"

    def __repr__(self):
        return self._tag


class PlainInt(int):
    pass


class PlainFloat(float):
    pass


class Sized(Tagged):
    """Truth by length only."""

    def __init__(self, side, length):
        self._length = length
        self._side = side
        self._tag = side.name(self, "len")

    def __len__(self):
        self._side.note(self._tag, "__len__")
        return self._length

    def __format__(self, spec):
        return self._tag


def act(side: Side, action):
    kind, name = action[0], action[1]
    side.log.append(("action", kind, name))
    namespace = vars(side.module)
    if kind == "del":
        namespace.pop(name, None)
    elif kind == "set":
        setattr(side.module, name, build_replacement(side, action[2]))
    else:
        namespace.pop(name, None)
        setattr(builtins, name, build_replacement(side, action[2]))


def perform(side: Side, tag: str, operation: str, behaviour):
    while behaviour[0] == "then":
        act(side, behaviour[1])
        behaviour = behaviour[2]
    if behaviour[0] == "raise":
        raise EXCEPTIONS[behaviour[1]](f"{tag}.{operation}")
    return build_value(side, behaviour[1])


def _hostile_method(dunder):
    def method(self, *args):
        side = self._side
        side.note(self._tag, dunder, *args)
        behaviour = self._ops.get(dunder)
        if behaviour is not None:
            return perform(side, self._tag, dunder, behaviour)
        base = type(self).__mro__[2]  # the built-in base: object, int or float
        if dunder == "__bool__":
            return True if base is object else base.__bool__(self)
        if dunder == "__format__" and base is object:
            return self._tag
        return getattr(base, dunder)(self, *args)

    method.__name__ = dunder
    return method


class _HostileMethods:
    __ge__ = _hostile_method("__ge__")
    __le__ = _hostile_method("__le__")
    __eq__ = _hostile_method("__eq__")
    __bool__ = _hostile_method("__bool__")
    __format__ = _hostile_method("__format__")
    __hash__ = None

    def __repr__(self):
        return self._tag


def _hostile_init(self, side, ops):
    self._side = side
    self._ops = ops
    self._tag = side.name(self, "num")


class HostileNumber(_HostileMethods, object):
    def __init__(self, side, number, ops):
        _hostile_init(self, side, ops)


class HostileInt(_HostileMethods, int):
    def __new__(cls, side, number, ops):
        return int.__new__(cls, number)

    def __init__(self, side, number, ops):
        _hostile_init(self, side, ops)


class HostileFloat(_HostileMethods, float):
    def __new__(cls, side, number, ops):
        return float.__new__(cls, number)

    def __init__(self, side, number, ops):
        _hostile_init(self, side, ops)


HOSTILE_BASES = {"object": HostileNumber, "int": HostileInt, "float": HostileFloat}


def build_value(side: Side, desc):
    kind = desc[0]
    if kind == "plain":
        return desc[1]
    if kind == "int_sub":
        value = PlainInt(desc[1])
    elif kind == "float_sub":
        value = PlainFloat(desc[1])
    elif kind == "len":
        return Sized(side, desc[1])
    elif kind == "callable":
        return build_callable(side, desc[1])
    else:
        return HOSTILE_BASES[desc[1]](side, desc[2], desc[3])
    side.name(value, kind)
    return value


class Recorder(Tagged):
    """A collaborator: every operation is logged, then behaves as described
    for that call (by call number, then for every call), else returns None."""

    def __init__(self, side, tag, ops=None, results=None):
        self._side = side
        self._tag = tag
        self._ops = ops or {}
        self._results = results or {}
        self._calls = {}
        self._tag = side.name(self, tag)

    def __getattr__(self, operation):
        if operation.startswith("__"):
            raise AttributeError(operation)

        def call(*args):
            side = self._side
            side.note(self._tag, operation, *args)
            number = self._calls[operation] = self._calls.get(operation, -1) + 1
            behaviour = self._ops.get((operation, number)) or self._ops.get(operation)
            if behaviour is not None:
                return perform(side, self._tag, operation, behaviour)
            return self._results.get(operation)

        return call


class Callable(Tagged):
    """A logged callable, shown by its tag (also inside the recommendation line)."""

    def __init__(self, side, behaviour, tag):
        self._side = side
        self._behaviour = behaviour
        self._tag = side.name(self, tag)

    def __call__(self, *args):
        self._side.note(self._tag, "call", *args)
        return perform(self._side, self._tag, "call", self._behaviour)


def build_callable(side: Side, behaviour, tag="func"):
    return Callable(side, behaviour, tag)


def build_replacement(side: Side, desc):
    if desc[0] == "recorder":
        return Recorder(side, "recorder", desc[1])
    if desc[0] == "callable":
        return build_callable(side, desc[1])
    return build_value(side, desc)


class Key(Tagged):
    """A key that hashes like a text key, so a dict compares it with the text."""

    def __init__(self, side, text, behaviour):
        self._side = side
        self._text = text
        self._behaviour = behaviour
        self._tag = side.name(self, "key")

    def __hash__(self):
        return hash(self._text)

    def __eq__(self, other):
        if not self._side.armed:  # building the dict: stay a distinct key
            return NotImplemented
        self._side.note(self._tag, "__eq__", other)
        return perform(self._side, self._tag, "__eq__", self._behaviour)


class ReportDict(dict):
    """A dict subclass whose __missing__ may be described."""

    def __missing__(self, key):
        side, tag, ops = self._hostile
        side.note(tag, "__missing__", key)
        behaviour = ops.get("__missing__")
        if behaviour is None:
            raise KeyError(key)
        return perform(side, tag, "__missing__", behaviour)


class GetitemDict(ReportDict):
    def __getitem__(self, key):
        side, tag, ops = self._hostile
        side.note(tag, "__getitem__", key)
        return perform(side, tag, "__getitem__", ops["__getitem__"])


class ReportMapping(Tagged):
    """A mapping that is no dict: item lookup through __getitem__ only."""

    def __init__(self, side, entries, ops):
        self._side = side
        self._entries = entries
        self._ops = ops
        self._tag = side.name(self, "mapping")

    def __getitem__(self, key):
        self._side.note(self._tag, "__getitem__", key)
        behaviour = self._ops.get("__getitem__")
        if behaviour is not None:
            return perform(self._side, self._tag, "__getitem__", behaviour)
        for stored, value in self._entries:
            if stored == key:
                return value
        raise KeyError(key)


def build_mapping(side: Side, desc):
    kind = desc[0]
    if kind == "plain":
        return desc[1]
    entries = []
    for key_desc, value_desc in desc[1]:
        key = key_desc if isinstance(key_desc, str) else Key(side, key_desc[1], key_desc[2])
        entries.append((key, build_nested(side, value_desc)))
    ops = desc[2]
    if kind == "mapping":
        return ReportMapping(side, entries, ops)
    if kind == "dict":
        mapping = dict(entries)
    elif kind == "proxy":
        mapping = types.MappingProxyType(dict(entries))
    else:
        mapping = (GetitemDict if "__getitem__" in ops else ReportDict)(entries)
    tag = side.name(mapping, kind)
    if kind == "dict_sub":
        mapping._hostile = (side, tag, ops)
    return mapping


def build_nested(side: Side, desc):
    """Entries of a report hold either a sub-report or a value."""
    if desc[0] in ("dict", "dict_sub", "mapping", "proxy"):
        return build_mapping(side, desc)
    return build_value(side, desc)


class HostilePath(Tagged):
    """A home directory whose path operations are all logged and described."""

    def __init__(self, side, ops):
        self._side = side
        self._ops = ops
        self._tag = side.name(self, "path")

    def _do(self, operation, args, default):
        self._side.note(self._tag, operation, *args)
        behaviour = self._ops.get(operation)
        if behaviour is None:
            return default()
        return perform(self._side, self._tag, operation, behaviour)

    def __truediv__(self, other):
        return self._do("__truediv__", (other,), lambda: HostilePath(self._side, self._ops))

    def mkdir(self, *args, **kwargs):
        return self._do("mkdir", args + tuple(itertools.chain(*kwargs.items())), lambda: None)

    def exists(self, *args):
        return self._do("exists", args, lambda: False)

    def __fspath__(self):
        return self._do("__fspath__", (), lambda: None)


def build_home(side: Side, desc):
    if desc[0] == "path":
        return HostilePath(side, desc[1])
    return build_value(side, desc)


class Flags(Tagged):
    """Component flags with a logged get method."""

    def __init__(self, side, ops):
        self._side = side
        self._ops = ops
        self._tag = side.name(self, "flags")

    def get(self, key):
        self._side.note(self._tag, "get", key)
        behaviour = self._ops.get(key)
        if behaviour is None:
            return None
        return perform(self._side, self._tag, "get", behaviour)


class NoGet(Tagged):
    """No get method: attribute lookups end in __getattr__."""

    def __init__(self, side, behaviour):
        self._side = side
        self._behaviour = behaviour
        self._tag = side.name(self, "noget")

    def __getattr__(self, name):
        self._side.note(self._tag, "__getattr__", name)
        if self._behaviour is None:
            raise AttributeError(f"{self._tag} has no {name}")
        return perform(self._side, self._tag, "__getattr__", self._behaviour)


def build_components(side: Side, desc):
    kind = desc[0]
    if kind == "dict":
        return {key: build_value(side, value) for key, value in desc[1]}
    if kind == "flags":
        return Flags(side, desc[1])
    if kind == "noget":
        return NoGet(side, desc[1])
    return desc[1]


# ---------------------------------------------------------------------------
# Strategies.

def weighted(*choices):
    """One of the strategies, chosen with the given weights (hypothesis's own
    one_of does not keep repeated branches apart)."""
    pool = [strategy for strategy, weight in choices for _ in range(weight)]
    return st.sampled_from(pool).flatmap(lambda strategy: strategy)


names = st.sampled_from(GLOBAL_NAMES)
exception_names = st.sampled_from(sorted(EXCEPTIONS))

plain_numbers = st.one_of(
    st.sampled_from([0, 1, 3, 4, 7, 8, 15, 16, 31, 32, 33, -1, 2**63, -(2**63) - 1, 10**30,
                     -(10**30)]),
    st.integers(),
    st.sampled_from([0.0, -0.0, 3.9, 4.0, 7.5, 8.0, 15.999, 16.0, 31.9, 32.0, math.nan, math.inf,
                     -math.inf]),
    st.floats(),
    st.booleans(),
).map(lambda v: ("plain", v))
odd_plain = st.sampled_from([None, "", "16", "yes", b"", (), [], NotImplemented, 1j,
                             Fraction(33, 2), Fraction(32), Decimal("16"), Decimal("31.9"),
                             Decimal("NaN"), Decimal("sNaN")]).map(lambda v: ("plain", v))
subclassed = st.one_of(
    st.builds(lambda n: ("int_sub", n), st.sampled_from([0, 4, 8, 16, 32, 10**30]) | st.integers()),
    st.builds(lambda x: ("float_sub", x), st.sampled_from([0.0, -0.0, 31.9, math.nan]) | st.floats()),
    st.builds(lambda n: ("len", n), st.sampled_from([0, 3, -1])),
)
leaf_values = st.one_of(plain_numbers, odd_plain, subclassed)

# What an action puts in place of a global; its behaviours are not recursive.
simple_behaviours = st.one_of(
    st.builds(lambda v: ("return", v), st.one_of(plain_numbers, odd_plain)),
    st.builds(lambda e: ("raise", e), exception_names),
)
replacements = st.one_of(
    st.sampled_from([("plain", None), ("plain", 0), ("plain", "text")]),
    st.builds(lambda ops: ("recorder", ops),
              st.dictionaries(st.sampled_from(["print_step", "detect_all", "check_python_version",
                                               "install_component", "run_bootstrap", "load"]),
                              simple_behaviours, max_size=2)),
    st.builds(lambda b: ("callable", b), simple_behaviours),
)
actions = st.one_of(
    st.builds(lambda n, r: ("set", n, r), names, replacements),
    st.builds(lambda n: ("del", n), names),
    st.builds(lambda n, r: ("shadow", n, r), names, replacements),
)


def behaviours(values):
    return weighted(
        (st.builds(lambda v: ("return", v), values), 4),
        (st.builds(lambda e: ("raise", e), exception_names), 1),
        (st.builds(lambda a, v: ("then", a, ("return", v)), actions, values), 2),
        (st.builds(lambda a, e: ("then", a, ("raise", e)), actions, exception_names), 1),
    )


def hostile_numbers(children):
    ops = st.dictionaries(st.sampled_from(["__ge__", "__le__", "__eq__", "__bool__", "__format__"]),
                          behaviours(children), max_size=3)
    return st.one_of(
        st.builds(lambda b: ("callable", b), behaviours(children)),
        st.builds(lambda n, o: ("num", "object", n, o), st.none(), ops),
        st.builds(lambda n, o: ("num", "int", n, o), st.sampled_from([0, 4, 8, 16, 32, 10**30]), ops),
        st.builds(lambda x, o: ("num", "float", x, o),
                  st.sampled_from([0.0, -0.0, 3.9, 31.9, math.nan, math.inf]), ops),
    )


values = st.recursive(leaf_values, hostile_numbers, max_leaves=5)
value_behaviours = behaviours(values)
non_mappings = st.sampled_from([None, 5, "text", ["ram", "gpu"], (), b"gpu"]).map(
    lambda v: ("plain", v))


def mappings(fields: dict):
    """A report level holding some of `fields` (each may be missing), maybe
    behind colliding keys, as a dict, dict subclass, other mapping or proxy."""
    present = []
    for key, sub in fields.items():
        present.append(weighted((st.builds(lambda v, k=key: (k, v), sub), 5), (st.none(), 1)))
    colliding = st.lists(
        st.builds(lambda text, b, v: (("collide", text, b), v),
                  st.sampled_from(sorted(fields)), value_behaviours, values),
        max_size=1,
    )

    def assemble(kind, collisions, ops, *entries):
        return (kind, collisions + [e for e in entries if e is not None], ops)

    level = st.one_of(
        st.builds(assemble, st.just("dict"), colliding, st.just({}), *present),
        st.builds(assemble, st.just("proxy"), st.just([]), st.just({}), *present),
        st.builds(assemble, st.just("dict_sub"), st.just([]),
                  st.dictionaries(st.sampled_from(["__missing__", "__getitem__"]),
                                  value_behaviours, max_size=1),
                  *present),
        st.builds(assemble, st.just("mapping"), st.just([]),
                  st.dictionaries(st.just("__getitem__"), value_behaviours, max_size=1),
                  *present),
    )
    plain_dict = st.builds(assemble, st.just("dict"), st.just([]), st.just({}), *present)
    return weighted((plain_dict, 3), (level, 2), (non_mappings, 1))


# Most reports are well formed exact dicts, so that the comparisons and truth
# tests are reached with hostile values; the rest are hostile at every level.
well_formed_values = weighted((plain_numbers, 2), (values, 1))
detected_values = st.one_of(st.booleans().map(lambda b: ("plain", b)), values)


def _exact(entries):
    return ("dict", [entry for entry in entries if entry is not None], {})


well_formed_reports = st.builds(
    lambda total, detected, vram: _exact([
        ("ram", _exact([("total_gb", total)])),
        ("gpu", _exact([("detected", detected), vram and ("vram_gb", vram)])),
    ]),
    well_formed_values,
    detected_values,
    weighted((well_formed_values, 3), (st.none(), 1)),
)
plain_reports = st.builds(
    lambda total, detected, vram: _exact([
        ("ram", _exact([("total_gb", total)])),
        ("gpu", _exact([("detected", ("plain", detected)), ("vram_gb", vram)])),
    ]),
    plain_numbers, st.booleans(), plain_numbers,
)
hostile_reports = mappings({
    "ram": mappings({"total_gb": well_formed_values}),
    "gpu": mappings({"detected": detected_values, "vram_gb": well_formed_values}),
})
reports = weighted((well_formed_reports, 2), (hostile_reports, 1))


# ---------------------------------------------------------------------------
# The choice functions.


def compare(describe_call):
    """Runs `describe_call(side)` on the extension and on a fresh reference;
    both must end the same way and log the same operations."""
    results = []
    for module in (extension, fresh_reference()):
        side = Side(module)
        with isolated(module):
            call = describe_call(side)
            side.armed = True
            results.append((outcome(side, call), side.log))
    (ext_outcome, ext_log), (ref_outcome, ref_log) = results
    if currently_in_test_context():
        event(f"{ext_outcome[0]} {getattr(ext_outcome[1], '__name__', '')}")
    assert ext_outcome == ref_outcome
    assert ext_log == ref_log
    return ext_log


CHOICE_SETTINGS = settings(max_examples=400, deadline=None,
                           suppress_health_check=[HealthCheck.function_scoped_fixture,
                                                  HealthCheck.too_slow])


@pytest.mark.parametrize("function", ["recommend_model", "determine_default_runtime"])
@CHOICE_SETTINGS
@given(report=reports, by_keyword=st.booleans())
def test_choices_match_reference_on_hostile_reports(function, report, by_keyword):
    def describe_call(side):
        hw = build_mapping(side, report)
        chosen = getattr(side.module, function)
        return (lambda: chosen(hw=hw)) if by_keyword else (lambda: chosen(hw))

    compare(describe_call)


def _report(kind="dict", vram=("plain", 24), ram=("plain", 64), detected=("plain", True),
            gpu_kind="dict"):
    return (kind, [("ram", ("dict", [("total_gb", ram)], {})),
                   ("gpu", (gpu_kind, [("detected", detected), ("vram_gb", vram)], {}))], {})


_NO_VRAM = ("num", "object", None, {"__ge__": ("return", ("plain", False))})


@pytest.mark.parametrize("function", ["recommend_model", "determine_default_runtime"])
@pytest.mark.parametrize(
    "report",
    [
        pytest.param(_report(kind="mapping"), id="gpu-looked-up-afresh-for-each-use"),
        pytest.param(_report(vram=_NO_VRAM), id="zero-test-by-equality-not-truth"),
        pytest.param(_report(vram=("num", "int", 0, {}), ram=("plain", 31.9)),
                     id="int-subclass-zero-by-generic-equality"),
        pytest.param(_report(detected=("num", "object", None, {"__bool__": (
            "then", ("del", "recommend_model"), ("return", ("plain", True)))}), gpu_kind="mapping"),
            id="truth-test-deletes-a-global"),
        pytest.param(("dict", [(("collide", "gpu", ("return", ("plain", False))),
                                ("plain", None))] + _report()[1], {}),
                     id="colliding-key-compared-on-every-lookup"),
    ],
)
def test_choices_match_reference_on_chosen_reports(function, report):
    # Fixed cases of the property above for orders of operations that random
    # draws reach only now and then.
    def describe_call(side):
        hw = build_mapping(side, report)
        chosen = getattr(side.module, function)
        return lambda: chosen(hw)

    compare(describe_call)


@pytest.mark.parametrize(
    "vram, ram, detected",
    [
        pytest.param(24, 8, True, id="large-by-vram"),
        pytest.param(0, 32, True, id="large-by-ram"),
        pytest.param(-0.0, 32, True, id="minus-zero-counts-as-none"),
        pytest.param(math.nan, 32, True, id="nan-is-not-zero"),
        pytest.param(False, 16, True, id="false-equals-zero"),
        pytest.param(10**30, 0, True, id="big-int"),
        pytest.param(-(10**30), 64, True, id="big-negative-int"),
        pytest.param(math.inf, 0, True, id="infinity"),
        pytest.param(None, 31.9, False, id="no-gpu-float-ram"),
        pytest.param(7.5, 128, True, id="small-gpu-ignores-ram"),
    ],
)
def test_reference_agrees_on_plain_reports(vram, ram, detected):
    # Plain reports pin the reference itself, so the property above compares
    # the extension with the rules and not with a shared mistake.
    gpu = {"detected": detected} if vram is None else {"detected": detected, "vram_gb": vram}
    hw = {"gpu": gpu, "ram": {"total_gb": ram}}
    reference = fresh_reference()
    assert extension.recommend_model(hw) == reference.recommend_model(hw)
    assert extension.determine_default_runtime(hw) == reference.determine_default_runtime(hw)


# ---------------------------------------------------------------------------
# The run.

RUN_OPERATIONS = {
    "reporter": ["print_header", "print_step", "print_error", "print_hardware_report",
                 "print_compatibility_report", "print_autoset_summary"],
    "hardware": ["detect_all"],
    "installer": ["check_python_version", "ensure_base_tools", "install_component"],
    "bootstrap": ["run_bootstrap"],
}
ALL_OPERATIONS = [op for ops in RUN_OPERATIONS.values() for op in ops]


def collaborator_ops(operations):
    """Behaviours of some operations, for every call or for one numbered call
    (print_step is called up to nine times in a run); mostly none, so that
    runs get far."""
    keys = st.one_of(
        st.sampled_from(operations),
        st.tuples(st.sampled_from(operations), st.integers(0, 8)),
    )
    return weighted((st.just({}), 3), (st.dictionaries(keys, value_behaviours, max_size=2), 1))


def _names_text(behaviour):
    while behaviour[0] == "then":
        behaviour = behaviour[2]
    value = behaviour[1] if behaviour[0] == "return" else None
    return value is not None and value[0] == "plain" and isinstance(value[1], (str, bytes))


flag_keys = st.sampled_from(("all",) + COMPONENTS)
components = weighted(
    (st.builds(lambda entries: ("dict", entries),
               st.lists(st.tuples(flag_keys | st.just("other"), values), max_size=4)), 3),
    (st.builds(lambda ops: ("flags", ops),
               st.dictionaries(flag_keys, value_behaviours, max_size=4)), 2),
    (st.builds(lambda b: ("noget", b), st.none() | value_behaviours), 1),
    (st.sampled_from([None, 0, "all"]).map(lambda v: ("plain", v)), 1),
)
path_ops = weighted(
    (st.just({}), 1),
    (st.dictionaries(
        st.sampled_from(["__truediv__", "mkdir", "exists", "__fspath__"]),
        # A path that would name a real file is never handed out: __fspath__
        # gives odd values or raises, so nothing is written to disk.
        value_behaviours.filter(lambda b: not _names_text(b)),
        max_size=3,
    ), 2),
)
homes = weighted(
    (st.builds(lambda ops: ("path", ops), path_ops), 3),
    (st.sampled_from([None, "text", 3]).map(lambda v: ("plain", v)), 1),
)
# The module's own functions stay in place (the run then drives the real ones:
# the choices with the hostile report, the writer with the hostile home) or are
# replaced by logged callables. Mostly only the writer is replaced, by one that
# accepts, so that runs can complete.
own_functions = weighted(
    (st.just({"write_default_config": ("return", ("plain", None))}), 3),
    (st.fixed_dictionaries({}, optional={
        "recommend_model": value_behaviours,
        "determine_default_runtime": value_behaviours,
        "write_default_config": value_behaviours,
    }), 2),
)
runs = st.fixed_dictionaries({
    # Mostly reports the choices accept, so the run goes on to its later steps.
    "report": weighted((plain_reports, 3), (well_formed_reports, 1), (hostile_reports, 1)),
    "components": components,
    "home": homes,
    "python_ok": weighted((st.just(("plain", True)), 3), (values, 1)),
    "ops": st.fixed_dictionaries(
        {name: collaborator_ops(ops) for name, ops in RUN_OPERATIONS.items()}),
    "own": own_functions,
    "by_keyword": st.booleans(),
})


def bind_run(side: Side, run):
    """Binds the described collaborators onto the side's module; returns the call."""
    hw = build_mapping(side, run["report"])
    flags = build_components(side, run["components"])
    results = {
        "detect_all": hw,
        "check_python_version": build_value(side, run["python_ok"]),
        "run_bootstrap": build_home(side, run["home"]),
    }
    for name, ops in RUN_OPERATIONS.items():
        own_results = {op: results[op] for op in ops if op in results}
        setattr(side.module, name, Recorder(side, name, run["ops"][name], own_results))
    for name, behaviour in run["own"].items():
        setattr(side.module, name, build_callable(side, behaviour, name))
    run_autoset = side.module.run_autoset
    if run["by_keyword"]:
        return lambda: run_autoset(components=flags)
    return lambda: run_autoset(flags)


RUN_SETTINGS = settings(max_examples=300, deadline=None,
                        suppress_health_check=[HealthCheck.function_scoped_fixture,
                                               HealthCheck.too_slow])


@RUN_SETTINGS
@given(run=runs)
def test_run_matches_reference_with_hostile_collaborators(run):
    log = compare(lambda side: bind_run(side, run))
    steps = [entry[2][0][1] for entry in log if entry[1] in ("print_step", "print_error")]
    event(f"last step shown: {steps[-1][1:16] if steps else None}")


def _quiet_run(**changes):
    run = {
        "report": ("dict", [("ram", ("dict", [("total_gb", ("plain", 8))], {})),
                            ("gpu", ("dict", [("detected", ("plain", False))], {}))], {}),
        "components": ("dict", [("all", ("plain", True))]),
        "home": ("plain", None),
        "python_ok": ("plain", True),
        "ops": {name: {} for name in RUN_OPERATIONS},
        "own": {"write_default_config": ("return", ("plain", None))},
        "by_keyword": False,
    }
    run.update(changes)
    return run


def _reporter_then(action, call=0, operation="print_step"):
    ops = {name: {} for name in RUN_OPERATIONS}
    ops["reporter"] = {(operation, call): ("then", action, ("return", ("plain", None)))}
    return ops


@pytest.mark.parametrize(
    "run",
    [
        pytest.param(_quiet_run(), id="complete-run"),
        pytest.param(_quiet_run(ops=_reporter_then(("set", "reporter", ("recorder", {})))),
                     id="reporter-replaced-after-first-step"),
        pytest.param(_quiet_run(ops=_reporter_then(("del", "installer"), call=2)),
                     id="installer-deleted-mid-run"),
        pytest.param(_quiet_run(ops=_reporter_then(("shadow", "hardware", ("recorder", {})),
                                                   operation="print_header")),
                     id="hardware-only-in-builtins"),
        pytest.param(_quiet_run(ops=_reporter_then(
            ("set", "recommend_model", ("callable", ("return", ("plain", 1j)))),
            operation="print_hardware_report")), id="recommendation-rebound-to-complex"),
        pytest.param(_quiet_run(components=("flags", {"all": ("then", ("del", "reporter"),
                                                              ("return", ("plain", 1)))})),
                     id="get-deletes-reporter"),
        pytest.param(_quiet_run(python_ok=("len", 0)), id="version-check-false-by-len"),
        pytest.param(_quiet_run(components=("noget", None)), id="no-get-method"),
    ],
)
def test_run_matches_reference_on_chosen_rebindings(run):
    # Fixed cases of the property above that must stay covered whatever
    # hypothesis draws; each ends differently.
    compare(lambda side: bind_run(side, run))


# ---------------------------------------------------------------------------
# The configuration writer: the reference must do what the extension does on
# disk, or the benchmark would not compare like with like.


@pytest.mark.parametrize(
    "content, link",
    [
        pytest.param(None, False, id="no-file"),
        pytest.param('{"theme": "dark", "default_mode": "x"}', False, id="keeps-settings"),
        pytest.param("{broken", False, id="malformed-kept-as-backup"),
        pytest.param("", False, id="empty"),
        pytest.param(b"\xff\xfe{", False, id="undecodable-kept-as-backup"),
        pytest.param("[1, 2]", False, id="array-left-unchanged"),
        pytest.param('{"a": 1}', True, id="symlink-target-updated"),
    ],
)
def test_reference_writes_the_same_files(tmp_path, content, link):
    def prepare(root):
        config = root / "config"
        config.mkdir(parents=True)
        if content is None:
            return
        real = root / "elsewhere.json" if link else config / "config.json"
        if isinstance(content, bytes):
            real.write_bytes(content)
        else:
            real.write_text(content)
        real.chmod(0o640)
        if link:
            (config / "config.json").symlink_to(real)

    def snapshot(root):
        files = {}
        for path in sorted(root.rglob("*")):
            info = path.lstat()
            key = str(path.relative_to(root))
            if stat.S_ISLNK(info.st_mode):
                files[key] = ("link", os.readlink(path))
            elif stat.S_ISREG(info.st_mode):
                files[key] = (stat.S_IMODE(info.st_mode), path.read_bytes())
        return files

    sides = []
    for name, module in (("ext", extension), ("ref", fresh_reference())):
        root = tmp_path / name
        prepare(root)
        side = Side(module)
        result = outcome(side, lambda: module.write_default_config(root, "engine"))
        # Symlink targets name their own root; compare them relative to it.
        files = {k: (v[0], os.path.relpath(v[1], root)) if v[0] == "link" else v
                 for k, v in snapshot(root).items()}
        sides.append((result, files))
    assert sides[0] == sides[1]
    assert sides[0][1]  # something was compared
