"""notebook_source_dependencies: which cells are deployed with the last one, and the name rules
behind it, observed through the Python function alone.

A cell's required names are the <names> of the "cannot find source" error it raises on its own; a
cell defines a name when a following cell that reads the name is satisfied by it.
"""

from __future__ import annotations

import pytest

import vireocompute._native as native

plan = native.notebook_source_dependencies

MISSING_PREFIX = "Notebook deployment cannot find source for: "
MISSING_SUFFIX = ". Define these names in earlier cells, or pass runtime values as function arguments."


def missing(*names: str) -> str:
    return MISSING_PREFIX + ", ".join(names) + MISSING_SUFFIX


def unresolved(error: ValueError) -> list[str]:
    text = str(error)
    assert text.startswith(MISSING_PREFIX) and text.endswith(MISSING_SUFFIX), text
    return text[len(MISSING_PREFIX):-len(MISSING_SUFFIX)].split(", ")


def required_names(source: str) -> list[str]:
    try:
        assert plan([source]) == [0]
        return []
    except ValueError as error:
        return unresolved(error)


def defines(source: str, name: str) -> bool:
    try:
        plan([source, name])
        return True
    except ValueError as error:
        return name not in unresolved(error)


PLAN_CASES = [
    pytest.param(["x = 1\nprint(x)"], [0], id="one cell assigning then printing"),
    pytest.param(["import os", "x = 1", "y = os.getcwd()", "print(y)"], [0, 2, 3], id="unneeded cell left out"),
    pytest.param(["a = 1", "a = 2", "b = a", "print(b)"], [1, 2, 3], id="latest earlier definer"),
    pytest.param(["v = 1", "v = 2", "print(v)"], [1, 2], id="second definition shadows the first"),
    pytest.param(["a = 1", "def f():\n    return a", "a = 2", "f()"], [0, 1, 2, 3],
                 id="names of selected cells resolve to the latest definition too"),
    pytest.param(["def f():\n    return helper()", "def helper():\n    return 1", "f()"], [0, 1, 2],
                 id="helper defined after its user"),
    pytest.param(["x = (", "print(1)"], [1], id="syntax error in a cell that is not selected"),
    pytest.param(["x = 1", "x = (", "print(x)"], [0, 2], id="a cell that does not parse defines nothing"),
    pytest.param(["print(len([]))"], [0], id="built-ins need no source"),
    pytest.param([], [], id="empty notebook"),
    pytest.param(("x = 1", "print(x)"), [0, 1], id="tuple of sources"),
    pytest.param(["global x\nx = 1", "print(x)"], [0, 1], id="module-level global keeps the binding"),
    pytest.param(["import numpy as np", "import os.path", "arr = np.zeros(3)\npath = os.path.join('a')",
                  "print(arr, path)"], [0, 1, 2, 3], id="imports"),
    pytest.param(["class Model:\n    scale = 2\n    def run(self):\n        return self.scale * factor",
                  "factor = 3", "m = Model()", "print(m.run())"], [0, 1, 2, 3], id="method needs a later name"),
]


@pytest.mark.parametrize("sources, expected", PLAN_CASES)
def test_plan(sources, expected):
    assert plan(sources) == expected


ERROR_CASES = [
    pytest.param(["def f():\n    return z", "f()"], missing("z"), id="function reads an undefined name"),
    pytest.param(["print(beta, alpha, Gamma, _x)"], missing("Gamma", "_x", "alpha", "beta"),
                 id="unresolved names in ascending byte order"),
    pytest.param(["print(été, zeta)"], missing("zeta", "été"), id="non-ASCII names sort by bytes"),
    pytest.param(["x = 1", "y = (x"], "SyntaxError: '(' was never closed at byte offset 4",
                 id="last cell does not parse"),
    pytest.param(["def f():\n    return g()", "f()"], missing("g"), id="names needed by selected cells"),
]


@pytest.mark.parametrize("sources, message", ERROR_CASES)
def test_plan_errors(sources, message):
    with pytest.raises(ValueError) as raised:
        plan(sources)
    assert str(raised.value) == message
    assert raised.value.args == (message,)


