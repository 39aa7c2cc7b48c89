"""Worker pools and forked children, against the local platform. gRPC's process-wide state cannot
be shared with a forked child, so a child of a process in which gRPC started refuses remote calls
at once; it never receives another process's answer or hangs, and the parent's clients keep
working. Volume clients and notebook analysis (no gRPC) keep working in forked workers.

The pools run inside a child interpreter, so the pytest process (which runs grpcio servers of its
own in other tests) is never forked; the platform runs in a process of its own.
"""

from __future__ import annotations

import pytest

from child_python import run_python


REFUSAL = ("runtime error: this process was forked after gRPC started; use the spawn or forkserver start "
           "method")

REMOTE_CALL_POOL = r"""
import multiprocessing as mp, sys
import vireocompute._native as native
endpoint, parent_state, start_method, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def work(i):
    try:
        client = native.RemoteCallClient(endpoint)
    except RuntimeError as error:
        return i, str(error)
    return i, client.call_ipc("echo", b"w%d" % i)

if __name__ == "__main__":
    parent = native.RemoteCallClient(endpoint) if parent_state != "none" else None
    answers_seen = set()
    for round_no in range(rounds):
        if parent_state == "used":
            assert parent.call_ipc("echo", b"before") == [b"before"]
        with mp.get_context(start_method).Pool(3) as pool:
            answers = dict(pool.imap_unordered(work, range(12)))
        assert sorted(answers) == list(range(12)), answers
        for i, answer in answers.items():
            # A worker gets its own answer, or (forked after gRPC started here) is refused at once;
            # never another worker's answer, never a hang.
            assert answer == [b"w%d" % i] or isinstance(answer, str), (round_no, i, answer)
            answers_seen.add("own" if isinstance(answer, list) else answer)
        if parent is not None:
            assert parent.call_ipc("echo", b"after") == [b"after"], round_no
    print(sorted(answers_seen), flush=True)
"""

ROUNDS = 8

# (parent state, start method, what every worker sees)
POOLS = [
    ("idle", "fork", [REFUSAL]),
    ("used", "fork", [REFUSAL]),
    ("none", "fork", ["own"]),        # gRPC never started in the parent: forked workers may use it
    ("used", "forkserver", ["own"]),  # the start method the refusal recommends
]


@pytest.mark.parametrize("parent_state,start_method,seen", POOLS, ids=[f"{p[0]}-{p[1]}" for p in POOLS])
def test_fork_pool_workers_never_share_the_parents_grpc(devserver, tmp_path, parent_state, start_method, seen):
    script = tmp_path / "pool.py"  # forkserver and spawn need an importable main module
    script.write_text(REMOTE_CALL_POOL)
    done = run_python(f"import runpy, sys; sys.argv = {[str(script), devserver['grpc_endpoint'], parent_state, start_method, str(ROUNDS)]!r}; "
                      f"runpy.run_path(sys.argv[0], run_name='__main__')", timeout=180)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout.strip() == repr(seen)


VOLUME_AND_NOTEBOOK_POOL = r"""
import multiprocessing as mp, sys
import vireocompute._native as native
import _volume_native as vn
grpc_endpoint, volume_endpoint, volume = sys.argv[1], sys.argv[2], sys.argv[3]

def work(i):
    client = vn.VolumeNativeClient(volume_endpoint, "token")
    found = client.get_volume(volume)["volume"]["name"]
    plan = native.notebook_source_dependencies([f"x{i} = 1", f"y = x{i}"])
    return i, found, plan

# The parent holds, and has used, clients of both kinds before forking.
remote = native.RemoteCallClient(grpc_endpoint)
assert remote.call_ipc("echo", b"p") == [b"p"]
volumes = vn.VolumeNativeClient(volume_endpoint, "token")
volumes.create_volume(volume)
for round_no in range(3):
    with mp.get_context("fork").Pool(3) as pool:
        results = sorted(pool.imap_unordered(work, range(6)))
    assert results == [(i, volume, [0, 1]) for i in range(6)], results
    assert volumes.get_volume(volume)["volume"]["name"] == volume
    assert remote.call_ipc("echo", b"q") == [b"q"]
print("ok", flush=True)
"""


def test_fork_pool_workers_use_volume_clients_and_notebook_analysis(devserver):
    args = (devserver["grpc_endpoint"], devserver["volume_endpoint"], "fork-pool-volume")
    code = VOLUME_AND_NOTEBOOK_POOL.replace("sys.argv[1], sys.argv[2], sys.argv[3]", repr(args)[1:-1])
    done = run_python(code, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout.strip() == "ok"


FORKED_CHILD = r"""
import os, sys
import vireocompute._native as native
endpoint = sys.argv[1]
client = native.RemoteCallClient(endpoint)
pid = os.fork()
if pid == 0:
    for attempt in range(2):
        try:
            native.RemoteCallClient(endpoint)
            print("child connected", flush=True)
        except RuntimeError as error:
            print("child refused:", error, flush=True)
    grandchild = os.fork()
    if grandchild == 0:
        try:
            native.RemoteCallClient(endpoint)
        except RuntimeError as error:
            print("grandchild refused:", error, flush=True)
        os._exit(0)
    os.waitpid(grandchild, 0)
    os._exit(0)
os.waitpid(pid, 0)
print("parent:", client.call_ipc("echo", b"after"), flush=True)
"""


def test_children_of_a_grpc_process_refuse_at_once_and_the_parent_goes_on(devserver):
    done = run_python(FORKED_CHILD.replace("sys.argv[1]", repr(devserver["grpc_endpoint"])), timeout=60)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout.splitlines() == [
        f"child refused: {REFUSAL}", f"child refused: {REFUSAL}", f"grandchild refused: {REFUSAL}",
        "parent: [b'after']",
    ]
