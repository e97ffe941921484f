"""The auto-setup run: which collaborator calls it makes, in which order and with
what, how the requested components are chosen, how the recommendation line is
built, how failures leave it, and that it keeps nothing between runs."""

from __future__ import annotations

import builtins
import ctypes
import gc
import sys
import traceback
import types
from typing import Any

import pytest
from conftest import gpu_report

ENTRY_FILE = "vorn_builder/autoset"
RUN = "vorn_builder.autoset.run_autoset"

DETECTING = "Detecting Hardware..."
COMPATIBILITY = "Evaluating Compatibility..."
VALIDATING = "Validating Python Environment..."
BASE_TOOLS = "Ensuring core Python build tools..."
BOOTSTRAPPING = "Bootstrapping ~/.vorn directory structure..."
INSTALLING = "Installing requested components..."
RUNTIME = "Determining optimal runtime..."
WRITING = "Writing configuration..."
PYTHON_REQUIRED = "Python >= 3.9 required."

LARGE = "Qwen2.5-Coder-7B or Llama3.2-8B"
SMALL = "Qwen2.5-1.5B or Llama-3.2-1B"

OWN_FUNCTIONS = ("recommend_model", "determine_default_runtime", "write_default_config")


def step(text: str) -> tuple:
    return ("reporter", "print_step", (text,))


def recommendation(tier: Any) -> tuple:
    return step(f"Based on hardware, recommended model: {tier}")


def selection(notation: str) -> list:
    """'?key' is a query components.get(key), '+name' an install_component(name)."""
    calls = {"?": ("components", "get"), "+": ("installer", "install_component")}
    return [(*calls[word[0]], (word[1:],)) for word in notation.split()]


EVERY = selection("?all +engine ?all +gui ?all +cli ?all +backend ?all +air")


def validated(hw: Any, tier: Any) -> list:
    """The calls of a run up to and including the interpreter check."""
    return [
        ("reporter", "print_header", ()),
        step(DETECTING),
        ("hardware", "detect_all", ()),
        ("reporter", "print_hardware_report", (hw,)),
        ("autoset", "recommend_model", (hw,)),
        recommendation(tier),
        step(COMPATIBILITY),
        ("reporter", "print_compatibility_report", (hw,)),
        step(VALIDATING),
        ("installer", "check_python_version", ()),
    ]


def full_log(hw: Any, vorn_dir: Any, tier: Any = LARGE, runtime: Any = "llama.cpp",
             chosen: list = EVERY) -> list:
    return [
        *validated(hw, tier),
        step(BASE_TOOLS),
        ("installer", "ensure_base_tools", ()),
        step(BOOTSTRAPPING),
        ("bootstrap", "run_bootstrap", ()),
        step(INSTALLING),
        *chosen,
        step(RUNTIME),
        ("autoset", "determine_default_runtime", (hw,)),
        step(WRITING),
        ("autoset", "write_default_config", (vorn_dir, "engine")),
        ("reporter", "print_autoset_summary", ("engine", runtime)),
    ]


def default_log(fakes, **changes: Any) -> list:
    """The log of a complete run with the fixtures' report and home directory."""
    hw = fakes.hardware.results["detect_all"]
    vorn_dir = fakes.bootstrap.results["run_bootstrap"]
    return full_log(hw, vorn_dir, **changes)


def up_to(log: list, module: str, operation: str, text: str | None = None) -> list:
    """`log` up to and including the first call of module.operation (with `text`)."""
    for index, (m, op, args) in enumerate(log):
        if (m, op) == (module, operation) and (text is None or args == (text,)):
            return log[: index + 1]
    raise AssertionError(f"no call {module}.{operation}({text!r}) in the log")


def entries(exc: BaseException) -> list:
    """The module's traceback entries of `exc`, as (function, line)."""
    return [(e.name, e.lineno) for e in traceback.extract_tb(exc.__traceback__)
            if e.filename == ENTRY_FILE]


def assert_left_run_at(exc: BaseException, line: int) -> None:
    """One entry for the run at `line`, directly below the caller's frame."""
    assert entries(exc) == [(RUN, line)]
    below_caller = traceback.extract_tb(exc.__traceback__)[1]
    assert (below_caller.filename, below_caller.name, below_caller.lineno) == (ENTRY_FILE, RUN, line)


class StepFailure(Exception):
    pass


class Flags:
    """Component flags that log every `get` into the shared log. An answer that
    is an exception instance is raised instead of returned."""

    def __init__(self, log: list, answers: dict):
        self._log = log
        self._answers = answers

    def get(self, *args: Any, **kwargs: Any) -> Any:
        assert not kwargs, f"get called with keywords {kwargs}"
        self._log.append(("components", "get", args))
        answer = self._answers.get(args[0])
        if isinstance(answer, BaseException):
            raise answer
        return answer


