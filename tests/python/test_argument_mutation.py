"""Argument conversions that call back into Python (`__index__`) while a caller's list is being
converted: the callback may clear or grow the very list, and the conversion must neither crash nor
read freed items. Each case runs in a child interpreter, so a crash fails the case instead of the
suite."""

from __future__ import annotations

import pytest

from child_python import run_python

PRELUDE = r"""
import vireocompute._native as native

class Mutating:
    def __init__(self, action, value=1):
        self.action, self.value = action, value
    def __index__(self):
        self.action()
        return self.value

def outcome(call):
    try:
        call()
        print("returned")
    except (TypeError, ValueError, OverflowError, RuntimeError) as error:
        print(type(error).__name__, error)
"""

# (body building `call`, the line printed)
CASES = {
    # The first item empties the list: the rest of the original items are still converted (and
    # the first object() that follows is refused), instead of reading freed slots.
    "cleared, then a non-int": (r"""
perms = []
perms += [Mutating(perms.clear)] + [object() for _ in range(100)]
call = lambda: native.RemoteCallClient("http://127.0.0.1:1", requested_permissions=perms)
""", "TypeError argument 'requested_permissions': 'object' object cannot be interpreted as an integer"),
    # Every item grows the list it is converted from: the snapshot bounds the work.
    "grown by every item": (r"""
perms = []
perms += [Mutating(lambda: perms.extend([Mutating(lambda: None, 99)] * 1000), 2) for _ in range(50)]
call = lambda: native.RemoteCallClient("http://127.0.0.1:1", requested_permissions=perms, exchange_token="t",
                                      auth_endpoint="http://127.0.0.1:1")
""", None),
    # A list subclass whose items drop their last reference when converted.
    "items released by a subclass": (r"""
class Perms(list):
    pass
perms = Perms()
perms.extend(Mutating(lambda: perms.__delitem__(slice(None)), 2) for _ in range(50))
call = lambda: native.RemoteCallClient("http://127.0.0.1:1", requested_permissions=perms, exchange_token="t",
                                      auth_endpoint="http://127.0.0.1:1")
""", None),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_list_mutated_during_its_conversion(case):
    body, expected = CASES[case]
    done = run_python(PRELUDE + body + "\noutcome(call)\n", timeout=60)
    assert done.returncode == 0, done.stderr
    line = done.stdout.strip()
    if expected is not None:
        assert line == expected
    else:
        # Converted from the snapshot alone (the 99s appended under the conversion are never read);
        # the call then fails to reach the unreachable service.
        assert line.split(" ", 1)[0] in {"RuntimeError", "RemoteCallTransportError"}, line
        assert "99" not in line