# (source, names it must define, names it must not define, exact required names)
NAME_CASES = [
    pytest.param("print(x)\nx = 1", ["x"], [], [], id="module scope ignores order"),
    pytest.param("x += 1", ["x"], [], [], id="augmented assignment alone"),
    pytest.param("class C:\n    y = x\n    x = 1", ["C"], ["x", "y"], ["x"], id="class body read before binding"),
    pytest.param("class C:\n    x = 1\n    y = x", ["C"], ["x"], [], id="class body read after binding"),
    pytest.param("class C:\n    x += 1", ["C"], [], ["x"], id="class body augmented assignment"),
    pytest.param("class C:\n    attr = 1\n    def m(self):\n        return attr", ["C"], [], ["attr"],
                 id="method reads a class attribute by bare name"),
    pytest.param("class C:\n    def m(self):\n        return __class__", ["C"], [], [], id="method reads __class__"),
    pytest.param("class C:\n    k = __class__", ["C"], [], ["__class__"], id="class body reads __class__"),
    pytest.param("class C:\n    xs = [1]\n    ys = [x for x in xs]\n    zs = [xs for _ in range(2)]", ["C"], [],
                 ["xs"], id="class names reach only a comprehension's first iterable"),
    pytest.param("class C:\n    d = 1\n    def m(self, x=d):\n        pass", ["C"], [], [],
                 id="defaults in a class body see class names"),
    pytest.param("r = [v for v in items if v < limit]", ["r"], ["v"], ["items", "limit"],
                 id="comprehension filtered by limit"),
    pytest.param("r = [i for i in range(3)]", ["r"], ["i"], [], id="comprehension over range"),
    pytest.param("[b for a in rows for b in a]", [], ["a", "b"], ["rows"], id="later clauses see earlier targets"),
    pytest.param("[x for x in x]", [], [], ["x"], id="first iterable is outside the comprehension"),
    pytest.param("d = {k: v for k, v in pairs}", ["d"], ["k", "v"], ["pairs"], id="dict comprehension"),
    pytest.param("total = sum(x * w for x in xs)", ["total"], ["x"], ["w", "xs"], id="generator expression"),
    pytest.param("s = {(a, *rest) for a, *rest in groups}", ["s"], ["a", "rest"], ["groups"],
                 id="set comprehension with starred target"),
    pytest.param("[y := f(x) for x in data]", ["y"], ["x"], ["data", "f"], id="walrus in a comprehension"),
    pytest.param("def f():\n    global g\n    g = 1", ["f"], ["g"], [], id="global assigned in a function"),
    pytest.param("def outer():\n    g = 1\n    def f():\n        global g\n        return g", ["outer"], [], ["g"],
                 id="global read bypasses the enclosing function"),
    pytest.param("global x\nx = 1", ["x"], [], [], id="module-level global"),
    pytest.param("def outer():\n    v = 1\n    def inner():\n        return v", ["outer"], ["v"], [],
                 id="closure over an enclosing binding"),
    pytest.param("def outer():\n    def inner():\n        return v", ["outer"], [], ["v"], id="closure without binding"),
    pytest.param("def outer():\n    v = 1\n    def inner():\n        nonlocal v\n        v = w", ["outer"], [],
                 ["w"], id="nonlocal"),
    pytest.param("import a.b.c", ["a"], ["b", "c"], [], id="dotted import binds its first component"),
    pytest.param("import a as b", ["b"], ["a"], [], id="import as"),
    pytest.param("from m import *", [], ["m"], [], id="star import binds nothing"),
    pytest.param("from .pkg import name as alias, other", ["alias", "other"], ["name", "pkg"], [],
                 id="from import"),
    pytest.param("import os.path\nos.getcwd()", ["os"], [], [], id="dotted import satisfies its prefix"),
    pytest.param("try:\n    pass\nexcept E as e:\n    log(e)", ["e"], [], ["E", "log"], id="except as"),
    pytest.param("try:\n    pass\nexcept* ValueError as eg:\n    handle(eg)", ["eg"], [], ["handle"],
                 id="except star"),
    pytest.param("match p:\n    case Point(x=px):\n        pass", ["px"], ["x"], ["Point", "p"],
                 id="class pattern keyword capture"),
    pytest.param("match m:\n    case {'k': v, **rest}:\n        pass", ["rest", "v"], [], ["m"],
                 id="mapping pattern with rest"),
    pytest.param("match m:\n    case [first, *others] | (first, *others) if first > cut:\n        pass",
                 ["first", "others"], [], ["cut", "m"], id="sequence patterns and guard"),
    pytest.param("match m:\n    case Color.RED as c:\n        pass", ["c"], [], ["Color", "m"], id="value pattern"),
    pytest.param("del x", ["x"], [], [], id="del binds"),
    pytest.param("def f[T](x: T):\n    return x", ["f"], ["T", "x"], ["T"], id="generic function"),
    pytest.param("def f[T: Bound = Default, *Ts, **P](): pass", ["f"], ["T"], ["Bound", "Default"],
                 id="type parameter bound and default"),
    pytest.param("class Box[T](Base[T]):\n    item: T", ["Box"], [], ["Base", "T"], id="generic class"),
    pytest.param("type Pair[T] = tuple[T, T]", ["Pair"], ["T"], ["T"], id="type alias"),
    pytest.param("print(AttributeError, ExceptionGroup, __file__)", [], [], ["ExceptionGroup", "__file__"],
                 id="built-in list is exact"),
    pytest.param("fn = lambda a, b=dflt, *c, d, **e: a + b + c + d + e + g", ["fn"], ["a", "b"], ["dflt", "g"],
                 id="lambda"),
    pytest.param("def f(a: A, /, b: B = bd, *args: V, k: K = kd, **kw: W) -> R:\n    return a, b, args, k, kw",
                 ["f"], ["a", "args"], ["A", "B", "K", "R", "V", "W", "bd", "kd"], id="parameters"),
    pytest.param("@register\nclass C(Base, metaclass=Meta):\n    pass", ["C"], [], ["Base", "Meta", "register"],
                 id="decorators, bases and class keywords"),
    pytest.param("async def main():\n    async with lock as l:\n        await l.run()\n"
                 "    async for item in source():\n        yield item", ["main"], ["item", "l"], ["lock", "source"],
                 id="async constructs"),
    pytest.param("with open(p) as (fh, other), ctx:\n    pass", ["fh", "other"], [], ["ctx", "p"], id="with"),
    pytest.param("a, *b = c", ["a", "b"], [], ["c"], id="starred assignment"),
    pytest.param("x: Annotation = value\ny: int", ["x", "y"], [], ["Annotation", "value"],
                 id="annotated assignments"),
    pytest.param("s = f'{a!r:>{width}} {b=}'", ["s"], [], ["a", "b", "width"], id="f-string"),
    pytest.param("d = {**base, 'k': v}\ns = seq[lo:hi:step]", ["d", "s"], [], ["base", "hi", "lo", "seq", "step", "v"],
                 id="dict unpacking and slices"),
    pytest.param("obj.count += n\nitems[i] = value", [], ["obj", "items"], ["i", "items", "n", "obj", "value"],
                 id="attribute and subscript targets read their objects"),
    pytest.param("for i, (k, v) in enumerate(pairs):\n    pass\nelse:\n    done = True", ["done", "i", "k", "v"], [],
                 ["pairs"], id="for loop targets"),
    pytest.param("while (chunk := read()) and not stop:\n    pass", ["chunk"], [], ["read", "stop"], id="while walrus"),
    pytest.param("assert ok, message\nraise Err from cause", [], [], ["Err", "cause", "message", "ok"],
                 id="assert and raise"),
    pytest.param("# -*- coding: latin-1 -*-\nprint(naïve)", [], [], ["naïve"], id="coding cookie is ignored"),
    pytest.param("ﬁle = 1", ["file"], [], [], id="identifiers are NFKC-normalized by the parser"),
    pytest.param("r = [0 for o.attr in xs]\ns = [0 for d[k] in ys]", ["r", "s"], ["d", "k", "o"], ["xs", "ys"],
                 id="attribute and subscript comprehension targets are not visited"),
    # Class bodies resolve a read only against bindings visited before it, so these pin the visiting
    # order of each construct as the real parser's trees reach the analyzer.
    pytest.param("class C:\n    @f\n    def f(self):\n        pass", ["C"], ["f"], [],
                 id="class body: a method's name is bound before its decorators are read"),
    pytest.param("class C:\n    try:\n        pass\n    except E as e:\n        y = e", ["C"], ["e", "y"], ["E"],
                 id="class body: the except name is bound before the handler body"),
    pytest.param("class C:\n    match s:\n        case {'k': v, **rest} if rest:\n            w = v", ["C"], [], ["s"],
                 id="class body: mapping captures are bound before the guard and body"),
    pytest.param("class C:\n    match s:\n        case [*xs] as whole if whole:\n            w = xs", ["C"], [], ["s"],
                 id="class body: star and as captures are bound before the guard"),
    pytest.param("class C:\n    with open(p) as fh:\n        data = fh", ["C"], [], ["p"],
                 id="class body: a with target is bound before the with body"),
    pytest.param("class C:\n    for i in r:\n        y = i", ["C"], [], ["r"],
                 id="class body: a for target is bound before the loop body"),
    pytest.param("class C:\n    x: int = x", ["C"], ["x"], [], id="class body: an annotated target is visited first"),
    pytest.param("class C:\n    y = (z := 1) + z", ["C"], ["z"], [],
                 id="class body: a walrus binds before later reads"),
    pytest.param("class C:\n    import os.path\n    sep = os.sep", ["C"], ["os"], [],
                 id="class body: imports bind in the class"),
]


@pytest.mark.parametrize("source, defined, not_defined, required", NAME_CASES)
def test_name_rules(source, defined, not_defined, required):
    assert required_names(source) == required
    for name in defined:
        assert defines(source, name), f"{name} should be defined"
    for name in not_defined:
        assert not defines(source, name), f"{name} should not be defined"
