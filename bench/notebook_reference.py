"""A straightforward pure-Python notebook source planner, the peer of the native one in benchmarks.

It follows the same rules with `ast.NodeVisitor`: per-scope analyzers for module, function, lambda
and class bodies, comprehension scopes, `global`/`nonlocal`, and the plan loop that re-plans until
the last cell's requirements stop growing. Each cell is parsed once per call (the loop reuses the
per-cell names), as any careful implementation would.
"""

from __future__ import annotations

import ast
import builtins

BUILTINS = frozenset(
    """ArithmeticError AssertionError AttributeError BaseException BlockingIOError BrokenPipeError
    BufferError BytesWarning ChildProcessError ConnectionAbortedError ConnectionError
    ConnectionRefusedError ConnectionResetError DeprecationWarning EOFError Ellipsis EncodingWarning
    EnvironmentError Exception False FileExistsError FileNotFoundError FloatingPointError
    FutureWarning GeneratorExit IOError ImportError ImportWarning IndentationError IndexError
    InterruptedError IsADirectoryError KeyError KeyboardInterrupt LookupError MemoryError
    ModuleNotFoundError NameError None NotADirectoryError NotImplemented NotImplementedError OSError
    OverflowError PendingDeprecationWarning PermissionError ProcessLookupError RecursionError
    ReferenceError ResourceWarning RuntimeError RuntimeWarning StopAsyncIteration StopIteration
    SyntaxError SyntaxWarning SystemError SystemExit TabError TimeoutError True TypeError
    UnboundLocalError UnicodeDecodeError UnicodeEncodeError UnicodeError UnicodeTranslateError
    UnicodeWarning UserWarning ValueError Warning ZeroDivisionError __build_class__ __debug__ __doc__
    __import__ __loader__ __name__ __package__ __spec__ abs aiter all anext any ascii bin bool
    breakpoint bytearray bytes callable chr classmethod compile complex delattr dict dir divmod
    enumerate eval exec filter float format frozenset getattr globals hasattr hash help hex id input
    int isinstance issubclass iter len list locals map max memoryview min next object oct open ord
    pow print property range repr reversed round set setattr slice sorted staticmethod str sum super
    tuple type vars zip""".split()
)
assert len(BUILTINS) == 150 and "print" in BUILTINS and hasattr(builtins, "print")


