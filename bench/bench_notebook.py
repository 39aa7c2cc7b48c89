#!/usr/bin/env python3
"""Speed of notebook_source_dependencies on a generated 500-cell notebook.

The notebook (about 20 lines a cell: imports, functions with defaults and annotations, classes
with methods and properties, comprehensions, lambdas, f-strings, try/except, with-blocks) is
planned for its last cell, which reads names defined all over the notebook. Three timings run
side by side, interleaved, and their medians are compared:

  parse   - ast.parse over every source once: the floor, since every cell must be parsed
  native  - vireocompute._native.notebook_source_dependencies(sources)
  python  - a straightforward pure-Python planner (bench/notebook_reference.py)

The native call must stay within 1.5x of the parse floor. Both planners must agree.

Usage: PYTHONPATH=build/<dir>/site bench_notebook.py [--cells N] [--runs N] [--seed S]
"""

from __future__ import annotations

import argparse
import ast
import gc
import random
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import notebook_reference  # noqa: E402
import vireocompute._native as native  # noqa: E402

TARGET_RATIO = 1.5

MODULES = [
    ("import os", "os"), ("import json", "json"), ("import re", "re"), ("import math", "math"),
    ("import numpy as np", "np"), ("import pandas as pd", "pd"), ("import os.path", "os"),
    ("from collections import defaultdict, Counter", "defaultdict"),
    ("from dataclasses import dataclass, field", "dataclass"), ("from typing import Any, Iterable", "Any"),
    ("from pathlib import Path", "Path"), ("import itertools as it", "it"),
    ("from functools import lru_cache, partial", "lru_cache"),
]


def function_cell(rng: random.Random, index: int, uses: list[str]) -> str:
    a, b = rng.sample(uses, 2) if len(uses) >= 2 else ("len", "sum")
    return f'''def transform_{index}(rows: list[dict], scale: float = 1.5, *, key: str = "value") -> dict:
    """Scale the {{key}} column of rows, grouped by their label."""
    totals = {{}}
    for row in rows:
        label = row.get("label", "unknown")
        totals[label] = totals.get(label, 0) + row[key] * scale
    ranked = sorted(totals.items(), key=lambda item: (-item[1], item[0]))
    top = [name for name, total in ranked if total > {index % 7}]
    try:
        extra = {a}(top)
    except (TypeError, ValueError) as error:
        extra = str(error)
    with open(f"/tmp/out_{index}.txt", "w") as handle:
        handle.write(f"{{len(top)}} rows, extra={{extra!r}}\\n")
    return {{"top": top, "totals": totals, "extra": extra, "helper": {b}}}


result_{index} = transform_{index}([{{"label": "a", "value": {index}}}, {{"label": "b", "value": 2}}])
summary_{index} = {{k: v for k, v in result_{index}["totals"].items() if v is not None}}
'''


def class_cell(rng: random.Random, index: int, uses: list[str]) -> str:
    base = rng.choice(uses) if uses else "object"
    return f'''class Model{index}:
    """A small model with cached features."""

    registry = {{}}
    threshold = {index} * 0.5

    def __init__(self, name: str, weights=None, **options):
        self.name = name
        self.weights = weights or [w * self.threshold for w in range(8)]
        self.options = dict(options, source={base!r})
        Model{index}.registry[name] = self

    @property
    def norm(self) -> float:
        return sum(w * w for w in self.weights) ** 0.5

    def predict(self, features: list[float]) -> float:
        score = sum(w * f for w, f in zip(self.weights, features))
        return score if score > self.threshold else 0.0

    @classmethod
    def build(cls, *names):
        return [cls(n, options={{"k": i}}) for i, n in enumerate(names)]


model_{index} = Model{index}("m{index}", weights=[{index}, 2, 3])
'''


