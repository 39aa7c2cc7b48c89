"""Type information of both extension modules: the stubs beside the modules under test are this
tree's, agree with the runtime signatures (mypy's stubtest), let mypy --strict and pyright check
typed code with no error (typing_example.py), reject wrong calls (typing_mistakes.py), and describe
what the calls really return (typing_example.py run against the local platform)."""

from __future__ import annotations

import json
import os
import runpy
import subprocess
import sys
import tokenize
import types
import typing
from pathlib import Path

import pytest

import _volume_native as vn
import vireocompute._native as native

import typing_example

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
EXAMPLE = HERE / "typing_example.py"
MISTAKES = HERE / "typing_mistakes.py"
CHECKER_TIMEOUT_S = 240


def installed_stubs() -> dict[str, Path]:
    """Where type checkers look for each stub file, by its path under stubs/."""
    package = Path(native.__file__).parent
    site = Path(vn.__file__).parent
    return {
        "vireocompute/_native.pyi": package / "_native.pyi",
        "vireocompute/py.typed": package / "py.typed",
        "_volume_native-stubs/__init__.pyi": site / "_volume_native-stubs" / "__init__.pyi",
    }


def checker_env(imports_extension: bool) -> dict[str, str]:
    # The checkers run in other directories: the modules under test must be found by absolute
    # paths. The pyright wrapper would otherwise ask the package index for a newer version. Only
    # stubtest imports the extension; the others need no sanitizer runtime preloaded.
    pythonpath = os.pathsep.join(os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)
    env = {**os.environ, "PYTHONPATH": pythonpath, "PYRIGHT_PYTHON_IGNORE_WARNINGS": "1"}
    if not imports_extension:
        env.pop("LD_PRELOAD", None)
    return env


def run_checker(args: list[str], cwd: Path, imports_extension: bool = False) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=checker_env(imports_extension),
                          capture_output=True, text=True, timeout=CHECKER_TIMEOUT_S)


def test_the_stubs_beside_the_modules_are_this_trees():
    for relative, installed in installed_stubs().items():
        assert installed.is_file(), f"{installed} is missing"
        assert installed.read_bytes() == (ROOT / "stubs" / relative).read_bytes(), f"{installed} is stale"
    # A complete stub-only package carries no marker (a marker would declare it partial).
    assert not (Path(vn.__file__).parent / "_volume_native-stubs" / "py.typed").exists()


def test_stubtest_finds_the_stubs_true_to_the_runtime(tmp_path):
    result = run_checker(["mypy.stubtest", "vireocompute._native", "_volume_native"], tmp_path, imports_extension=True)
    assert result.returncode == 0, result.stdout[-6000:] + result.stderr[-2000:]
    assert "Success: no issues found in 2 modules" in result.stdout


# --- mypy --strict and pyright over the example and the mistakes -------------------------------------

def mypy_errors(tmp_path: Path) -> list[tuple[str, int, str]]:
    result = run_checker(["mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull, "--output", "json",
                          str(EXAMPLE), str(MISTAKES)], tmp_path)
    assert result.returncode in (0, 1), result.stdout[-3000:] + result.stderr[-3000:]
    errors = []
    for line in result.stdout.splitlines():
        item = json.loads(line)
        if item["severity"] == "error":
            errors.append((str(Path(tmp_path, item["file"]).resolve()), item["line"], item["message"]))
    return errors


def pyright_errors(tmp_path: Path) -> list[tuple[str, int, str]]:
    result = run_checker(["pyright", "--outputjson", "--pythonpath", sys.executable, str(EXAMPLE), str(MISTAKES)],
                         tmp_path)
    assert result.returncode in (0, 1), result.stdout[-3000:] + result.stderr[-3000:]
    report = json.loads(result.stdout)
    assert report["summary"]["filesAnalyzed"] == 2, report["summary"]
    return [(str(Path(d["file"]).resolve()), d["range"]["start"]["line"] + 1, d["message"])
            for d in report["generalDiagnostics"] if d["severity"] == "error"]


@pytest.fixture(scope="module", params=["mypy", "pyright"])
def errors(request, tmp_path_factory) -> list[tuple[str, int, str]]:
    run = {"mypy": mypy_errors, "pyright": pyright_errors}[request.param]
    return run(tmp_path_factory.mktemp(request.param))


def marked_lines(path: Path) -> set[int]:
    with path.open("rb") as source:
        return {token.start[0] for token in tokenize.tokenize(source.readline)
                if token.type == tokenize.COMMENT and token.string.startswith("# wrong:")}


def test_the_typed_example_checks_clean(errors):
    assert [e for e in errors if e[0] == str(EXAMPLE)] == []


def test_every_wrong_use_is_reported_and_nothing_else(errors):
    expected = marked_lines(MISTAKES)
    assert len(expected) >= 15
    reported = {line for path, line, _ in errors if path == str(MISTAKES)}
    assert sorted(expected - reported) == [], "wrong uses the checker accepted"
    assert sorted(reported - expected) == [], [e for e in errors if e[1] in reported - expected]


# --- the example's results against the stubs' description -------------------------------------------

def stub_namespace() -> dict[str, object]:
    """Both stubs executed as Python, so that their TypedDicts can be compared with real values."""
    namespace: dict[str, object] = {}
    for stub in ("_volume_native-stubs/__init__.pyi", "vireocompute/_native.pyi"):
        namespace.update(runpy.run_path(str(ROOT / "stubs" / stub)))
    return namespace


