"""Sources that do not parse, or that nest deeper than the interpreter can build: a clean
ValueError (for a selected cell) or a correct result, with byte offsets into the UTF-8 source."""

from __future__ import annotations

import pytest

import vireocompute._native as native

plan = native.notebook_source_dependencies


def error_of(sources: list[str]) -> str:
    with pytest.raises(ValueError) as raised:
        plan(sources)
    return str(raised.value)


SYNTAX_CASES = [
    pytest.param("x = (", "'(' was never closed", 4, id="unclosed bracket"),
    pytest.param("é = 1 +", "invalid syntax", 8, id="end of input after a two-byte character"),
    pytest.param("x = 'é' $", "invalid syntax", 9, id="error after a two-byte character"),
    pytest.param("s = '€😀' $", "invalid syntax", 14, id="three- and four-byte characters"),
    pytest.param("x = 1 +", "invalid syntax", 7, id="end of input"),
    pytest.param("if x:\n", "expected an indented block after 'if' statement on line 1", 5, id="missing block"),
    pytest.param("a = 1\r\nb = (\r\n", "'(' was never closed", 11, id="CRLF line ends"),
    pytest.param("a = 1\rb = $\r", "invalid syntax", 10, id="lone CR line ends"),
    pytest.param("s = '€'\ny = 0b2", "invalid digit '2' in binary literal", 16, id="tokenizer error on line two"),
    pytest.param("x = '''é\nabc", "unterminated triple-quoted string literal (detected at line 2)", 4,
                 id="unterminated string"),
    pytest.param("if x:\n\tpass\n        pass", "inconsistent use of tabs and spaces in indentation", 12,
                 id="tab error"),
    pytest.param("  x = 1", "unexpected indent", 1, id="indentation error"),
    pytest.param("€ = 1", "invalid character '€' (U+20AC)", 0, id="invalid character"),
    pytest.param("x = 1\n\n\n)", "unmatched ')'", 8, id="error on a later line"),
    pytest.param("a = 1\0", "source code string cannot contain null bytes", 5, id="NUL byte"),
    pytest.param("(" * 300 + ")" * 300, "too many nested parentheses", 200, id="too many parentheses"),
]


@pytest.mark.parametrize("source, description, offset", SYNTAX_CASES)
def test_syntax_error_in_the_last_cell(source, description, offset):
    assert error_of(["x = 1", source]) == f"SyntaxError: {description} at byte offset {offset}"


@pytest.mark.parametrize("source", [case.values[0] for case in SYNTAX_CASES])
def test_syntax_error_in_an_unselected_cell_is_ignored(source):
    assert plan([source, "y = 2", "print(y)"]) == [1, 2]


def test_parser_warnings_do_not_fail_the_cell():
    # The interpreter's own parser decides: an invalid escape is a warning, as in ast.parse.
    with pytest.warns(SyntaxWarning, match="invalid escape sequence"):
        assert plan(["pattern = '\\d'", "print(pattern)"]) == [0, 1]


DEEP_TOO_COMPLEX = [
    pytest.param("+".join(["a"] * 100_000), id="sum of 100000 terms"),
    pytest.param("(" * 5000 + ")" * 5000, id="5000 nested parentheses"),
    pytest.param("[" * 3000 + "]" * 3000, id="3000 nested lists"),
    pytest.param("lambda: " * 5000 + "1", id="5000 nested lambdas"),
    pytest.param("not " * 100_000 + "x", id="100000 nots"),
    pytest.param("a" + "()" * 50_000, id="50000 chained calls"),
    pytest.param("x = " + "[x for x in " * 500 + "y" + "]" * 500, id="500 nested comprehensions"),
]


@pytest.mark.parametrize("source", DEEP_TOO_COMPLEX)
def test_source_too_complex_is_a_clean_value_error(source):
    assert error_of([source]).startswith("SyntaxError: ")
    assert plan([source, "z = 1", "print(z)"]) == [1, 2]


DEEP_BUT_FINE = [
    pytest.param("x = " + "+".join(["a"] * 5000), ["a"], id="sum of 5000 terms"),
    pytest.param("f = " + "lambda: " * 2000 + "q", ["q"], id="2000 nested lambdas"),
    pytest.param("x = " + "[x for x in " * 150 + "y" + "]" * 150, ["y"], id="150 nested comprehensions"),
    pytest.param("x = " + "(" * 190 + "w" + ")" * 190, ["w"], id="190 nested parentheses"),
    pytest.param("x = " + "{'k': " * 150 + "v" + "}" * 150, ["v"], id="150 nested dicts"),
    pytest.param("a" + "<b" * 100_000, ["a", "b"], id="comparison chain of 100000"),
    pytest.param("x = [" + ", ".join(f"n{i}" for i in range(20_000)) + "]", sorted(f"n{i}" for i in range(20_000)),
                 id="20000 distinct names"),
    pytest.param("".join("    " * i + f"def f{i}():\n" for i in range(90)) + "    " * 90 + "return zz\n", ["zz"],
                 id="90 nested functions"),
]


@pytest.mark.parametrize("source, required", DEEP_BUT_FINE)
def test_deep_but_buildable_source_gives_the_correct_result(source, required):
    message = error_of([source])
    assert message == ("Notebook deployment cannot find source for: " + ", ".join(required)
                       + ". Define these names in earlier cells, or pass runtime values as function arguments.")
