"""Records forwarded to Python's logging while Python code run by the logging machinery, or another
Python thread, makes the engine log to targets it has not seen yet. Each case runs in a child
interpreter: the fault they guard against is a read of freed memory, which may kill it."""
import pytest

from conftest import run_child

# A counter task for the searches: fluent 0 counts up to `limit`, the goal is never reached.
SETUP = """
import logging, threading
import halvex as hx
from conftest import TIME_LIMIT, Ev, Task, fl, lt, plus

def space(limit):
    t = Task(0, False)
    t.action(Ev(cond=lt(fl(0), limit), eff={0: plus(fl(0), 1)}))
    t.action(Ev(cond=lt(fl(0), limit), eff={0: plus(fl(0), 2)}))
    return t.search_space(goal=fl(1))

def multiqueue():
    return hx.multiqueue_search(space(30), [(hx.Heuristic.custom(lambda s: 1, False), 1)], TIME_LIMIT)

logging.basicConfig(level=logging.INFO, format="%(name)s %(message)s")
"""

# Each hook searches once, the first time it runs: the multi-queue search logs to a target that is
# new to the engine while the record that called the hook is still being forwarded.
HOOKS = {
    "record factory": """
        make = logging.getLogRecordFactory()
        def factory(*args, **kwargs):
            if not done:
                done.append(1)
                multiqueue()
            return make(*args, **kwargs)
        logging.setLogRecordFactory(factory)
    """,
    "filter": """
        def search_once(record):
            if not done:
                done.append(1)
                multiqueue()
            return True
        logging.getLogger("halvex_base.search").addFilter(search_once)
    """,
    "handler": """
        class Searching(logging.Handler):
            def emit(self, record):
                if not done:
                    done.append(1)
                    multiqueue()
        logging.getLogger("halvex_base").addHandler(Searching())
    """,
}


@pytest.mark.parametrize("hook", HOOKS)
def test_a_hook_that_searches_while_a_record_is_forwarded(hook):
    code = SETUP + "done = []\n" + HOOKS[hook].replace("\n        ", "\n") + """
plan, stats = hx.bfs_search(space(3), TIME_LIMIT)
print("bfs", plan, stats["expanded_states"])
"""
    run = run_child(code)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["bfs None 9"]
    # The nested search's records and the outer one's all arrive, each under its own logger.
    assert "halvex_base.multiqueue multiqueue_search: queues=1" in run.stderr
    assert "halvex_base.search bfs: no solution found" in run.stderr
    assert "Exception ignored" not in run.stderr


def test_a_thread_logs_to_a_new_target_while_another_record_is_in_flight():
    # The worker's first record is the first the engine sends at all, so its target is the only one
    # cached. While that record is inside the record factory (which waits, letting go of the
    # interpreter lock), the main thread's multi-queue search adds a second target to the cache; then
    # the worker's record carries on to its handlers.
    code = SETUP + """
in_flight, added = threading.Event(), threading.Event()
make = logging.getLogRecordFactory()
def factory(*args, **kwargs):
    if threading.current_thread() is worker and not in_flight.is_set():
        in_flight.set()
        assert added.wait(60)
    return make(*args, **kwargs)
logging.setLogRecordFactory(factory)
worker = threading.Thread(target=lambda: print("bfs", hx.bfs_search(space(3), TIME_LIMIT)[0]))
worker.start()
assert in_flight.wait(60)
try:
    multiqueue()
finally:
    added.set()
    worker.join()
print("done")
"""
    run = run_child(code)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines() == ["bfs None", "done"]
    assert "halvex_base.search bfs: no solution found" in run.stderr
    assert "Exception ignored" not in run.stderr