class Scope(ast.NodeVisitor):
    def __init__(self, is_class_body: bool = False, is_module: bool = False) -> None:
        self.is_module = is_module
        self.scopes: list[set[str]] = []
        self.bound: set[str] = set()
        self.required: set[str] = set()
        self.globals: set[str] = set()
        self.nonlocals: set[str] = set()
        self.global_requirements: set[str] = set()
        self.deferred: set[str] = set()
        self.is_class_body = is_class_body

    def require(self, name: str) -> None:
        if name in BUILTINS:
            return
        if self.scopes:
            if any(name in scope for scope in reversed(self.scopes)):
                return
        elif self.is_class_body and name in self.bound:
            return
        self.required.add(name)

    def include_child(self, child: "Scope") -> None:
        child.finish()
        for name in child.required:
            if self.is_class_body:
                if not any(name in scope for scope in self.scopes):
                    self.deferred.add(name)
            else:
                self.require(name)
        self.global_requirements |= child.global_requirements

    def finish(self) -> None:
        self.bound -= self.globals | self.nonlocals
        if not self.is_class_body:
            self.required -= self.bound
        else:
            self.deferred.discard("__class__")
        self.required |= self.deferred
        moved = self.required & self.globals
        self.required -= moved
        self.global_requirements |= moved

    # --- helpers -----------------------------------------------------------------------------
    def visit_all(self, nodes) -> None:
        for node in nodes:
            if node is not None:
                self.visit(node)

    def visit_arguments_in_defining_scope(self, args: ast.arguments) -> None:
        positional = args.posonlyargs + args.args
        defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
        for arg, default in zip(positional, defaults):
            self.visit_all([arg.annotation, default])
        for arg, default in zip(args.kwonlyargs, args.kw_defaults):
            self.visit_all([arg.annotation, default])
        for arg in (args.vararg, args.kwarg):
            if arg is not None:
                self.visit_all([arg.annotation])

    def bind_arguments(self, args: ast.arguments) -> None:
        for arg in args.posonlyargs + args.args + args.kwonlyargs:
            self.bound.add(arg.arg)
        for arg in (args.vararg, args.kwarg):
            if arg is not None:
                self.bound.add(arg.arg)

    def collect_target_names(self, target, names: set[str]) -> None:
        while isinstance(target, ast.Starred):
            target = target.value
        if isinstance(target, ast.Name):
            names.add(target.id)
        elif isinstance(target, (ast.List, ast.Tuple)):
            for element in target.elts:
                self.collect_target_names(element, names)

    def visit_comprehension_parts(self, generators, elements) -> None:
        for index, generator in enumerate(generators):
            self.visit(generator.iter)
            if index == 0:
                self.scopes.append(set())
            self.collect_target_names(generator.target, self.scopes[-1])
            self.visit_all(generator.ifs)
        self.visit_all(elements)
        if generators:
            self.scopes.pop()

    # --- overrides ---------------------------------------------------------------------------
    def visit_Name(self, node: ast.Name) -> None:
        if isinstance(node.ctx, ast.Load):
            self.require(node.id)
        else:
            self.bound.add(node.id)

    def visit_FunctionDef(self, node) -> None:
        self.bound.add(node.name)
        self.visit_all(node.decorator_list)
        child = Scope()
        child.bind_arguments(node.args)
        self.visit_arguments_in_defining_scope(node.args)
        self.visit_all([node.returns])
        self.visit_all(node.type_params)
        child.visit_all(node.body)
        self.include_child(child)

    visit_AsyncFunctionDef = visit_FunctionDef

    def visit_ClassDef(self, node: ast.ClassDef) -> None:
        self.bound.add(node.name)
        self.visit_all(node.decorator_list)
        self.visit_all(node.bases)
        self.visit_all([keyword.value for keyword in node.keywords])
        self.visit_all(node.type_params)
        child = Scope(is_class_body=True)
        child.visit_all(node.body)
        self.include_child(child)

    def visit_Lambda(self, node: ast.Lambda) -> None:
        child = Scope()
        child.bind_arguments(node.args)
        self.visit_arguments_in_defining_scope(node.args)
        child.visit(node.body)
        self.include_child(child)

    def visit_ListComp(self, node) -> None:
        self.visit_comprehension_parts(node.generators, [node.elt])

    visit_SetComp = visit_GeneratorExp = visit_ListComp

    def visit_DictComp(self, node: ast.DictComp) -> None:
        self.visit_comprehension_parts(node.generators, [node.key, node.value])

    def visit_AugAssign(self, node: ast.AugAssign) -> None:
        if isinstance(node.target, ast.Name):
            self.require(node.target.id)
        self.visit(node.target)
        self.visit(node.value)

    def visit_Import(self, node: ast.Import) -> None:
        for alias in node.names:
            self.bound.add(alias.asname or alias.name.split(".", 1)[0])

    def visit_ImportFrom(self, node: ast.ImportFrom) -> None:
        for alias in node.names:
            if alias.name != "*":
                self.bound.add(alias.asname or alias.name)

    def visit_Global(self, node: ast.Global) -> None:
        if not self.is_module:  # at module level `global` changes nothing
            self.globals.update(node.names)

    def visit_Nonlocal(self, node: ast.Nonlocal) -> None:
        self.nonlocals.update(node.names)

    def visit_ExceptHandler(self, node: ast.ExceptHandler) -> None:
        self.visit_all([node.type])
        if node.name:
            self.bound.add(node.name)
        self.visit_all(node.body)

    def visit_MatchAs(self, node: ast.MatchAs) -> None:
        self.visit_all([node.pattern])
        if node.name:
            self.bound.add(node.name)

    def visit_MatchStar(self, node: ast.MatchStar) -> None:
        if node.name:
            self.bound.add(node.name)

    def visit_MatchMapping(self, node: ast.MatchMapping) -> None:
        self.visit_all(node.keys)
        self.visit_all(node.patterns)
        if node.rest:
            self.bound.add(node.rest)


def analyze_source(source: str) -> tuple[set[str], set[str]] | str:
    try:
        tree = ast.parse(source, "<notebook cell>")
    except SyntaxError as error:
        return f"SyntaxError: {error.msg}"
    scope = Scope(is_module=True)
    scope.visit_all(tree.body)
    scope.finish()
    return scope.bound, (scope.required | scope.global_requirements) - scope.bound


def notebook_source_dependencies(sources: list[str]) -> list[int]:
    if not sources:
        return []
    analyzed = [analyze_source(source) for source in sources]
    last = len(sources) - 1
    missing: set[str] = set()
    while True:
        reports = []
        for index, result in enumerate(analyzed):
            if isinstance(result, str):
                defines, requires, error = set(), set(), result
            else:
                defines, requires, error = set(result[0]), set(result[1]), None
            if index == last:
                requires |= missing
            reports.append((defines, requires - defines, error))
        upstream: dict[int, list[int]] = {}
        last_definer: dict[str, int] = {}
        for index, (defines, requires, _) in enumerate(reports):
            for name in sorted(requires):
                if name in last_definer:
                    upstream.setdefault(index, []).append(last_definer[name])
            for name in defines:
                last_definer[name] = index
        selected = {last}
        pending = [last]
        while pending:
            for neighbour in upstream.get(pending.pop(), []):
                if neighbour not in selected:
                    selected.add(neighbour)
                    pending.append(neighbour)
        known = len(missing)
        for index in sorted(selected):
            defines, requires, error = reports[index]
            if error is not None:
                raise ValueError(error)
            missing |= requires
        if len(missing) == known:
            break
    defined = set().union(*(reports[index][0] for index in selected))
    unresolved = sorted(missing - defined)
    if unresolved:
        raise ValueError(
            "Notebook deployment cannot find source for: " + ", ".join(unresolved)
            + ". Define these names in earlier cells, or pass runtime values as function arguments."
        )
    return sorted(selected)