class Truth:
    """An answer that means only its truth value. It equals everything, so a
    comparison with True or False in place of a truth test shows."""

    def __init__(self, value: bool):
        self.value = value

    def __bool__(self) -> bool:
        return self.value

    def __eq__(self, other: object) -> bool:
        return True

    __hash__ = None  # type: ignore[assignment]


class FailingTruth:
    def __init__(self, exc: BaseException):
        self.exc = exc

    def __bool__(self) -> bool:
        raise self.exc


class Formatted:
    """An object that formats as `result` (raised if it is an exception) and
    records each format_spec it is asked for."""

    def __init__(self, result: Any, log: list | None = None):
        self.result = result
        self.specs: list = []
        self.log = log

    def __format__(self, spec: str) -> Any:
        self.specs.append(spec)
        if self.log is not None:
            self.log.append(("value", "format", (spec,)))
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


def fail_on(exc: BaseException, text: str, otherwise: Any = None):
    """A recorder result that raises `exc` for the one argument `text`."""

    def result(*args: Any) -> Any:
        if args == (text,):
            raise exc
        return otherwise(*args) if callable(otherwise) else otherwise

    return result


@pytest.fixture
def own(autoset, fakes):
    """The module's own three functions rebound as recorders in the shared log
    (module "autoset"); each passes its call on to the real function unless a
    test sets another result."""
    recorder_type = type(fakes.reporter)
    recorder = recorder_type("autoset", fakes.log, {n: getattr(autoset, n) for n in OWN_FUNCTIONS})
    for name in OWN_FUNCTIONS:
        setattr(autoset, name, getattr(recorder, name))
    return recorder


@pytest.fixture
def flags(fakes) -> Flags:
    """Component flags requesting "all", logging their queries."""
    return Flags(fakes.log, {"all": True})


def config_file(fakes):
    return fakes.bootstrap.results["run_bootstrap"] / "config" / "config.json"


# -- the road of one run -------------------------------------------------------


@pytest.mark.parametrize(
    "vram, ram, detected, tier, runtime",
    [
        pytest.param(24, 8, True, LARGE, "llama.cpp", id="gpu-24gb"),
        pytest.param(None, 8, False, SMALL, "ollama", id="no-gpu-8gb"),
    ],
)
def test_a_full_run_makes_every_call_in_order(autoset, fakes, own, flags, vram, ram, detected,
                                              tier, runtime):
    hw = gpu_report(vram, ram, detected)
    fakes.hardware.results["detect_all"] = hw
    vorn_dir = fakes.bootstrap.results["run_bootstrap"]

    assert autoset.run_autoset(flags) is True

    assert fakes.log == full_log(hw, vorn_dir, tier, runtime)
    lent = [args[0] for _, op, args in fakes.log if args and isinstance(args[0], dict)]
    assert len(lent) == 4 and all(report is hw for report in lent)
    written = [args for _, op, args in fakes.log if op == "write_default_config"]
    assert written[0][0] is vorn_dir


def test_a_full_run_writes_the_default_configuration(autoset, fakes, home):
    fakes.bootstrap.results["run_bootstrap"] = home

    assert autoset.run_autoset({"all": True}) is True

    collaborators = [c for c in default_log(fakes) if c[0] not in ("autoset", "components")]
    assert fakes.log == collaborators
    assert (home / "config" / "config.json").read_bytes() == b'{\n    "default_mode": "engine"\n}'
    assert sorted(p.relative_to(home).as_posix() for p in home.rglob("*")) == [
        "config", "config/config.json"]


@pytest.mark.parametrize(
    "answer",
    [
        pytest.param(False, id="False"),
        pytest.param(None, id="None"),
        pytest.param(0, id="zero"),
        pytest.param("", id="empty-text"),
        pytest.param(Truth(False), id="false-object-equal-to-True"),
    ],
)
def test_an_unsuitable_interpreter_ends_the_run_early(autoset, fakes, own, flags, home, answer):
    fakes.installer.results["check_python_version"] = answer
    fakes.bootstrap.results["run_bootstrap"] = home

    assert autoset.run_autoset(flags) is False

    hw = fakes.hardware.results["detect_all"]
    assert fakes.log == [*validated(hw, LARGE), ("reporter", "print_error", (PYTHON_REQUIRED,))]
    assert not home.exists()


