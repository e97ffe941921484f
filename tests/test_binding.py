"""The four functions as callables: argument binding and its TypeError texts, the
order of its checks, the calls that must bind, the function objects' names and
signatures, and the call-time lookup of module globals."""

from __future__ import annotations

import builtins
import ctypes
import inspect
import json
import pydoc
import sys
import traceback
import types
from typing import Any

import pytest
from conftest import gpu_report

FIRST_LINES = {
    "write_default_config": 9,
    "determine_default_runtime": 27,
    "recommend_model": 32,
    "run_autoset": 43,
}
ONE_PARAMETER = {"determine_default_runtime": "hw", "recommend_model": "hw",
                 "run_autoset": "components"}
LARGE = "Qwen2.5-Coder-7B or Llama3.2-8B"


def vectorcall(function, args: tuple, kwnames: tuple | None, kwvalues: tuple = ()):
    """Calls `function` the way C code can: positional arguments, then keyword
    values named by the `kwnames` tuple, whatever objects it holds."""
    try:
        from _testcapi import pyobject_vectorcall
    except ImportError:
        stack = args + kwvalues
        call = ctypes.pythonapi.PyObject_Vectorcall
        call.restype = ctypes.py_object
        # kwnames goes as a plain address: None must arrive as NULL, not as Py_None.
        call.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t,
                         ctypes.c_void_p]
        return call(function, (ctypes.py_object * max(len(stack), 1))(*stack), len(args),
                    None if kwnames is None else id(kwnames))
    return pyobject_vectorcall(function, args + kwvalues, kwnames)


class FromC:
    """Keyword arguments passed as a kwnames tuple, as only C callers can."""

    def __init__(self, *pairs: tuple[Any, Any]):
        self.names = tuple(name for name, _ in pairs)
        self.values = tuple(value for _, value in pairs)

    def __repr__(self):
        return f"FromC{self.names}"


def call(function, args: tuple, keywords: dict | FromC):
    if isinstance(keywords, FromC):
        return vectorcall(function, args, keywords.names, keywords.values)
    return function(*args, **keywords)


def module_entries(exc: BaseException) -> list[tuple[str, int]]:
    return [(entry.name, entry.lineno) for entry in traceback.extract_tb(exc.__traceback__)
            if entry.filename == "vorn_builder/autoset"]


# --- binding errors ----------------------------------------------------------

def one_parameter_errors():
    for name, param in ONE_PARAMETER.items():
        takes = f"{name}() takes exactly 1 positional argument"
        yield from [
            pytest.param(name, (), {}, f"{takes} (0 given)", id=f"{name}-none"),
            pytest.param(name, (1, 2), {}, f"{takes} (2 given)", id=f"{name}-two-positional"),
            pytest.param(name, (1, 2, 3), {}, f"{takes} (3 given)",
                         id=f"{name}-three-positional"),
            pytest.param(name, (), {param: 1, "bogus": 2},
                         f"{name}() got an unexpected keyword argument 'bogus'",
                         id=f"{name}-unexpected"),
            pytest.param(name, (), {param.upper(): 1},
                         f"{name}() got an unexpected keyword argument '{param.upper()}'",
                         id=f"{name}-case-sensitive"),
            pytest.param(name, (1,), {param: 2},
                         f"{name}() got multiple values for keyword argument '{param}'",
                         id=f"{name}-multiple"),
            pytest.param(name, (1,), FromC((3, 2)), "keywords must be strings",
                         id=f"{name}-non-text-keyword"),
            # The names' type is checked before any keyword is matched.
            pytest.param(name, (), FromC(("bogus", 1), (None, 2)), "keywords must be strings",
                         id=f"{name}-non-text-after-unknown"),
            pytest.param(name, (), FromC((param, 1), (b"x", 2)), "keywords must be strings",
                         id=f"{name}-non-text-after-valid"),
            # Order of checks: the positional count comes first.
            pytest.param(name, (1, 2), FromC((3, 4)), f"{takes} (2 given)",
                         id=f"{name}-too-many-beats-non-text"),
            pytest.param(name, (1, 2), {"bogus": 3}, f"{takes} (2 given)",
                         id=f"{name}-too-many-beats-unexpected"),
            pytest.param(name, (1, 2), {param: 3}, f"{takes} (2 given)",
                         id=f"{name}-too-many-beats-multiple"),
            # ... and an unknown keyword is reported before the missing parameter.
            pytest.param(name, (), {"bogus": 1},
                         f"{name}() got an unexpected keyword argument 'bogus'",
                         id=f"{name}-unexpected-beats-missing"),
        ]


