"""Record classes made without typing behave as typing.NamedTuple's for what the package uses."""

from __future__ import annotations

import pickle
import typing

import pytest

from vorn_builder import records


class Light(records.NamedTuple):
    """A record with a default, a method and a property."""

    name: str
    size: int | None = None
    tags: tuple[str, ...] = ()

    @property
    def label(self) -> str:
        return f"{self.name} ({self.size})"

    def grown(self, by: int) -> Light:
        return self._replace(size=(self.size or 0) + by)


class Typed(typing.NamedTuple):
    """A record with a default, a method and a property."""

    name: str
    size: int | None = None
    tags: tuple[str, ...] = ()


@pytest.mark.parametrize(
    "make",
    [
        lambda cls: cls("a"),
        lambda cls: cls("a", 3, ("x",)),
        lambda cls: cls(name="a", tags=("y",)),
        lambda cls: cls("a")._replace(size=5),
    ],
    ids=["defaults", "positional", "keywords", "replace"],
)
def test_a_record_is_the_tuple_typing_would_make(make) -> None:
    light, typed = make(Light), make(Typed)
    assert tuple(light) == tuple(typed)
    assert light._asdict() == typed._asdict()
    assert repr(light).removeprefix("Light") == repr(typed).removeprefix("Typed")
    assert (Light._fields, Light._field_defaults) == (Typed._fields, Typed._field_defaults)
    assert light == tuple(typed) and hash(light) == hash(tuple(typed))


def test_a_record_keeps_its_body_and_survives_pickling() -> None:
    record = Light("m", 2)
    assert record.label == "m (2)" and record.grown(3) == Light("m", 5)
    assert Light.__doc__ == "A record with a default, a method and a property."
    assert (Light.__module__, Light.__qualname__) == (__name__, "Light")
    assert list(Light.__annotations__) == ["name", "size", "tags"]
    assert pickle.loads(pickle.dumps(record)) == record
    with pytest.raises(AttributeError):
        record.name = "other"  # type: ignore[misc]
    with pytest.raises(TypeError):
        Light()  # type: ignore[call-arg]


def test_a_field_without_a_default_after_one_with_a_default_is_refused() -> None:
    with pytest.raises(TypeError, match="Broken: a field without a default follows one with a default"):
        class Broken(records.NamedTuple):
            first: int = 0
            second: int