@pytest.mark.parametrize(
    "answer",
    [
        pytest.param(1, id="one"),
        pytest.param("no", id="text"),
        pytest.param([0], id="list"),
        pytest.param(Truth(True), id="true-object-equal-to-False"),
    ],
)
def test_a_truthy_interpreter_answer_goes_on(autoset, fakes, own, flags, answer):
    fakes.installer.results["check_python_version"] = answer

    assert autoset.run_autoset(flags) is True
    assert fakes.log == default_log(fakes)


def test_a_failing_error_line_ends_the_early_run_with_its_exception(autoset, fakes, own, flags):
    exc = StepFailure("print_error")
    fakes.installer.results["check_python_version"] = False
    fakes.reporter.results["print_error"] = exc

    with pytest.raises(StepFailure) as caught:
        autoset.run_autoset(flags)

    assert caught.value is exc
    assert_left_run_at(exc, 58)
    hw = fakes.hardware.results["detect_all"]
    assert fakes.log == [*validated(hw, LARGE), ("reporter", "print_error", (PYTHON_REQUIRED,))]


# -- component selection ---------------------------------------------------------


@pytest.mark.parametrize(
    "answers, asked_and_installed",
    [
        pytest.param({}, "?all ?engine ?all ?gui ?all ?cli ?all ?backend ?all ?air", id="empty"),
        pytest.param({"all": True, "gui": False, "cli": True, "extra": True},
                     "?all +engine ?all +gui ?all +cli ?all +backend ?all +air",
                     id="all-with-other-keys"),
        pytest.param({"all": False, "gui": True, "air": True},
                     "?all ?engine ?all ?gui +gui ?all ?cli ?all ?backend ?all ?air +air",
                     id="gui-and-air"),
        pytest.param({"all": 0, "engine": False, "gui": 0, "cli": "", "backend": None, "air": []},
                     "?all ?engine ?all ?gui ?all ?cli ?all ?backend ?all ?air",
                     id="false-values"),
        pytest.param({"ALL": True, "Engine": True, "everything": True, "tui": True},
                     "?all ?engine ?all ?gui ?all ?cli ?all ?backend ?all ?air",
                     id="unknown-keys"),
        pytest.param({"all": "", "engine": 1, "cli": "no", "air": [0]},
                     "?all ?engine +engine ?all ?gui ?all ?cli +cli ?all ?backend ?all ?air +air",
                     id="truthy-non-bools"),
        pytest.param({"all": "yes"},
                     "?all +engine ?all +gui ?all +cli ?all +backend ?all +air",
                     id="all-as-text"),
        pytest.param({"all": Truth(False), "gui": Truth(True), "cli": Truth(False)},
                     "?all ?engine ?all ?gui +gui ?all ?cli ?all ?backend ?all ?air",
                     id="truth-value-only"),
    ],
)
def test_components_are_chosen_by_truth_of_all_then_name(autoset, fakes, own, answers,
                                                         asked_and_installed):
    assert autoset.run_autoset(Flags(fakes.log, answers)) is True
    assert fakes.log == default_log(fakes, chosen=selection(asked_and_installed))


@pytest.mark.parametrize(
    "answers, asked_and_installed",
    [
        pytest.param(lambda exc: {"all": exc}, "?all", id="get-all-raises"),
        pytest.param(lambda exc: {"all": False, "engine": True, "gui": exc},
                     "?all ?engine +engine ?all ?gui", id="get-name-raises"),
        pytest.param(lambda exc: {"all": FailingTruth(exc)}, "?all", id="truth-of-all-raises"),
        pytest.param(lambda exc: {"engine": FailingTruth(exc)}, "?all ?engine",
                     id="truth-of-name-raises"),
    ],
)
def test_a_failing_query_ends_the_run_at_the_selection(autoset, fakes, own, answers,
                                                       asked_and_installed):
    exc = StepFailure("query")

    with pytest.raises(StepFailure) as caught:
        autoset.run_autoset(Flags(fakes.log, answers(exc)))

    assert caught.value is exc
    assert_left_run_at(exc, 74)
    before = up_to(default_log(fakes), "reporter", "print_step", INSTALLING)
    assert fakes.log == before + selection(asked_and_installed)
    assert not config_file(fakes).exists()


class NoGet:
    pass


class GetNotCallable:
    get = None


@pytest.mark.parametrize(
    "components, error",
    [
        pytest.param(NoGet(), AttributeError, id="object-without-get"),
        pytest.param(["all"], AttributeError, id="list"),
        pytest.param(GetNotCallable(), TypeError, id="get-not-callable"),
    ],
)
def test_components_without_a_get_method_fail_after_the_bootstrap(autoset, fakes, own,
                                                                 components, error):
    with pytest.raises(error) as caught:
        autoset.run_autoset(components)

    if error is AttributeError:
        assert caught.value.name == "get"
    assert_left_run_at(caught.value, 74)
    assert fakes.log == up_to(default_log(fakes), "reporter", "print_step", INSTALLING)