WRITE = "write_default_config"
AT_LEAST = f"{WRITE}() takes at least 1 positional argument"
AT_MOST = f"{WRITE}() takes at most 2 positional arguments"
BINDING_ERRORS = [
    *one_parameter_errors(),
    pytest.param(WRITE, (), {}, f"{AT_LEAST} (0 given)", id="write-none"),
    pytest.param(WRITE, ("d", "m", 3), {}, f"{AT_MOST} (3 given)", id="write-three-positional"),
    pytest.param(WRITE, ("d", "m", 3, 4), {}, f"{AT_MOST} (4 given)", id="write-four-positional"),
    pytest.param(WRITE, (), {"mode": "x"}, f"{AT_LEAST} (0 given)", id="write-only-mode"),
    pytest.param(WRITE, ("d",), {"vorn_dir": "e"},
                 f"{WRITE}() got multiple values for keyword argument 'vorn_dir'",
                 id="write-multiple-vorn_dir"),
    pytest.param(WRITE, ("d", "m"), {"mode": "x"},
                 f"{WRITE}() got multiple values for keyword argument 'mode'",
                 id="write-multiple-mode"),
    pytest.param(WRITE, ("d",), {"Mode": "x"},
                 f"{WRITE}() got an unexpected keyword argument 'Mode'", id="write-case-sensitive"),
    pytest.param(WRITE, (), {"mode": "x", "bogus": 1},
                 f"{WRITE}() got an unexpected keyword argument 'bogus'",
                 id="write-unexpected-beats-missing"),
    pytest.param(WRITE, ("d", "m", 3), {"bogus": 1}, f"{AT_MOST} (3 given)",
                 id="write-too-many-beats-unexpected"),
    pytest.param(WRITE, ("d", "m", 3), FromC((0, 1)), f"{AT_MOST} (3 given)",
                 id="write-too-many-beats-non-text"),
    pytest.param(WRITE, ("d",), FromC(("mode", "m"), (0, 1)), "keywords must be strings",
                 id="write-non-text-keyword"),
    # Keywords are taken in the caller's order: the first bad one is reported.
    pytest.param(WRITE, ("d",), {"zzz": 1, "vorn_dir": "e"},
                 f"{WRITE}() got an unexpected keyword argument 'zzz'",
                 id="write-unexpected-first"),
    pytest.param(WRITE, ("d",), {"vorn_dir": "e", "zzz": 1},
                 f"{WRITE}() got multiple values for keyword argument 'vorn_dir'",
                 id="write-multiple-first"),
]


@pytest.mark.parametrize(("function", "args", "keywords", "message"), BINDING_ERRORS)
def test_binding_errors(autoset, fakes, function, args, keywords, message):
    with pytest.raises(TypeError) as caught:
        call(getattr(autoset, function), args, keywords)
    assert type(caught.value) is TypeError
    assert str(caught.value) == message
    assert module_entries(caught.value) == [(f"vorn_builder.autoset.{function}",
                                             FIRST_LINES[function])]
    assert fakes.log == []  # nothing of the body ran


# --- calls that bind ---------------------------------------------------------

class Name(str):
    """A keyword name that is a str subclass."""


