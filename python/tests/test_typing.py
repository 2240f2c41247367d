"""The public package is typed: it ships py.typed, and every public function and method of
its modules has its parameters and result annotated with hints that resolve."""
import inspect
import os
import typing

import pytest

import quorix_kelpo
from quorix_kelpo import _library, binding, can_bus, clock, devices, errors, logfiles, sim

MODULES = [_library, binding, devices, clock, sim, errors, can_bus, logfiles]


def public_callables():
    for module in MODULES:
        for name, value in vars(module).items():
            if name.startswith("_") or getattr(value, "__module__", None) != module.__name__:
                continue
            if inspect.isfunction(value):
                yield f"{module.__name__}.{name}", value
            elif inspect.isclass(value):
                for attribute, member in vars(value).items():
                    if isinstance(member, property):
                        member = member.fget
                    if inspect.isfunction(member) and (not attribute.startswith("_") or attribute == "__init__"):
                        yield f"{module.__name__}.{name}.{attribute}", member


def test_the_package_says_it_is_typed():
    assert os.path.isfile(os.path.join(os.path.dirname(quorix_kelpo.__file__), "py.typed"))


@pytest.mark.parametrize("name, function", list(public_callables()), ids=lambda v: v if isinstance(v, str) else "")
def test_public_callables_are_annotated(name, function):
    hints = typing.get_type_hints(function)
    signature = inspect.signature(function)
    unannotated = [p.name for p in signature.parameters.values()
                   if p.name not in ("self", "cls") and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)
                   and p.name not in hints]
    assert not unannotated, f"{name}: {unannotated} without a type hint"
    assert "return" in hints, f"{name}: no result type"
