"""Running out of memory raises MemoryError and leaves the interpreter running: numbers that outgrow
memory, searches that exhaust it, and the first C++ exception of a process or a thread when memory
is already gone. Each case runs in a child interpreter whose address space is limited, since the
faults guarded against end the process."""
import os
import textwrap

import pytest

from conftest import run_child

# The sanitizer's shadow memory needs far more address space than any of these limits.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="an address-space limit cannot hold the sanitizer's shadow memory")

# `limit_memory(extra)` caps the child's address space at what it uses now plus `extra` bytes.
SETUP = """
import resource
import halvex as hx
from conftest import TIME_LIMIT, Ev, Task, fl, lt, plus, times

def limit_memory(extra):
    with open("/proc/self/status") as status:
        used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (used + extra, resource.RLIM_INFINITY))

def outcome(call):
    try:
        call()
        return "returned"
    except Exception as e:
        return type(e).__name__

def exhausted(call):
    # Runs `call` with memory filled up by malloc, down to the smallest blocks, then frees it all.
    import ctypes
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.free.argtypes = [ctypes.c_void_p]
    slots = (ctypes.c_void_p * (1 << 20))()
    n = 0
    try:
        for shift in range(20, 3, -1):
            while n < len(slots) and (p := libc.malloc(1 << shift)):
                slots[n] = p
                n += 1
        call()
    finally:
        for i in range(n):
            libc.free(slots[i])

def still_alive():
    # The interpreter, the module and its numbers all keep working after the failure.
    t = Task(0)
    t.action(Ev(cond=lt(fl(0), 3), eff={0: plus(fl(0), 1)}))
    plan, _ = hx.bfs_search(t.search_space(goal=lt(2, fl(0))), TIME_LIMIT)
    return len(plan), repr(hx.simplify(times(2 ** 31 - 1, 2 ** 31 - 1, 2 ** 31 - 1), {})[-1])
"""

MiB = 1 << 20
BOGUS = 'hx.make_operator_node("bogus", [])'  # an argument error: a C++ exception inside

# name: (address space beyond the child's start, outcomes allowed, code printing the outcome)
CASES = {
    # One int fluent squared by the only action: 3, 9, 81, ... until a square cannot be held.
    "squaring search": (512 * MiB, {"MemoryError"}, """
        t = Task(3)
        t.action(Ev(eff={0: times(fl(0), fl(0))}))
        ss = t.search_space(goal=lt(fl(0), 0))
        print(outcome(lambda: hx.bfs_search(ss, timeout=120)))
    """),
    # Each product squares the node before it: 3 ** (2 ** 40) has about 2 ** 40 digits.
    "evaluate": (512 * MiB, {"MemoryError"}, """
        exp = [hx.make_int_constant_node(3)]
        exp += [hx.make_operator_node("*", [i, i]) for i in range(40)]
        state = Task(0).search_space().initial_state()
        print(outcome(lambda: hx.evaluate(exp, state)))
    """),
    # A counter without a bound or duplicate detection: the open list doubles every level.
    "exhausting search": (1024 * MiB, {"MemoryError"}, """
        t = Task(0, False)
        t.action(Ev(eff={0: plus(fl(0), 1)}))
        t.action(Ev(eff={0: plus(fl(0), 2)}))
        ss = t.search_space(goal=fl(1))
        print(outcome(lambda: hx.bfs_search(ss, timeout=120)))
    """),
    # The first C++ exception of the process while memory is exhausted: the runtime's exception
    # state needs memory of its own. The argument error itself is fine when there was memory
    # enough to raise it.
    "first exception of the process": (512 * MiB, {"MemoryError", "ValueError"}, f"""
        print(outcome(lambda: exhausted(lambda: {BOGUS})))
    """),
    # The same in a thread's first call into the module.
    "first call of a new thread": (512 * MiB, {"MemoryError", "ValueError"}, f"""
        import threading
        results = []
        worker = threading.Thread(
            target=lambda: results.append(outcome(lambda: exhausted(lambda: {BOGUS}))))
        worker.start()
        worker.join()
        print(*results)
    """),
}


@pytest.mark.parametrize("case", CASES)
def test_running_out_of_memory_raises_memory_error(case):
    limit, allowed, body = CASES[case]
    code = SETUP + f"limit_memory({limit})\n" + textwrap.dedent(body) + "print(*still_alive())\n"
    run = run_child(code, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    first, alive = run.stdout.splitlines()
    assert first in allowed
    assert alive == "3 Int(9903520300447984150353281023)"
