"""``NamedTuple``'s class syntax without importing ``typing``.

``typing`` and its class machinery cost a light command (``models``, ``status``,
``hardware``) about a sixth of its whole start, so the modules such a command loads
import it only for type checkers, and take the record classes from here at run time:

    TYPE_CHECKING = False
    if TYPE_CHECKING:
        from typing import NamedTuple
    else:
        from .records import NamedTuple

The class made is the ``collections.namedtuple`` of the annotated fields, in order,
with the defaults given in the body, the body's methods and properties, its
docstring and its annotations: the same class ``typing.NamedTuple`` makes, for the
uses of this package (no generics, no subclasses of a record).
"""

from __future__ import annotations

from collections import namedtuple

_NO_DEFAULT = object()


class _RecordMeta(type):
    def __new__(mcls, name: str, bases: tuple[type, ...], namespace: dict[str, object]) -> type:
        if not bases:
            return super().__new__(mcls, name, bases, namespace)
        annotations = dict(namespace.get("__annotations__", {}))  # type: ignore[call-overload]
        fields = tuple(annotations)
        defaults = [namespace.get(field, _NO_DEFAULT) for field in fields]
        first = next((i for i, value in enumerate(defaults) if value is not _NO_DEFAULT), len(fields))
        given = defaults[first:]
        if any(value is _NO_DEFAULT for value in given):
            raise TypeError(f"{name}: a field without a default follows one with a default")
        record = namedtuple(name, fields, defaults=given, module=namespace.get("__module__"))  # type: ignore[misc]
        record.__annotations__ = annotations
        for key, value in namespace.items():
            if key not in fields and key not in ("__annotations__", "__module__", "__qualname__"):
                setattr(record, key, value)
        record.__qualname__ = namespace.get("__qualname__", name)
        return record


class NamedTuple(metaclass=_RecordMeta):
    """Base of a record class: ``class Point(NamedTuple): x: int; y: int = 0``."""
