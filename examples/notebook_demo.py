"""Which notebook cells get deployed with the last one: a small notebook planned by
`notebook_source_dependencies`."""

from __future__ import annotations

import vireocompute._native as native

NOTEBOOK = [
    "import math",
    "import pandas as pd  # only used for exploring",
    "RADIUS = 2.5",
    "df = pd.DataFrame({'r': [1, 2, 3]})\ndf.describe()",
    "def area(r=RADIUS):\n    return math.pi * r ** 2",
    "RADIUS = 3.0  # the value the deployment must use",
    "print(f'area = {area(RADIUS):.2f}')",
]


def show_notebook_plan(cells: list[str] = NOTEBOOK) -> list[int]:
    """Prints every cell, marking those deployed with the last one, and returns their positions."""
    selected = native.notebook_source_dependencies(cells)
    print(f"  notebook_source_dependencies -> {selected}: the cells deployed with the last one")
    for position, source in enumerate(cells):
        mark = "deploy" if position in selected else "skip  "
        first_line, *rest = source.splitlines()
        print(f"  [{position}] {mark} {first_line}{' ...' if rest else ''}")
    try:
        native.notebook_source_dependencies(["def f():\n    return undefined_name", "f()"])
    except ValueError as error:
        print(f"  expected error, a name no cell defines: {error!r}")
    return selected


if __name__ == "__main__":
    print("== notebook source selection ==")
    show_notebook_plan()