# -- the recommendation line ------------------------------------------------------


class Tier(str):
    def __format__(self, spec: str) -> str:
        return f"<{str(self)}|{spec}>"


class ShownTier(str):
    def __str__(self) -> str:
        return "shown through __str__"


class Size(int):
    def __format__(self, spec: str) -> str:
        return f"size #{int(self)}[{spec}]"


class Share(float):
    def __format__(self, spec: str) -> str:
        return "share"


class Labelled:
    def __str__(self) -> str:
        return "labelled"


@pytest.mark.parametrize(
    "value",
    [
        pytest.param("Some-Model-2B", id="text"),
        pytest.param("", id="empty-text"),
        pytest.param(7, id="int"),
        pytest.param(-3, id="negative-int"),
        pytest.param(2**70, id="big-int"),
        pytest.param(2.5, id="float"),
        pytest.param(1e16, id="float-exponent"),
        pytest.param(0.1 + 0.2, id="float-repr"),
        pytest.param(float("nan"), id="nan"),
        pytest.param(-0.0, id="minus-zero"),
        pytest.param(True, id="bool"),
        pytest.param(Tier("tier"), id="str-subclass-format"),
        pytest.param(ShownTier("raw"), id="str-subclass-str"),
        pytest.param(Size(5), id="int-subclass-format"),
        pytest.param(Share(0.5), id="float-subclass-format"),
        pytest.param(Formatted("formatted"), id="object-format"),
        pytest.param(Labelled(), id="object-str"),
    ],
)
def test_the_recommendation_line_formats_like_an_f_string(autoset, fakes, own, flags, value):
    own.results["recommend_model"] = lambda hw: value

    assert autoset.run_autoset(flags) is True

    assert fakes.log == default_log(fakes, tier=value)
    line = fakes.log[5][2][0]
    assert type(line) is str
    if isinstance(value, Formatted):
        assert value.specs == ["", ""]  # once by the run, once by the expected f-string


@pytest.mark.parametrize("result", [5, b"bytes", None], ids=["int", "bytes", "None"])
def test_a_format_giving_no_text_fails_at_the_recommendation_line(autoset, fakes, own, flags,
                                                                  result):
    value = Formatted(result)
    own.results["recommend_model"] = lambda hw: value
    with pytest.raises(TypeError) as expected:
        f"{value}"

    with pytest.raises(TypeError) as caught:
        autoset.run_autoset(flags)

    assert str(caught.value) == str(expected.value)
    assert_left_run_at(caught.value, 51)
    assert fakes.log == up_to(default_log(fakes), "autoset", "recommend_model")


class WatchedReporter:
    """Logs every attribute fetch before handing out the recorder's function."""

    def __init__(self, inner, log: list):
        self._inner = inner
        self._log = log

    def __getattr__(self, name: str) -> Any:
        self._log.append(("reporter", "fetch", (name,)))
        return getattr(self._inner, name)


def test_print_step_is_fetched_before_the_recommendation_is_formatted(autoset, fakes, own, flags):
    value = Formatted("tier", fakes.log)
    own.results["recommend_model"] = lambda hw: value
    autoset.reporter = WatchedReporter(fakes.reporter, fakes.log)

    assert autoset.run_autoset(flags) is True

    at = fakes.log.index(("value", "format", ("",)))
    assert fakes.log[at - 2: at + 2] == [
        ("autoset", "recommend_model", (fakes.hardware.results["detect_all"],)),
        ("reporter", "fetch", ("print_step",)),
        ("value", "format", ("",)),
        step("Based on hardware, recommended model: tier"),
    ]


# -- failures ---------------------------------------------------------------------


