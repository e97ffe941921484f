"""Loading vorn_builder.autoset, each case in a fresh interpreter with a throwaway
copy of the package: the bindings and their order, failed loads and their
traceback entry, a later load after the cause is fixed, the one module object
kept for the process, and the refusal of other interpreters."""

from __future__ import annotations

import ast
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

NAMESPACE = ["json", "hardware", "bootstrap", "installer", "reporter", "write_default_config",
             "determine_default_runtime", "recommend_model", "run_autoset"]
SIBLING_LINES = {"hardware": 4, "bootstrap": 5, "installer": 6, "reporter": 7}
INIT = "init vorn_builder.autoset"
ONE_INTERPRETER = ("Interpreter change detected - this module can only be loaded into one "
                   "interpreter per process.")
TAKES_ONE = "recommend_model() takes exactly 1 positional argument (0 given)"

# Helpers of the code run in the fresh interpreter. Importing traceback does not
# import json, which some cases rely on.
PRELUDE = '''\
import sys, traceback

def module_entries(exc):
    return [(f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__)
            if f.filename == "vorn_builder/autoset"]

def frame_files(exc):
    return [f.filename.rsplit("/", 1)[-1] for f in traceback.extract_tb(exc.__traceback__)]

def names(module):
    return [name for name in vars(module) if not name.startswith("__")]

def report(**values):
    print("RESULT", repr(values))
'''


