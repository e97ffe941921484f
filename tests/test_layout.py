"""The package's import graph: no circle, and the low modules never reach up.

Every import statement counts, wherever it stands: at module level, inside a function
and under ``TYPE_CHECKING``, since each still ties the two modules together.
"""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

import vorn_builder

PACKAGE = "vorn_builder"
ROOT = Path(vorn_builder.__file__).parent


def module_files(root: Path = ROOT) -> dict[str, Path]:
    found = {}
    for path in root.rglob("*.py"):
        parts = path.relative_to(root).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        found[".".join((PACKAGE, *parts))] = path
    return found


def imports_of(name: str, path: Path, modules: set[str]) -> set[str]:
    """The package's modules that ``name`` (at ``path``) imports, by any statement."""
    is_package = path.name == "__init__.py"
    here = name if is_package else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            targets = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = here.rsplit(".", node.level - 1)[0] if node.level > 1 else here
                target = f"{base}.{node.module}" if node.module else base
            else:
                target = node.module or ""
            # `from PACKAGE import module` imports the module; `from module import name` the module.
            targets = [f"{target}.{a.name}" if f"{target}.{a.name}" in modules else target for a in node.names]
        else:
            continue
        found.update(t for t in targets if t in modules and t != name)
    return found


def import_graph() -> dict[str, set[str]]:
    files = module_files()
    modules = set(files)
    return {name: imports_of(name, path, modules) for name, path in files.items()}


def circles(graph: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected groups of more than one module (Tarjan's algorithm)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    groups: list[list[str]] = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for other in sorted(graph.get(node, ())):
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return groups


def reached(graph: dict[str, set[str]], start: str) -> set[str]:
    seen: set[str] = set()
    todo = [start]
    while todo:
        for other in graph.get(todo.pop(), ()):
            if other not in seen:
                seen.add(other)
                todo.append(other)
    return seen


def test_the_helpers_find_a_circle_and_what_is_reached():
    graph = {"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}
    assert circles(graph) == [["a", "b", "c"]]
    assert reached(graph, "d") == {"a", "b", "c"}
    assert circles({"a": {"b"}, "b": set()}) == []


def test_the_graph_sees_imports_inside_functions_and_under_type_checking(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "__init__.py").write_text("")
    (tmp_path / "sub" / "low.py").write_text("TYPE_CHECKING = False\nif TYPE_CHECKING:\n    from ..top import X\n")
    (tmp_path / "top.py").write_text("def f():\n    from .sub import low\n")
    modules = set(module_files(tmp_path))
    assert imports_of(f"{PACKAGE}.sub.low", tmp_path / "sub" / "low.py", modules) == {f"{PACKAGE}.top"}
    assert imports_of(f"{PACKAGE}.top", tmp_path / "top.py", modules) == {f"{PACKAGE}.sub.low"}


def test_the_package_has_no_import_circle():
    assert circles(import_graph()) == []


# Modules below the output layer and the commands: what they reach never prints a
# report, installs or serves.
LOW_MODULES = (
    "records", "durable", "process", "home", "manifest", "fit", "home_state", "hardware",
    "toolchain.models.record", "toolchain.models.catalogue",
    "toolchain.engine.installed", "toolchain.serving.record",
)
HIGH_MODULES = (
    "reporter", "bootstrap", "installer", "commands", "__main__", "toolchain.models.commands",
    "toolchain.engine.build", "toolchain.serving.command", "toolchain.serving.supervise", "toolchain.kit",
)


@pytest.mark.parametrize("low", LOW_MODULES)
def test_a_low_module_never_reaches_up(low):
    graph = import_graph()
    name = f"{PACKAGE}.{low}"
    assert name in graph
    assert reached(graph, name) & {f"{PACKAGE}.{high}" for high in HIGH_MODULES} == set()


def test_the_reporter_imports_only_modules_that_never_import_it():
    graph = import_graph()
    reporter = f"{PACKAGE}.reporter"
    assert all(reporter not in reached(graph, other) for other in graph[reporter])


@pytest.mark.parametrize("room", ["engine", "models", "serving"])
def test_a_room_init_imports_nothing(room):
    tree = ast.parse((ROOT / "toolchain" / room / "__init__.py").read_text(encoding="utf-8"))
    assert not [node for node in ast.walk(tree) if isinstance(node, (ast.Import, ast.ImportFrom))]