def mismatches(value: object, hint: object, where: str = "value") -> list[str]:
    """How `value` departs from the type `hint`: missing or unknown TypedDict keys, values of
    other types, strings outside a Literal."""
    origin, args = typing.get_origin(hint), typing.get_args(hint)
    if typing.is_typeddict(hint):
        if not isinstance(value, dict):
            return [f"{where}: {type(value).__name__}, not a dict"]
        required, optional = hint.__required_keys__, hint.__optional_keys__
        found = [f"{where}: missing key {k!r}" for k in sorted(required - value.keys())]
        found += [f"{where}: unknown key {k!r}" for k in sorted(value.keys() - required - optional)]
        hints = typing.get_type_hints(hint)
        for key in value.keys() & hints.keys():
            found += mismatches(value[key], hints[key], f"{where}[{key!r}]")
        return found
    if origin is typing.Literal:
        return [] if value in args else [f"{where}: {value!r} is not one of {args}"]
    if origin in (typing.Union, types.UnionType):
        arms = [mismatches(value, arm, where) for arm in args]
        return [] if any(not arm for arm in arms) else [f"{where}: {value!r} matches no arm of {hint}"]
    if origin is list:
        if not isinstance(value, list):
            return [f"{where}: {type(value).__name__}, not a list"]
        return [m for i, item in enumerate(value) for m in mismatches(item, args[0], f"{where}[{i}]")]
    if origin is dict:
        if not isinstance(value, dict):
            return [f"{where}: {type(value).__name__}, not a dict"]
        return [m for k, v in value.items() for m in mismatches(k, args[0], f"{where} key") + mismatches(v, args[1], f"{where}[{k!r}]")]
    if origin is tuple:
        if not isinstance(value, tuple) or len(value) != len(args):
            return [f"{where}: {value!r} is not a {len(args)}-tuple"]
        return [m for i, (item, arm) in enumerate(zip(value, args)) for m in mismatches(item, arm, f"{where}[{i}]")]
    if hint is None or hint is type(None):
        return [] if value is None else [f"{where}: {value!r} is not None"]
    assert isinstance(hint, type), f"unexpected type hint {hint!r}"
    if not isinstance(value, hint) or (hint is int and isinstance(value, bool)):
        return [f"{where}: {value!r} is not a {hint.__name__}"]
    return []


@pytest.mark.parametrize("value, hint, problems", [
    ({"target": "h:1", "use_tls": True}, "_GrpcEngine", []),
    ({"target": "h:1"}, "_GrpcEngine", ["missing key 'use_tls'"]),
    ({"target": "h:1", "use_tls": 1}, "_GrpcEngine", ["is not a bool"]),
    ({"name": "v", "created_at_ms": 5, "state": 1}, "_ListedVolume", ["unknown key 'state'"]),
    ({"name": "v"}, "_ListedVolume", []),
    ({"commit_id": "c", "result": "done"}, "_CommitStatus", ["'done' is not one of"]),
    ({"commit_id": "c", "result": "committed",
      "version": {"version_id": 1, "sequence_number": 1, "primary_pack_id": "p", "commit_id": "c"}},
     "_CommitStatus", ["value['version']: missing key 'ref'"]),
    ({"name": "r", "version_id": 1, "sequence_number": 1, "commit_id": "c", "parent_version_id": True}, "_RefInfo",
     ["matches no arm"]),
    (("not_found", "gone"), "tuple[str, str]", []),
    ((5, "gone"), "tuple[str, str]", ["is not a str"]),
])
def test_the_result_comparison_finds_departures(value, hint, problems):
    found = mismatches(value, eval(hint, stub_namespace()))
    assert len(found) == len(problems) and all(p in f for p, f in zip(problems, found)), found


def test_the_example_results_are_what_the_stubs_say(devserver, tmp_path, monkeypatch):
    devserver.settings(auth_required=False)
    checked = typing_example.remote_call_tour(devserver["grpc_endpoint"])
    checked += typing_example.volume_tour(devserver["volume_endpoint"], "typed-token", tmp_path)
    monkeypatch.setenv("VIREO_REMOTE_AUTH_EXCHANGE_TOKEN", "exchange")
    monkeypatch.setenv("VIREO_API_SERVER", "https://api.example.invalid/")
    monkeypatch.setenv("VIREO_ENVIRONMENT_ID", "env-1")
    for engine in ("", "https://engine.example.invalid:443"):
        monkeypatch.setenv("VIREO_GRPC_ENGINE", engine)
        checked += typing_example.service_auth_tour()

    namespace = stub_namespace()
    problems = [m for type_text, value in checked for m in mismatches(value, eval(type_text, namespace), type_text)]
    assert problems == []
    # Every result type the stubs declare was met at least once.
    assert {type_text for type_text, _ in checked} >= {
        "_PollNextResult", "_ServiceAuthContext", "_VolumeInfo", "_CommitStatus", "_VersionInfo", "_GetVolumeResult",
        "_ListVolumesResult", "_ListVersionsResult", "_ListFilesResult", "_CommitStatusResult", "_CreateRefResult",
        "_RefInfo", "tuple[int, str]", "tuple[str, str]", "str"}
