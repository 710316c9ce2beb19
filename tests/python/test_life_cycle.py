"""How the module meets the interpreter's life cycle: exit with daemon threads in a search, Ctrl-C
and other interrupts while a search logs, and when the memory of finished searches comes back. Each
case runs in a child interpreter, since the faults guarded against end or hang the process."""
import json
import os

import pytest

from conftest import run_child

ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# A task whose searches never end on their own: two counters, a goal that is never reached.
ENDLESS = """
import halvex as hx
from conftest import Ev, Task, fl, lt, plus

def endless():
    t = Task(0, 0, False)
    t.action(Ev(cond=lt(fl(0), 10**9), eff={0: plus(fl(0), 1)}))
    t.action(Ev(cond=lt(fl(1), 10**9), eff={1: plus(fl(1), 1)}))
    return t.search_space(goal=fl(2))

def timed_out(search, *args):
    try:
        search(*args)
    except TimeoutError:
        return True
    return False
"""

# The bytes the C library's allocator has handed out (the sanitizer's allocator is not it).
IN_USE = """
import ctypes

class Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                              "fsmblks", "uordblks", "fordblks", "keepcost")]
libc = ctypes.CDLL(None)
libc.mallinfo2.restype = Mallinfo2

def in_use():
    m = libc.mallinfo2()
    return m.uordblks + m.hblkhd
"""


def child_output(code, **kwargs):
    run = run_child(code, **kwargs)
    return run.returncode, run.stdout, run.stderr


# ---- exit

DAEMONS_SEARCHING_AT_EXIT = ENDLESS + """
import logging, threading, time

# A large finished search whose states still wait to be freed.
timed_out(hx.bfs_search, endless(), 0.5)

class Busy(logging.Handler):
    def emit(self, record):
        sum(range(100))

logging.getLogger("halvex_base").addHandler(Busy())
logging.getLogger("halvex_base").setLevel(logging.DEBUG)
python_h = hx.Heuristic.custom(lambda s: float(sum(range(50))), False)

def work(i):
    while True:
        ss = endless()
        if i % 2:
            timed_out(hx.bfs_search, ss, 0.5)           # Python runs in the log handler
        else:
            timed_out(hx.gbfs_search, ss, python_h, 0.5)  # and in the heuristic

for i in range(4):
    threading.Thread(target=work, args=(i,), daemon=True).start()
time.sleep(0.3)
print("done", flush=True)
"""


@pytest.mark.parametrize("run", range(3))
def test_daemon_threads_in_a_search_at_exit_exit_as_plain_python_does(run):
    """The daemon threads are inside searches that call Python code when the main thread ends: the
    interpreter ends such threads as it finalizes. The process exits 0 and prints nothing more."""
    assert child_output(DAEMONS_SEARCHING_AT_EXIT) == (0, "done\n", "")


BACKLOG_THEN_EXIT = ENDLESS + """
ss = endless()
for search in (hx.bfs_search, hx.dfs_search):
    timed_out(search, ss, 0.3)
print("done", flush=True)
"""


def test_states_left_to_free_at_exit_do_not_hold_up_or_break_the_exit():
    assert child_output(BACKLOG_THEN_EXIT) == (0, "done\n", "")


# ---- interrupts while a search logs

# A handler on the search logger raises (or makes the interpreter raise) in the first parameter line.
RAISE_IN_HANDLER = ENDLESS + """
import logging, os, signal, sys

logging.basicConfig(level=logging.INFO)

class Raiser(logging.Handler):
    raised = False

    def emit(self, record):
        if not self.raised:
            self.raised = True
            {raise_it}

logging.getLogger("halvex_base.search").addHandler(Raiser())
ss = endless()
try:
    hx.bfs_search(ss, timeout=0.3)
    print("returned")
except BaseException as e:
    print(type(e).__name__)
# The search space was released on the way out.
ss.relevant_actions = []
print(hx.bfs_search(ss)[1]["expanded_states"])
"""


@pytest.mark.parametrize("raise_it, outcome", [
    ("os.kill(os.getpid(), signal.SIGINT)", "KeyboardInterrupt"),  # Ctrl-C
    ("raise KeyboardInterrupt", "KeyboardInterrupt"),
    ("sys.exit(3)", "SystemExit"),
    # An error of the logging machinery is reported and the search goes on (to its time limit).
    ("raise RuntimeError('handler broke')", "TimeoutError"),
])
def test_what_is_raised_while_a_record_is_forwarded(raise_it, outcome):
    returncode, stdout, stderr = child_output(RAISE_IN_HANDLER.replace("{raise_it}", raise_it))
    assert (returncode, stdout) == (0, f"{outcome}\n1\n"), stderr
    assert ("Exception ignored in: <Logger halvex_base.search" in stderr) == (outcome == "TimeoutError")


# ---- memory of finished searches

MEMORY_BOUNDED_LOOP = ENDLESS + """
import resource

def vm_size():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

ss = endless()
h = hx.Heuristic.custom(lambda s: 0.0, False)
start = vm_size()
resource.setrlimit(resource.RLIMIT_AS, (start + (1 << 30), resource.RLIM_INFINITY))
for _ in range(300):
    assert timed_out(hx.astar_search_memory_bounded, ss, h, -1.0)
print((vm_size() - start) >> 20)
"""


@pytest.mark.skipif(ASAN, reason="an address-space limit cannot hold the sanitizer's shadow memory")
def test_memory_bounded_searches_that_stop_at_once_keep_the_address_space_bounded():
    """Each search sets up tens of megabytes (its filter) that hold no state: they go back when the
    search ends, so a loop of such searches neither runs out of address space nor grows it much."""
    returncode, stdout, stderr = child_output(MEMORY_BOUNDED_LOOP)
    assert returncode == 0, stderr
    assert int(stdout) < 256


# A search leaves tens of megabytes of states; then the thread named by `who` runs Python (or none
# does), and the memory must come back within `seconds` without any further search.
BACKLOG_FREED = ENDLESS + IN_USE + """
import threading, time

def search_then(mode):
    before = in_use()
    assert timed_out(hx.bfs_search, endless(), 1.0)
    grown = in_use() - before
    start = time.monotonic()
    # Looked at every 50 ms only: reading the allocator's figures holds up every free() meanwhile.
    while in_use() - before > grown // 10 and time.monotonic() - start < 10:
        look_again = time.monotonic() + 0.05
        while time.monotonic() < look_again:
            if mode == "busy":
                sum(range(1000))
            else:
                time.sleep(0.01)
    result.update(grown=grown, left=in_use() - before, seconds=time.monotonic() - start)

result = {}
who = "{who}"
if who == "main thread runs Python":
    search_then("busy")
else:
    worker = threading.Thread(target=search_then, args=("busy" if who == "worker runs Python" else "idle",))
    worker.start()
    worker.join()
print(json.dumps(result))
"""


@pytest.mark.skipif(ASAN, reason="the sanitizer's allocator is not the one mallinfo2 reports on")
@pytest.mark.parametrize("who", ["main thread runs Python", "worker runs Python", "no thread runs Python"])
def test_a_finished_search_gives_its_memory_back_within_seconds(who):
    returncode, stdout, stderr = child_output("import json\n" + BACKLOG_FREED.replace("{who}", who))
    assert returncode == 0, stderr
    out = json.loads(stdout)
    assert out["grown"] > 20 * 2**20  # the search left tens of megabytes of states
    assert out["left"] <= out["grown"] // 10, out
    assert out["seconds"] < 5, out