FAILURES = [
    pytest.param(("reporter", "print_header", None), 44, None, id="print_header"),
    pytest.param(("reporter", "print_step", DETECTING), 46, None, id="step-detecting"),
    pytest.param(("hardware", "detect_all", None), 47, None, id="detect_all"),
    pytest.param(("reporter", "print_hardware_report", None), 48, None,
                 id="print_hardware_report"),
    pytest.param(("autoset", "recommend_model", None), 50, None, id="recommend_model"),
    pytest.param(("reporter", "print_step", f"Based on hardware, recommended model: {LARGE}"), 51,
                 None, id="step-recommendation"),
    pytest.param(("autoset", "recommend_model", None), 51,
                 lambda exc: (lambda hw: Formatted(exc)), id="format-of-recommendation"),
    pytest.param(("reporter", "print_step", COMPATIBILITY), 53, None, id="step-compatibility"),
    pytest.param(("reporter", "print_compatibility_report", None), 54, None,
                 id="print_compatibility_report"),
    pytest.param(("reporter", "print_step", VALIDATING), 56, None, id="step-validating"),
    pytest.param(("installer", "check_python_version", None), 57, None,
                 id="check_python_version"),
    pytest.param(("installer", "check_python_version", None), 57, FailingTruth,
                 id="truth-of-check"),
    pytest.param(("reporter", "print_step", BASE_TOOLS), 61, None, id="step-base-tools"),
    pytest.param(("installer", "ensure_base_tools", None), 62, None, id="ensure_base_tools"),
    pytest.param(("reporter", "print_step", BOOTSTRAPPING), 64, None, id="step-bootstrapping"),
    pytest.param(("bootstrap", "run_bootstrap", None), 65, None, id="run_bootstrap"),
    pytest.param(("reporter", "print_step", INSTALLING), 67, None, id="step-installing"),
    pytest.param(("installer", "install_component", "engine"), 75, None, id="install-engine"),
    pytest.param(("installer", "install_component", "gui"), 75, None, id="install-gui"),
    pytest.param(("installer", "install_component", "air"), 75, None, id="install-air"),
    pytest.param(("reporter", "print_step", RUNTIME), 77, None, id="step-runtime"),
    pytest.param(("autoset", "determine_default_runtime", None), 78, None,
                 id="determine_default_runtime"),
    pytest.param(("reporter", "print_step", WRITING), 80, None, id="step-writing"),
    pytest.param(("autoset", "write_default_config", None), 84, None, id="write_default_config"),
    pytest.param(("reporter", "print_autoset_summary", None), 86, None, id="summary"),
]


@pytest.mark.parametrize("target, line, make_result", FAILURES)
def test_an_exception_leaves_the_run_unchanged_at_its_step(autoset, fakes, own, flags, target,
                                                           line, make_result):
    module, operation, text = target
    recorder = own if module == "autoset" else getattr(fakes, module)
    exc = StepFailure(f"{module}.{operation}")
    expected = up_to(default_log(fakes), *target)
    written = config_file(fakes)
    if make_result is not None:
        recorder.results[operation] = make_result(exc)
    elif text is not None:
        recorder.results[operation] = fail_on(exc, text, recorder.results.get(operation))
    else:
        recorder.results[operation] = exc

    with pytest.raises(StepFailure) as caught:
        autoset.run_autoset(flags)

    assert caught.value is exc
    assert_left_run_at(exc, line)
    assert fakes.log == expected
    assert written.exists() == (line == 86)


def test_an_exception_outside_the_exception_family_passes_too(autoset, fakes, own, flags):
    exc = KeyboardInterrupt()
    fakes.installer.results["install_component"] = fail_on(exc, "cli")

    with pytest.raises(KeyboardInterrupt) as caught:
        autoset.run_autoset(flags)

    assert caught.value is exc
    assert_left_run_at(exc, 75)
    assert fakes.log == up_to(default_log(fakes), "installer", "install_component", "cli")


def test_a_report_without_ram_fails_at_the_recommendation(autoset, fakes, flags):
    fakes.hardware.results["detect_all"] = hw = {"gpu": {"detected": True, "vram_gb": 24}}

    with pytest.raises(KeyError) as caught:
        autoset.run_autoset(flags)

    assert caught.value.args == ("ram",)
    assert entries(caught.value) == [(RUN, 50), ("vorn_builder.autoset.recommend_model", 33)]
    assert fakes.log == [
        ("reporter", "print_header", ()),
        step(DETECTING),
        ("hardware", "detect_all", ()),
        ("reporter", "print_hardware_report", (hw,)),
    ]


@pytest.mark.parametrize(
    "name, line, last",
    [
        pytest.param("reporter", 44, None, id="reporter"),
        pytest.param("hardware", 47, ("reporter", "print_step", DETECTING), id="hardware"),
        pytest.param("recommend_model", 50, ("reporter", "print_hardware_report"),
                     id="recommend_model"),
        pytest.param("installer", 57, ("reporter", "print_step", VALIDATING), id="installer"),
        pytest.param("bootstrap", 65, ("reporter", "print_step", BOOTSTRAPPING), id="bootstrap"),
        pytest.param("determine_default_runtime", 78, ("reporter", "print_step", RUNTIME),
                     id="determine_default_runtime"),
        pytest.param("write_default_config", 84, ("reporter", "print_step", WRITING),
                     id="write_default_config"),
    ],
)
def test_a_missing_global_raises_name_error_at_its_first_use(autoset, fakes, own, flags, name,
                                                            line, last):
    delattr(autoset, name)

    with pytest.raises(NameError) as caught:
        autoset.run_autoset(flags)

    assert str(caught.value) == f"name '{name}' is not defined"
    assert_left_run_at(caught.value, line)
    assert fakes.log == ([] if last is None else up_to(default_log(fakes), *last))