def unique(text: str) -> str:
    """An equal text that is a different object from the interned one."""
    made = "".join(list(text))
    assert made is not text
    return made


CALL_SHAPES = {
    "positional": lambda f, p, x: f(x),
    "keyword": lambda f, p, x: f(**{p: x}),
    "empty-kwargs": lambda f, p, x: f(x, **{}),
    "non-interned-keyword": lambda f, p, x: f(**{unique(p): x}),
    "str-subclass-keyword": lambda f, p, x: f(**{Name(p): x}),
    "from-C-empty-kwnames": lambda f, p, x: vectorcall(f, (x,), ()),
    "from-C-keyword": lambda f, p, x: vectorcall(f, (), (p,), (x,)),
}


@pytest.mark.parametrize("shape", CALL_SHAPES.values(), ids=CALL_SHAPES.keys())
@pytest.mark.parametrize(("function", "expected"), [
    ("recommend_model", LARGE), ("determine_default_runtime", "llama.cpp"), ("run_autoset", True),
])
def test_one_parameter_calls_that_bind(autoset, fakes, function, expected, shape):
    argument = {"all": True} if function == "run_autoset" else gpu_report(24, 8)
    assert shape(getattr(autoset, function), ONE_PARAMETER[function], argument) == expected


WRITE_SHAPES = {
    "home": (lambda f, h: f(h), "engine"),
    "home-engine": (lambda f, h: f(h, "engine"), "engine"),
    "keywords": (lambda f, h: f(vorn_dir=h, mode="engine"), "engine"),
    "keywords-reversed": (lambda f, h: f(mode="engine", vorn_dir=h), "engine"),
    "home-keyword": (lambda f, h: f(vorn_dir=h), "engine"),
    "home-mode-keyword": (lambda f, h: f(h, mode="gui"), "gui"),
    "home-mode": (lambda f, h: f(h, "cli"), "cli"),
    "empty-kwargs": (lambda f, h: f(h, **{}), "engine"),
    "from-C-empty-kwnames": (lambda f, h: vectorcall(f, (h,), ()), "engine"),
    "from-C-mode": (lambda f, h: vectorcall(f, (h,), (unique("mode"),), ("air",)), "air"),
}


@pytest.mark.parametrize(("shape", "mode"), WRITE_SHAPES.values(), ids=WRITE_SHAPES.keys())
def test_write_default_config_calls_that_bind(autoset, home, shape, mode):
    assert shape(autoset.write_default_config, home) is None
    assert json.loads((home / "config" / "config.json").read_text()) == {"default_mode": mode}


# --- the function objects ----------------------------------------------------