def data_cell(rng: random.Random, index: int, uses: list[str]) -> str:
    picks = rng.sample(uses, min(3, len(uses))) if uses else ["len", "max", "min"]
    while len(picks) < 3:
        picks.append("len")
    x, y, z = picks
    return f'''values_{index} = [i * {index % 11 + 1} for i in range({20 + index % 30}) if i % 3 != 0]
pairs_{index} = {{(a, b) for a in values_{index}[:5] for b in values_{index}[-5:] if a < b}}
lookup_{index} = {{str(v): idx for idx, v in enumerate(values_{index})}}
counts_{index} = {{}}
for value in values_{index}:
    bucket = value // 10
    counts_{index}[bucket] = counts_{index}.get(bucket, 0) + 1
    if bucket > 5:
        break
else:
    counts_{index}[-1] = 0
total_{index} = sum(counts_{index}.values()) + len(pairs_{index})
label_{index} = f"cell {index}: {{total_{index}:>6}} from {{len(lookup_{index})}} keys"
keyed_{index} = sorted(lookup_{index}, key=lambda k: (len(k), k), reverse=True)[:10]
check_{index} = all(isinstance(v, int) for v in values_{index}) and any(v > 3 for v in values_{index})
if check_{index} and total_{index} > {index % 13}:
    derived_{index} = ({x}, {y}, {z})
else:
    derived_{index} = None
matrix_{index} = [[r * c for c in range(4)] for r in range(4)]
flat_{index} = [cell for row in matrix_{index} for cell in row if cell]
gen_{index} = (n ** 2 for n in flat_{index})
print(label_{index}, max(gen_{index}, default=0))
'''


def import_cell(rng: random.Random, index: int) -> tuple[str, list[str]]:
    chosen = rng.sample(MODULES, 4)
    lines = [statement for statement, _ in chosen]
    lines += [
        f"CONFIG_{index} = {{'seed': {index}, 'debug': False, 'paths': [str(p) for p in range(3)]}}",
        f"def setting_{index}(name, default=None):",
        f"    return CONFIG_{index}.get(name, default)",
        "",
    ]
    for k in range(12):
        lines.append(f"param_{index}_{k} = setting_{index}('p{k}', {k}) or {k}")
    return "\n".join(lines) + "\n", [name for _, name in chosen]


def make_notebook(cells: int, seed: int) -> list[str]:
    rng = random.Random(seed)
    sources: list[str] = []
    defined: list[str] = []
    for index in range(cells - 1):
        kind = index % 4
        uses = rng.sample(defined, min(len(defined), 4))
        if kind == 0:
            source, names = import_cell(rng, index)
            defined += names + [f"CONFIG_{index}", f"setting_{index}"]
        elif kind == 1:
            source = function_cell(rng, index, uses)
            defined += [f"transform_{index}", f"result_{index}", f"summary_{index}"]
        elif kind == 2:
            source = class_cell(rng, index, uses)
            defined += [f"Model{index}", f"model_{index}"]
        else:
            source = data_cell(rng, index, uses)
            defined += [f"total_{index}", f"label_{index}", f"derived_{index}", f"flat_{index}"]
        sources.append(source)
    wanted = rng.sample(defined, 12)
    sources.append("report = {\n" + "".join(f"    {name!r}: {name},\n" for name in wanted) + "}\nprint(report)\n")
    return sources


def time_once(function, sources) -> float:
    start = time.perf_counter()
    function(sources)
    return time.perf_counter() - start


def parse_all(sources: list[str]) -> None:
    for source in sources:
        ast.parse(source)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=500)
    parser.add_argument("--runs", type=int, default=25)
    parser.add_argument("--seed", type=int, default=7)
    options = parser.parse_args()

    sources = make_notebook(options.cells, options.seed)
    lines = sum(source.count("\n") for source in sources)
    expected = notebook_reference.notebook_source_dependencies(sources)
    got = native.notebook_source_dependencies(sources)
    if got != expected:
        sys.exit(f"planners disagree:\n native {got}\n python {expected}")
    print(f"notebook: {len(sources)} cells, {lines} lines; {len(got)} cells selected for the last one")

    timings: dict[str, list[float]] = {"parse": [], "native": [], "python": []}
    candidates = {
        "parse": parse_all,
        "native": native.notebook_source_dependencies,
        "python": notebook_reference.notebook_source_dependencies,
    }
    for _ in range(options.runs):
        for name, function in candidates.items():
            gc.collect()
            timings[name].append(time_once(function, sources))
    medians = {name: statistics.median(values) for name, values in timings.items()}
    for name, value in medians.items():
        print(f"{name:>7}: median {value * 1000:8.2f} ms over {options.runs} runs")
    native_vs_parse = medians["native"] / medians["parse"]
    python_vs_native = medians["python"] / medians["native"]
    print(f"native / parse floor: {native_vs_parse:.2f}x (target <= {TARGET_RATIO}x)")
    print(f"python / native:      {python_vs_native:.2f}x (native is that many times faster)")
    print(f"python / parse floor: {medians['python'] / medians['parse']:.2f}x")
    if native_vs_parse > TARGET_RATIO:
        sys.exit(1)


if __name__ == "__main__":
    main()