def test_a_global_missing_from_the_module_is_found_among_the_builtins(autoset, fakes, own, flags,
                                                                      monkeypatch):
    monkeypatch.setattr(builtins, "reporter", fakes.reporter, raising=False)
    del autoset.reporter

    assert autoset.run_autoset(flags) is True
    assert fakes.log == default_log(fakes)


class ReporterMapping:
    """A mapping that is not a dict, holding only `reporter`."""

    def __init__(self, reporter):
        self._reporter = reporter

    def __getitem__(self, key):
        if key == "reporter":
            return self._reporter
        raise KeyError(key)


# What code run by exec passes as its __builtins__, and whether the interpreter's
# own built-ins hold `reporter`.
CALLER_BUILTINS = [
    pytest.param(lambda other: {}, True, id="empty-dict"),
    pytest.param(lambda other: {"reporter": other}, True, id="other-reporter"),
    pytest.param(lambda other: {"reporter": other}, False, id="only-caller-has-reporter"),
    pytest.param(ReporterMapping, True, id="mapping-not-dict"),
    pytest.param(lambda other: [other], False, id="list"),
    pytest.param(lambda other: types.ModuleType("fake_builtins"), True, id="module"),
]


@pytest.mark.parametrize("caller_builtins, in_builtins", CALLER_BUILTINS)
def test_the_builtins_fallback_ignores_the_callers_builtins(autoset, fakes, own, flags,
                                                            monkeypatch, caller_builtins,
                                                            in_builtins):
    other = type(fakes.reporter)("other", fakes.log)
    if in_builtins:
        monkeypatch.setattr(builtins, "reporter", fakes.reporter, raising=False)
    del autoset.reporter
    scope = {"__builtins__": caller_builtins(other), "run": autoset.run_autoset, "flags": flags}

    if in_builtins:
        exec("result = run(flags)", scope)
        assert scope["result"] is True
        assert fakes.log == default_log(fakes)
    else:
        with pytest.raises(NameError) as caught:
            exec("run(flags)", scope)
        assert str(caught.value) == "name 'reporter' is not defined"
        assert entries(caught.value) == [(RUN, 44)]
        assert fakes.log == []


# -- rebinding globals --------------------------------------------------------------


def replacement(autoset, fakes, own, name: str):
    """A recorder logging as "other" that behaves like the one bound to `name`
    now, and the object to bind under `name`."""
    recorder_type = type(fakes.reporter)
    if name in OWN_FUNCTIONS:
        other = recorder_type("other", fakes.log, {name: own.results[name]})
        return getattr(other, name)
    return recorder_type("other", fakes.log, dict(getattr(fakes, name).results))


def rerouted(log: list, name: str, start: int = 0) -> list:
    """`log` with the calls from `start` on that go to `name` logged as "other"."""
    return [
        ("other", op, args) if i >= start and (m == name or (m, op) == ("autoset", name))
        else (m, op, args)
        for i, (m, op, args) in enumerate(log)
    ]


@pytest.mark.parametrize("name", ["reporter", "hardware", "installer", "bootstrap",
                                  "recommend_model", "determine_default_runtime",
                                  "write_default_config"])
def test_rebinding_a_global_between_runs_routes_the_next_run(autoset, fakes, own, flags, name):
    assert autoset.run_autoset(flags) is True
    assert fakes.log == default_log(fakes)
    fakes.log.clear()

    setattr(autoset, name, replacement(autoset, fakes, own, name))

    assert autoset.run_autoset(flags) is True
    assert fakes.log == rerouted(default_log(fakes), name)


def _rebind_via_builtins(autoset, name, value, monkeypatch):
    delattr(autoset, name)
    monkeypatch.setattr(builtins, name, value, raising=False)


@pytest.mark.parametrize("rebind", [
    pytest.param(lambda m, n, v, mp: setattr(m, n, v), id="setattr"),
    pytest.param(lambda m, n, v, mp: vars(m).__setitem__(n, v), id="namespace-item"),
    pytest.param(lambda m, n, v, mp: vars(m).update({n: v}), id="namespace-update"),
    pytest.param(lambda m, n, v, mp: (vars(m).pop(n), vars(m).setdefault(n, v)),
                 id="pop-then-setdefault"),
    pytest.param(lambda m, n, v, mp: exec(f"global {n}; {n} = value", vars(m), {"value": v}),
                 id="global-statement"),
    pytest.param(_rebind_via_builtins, id="moved-to-builtins"),
])
def test_every_way_of_rebinding_a_global_reaches_the_next_run(autoset, fakes, own, flags,
                                                               rebind, monkeypatch):
    # Runs before the rebinding, so whatever the module remembers of its
    # namespace must follow each kind of change.
    assert autoset.run_autoset(flags) is True
    fakes.log.clear()

    rebind(autoset, "reporter", replacement(autoset, fakes, own, "reporter"), monkeypatch)

    assert autoset.run_autoset(flags) is True
    assert fakes.log == rerouted(default_log(fakes), "reporter")


