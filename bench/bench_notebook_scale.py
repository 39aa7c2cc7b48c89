#!/usr/bin/env python3
"""Speed of notebook_source_dependencies on large notebooks shaped against the planner.

Each shape is generated at every size (default 4,000 and 10,000 cells) and planned for its last
cell. The notebooks are made of small cells, so parsing is cheap and any planning cost that grows
faster than the notebook shows:

  chain          - cell i reads what cell i-1 binds; the last cell reads the end of the chain
  reverse-chain  - cell i defines a function calling the one cell i+1 defines, so each link is
                   found only through the last cell (a re-planning loop needs a round per cell)
  scoped-chain   - the same through class bodies, methods, `global` declarations and `del`
  redefinitions  - every cell rebinds the same two names and adds a reverse-chain link
  fan-in         - cell i binds one name; the last cell reads every one of them

Timings, interleaved, medians over --runs:

  parse   - ast.parse over every source once: the floor, since every cell must be parsed
  native  - vireocompute._native.notebook_source_dependencies(sources)

The native call must stay within 3x of the parse floor for every shape and size. With
--old-site pointing at another build's site directory (say, a build of the previous planner),
that build is timed too, once per notebook, in a subprocess; its results must agree.

Usage: PYTHONPATH=build/<dir>/site bench_notebook_scale.py [--sizes 4000,10000] [--runs N]
           [--old-site DIR] [--old-max-cells N]
"""

from __future__ import annotations

import argparse
import ast
import gc
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

TARGET_RATIO = 3.0


def chain(cells: int) -> list[str]:
    sources = ["v0 = 0"]
    sources += [f"v{i} = v{i - 1} + {i}" for i in range(1, cells - 1)]
    sources.append(f"print(v{cells - 2})")
    return sources


def reverse_chain(cells: int) -> list[str]:
    links = cells - 1
    sources = [f"def f{i}(n):\n    return f{i + 1}(n + 1)\n" for i in range(links - 1)]
    sources.append(f"def f{links - 1}(n):\n    return n\n")
    sources.append("print(f0(0))")
    return sources


def scoped_chain(cells: int) -> list[str]:
    links = cells - 1
    sources = []
    for i in range(links):
        target = f"C{i + 1}()" if i + 1 < links else "None"
        sources.append(
            f"g{i} = None\n"
            f"class C{i}:\n"
            f"    limit = {i}\n"
            f"    def run(self):\n"
            f"        global g{i}\n"
            f"        g{i} = {target}\n"
            f"        return [g{i} for _ in range(self.limit)]\n"
            f"scratch_{i} = C{i}\n"
            f"del scratch_{i}\n"
        )
    sources.append("print(C0().run())")
    return sources


def redefinitions(cells: int) -> list[str]:
    links = cells - 1
    sources = []
    for i in range(links):
        following = f"k{i + 1}()" if i + 1 < links else "0"
        sources.append(
            f"state = {i}\n"
            f"log = [state]\n"
            f"def k{i}():\n"
            f"    return {following} + state + len(log)\n"
        )
    sources.append("print(k0(), state, log)")
    return sources


def fan_in(cells: int) -> list[str]:
    sources = [f"x{i} = {i}" for i in range(cells - 1)]
    sources.append("total = sum([\n" + "".join(f"    x{i},\n" for i in range(cells - 1)) + "])\nprint(total)\n")
    return sources


SHAPES = {
    "chain": chain,
    "reverse-chain": reverse_chain,
    "scoped-chain": scoped_chain,
    "redefinitions": redefinitions,
    "fan-in": fan_in,
}


def parse_all(sources: list[str]) -> None:
    for source in sources:
        ast.parse(source)


def time_once(function, sources) -> float:
    start = time.perf_counter()
    function(sources)
    return time.perf_counter() - start


def old_build_figures(site: str, shape: str, cells: int) -> dict:
    """Times another build's planner once on the notebook, in a fresh interpreter."""
    script = (
        "import json, sys, time\n"
        f"sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})\n"
        "import bench_notebook_scale as bench\n"
        "import vireocompute._native as native\n"
        f"sources = bench.SHAPES[{shape!r}]({cells})\n"
        "start = time.perf_counter()\n"
        "result = native.notebook_source_dependencies(sources)\n"
        "seconds = time.perf_counter() - start\n"
        "print(json.dumps({'seconds': seconds, 'result': result}))\n"
    )
    environment = dict(os.environ, PYTHONPATH=site)
    output = subprocess.run([sys.executable, "-c", script], env=environment, check=True, capture_output=True, text=True)
    return json.loads(output.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="4000,10000", help="comma-separated cell counts")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--shapes", default=",".join(SHAPES), help="comma-separated, from: " + ", ".join(SHAPES))
    parser.add_argument("--old-site", help="site directory of another build to time once per notebook")
    parser.add_argument("--old-max-cells", type=int, default=1000, help="largest notebook to give the other build")
    options = parser.parse_args()

    import vireocompute._native as native

    sizes = [int(size) for size in options.sizes.split(",")]
    header = f"{'shape':<14} {'cells':>6} {'parse ms':>9} {'native ms':>10} {'ratio':>6}"
    if options.old_site:
        header += f" {'old ms':>9} {'old ratio':>9}"
    print(header)
    failed = False
    for shape in options.shapes.split(","):
        for cells in sizes:
            sources = SHAPES[shape](cells)
            result = native.notebook_source_dependencies(sources)
            if result != list(range(cells)):
                sys.exit(f"{shape} at {cells} cells: every cell should be selected, got {len(result)}")
            timings: dict[str, list[float]] = {"parse": [], "native": []}
            for _ in range(options.runs):
                for name, function in (("parse", parse_all), ("native", native.notebook_source_dependencies)):
                    gc.collect()
                    timings[name].append(time_once(function, sources))
            parse = statistics.median(timings["parse"])
            planned = statistics.median(timings["native"])
            ratio = planned / parse
            failed |= ratio > TARGET_RATIO
            line = f"{shape:<14} {cells:>6} {parse * 1000:>9.1f} {planned * 1000:>10.1f} {ratio:>5.2f}x"
            if options.old_site and cells <= options.old_max_cells:
                old = old_build_figures(options.old_site, shape, cells)
                if old["result"] != result:
                    sys.exit(f"{shape} at {cells} cells: the other build selects differently")
                line += f" {old['seconds'] * 1000:>9.1f} {old['seconds'] / parse:>8.1f}x"
            print(line, flush=True)
    print(f"target: native within {TARGET_RATIO}x of the parse floor for every shape and size")
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