def run(package, *code: str, env: dict[str, str] | None = None) -> dict:
    """Runs the parts of `code` in a fresh interpreter (with `env` added to the
    environment) and returns what they passed to report()."""
    done = package.run("".join(map(textwrap.dedent, (PRELUDE, *code))), env=env)
    assert done.returncode == 0, done.stderr
    results = [line for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    assert len(results) == 1, done.stdout + done.stderr
    return ast.literal_eval(results[0][len("RESULT "):])


def failed_import(*extra: str) -> str:
    """Code importing the module and reporting how the import failed."""
    fields = "".join(f", {field}" for field in extra)
    return f'''
import builtins
try:
    import vorn_builder.autoset
except BaseException as exc:
    report(type=type(exc).__name__, message=str(exc), context=repr(exc.__context__),
           entries=module_entries(exc), files=frame_files(exc),
           left_behind="vorn_builder.autoset" in sys.modules
           or "autoset" in vars(sys.modules["vorn_builder"]){fields})
else:
    report(type=None)
'''


# A package __getattr__ that answers the import system's hasattr() with
# AttributeError and the module's own read of the attribute with RuntimeError.
GETATTR_RAISING_ON_SECOND_READ = '''
reads = []
def __getattr__(name):
    reads.append(name)
    if reads.count(name) == 1:
        raise AttributeError(name)
    raise RuntimeError(f"reading {name}")
'''


@pytest.mark.parametrize(("sibling", "init"), [
    *[pytest.param(name, "", id=f"{name}-missing") for name in SIBLING_LINES],
    pytest.param("hardware", "def __getattr__(name):\n    raise AttributeError('custom text')\n",
                 id="attribute-error-replaced"),
    pytest.param("installer", GETATTR_RAISING_ON_SECOND_READ, id="runtime-error-replaced"),
])
def test_a_missing_sibling_fails_the_load(make_package, sibling, init):
    package = make_package(siblings={sibling: None}, init=init)
    failed = run(package, failed_import())
    assert failed["type"] == "ImportError"
    assert failed["message"] == f"cannot import name {sibling}"
    assert failed["context"] == "None"  # the error of the attribute read is replaced
    assert failed["entries"] == [(INIT, SIBLING_LINES[sibling])]
    assert not failed["left_behind"]


# Each source leaves the exception it raises in builtins.raised.
SIBLING_FAILURES = {
    "custom": ("class SiblingFailure(Exception):\n    pass\n"
               "builtins.raised = SiblingFailure('broken')\nraise builtins.raised\n",
               "SiblingFailure", "broken"),
    "import-error": ("builtins.raised = ImportError('cannot import name thing')\n"
                     "raise builtins.raised\n", "ImportError", "cannot import name thing"),
    "module-not-found": ("try:\n    import no_such_module_of_vorn\n"
                         "except ImportError as exc:\n    builtins.raised = exc\n    raise\n",
                         "ModuleNotFoundError", "No module named 'no_such_module_of_vorn'"),
    "outside-exception-family": ("builtins.raised = KeyboardInterrupt('stop')\n"
                                 "raise builtins.raised\n", "KeyboardInterrupt", "stop"),
}


@pytest.mark.parametrize("failure", SIBLING_FAILURES.values(), ids=SIBLING_FAILURES.keys())
@pytest.mark.parametrize("sibling", SIBLING_LINES)
def test_an_exception_from_a_siblings_import_passes_unchanged(make_package, sibling, failure):
    source, type_name, message = failure
    package = make_package(siblings={sibling: "import builtins\n" + source})
    failed = run(package, failed_import("same=exc is builtins.raised"))
    assert (failed["type"], failed["message"]) == (type_name, message)
    assert failed["same"]
    assert failed["entries"] == [(INIT, SIBLING_LINES[sibling])]
    # The module's entry comes before the sibling's own frame, which raised.
    files = failed["files"]
    assert files.index("autoset") < len(files) - 1 and files[-1] == f"{sibling}.py"
    assert not failed["left_behind"]


@pytest.mark.parametrize(("sibling", "init", "siblings"), [
    pytest.param("hardware", "from . import hardware\ndel hardware\n", {},
                 id="deleted-by-package-init"),
    pytest.param("reporter", "", {"hardware": "import sys\nfrom . import reporter\n"
                                              "del sys.modules[__package__].reporter\n"},
                 id="deleted-by-another-sibling"),
    pytest.param("bootstrap", "from . import bootstrap\ndel bootstrap\n"
                              "def __getattr__(name):\n    raise AttributeError(f'no {name}')\n",
                 {}, id="package-getattr-raises"),
    pytest.param("installer", "from . import installer\ndel installer\n"
                 + GETATTR_RAISING_ON_SECOND_READ, {}, id="attribute-read-raises-runtime-error"),
])
def test_a_sibling_missing_from_the_package_is_taken_from_loaded_modules(make_package, sibling,
                                                                         init, siblings):
    package = make_package(siblings=siblings, init=init)
    loaded = run(package, f'''
        import vorn_builder.autoset as autoset
        package = sys.modules["vorn_builder"]
        report(same=autoset.{sibling} is sys.modules["vorn_builder.{sibling}"],
               attribute={sibling!r} in vars(package), names=names(autoset))
    ''')
    assert loaded == {"same": True, "attribute": False, "names": NAMESPACE}


# The loader is wrapped to see every module object that an import of the module
# creates and executes.
WATCH_LOADER = '''
import importlib, importlib.machinery
created, executed = [], []
loader = importlib.machinery.ExtensionFileLoader
create_module, exec_module = loader.create_module, loader.exec_module
def watched_create(self, spec):
    module = create_module(self, spec)
    if spec.name == "vorn_builder.autoset":
        created.append(module)
    return module
def watched_exec(self, module):
    if module.__name__ == "vorn_builder.autoset":
        executed.append(module)
    return exec_module(self, module)
loader.create_module, loader.exec_module = watched_create, watched_exec
'''


@pytest.mark.parametrize(("siblings", "fix"), [
    pytest.param({"reporter": None}, "open('vorn_builder/reporter.py', 'w').close()",
                 id="missing-sibling-added"),
    pytest.param({"bootstrap": "import os\nif os.path.exists('broken'):\n"
                               "    raise RuntimeError('broken')\n"},
                 "import os; os.remove('broken')", id="raising-sibling-repaired"),
])
def test_a_later_import_loads_afresh_after_a_failed_load(make_package, siblings, fix):
    package = make_package(siblings=siblings)
    (package.root / "broken").touch()
    outcome = run(package, WATCH_LOADER, f'''
        try:
            import vorn_builder.autoset
        except Exception as exc:
            first_error = type(exc).__name__
        left_behind = "vorn_builder.autoset" in sys.modules
        {fix}
        importlib.invalidate_caches()
        import vorn_builder.autoset as autoset
        counts = (len(created), len(executed))
        hw = {{"gpu": {{"detected": True, "vram_gb": 24}}, "ram": {{"total_gb": 8}}}}
        report(first_error=first_error, left_behind=left_behind, counts=counts,
               fresh=created[1] is autoset and executed[1] is autoset
               and created[0] is not autoset,
               names=names(autoset), failed_names=names(created[0]),
               works=autoset.determine_default_runtime(hw),
               again=importlib.import_module("vorn_builder.autoset") is autoset
               and importlib.reload(autoset) is autoset)
    ''')
    assert outcome["first_error"] in ("ImportError", "RuntimeError")
    assert not outcome["left_behind"]
    assert outcome["counts"] == (2, 2)
    assert outcome["fresh"]
    assert outcome["names"] == NAMESPACE
    assert len(outcome["failed_names"]) < len(NAMESPACE)
    assert outcome["works"] == "llama.cpp"
    assert outcome["again"]


SNAPSHOT = ('import sys\n'
            'snapshot = [n for n in vars(sys.modules["vorn_builder.autoset"])'
            ' if not n.startswith("__")]\n')


def test_bindings_are_made_in_order_with_json_imported(make_package):
    package = make_package(siblings={name: SNAPSHOT for name in SIBLING_LINES})
    loaded = run(package, '''
        json_loaded_before = "json" in sys.modules
        import vorn_builder.autoset as autoset
        report(json_loaded_before=json_loaded_before, names=names(autoset),
               json=autoset.json is sys.modules["json"] and hasattr(autoset.json, "dumps"),
               snapshots={name: sys.modules["vorn_builder." + name].snapshot
                          for name in ("hardware", "bootstrap", "installer", "reporter")})
    ''')
    assert loaded["json_loaded_before"] is False
    assert loaded["json"]
    assert loaded["names"] == NAMESPACE
    # Each sibling is imported after the binding of the one before it.
    assert loaded["snapshots"] == {name: NAMESPACE[:i + 1]
                                   for i, name in enumerate(SIBLING_LINES)}


def test_json_is_taken_from_loaded_modules(make_package):
    loaded = run(make_package(), '''
        import builtins, types
        fake = sys.modules["json"] = types.ModuleType("json")
        imported = []
        original_import = builtins.__import__
        def recording_import(name, *args, **kwargs):
            imported.append(name)
            return original_import(name, *args, **kwargs)
        builtins.__import__ = recording_import
        import vorn_builder.autoset as autoset
        builtins.__import__ = original_import
        report(same=autoset.json is fake, json_imported="json" in imported)
    ''')
    assert loaded == {"same": True, "json_imported": False}


def test_a_failing_json_import_fails_the_load_at_line_1(make_package):
    package = make_package()
    (package.root / "json.py").write_text("raise LookupError('no json here')\n")
    failed = run(package, failed_import())
    assert (failed["type"], failed["message"]) == ("LookupError", "no json here")
    assert failed["entries"] == [(INIT, 1)]
    assert failed["files"][-1] == "json.py"
    assert not failed["left_behind"]


def test_json_blocked_in_loaded_modules_fails_the_load_at_line_1(make_package):
    failed = run(make_package(), 'sys.modules["json"] = None\n' + failed_import())
    assert failed["type"] == "ModuleNotFoundError"
    assert "json" in failed["message"]
    assert failed["entries"] == [(INIT, 1)]
    assert not failed["left_behind"]


def test_the_module_object_is_kept_across_reload_and_removal(make_package):
    kept = run(make_package(), '''
        import importlib
        import vorn_builder
        import vorn_builder.autoset as autoset

        def import_afresh():
            del sys.modules["vorn_builder.autoset"]
            del vorn_builder.autoset
            return importlib.import_module("vorn_builder.autoset")

        doc = autoset.__doc__
        autoset.reporter = "rebound reporter"
        autoset.extra = "added"
        reloaded = importlib.reload(autoset)
        doc_after_reload = autoset.__doc__
        again = import_afresh()
        autoset.__doc__ = "rebound doc"
        third = import_afresh()
        hw = {"gpu": {"detected": False}, "ram": {"total_gb": 40}}
        report(doc=doc, doc_after_reload=doc_after_reload, rebound_doc=third.__doc__,
               same=reloaded is autoset and again is autoset and third is autoset,
               reporter=autoset.reporter, extra=autoset.extra,
               in_package=vorn_builder.autoset is autoset,
               works=third.recommend_model(hw))
    ''')
    assert isinstance(kept["doc"], str) and kept["doc"]
    assert kept["doc_after_reload"] == kept["doc"]
    assert kept["rebound_doc"] == "rebound doc"
    assert kept["same"] and kept["in_package"]
    assert (kept["reporter"], kept["extra"]) == ("rebound reporter", "added")
    assert kept["works"] == "Qwen2.5-Coder-7B or Llama3.2-8B"


def test_exec_for_a_second_module_object_is_refused(make_package):
    outcome = run(make_package(), '''
        import importlib, importlib.util
        spec = importlib.util.find_spec("vorn_builder.autoset")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        distinct = first is not second
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as exc:
            error = (type(exc).__name__, str(exc), module_entries(exc))
        else:
            error = None
        spec.loader.exec_module(first)
        report(distinct=distinct, error=error, first=names(first), second=names(second),
               recreated=importlib.util.module_from_spec(spec) is first,
               imported=importlib.import_module("vorn_builder.autoset") is first)
    ''')
    assert outcome["distinct"]
    assert outcome["error"] == (
        "RuntimeError",
        "Module 'autoset' has already been imported. Re-initialisation is not supported.",
        [(INIT, 1)])
    assert outcome["first"] == NAMESPACE
    assert outcome["second"] == []
    assert outcome["recreated"] and outcome["imported"]


@pytest.mark.parametrize("isolated", [True, False], ids=["isolated", "legacy"])
@pytest.mark.parametrize("main_load", ["loaded", "failed"])
def test_another_interpreter_is_refused(make_package, isolated, main_load):
    # A failed first load still makes the main interpreter the owner.
    package = make_package(siblings={"reporter": None} if main_load == "failed" else {})
    outcome = run(package, f'''
        import _xxsubinterpreters as interpreters
        try:
            import vorn_builder.autoset
            main = "loaded"
        except ImportError as exc:
            main = str(exc)
        interp = interpreters.create(isolated={isolated})
        refusals = []
        for attempt in range(2):
            try:
                interpreters.run_string(interp, "import vorn_builder.autoset")
            except interpreters.RunFailedError as exc:
                refusals.append(str(exc))
            else:
                refusals.append(None)
        interpreters.destroy(interp)
        module = sys.modules.get("vorn_builder.autoset")
        hw = {{"gpu": {{"detected": True, "vram_gb": 2}}, "ram": {{"total_gb": 64}}}}
        report(main=main, refusals=refusals,
               works=module.recommend_model(hw) if module else None)
    ''')
    if main_load == "loaded":
        assert (outcome["main"], outcome["works"]) == ("loaded", "Qwen2.5-1.5B or Llama-3.2-1B")
    else:
        assert (outcome["main"], outcome["works"]) == ("cannot import name reporter", None)
    assert outcome["refusals"] == [f"<class 'ImportError'>: {ONE_INTERPRETER}"] * 2


def test_a_full_table_of_exit_hooks_fails_the_load(make_package):
    # Without its exit hook the module could not tell a re-initialised runtime
    # from the one it was loaded in, so it does not load at all.
    failed = run(make_package(), '''
        import ctypes
        harmless = ctypes.cast(ctypes.CDLL(None).getpid, ctypes.c_void_p)
        while ctypes.pythonapi.Py_AtExit(harmless) == 0:
            pass
    ''', failed_import())
    assert failed["type"] == "ImportError"
    assert failed["message"] == "no free slot to register the module's finalization hook"
    assert failed["entries"] == [(INIT, 1)]
    assert not failed["left_behind"]


# Loads the module, keeping a second module object of its own for a later
# refused exec; owner_entries() then makes one traceback entry of each kind the
# owner keeps frames for (a function's and the load's).
OWNER_ENTRIES = '''
import builtins, importlib.util
spec = importlib.util.find_spec("vorn_builder.autoset")
spare = importlib.util.module_from_spec(spec)
import vorn_builder.autoset

def owner_entries():
    caught = []
    try:
        vorn_builder.autoset.recommend_model()
    except TypeError as exc:
        caught.append(exc)
    try:
        spec.loader.exec_module(spare)
    except RuntimeError as exc:
        caught.append(exc)
    frames = [traceback.walk_tb(exc.__traceback__) for exc in caught]
    own = [frame for walk in frames for frame, _ in walk
           if frame.f_code.co_filename == "vorn_builder/autoset"]
    return ([(f.f_code.co_name, f.f_lineno) for f in own],
            all(f.f_builtins is vars(builtins) for f in own))
'''


@pytest.mark.parametrize("isolated", [True, False], ids=["isolated", "legacy"])
def test_a_refused_interpreter_leaves_nothing_the_owner_uses(make_package, isolated):
    # The refused interpreter is the first to need a traceback entry; once it is
    # destroyed, the owner's entries must be made of the owner's own objects.
    outcome = run(make_package(), OWNER_ENTRIES, f'''
        import _xxsubinterpreters as interpreters
        interp = interpreters.create(isolated={isolated})
        try:
            interpreters.run_string(interp, "import vorn_builder.autoset")
        except interpreters.RunFailedError as exc:
            refusal = str(exc)
        interpreters.destroy(interp)
        entries, own_builtins = owner_entries()
        report(refusal=refusal, entries=entries, own_builtins=own_builtins)
    ''', env={"PYTHONMALLOC": "debug"})
    assert outcome == {
        "refusal": f"<class 'ImportError'>: {ONE_INTERPRETER}",
        "entries": [("vorn_builder.autoset.recommend_model", 32), (INIT, 1)],
        "own_builtins": True,
    }


# Run in the owner subinterpreter: the load, a call, a traceback entry (whose frame
# the owner keeps) and a write of the configuration, with the real package.
SUBINTERPRETER_OWNER = """
import pathlib, sys, vorn_builder.autoset as autoset
hw = {"gpu": {"detected": True, "vram_gb": 8}, "ram": {"total_gb": 4}}
try:
    autoset.recommend_model()
except TypeError as exc:
    error = str(exc)
autoset.write_default_config(pathlib.Path(sys.argv[1]))
print("OWNER", repr((autoset.recommend_model(hw), error)), flush=True)
"""


@pytest.mark.parametrize("allocator", [pytest.param({}, id="pymalloc"),
                                       pytest.param({"PYTHONMALLOC": "debug"}, id="debug")])
@pytest.mark.parametrize("isolated", [True, False], ids=["own-gil", "shared-gil"])
def test_a_destroyed_subinterpreter_owner_leaves_a_clean_exit(tmp_path, isolated, allocator):
    # The owner's objects die with it; what its load made must not be left in
    # process-wide caches for the main interpreter to free at exit (a collaborator
    # importing hashlib did that through the argument parsers of _hashlib).
    code = PRELUDE + f"""
import _xxsubinterpreters as interpreters
interp = interpreters.create(isolated={isolated})
interpreters.run_string(interp, {SUBINTERPRETER_OWNER!r})
interpreters.destroy(interp)
try:
    import vorn_builder.autoset
except ImportError as exc:
    report(refusal=str(exc), entries=module_entries(exc))
"""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    done = subprocess.run([sys.executable, "-P", "-c", code, str(tmp_path / "home")],
                          cwd=tmp_path, env={**env, **allocator}, capture_output=True,
                          text=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    assert lines == [
        f"OWNER {('Qwen2.5-Coder-3B or Gemma3-4B', TAKES_ONE)!r}",
        f"RESULT {dict(refusal=ONE_INTERPRETER, entries=[(INIT, 1)])!r}",
    ]
    assert (tmp_path / "home/config/config.json").read_text() == (
        '{\n    "default_mode": "engine"\n}')


EMBED_HOST_SOURCE = pathlib.Path(__file__).with_name("embed_host.c")


@pytest.fixture(scope="module")
def embed_host(tmp_path_factory) -> pathlib.Path:
    """tests/embed_host.c built against this interpreter's shared libpython."""
    compiler = shutil.which("cc")
    if not compiler:
        pytest.skip("no C compiler (cc) to build the embedding program")
    if not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        pytest.skip("the embedding program links the shared libpython, which this build lacks")
    libdir = sysconfig.get_config_var("LIBDIR")
    program = tmp_path_factory.mktemp("embed") / "embed_host"
    subprocess.run(
        [compiler, "-I", sysconfig.get_paths()["include"], str(EMBED_HOST_SOURCE),
         "-o", str(program), "-L", libdir, f"-lpython{sysconfig.get_config_var('LDVERSION')}",
         f"-Wl,-rpath,{libdir}"],
        check=True, capture_output=True, text=True, timeout=120)
    return program


# Each run imports the module twice and reports the outcomes; a loaded module
# also makes a traceback entry, which the owner keeps a frame for.
EMBED_RUN = PRELUDE + '''
outcomes = []
for attempt in range(2):
    try:
        import vorn_builder.autoset as autoset
    except ImportError as exc:
        outcomes.append((str(exc), module_entries(exc)))
        continue
    hw = {"gpu": {"detected": False}, "ram": {"total_gb": 40}}
    try:
        autoset.recommend_model()
    except TypeError as exc:
        outcomes.append((autoset.recommend_model(hw), module_entries(exc)))
print("RUN", PASS, SUB, repr(outcomes), flush=True)
'''
LOADED = [("Qwen2.5-Coder-7B or Llama3.2-8B", [("vorn_builder.autoset.recommend_model", 32)])] * 2
REFUSED = [(ONE_INTERPRETER, [(INIT, 1)])] * 2


# The host's own allocator, which reuses the memory of an ended interpreter for
# the next, or the interpreter's debug allocator, which catches any use of
# memory after it was freed.
ALLOCATORS = [pytest.param({}, id="recycling-allocator"),
              pytest.param({"PYTHONMALLOC": "debug"}, id="debug-allocator")]


def run_host(package, embed_host, passes: int, subinterpreters: int, kind: str,
             allocator: dict[str, str]) -> list:
    """The (pass, subinterpreter, outcomes) of each run of EMBED_RUN."""
    done = package.run_program([str(embed_host), str(passes), str(subinterpreters), kind,
                                EMBED_RUN], env=allocator)
    assert done.returncode == 0, done.stdout + done.stderr
    runs = [line.split(" ", 3)[1:] for line in done.stdout.splitlines()
            if line.startswith("RUN ")]
    return [(int(pass_), int(sub), ast.literal_eval(outcomes)) for pass_, sub, outcomes in runs]


@pytest.mark.parametrize("allocator", ALLOCATORS)
@pytest.mark.parametrize("first_load", ["loaded", "failed"])
def test_a_reinitialised_interpreter_is_refused(make_package, embed_host, first_load,
                                                allocator):
    # Py_Initialize after Py_FinalizeEx makes a runtime whose main interpreter has
    # the ID and the address of the finalized owner; nothing of the owner lives on.
    package = make_package(siblings={"reporter": None} if first_load == "failed" else {})
    first = LOADED if first_load == "loaded" else [("cannot import name reporter",
                                                    [(INIT, 7)])] * 2
    assert run_host(package, embed_host, 3, 0, "isolated", allocator) == [
        (0, -1, first), (1, -1, REFUSED), (2, -1, REFUSED)]


@pytest.mark.parametrize("allocator", ALLOCATORS)
@pytest.mark.parametrize("kind", ["isolated", "legacy"])
def test_interpreters_after_a_destroyed_owner_are_refused(make_package, embed_host, kind,
                                                          allocator):
    # The owner is the first subinterpreter; the next one lives at its address
    # under the recycling allocator. Each later one, in this runtime and the
    # next, is refused rather than handed the dead owner's module object.
    runs = run_host(make_package(), embed_host, 2, 3, kind, allocator)
    assert runs == [(0, 0, LOADED), (0, 1, REFUSED), (0, 2, REFUSED), (0, -1, REFUSED),
                    *[(1, sub, REFUSED) for sub in (0, 1, 2, -1)]]


@pytest.mark.parametrize("caller_builtins", [
    pytest.param("{'open': caller_open}", id="own-open"),
    pytest.param("[caller_open]", id="not-a-mapping"),
])
def test_the_load_takes_the_interpreters_own_builtins(make_package, caller_builtins):
    # The exec step and the first traceback entry run under code whose
    # __builtins__ is its own; neither the built-in open the module keeps nor the
    # frames of its entries may come from there.
    loaded = run(make_package(), f'''
        import _imp, builtins, importlib.util, json, pathlib
        def caller_open(*args, **kwargs):
            raise AssertionError("the caller's open was used")
        spec = importlib.util.find_spec("vorn_builder.autoset")
        module = importlib.util.module_from_spec(spec)
        scope = {{"__builtins__": {caller_builtins}, "_imp": _imp, "module": module}}
        exec("_imp.exec_dynamic(module)", scope)
        module.write_default_config(pathlib.Path("home"), "gui")
        written = json.loads(pathlib.Path("home/config/config.json").read_text())
        scope["call"] = module.recommend_model
        try:
            exec("call()", scope)
        except TypeError as exc:
            frames = [frame for frame, _ in traceback.walk_tb(exc.__traceback__)
                      if frame.f_code.co_filename == "vorn_builder/autoset"]
        report(names=names(module), written=written,
               entry_builtins=[frame.f_builtins is vars(builtins) for frame in frames])
    ''')
    assert loaded == {"names": NAMESPACE, "written": {"default_mode": "gui"},
                      "entry_builtins": [True]}
