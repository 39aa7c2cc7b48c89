"""notebook_source_dependencies as a Python function: registration, signature and arguments."""

from __future__ import annotations

import collections.abc
import inspect

import pytest

import vireocompute._native as native

plan = native.notebook_source_dependencies


def test_docstring_and_signature():
    assert plan.__doc__ == "Use the notebook kernel/browser planner for deployment source selection too."
    assert plan.__text_signature__ == "(sources)"
    assert str(inspect.signature(plan)) == "(sources)"
    assert plan.__name__ == "notebook_source_dependencies"


def test_keyword_argument():
    assert plan(sources=["x = 1", "print(x)"]) == [0, 1]


def test_result_is_a_list_of_int():
    result = plan(["a = 1", "b = a", "print(b)"])
    assert type(result) is list and all(type(item) is int for item in result)


class CellList(collections.abc.Sequence):
    def __init__(self, cells):
        self._cells = cells

    def __len__(self):
        return len(self._cells)

    def __getitem__(self, index):
        return self._cells[index]


def test_any_sequence_of_str():
    assert plan(CellList(["x = 1", "print(x)"])) == [0, 1]


class StrSubclass(str):
    pass


def test_str_subclasses_are_sources():
    assert plan([StrSubclass("x = 1"), StrSubclass("print(x)")]) == [0, 1]


TYPE_ERRORS = [
    pytest.param(("x = 1",), {}, "argument 'sources': Can't extract `str` to `Vec`", id="a single str"),
    pytest.param((5,), {}, "argument 'sources': 'int' object cannot be converted to 'Sequence'", id="an int"),
    pytest.param(({"a": 1},), {}, "argument 'sources': 'dict' object cannot be converted to 'Sequence'", id="a dict"),
    pytest.param(((s for s in ["x"]),), {}, "argument 'sources': 'generator' object cannot be converted to 'Sequence'",
                 id="a generator"),
    pytest.param((["x = 1", 2],), {}, "argument 'sources': 'int' object cannot be converted to 'PyString'",
                 id="a non-str item"),
    pytest.param(([b"x = 1"],), {}, "argument 'sources': 'bytes' object cannot be converted to 'PyString'",
                 id="a bytes item"),
    pytest.param((), {}, "notebook_source_dependencies() missing 1 required positional argument: 'sources'",
                 id="no argument"),
    pytest.param(([], []), {}, "notebook_source_dependencies() takes 1 positional argument but 2 were given",
                 id="two arguments"),
    pytest.param((), {"cells": []}, "notebook_source_dependencies() got an unexpected keyword argument 'cells'",
                 id="unknown keyword"),
    pytest.param(([],), {"sources": []}, "notebook_source_dependencies() got multiple values for argument 'sources'",
                 id="positional and keyword"),
]


@pytest.mark.parametrize("args, kwargs, message", TYPE_ERRORS)
def test_type_errors(args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        plan(*args, **kwargs)
    assert str(raised.value) == message


def test_lone_surrogate_is_a_unicode_encode_error():
    with pytest.raises(UnicodeEncodeError):
        plan(["x = 1", "s = '\ud800'"])


def test_exception_while_iterating_propagates():
    class Broken(collections.abc.Sequence):
        def __len__(self):
            return 2

        def __getitem__(self, index):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        plan(Broken())