@pytest.mark.parametrize(("function", "signature"), [
    ("write_default_config", "(vorn_dir, mode='engine')"),
    ("determine_default_runtime", "(hw)"),
    ("recommend_model", "(hw)"),
    ("run_autoset", "(components)"),
])
def test_function_objects(autoset, function, signature):
    f = getattr(autoset, function)
    assert (f.__name__, f.__qualname__, f.__module__) == (function, function,
                                                         "vorn_builder.autoset")
    found = inspect.signature(f)
    assert str(found) == signature
    assert {p.kind for p in found.parameters.values()} == {
        inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert f"{function}{signature}" in pydoc.plain(pydoc.render_doc(f))


# --- globals looked up at call time -------------------------------------------

GLOBALS = ["json", "hardware", "bootstrap", "installer", "reporter", "write_default_config",
           "determine_default_runtime", "recommend_model"]


class Tap:
    """Stands in for a module, noting `label` whenever one of its attributes is used."""

    def __init__(self, target: Any, label: str, log: list):
        self._target, self._label, self._log = target, label, log

    def __getattr__(self, name):
        self._log.append(self._label)
        return getattr(self._target, name)


def tap(target: Any, label: str, log: list) -> Any:
    if isinstance(target, types.BuiltinFunctionType):
        def tapped(*args):
            log.append(label)
            return target(*args)
        return tapped
    return Tap(target, label, log)


@pytest.mark.parametrize("name", GLOBALS)
def test_globals_are_looked_up_at_each_call_with_builtins_as_fallback(autoset, fakes, name,
                                                                     monkeypatch):
    original = getattr(autoset, name)
    used: list[str] = []
    setattr(autoset, name, tap(original, "module", used))
    monkeypatch.setattr(builtins, name, tap(original, "builtins", used), raising=False)

    assert autoset.run_autoset({"all": True}) is True
    assert used and set(used) == {"module"}

    used.clear()
    delattr(autoset, name)
    assert autoset.run_autoset({"all": True}) is True
    assert used and set(used) == {"builtins"}

    monkeypatch.delattr(builtins, name)
    with pytest.raises(NameError) as caught:
        autoset.run_autoset({"all": True})
    assert str(caught.value) == f"name '{name}' is not defined"
    # Like the interpreter's own NameError, it names the missing name.
    assert caught.value.name == name
    assert module_entries(caught.value)[0][0] == "vorn_builder.autoset.run_autoset"


def test_open_is_the_builtin_fetched_at_load(autoset, home, monkeypatch):
    assert "open" not in vars(autoset)

    def refuse(*args, **kwargs):
        raise AssertionError("open looked up at call time")

    autoset.open = refuse
    monkeypatch.setattr(builtins, "open", refuse)
    autoset.write_default_config(home)
    autoset.write_default_config(home, "gui")  # reads the existing file, then writes
    monkeypatch.undo()
    assert json.loads((home / "config" / "config.json").read_text()) == {"default_mode": "gui"}


# --- reference counts --------------------------------------------------------

class Opaque:
    pass


def binding_error_calls():
    """id: builds (a call making one binding error, the fresh objects it is given)."""
    def too_many(name):
        a, b, c = Opaque(), Opaque(), Opaque()
        return (lambda f: f(a, b, c)), [a, b, c]

    def multiple(name):
        a, b = Opaque(), Opaque()
        keyword = unique(ONE_PARAMETER.get(name, "vorn_dir"))
        return (lambda f: f(a, **{keyword: b})), [a, b, keyword]

    def unexpected(name):
        a, keyword = Opaque(), unique("bogus")
        return (lambda f: f(**{keyword: a})), [a, keyword]

    def non_text(name):
        a, b, key = Opaque(), Opaque(), Opaque()
        kwnames = (key,)
        return (lambda f: vectorcall(f, (a,), kwnames, (b,))), [a, b, key, kwnames]

    return {"too-many": too_many, "multiple": multiple, "unexpected": unexpected,
            "non-text-keyword": non_text}


BINDING_ERROR_CALLS = binding_error_calls()


@pytest.mark.parametrize("function", FIRST_LINES)
@pytest.mark.parametrize("build", BINDING_ERROR_CALLS.values(), ids=BINDING_ERROR_CALLS.keys())
def test_binding_errors_keep_no_references(autoset, function, build):
    make_call, watched = build(function)
    f = getattr(autoset, function)

    def call_many(times):
        for _ in range(times):
            try:
                make_call(f)
            except TypeError:
                pass
            else:
                raise AssertionError("the call bound")

    call_many(3)
    before = [sys.getrefcount(obj) for obj in watched]
    call_many(2000)
    assert [sys.getrefcount(obj) for obj in watched] == before


def test_keyword_binding_keeps_no_references(autoset):
    report = {"gpu": {"detected": False}, "ram": {"total_gb": float("40.5")}}
    keyword = unique("hw")
    watched = [report, keyword, report["ram"]["total_gb"]]
    autoset.recommend_model(**{keyword: report})
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(2000):
        assert autoset.recommend_model(**{keyword: report}) == LARGE
        assert vectorcall(autoset.determine_default_runtime, (), (keyword,), (report,)) == "ollama"
    assert [sys.getrefcount(obj) for obj in watched] == before