def test_own_functions_swapped_with_each_other_are_the_ones_called(autoset, fakes, flags):
    # Both are the module's own built-in functions, so only the function bound
    # under each name tells them apart.
    hw = fakes.hardware.results["detect_all"]
    recommend, runtime = autoset.recommend_model, autoset.determine_default_runtime
    autoset.recommend_model, autoset.determine_default_runtime = runtime, recommend

    assert autoset.run_autoset(flags) is True

    assert recommendation(runtime(hw)) in fakes.log
    assert fakes.log[-1] == ("reporter", "print_autoset_summary", ("engine", recommend(hw)))


def module_collaborators(autoset, tmp_path) -> tuple[list, dict]:
    """Plain module objects as collaborators, each operation logging its call."""
    log: list = []
    modules = {}

    def operation(module_name, op, result=None):
        def call(*args):
            log.append((module_name, op, args))
            return result
        return call

    ops = {
        "reporter": {op: None for op in ("print_header", "print_step", "print_error",
                                         "print_hardware_report", "print_compatibility_report",
                                         "print_autoset_summary")},
        "hardware": {"detect_all": gpu_report(24, 8)},
        "installer": {"check_python_version": True, "ensure_base_tools": None,
                      "install_component": None},
        "bootstrap": {"run_bootstrap": tmp_path / "vorn_home"},
    }
    for module_name, results in ops.items():
        module = types.ModuleType(module_name)
        for op, result in results.items():
            setattr(module, op, operation(module_name, op, result))
        modules[module_name] = module
        setattr(autoset, module_name, module)
    return log, modules


def test_collaborator_modules_follow_changes_of_their_namespace(autoset, tmp_path):
    log, modules = module_collaborators(autoset, tmp_path)
    assert autoset.run_autoset({"all": True}) is True
    steps = [args[0] for m, op, args in log if op == "print_step"]
    log.clear()

    # Replaced between runs: the next run calls the new function.
    seen = []
    modules["reporter"].print_step = lambda text: seen.append(text)
    assert autoset.run_autoset({"all": True}) is True
    assert seen == steps
    assert not [c for c in log if c[1] == "print_step"]

    # Replaced during a run: the calls after the change use the new function.
    seen.clear()
    modules["installer"].ensure_base_tools = (
        lambda: setattr(modules["reporter"], "print_step", lambda text: seen.append(("new", text))))
    autoset.run_autoset({"all": True})
    assert seen[:3] == steps[:3] and seen[5] == ("new", steps[5])
    modules["installer"].ensure_base_tools = lambda: None

    # Taken from a module __getattr__ once the namespace lacks it.
    del modules["reporter"].print_step
    modules["reporter"].__getattr__ = lambda name: (lambda *args: seen.append(("getattr", name)))
    seen.clear()
    assert autoset.run_autoset({"all": True}) is True
    assert seen[0] == ("getattr", "print_step")

    # Missing altogether: the module's AttributeError, at the step's line.
    del modules["reporter"].__getattr__
    with pytest.raises(AttributeError, match="has no attribute 'print_step'") as caught:
        autoset.run_autoset({"all": True})
    entry = traceback.extract_tb(caught.value.__traceback__)[-1]
    assert (entry.name, entry.lineno) == ("vorn_builder.autoset.run_autoset", 46)


def _raise_step_failure(*args):
    raise StepFailure(*args)


@pytest.mark.parametrize(
    "function, exc_type, message",
    [
        pytest.param(_raise_step_failure, StepFailure, "Detecting Hardware", id="raises"),
        pytest.param(lambda: None, TypeError, "takes 0 positional arguments but 1 was given",
                     id="wrong-arity"),
    ],
)
def test_a_failing_function_of_a_collaborator_module_fails_its_step(autoset, tmp_path, function,
                                                                     exc_type, message):
    log, modules = module_collaborators(autoset, tmp_path)
    modules["reporter"].print_step = function

    with pytest.raises(exc_type, match=message) as caught:
        autoset.run_autoset({"all": True})

    assert entries(caught.value) == [(RUN, 46)]
    assert log == [("reporter", "print_header", ())]


