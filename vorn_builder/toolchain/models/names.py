"""How models are named: the one rule for new names, and the names the engine serves.

A new model's name is in a small safe alphabet (ASCII letters, digits, ``.``, ``_``,
``-``; a letter or digit first; at most 100 characters), so that it can be a folder of
the models, a section of the router's preset and a model field of a request, each as
written. A name derived for a hub model is the repository's name without its ``GGUF``
mark and, after a ``-``, the quantisation, lower case: ``bartowski/Llama-3.2-1B-Instruct-GGUF``
at ``Q4_K_M`` is ``llama-3.2-1b-instruct-q4_k_m``.

Names installed before the rule (ollama tags such as ``qwen2.5-coder:3b``, files named by
their stem) keep their record; the engine serves each under a router name in the
alphabet (``qwen2.5-coder-3b``), since its router reads a section ``[*]`` as the
defaults of every model and upper-cases a tag after the last ``:``.
"""

from __future__ import annotations

import re
from collections.abc import Iterable

from .record import ModelError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

NAME_LIMIT = 100
SAFE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,%d}" % (NAME_LIMIT - 1))
_UNSAFE_RUN = re.compile(r"[^a-z0-9._-]+")
_GGUF_MARK = re.compile(r"[-_.]?gguf$")
# Names the models folder keeps for itself: the record and its companions.
_RESERVED_PREFIX = "models.json"
# What a name that the rule cannot make anything of becomes.
FALLBACK_NAME = "model"


def is_hub_name(text: str) -> bool:
    """Whether ``text`` names a repository of the hub (catalogue names hold no ``/``)."""
    return "/" in text


def is_safe_name(name: object) -> bool:
    """Whether ``name`` is in the safe alphabet, and so written as it is everywhere."""
    return isinstance(name, str) and SAFE_NAME.fullmatch(name) is not None


def name_problem(name: str) -> str | None:
    """Why ``name`` cannot name a new model; None when it can."""
    if not is_safe_name(name):
        return (
            f"{name!r} is not a model name: use ASCII letters, digits, '.', '_' and '-' (a letter or digit"
            f" first, at most {NAME_LIMIT} characters)"
        )
    lowered = name.lower()
    if lowered.endswith(".gguf"):
        return f"{name!r} is not a model name: a name ending in '.gguf' would be taken for a file of the models folder"
    if lowered.startswith(_RESERVED_PREFIX):
        return f"{name!r} is not a model name: the models folder keeps {_RESERVED_PREFIX} for its record"
    return None


def check_name(name: str) -> str:
    """``name`` when it can name a new model; else ModelError saying why."""
    problem = name_problem(name)
    if problem is not None:
        raise ModelError(problem)
    return name


def sanitized(text: str) -> str:
    """``text`` made a name by the rule: lower case, each run of other characters a
    ``-``, the ends trimmed to a letter or digit, at most NAME_LIMIT characters."""
    name = _UNSAFE_RUN.sub("-", text.lower())[:NAME_LIMIT]
    name = name.strip("-._")
    if name.endswith(".gguf"):
        name = name[: -len(".gguf")].rstrip("-._")
    if name.startswith(_RESERVED_PREFIX):
        name = f"m-{name}"[:NAME_LIMIT].rstrip("-._")
    return name or FALLBACK_NAME


def hub_model_name(repo: str, quant: str | None = None) -> str:
    """The installed name of ``repo``'s model at ``quant``: the repository's own name
    without its GGUF mark, then the quantisation."""
    base = _GGUF_MARK.sub("", repo.rsplit("/", 1)[-1].lower()) or repo.rsplit("/", 1)[-1]
    return sanitized(f"{base}-{quant}" if quant else base)


def served_names(models: Iterable[Any]) -> dict[str, str]:
    """The router name of each installed model the engine serves (those with a file)."""
    return router_names(m.name for m in models if m.file is not None)


def router_names(names: Iterable[str]) -> dict[str, str]:
    """The name the engine serves each of ``names`` under, in their order: the name itself
    when it is in the safe alphabet, else the rule's form of it, made distinct from every
    other name with a number (``-2``, ``-3``, ...)."""
    ordered = list(dict.fromkeys(names))
    taken = {name for name in ordered if is_safe_name(name)}
    mapped: dict[str, str] = {}
    for name in ordered:
        if is_safe_name(name):
            mapped[name] = name
            continue
        base = sanitized(name)
        candidate, number = base, 2
        while candidate in taken:
            suffix = f"-{number}"
            candidate = base[: NAME_LIMIT - len(suffix)] + suffix
            number += 1
        taken.add(candidate)
        mapped[name] = candidate
    return mapped