def without_entry_point(function):
    """`function` with its vectorcall slot emptied, as a C extension may leave it."""
    set_vectorcall = ctypes.pythonapi.PyFunction_SetVectorcall
    set_vectorcall.argtypes = (ctypes.py_object, ctypes.c_void_p)
    set_vectorcall.restype = None
    set_vectorcall(function, None)
    return function


@pytest.mark.parametrize(
    "bind, line",
    [
        pytest.param(lambda autoset, modules, f: setattr(modules["hardware"], "detect_all", f),
                     47, id="collaborator-module-function"),
        pytest.param(lambda autoset, modules, f: setattr(autoset, "recommend_model", f), 50,
                     id="replaced-own-function"),
    ],
)
def test_a_function_without_its_entry_point_gets_the_generic_call(autoset, tmp_path, bind,
                                                                  line):
    entered = []
    function = without_entry_point(lambda *args: entered.append(args))
    with pytest.raises(TypeError) as from_python:
        function()
    log, modules = module_collaborators(autoset, tmp_path)
    bind(autoset, modules, function)

    with pytest.raises(TypeError) as caught:
        autoset.run_autoset({"all": True})

    assert str(caught.value) == str(from_python.value)
    assert entries(caught.value) == [(RUN, line)]
    assert entered == []


@pytest.mark.parametrize(
    "trigger, name",
    [
        pytest.param(("hardware", "detect_all"), "reporter", id="detect_all-rebinds-reporter"),
        pytest.param(("installer", "ensure_base_tools"), "reporter",
                     id="ensure_base_tools-rebinds-reporter"),
        pytest.param(("installer", "install_component"), "installer",
                     id="first-install-rebinds-installer"),
        pytest.param(("bootstrap", "run_bootstrap"), "determine_default_runtime",
                     id="run_bootstrap-rebinds-determine_default_runtime"),
        pytest.param(("reporter", "print_step"), "write_default_config",
                     id="print_step-rebinds-write_default_config"),
    ],
)
def test_a_collaborator_rebinding_a_global_redirects_the_calls_after_it(autoset, fakes, own,
                                                                        flags, trigger, name):
    module, operation = trigger
    recorder = getattr(fakes, module)
    other = replacement(autoset, fakes, own, name)
    before = recorder.results.get(operation)
    expected = default_log(fakes)

    def rebind_then_answer(*args):
        setattr(autoset, name, other)
        return before(*args) if callable(before) else before

    recorder.results[operation] = rebind_then_answer

    assert autoset.run_autoset(flags) is True

    first = next(i for i, (m, op, _) in enumerate(expected) if (m, op) == trigger)
    assert fakes.log == rerouted(expected, name, first + 1)


# -- nothing kept between runs -------------------------------------------------------


class Fresh(str):
    """A text that is a new object (not interned, not immortal)."""


def arm_path(fakes, own, path: str) -> None:
    def raise_fresh(*args):
        raise StepFailure(*args)

    if path == "early-false":
        fakes.installer.results["check_python_version"] = lambda: Truth(False)
    elif path == "install-fails":
        fakes.installer.results["install_component"] = raise_fresh
    elif path == "format-fails":
        own.results["recommend_model"] = lambda hw: Formatted(StepFailure("format"))
    elif path == "writer-fails":
        own.results["write_default_config"] = raise_fresh


@pytest.mark.parametrize("path", ["full", "early-false", "install-fails", "format-fails",
                                  "writer-fails"])
def test_runs_keep_no_references_and_no_memory(autoset, fakes, own, tmp_path, path):
    hw = gpu_report(24, 8)
    vorn_dir = tmp_path / "refs"
    recommended = Fresh("tier")
    runtime = Fresh("runtime")
    suitable = Truth(True)
    answer = Truth(True)
    components = {"all": answer}
    fakes.hardware.results["detect_all"] = hw
    fakes.bootstrap.results["run_bootstrap"] = vorn_dir
    fakes.installer.results["check_python_version"] = suitable
    own.results.update(recommend_model=lambda hw: recommended,
                       determine_default_runtime=lambda hw: runtime,
                       write_default_config=None)
    arm_path(fakes, own, path)
    watched = (components, hw, vorn_dir, recommended, runtime, suitable, answer)

    def run() -> None:
        try:
            autoset.run_autoset(components)
        except StepFailure:
            pass
        fakes.log.clear()

    for _ in range(50):
        run()
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    blocks = sys.getallocatedblocks()
    for _ in range(2000):
        run()
    gc.collect()

    assert [sys.getrefcount(o) for o in watched] == counts
    assert sys.getallocatedblocks() - blocks < 100
