"""Searches of shapes the grounded tasks do not have, through the module, one figure set per run:

- `ehc`: a counter task (one integer fluent x from 0 to N by +1 while x < N, goal N <= x) under
  enforced hill-climbing whose heuristic improves at every step, so each step is a phase: the
  search's seconds, with a Python callable N - x and with the built-in hadd.
- `values`: one integer fluent, actions x := 2x and x := 2x + 1 from 40000, a goal never met, A*
  with a Python heuristic that returns 0, stopped by its time limit: every state holds a new value,
  so the values a search interns outrun any small table of codes. Figures: states expanded; peak
  bytes per stored state (growth of the peak resident size over the states generated, which are all
  distinct here); the longest pause between two progress records (10,000 expansions apart); how late
  the TimeoutError came; and, for a few seconds after the search, the longest time another Python
  thread waited for the interpreter lock while the search's states were freed.
- `deep`: the counter task of `ehc`, searched by `gbfs`, `astar` or `dfs` (a Python heuristic
  N - x, which with `reads` also reads `state.path` at every call; dfs is blind): a plan of N
  steps, each state's path as long as its depth. Figures: the search's seconds and the path steps
  the heuristic read.
- `temporal`: two durative actions, one adding 1 to x at its end (duration 1), the other 1 to y
  (duration 2), goal N <= x and N <= y, searched by `astar`, `ehc` or `bfs` (a Python heuristic
  (N - x) + (N - y), clipped at 0, and weak equality; bfs is blind): every state carries its
  temporal network, which grows with its plan. Figures: the search's seconds, states expanded, plan length.
- `counters64`: 64 integer counters x_0..x_63 from 0, action i: x_i += 1, goal 60000 <= x_0, A*
  with the built-in hmax (`hmax`) or a Python heuristic max(0, 60000 - x_0) (`py`): the search
  walks x_0 straight up and stores about 3.84 M states, and past x_0 = 16383 only x_0's values
  outrun the 2-byte codes. Figures: seconds, states expanded, peak resident size, and with `py` the
  longest pause between two heuristic calls. `cap` runs it under a 2 GiB address-space cap and
  reports solved or MemoryError; `late` (with `py`) first runs it without a limit to find the
  longest pause, then again with a time limit 10 ms inside it (the heuristic waits until then at
  the call before the pause), and reports how late the TimeoutError came.

Run one shape per process (the peak resident size is the process's):
  PYTHONPATH=build/python:bench/tasks /usr/bin/python3 bench/tasks/unusual_shapes.py ehc py 40000
  PYTHONPATH=build/python:bench/tasks /usr/bin/python3 bench/tasks/unusual_shapes.py ehc hadd 40000
  PYTHONPATH=build/python:bench/tasks /usr/bin/python3 bench/tasks/unusual_shapes.py values 8
  PYTHONPATH=build/python:bench/tasks /usr/bin/python3 bench/tasks/unusual_shapes.py deep gbfs 100000 reads
  PYTHONPATH=build/python:bench/tasks /usr/bin/python3 bench/tasks/unusual_shapes.py temporal ehc 200
  PYTHONPATH=build/python:bench/tasks /usr/bin/python3 bench/tasks/unusual_shapes.py counters64 py [cap|late]
Each prints one line of `key=value` figures.
"""

import logging
import resource
import sys
import threading
import time

import halvex as hx
from halvex import Action, Effect, Event, SearchSpace, Timing


def op(kind, *operands):
    """`kind` over operand expressions (lists of nodes in post-order)."""
    nodes, roots = [], []
    for operand in operands:
        nodes += hx.shift_expression(operand, len(nodes))
        roots.append(len(nodes) - 1)
    return nodes + [hx.make_operator_node(kind, roots)]


def num(v):
    return [hx.make_int_constant_node(v)]


X = [hx.make_fluent_node(0)]
TRUE = [hx.make_bool_constant_node(True)]


def space(actions_effects, start, goal, conditions=None):
    """A task of one integer fluent: one action per effect expression on it."""
    actions, events = [], {}
    for k, value in enumerate(actions_effects):
        a = Action(k)
        cond = conditions[k] if conditions else TRUE
        events[a] = [(Timing(True, 0), Event(a, 0, cond, [], [], [Effect(0, value)]))]
        actions.append(a)
    ss = SearchSpace([None] * len(actions), events, actions, None, None, None,
                     initial_state=num(start), goal=goal)
    return ss, actions, events


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def ehc(kind, n):
    goal = op("<=", num(n), X)
    ss, actions, events = space([op("+", X, num(1))], 0, goal, [op("<", X, num(n))])
    if kind == "py":
        h = hx.Heuristic.custom(lambda s: float(n - s.get_value(0).int_constant), False)
    else:
        h = hx.Heuristic.hadd(actions=actions, fluent_types=["int"], objects={}, events=events, goals=goal,
                              internal_caching=True, cache_value_in_state=False,
                              inadmissible_numeric_heuristic_variant=False)
    start = time.perf_counter()
    plan, stats = hx.ehc_search(ss, h, timeout=600)
    seconds = time.perf_counter() - start
    assert len(plan) == n and stats["expanded_states"] == str(n + 1)
    print(f"shape=ehc heuristic={kind} n={n} seconds={seconds:.3f}")


class Progress(logging.Handler):
    """Notes the time and the generated count of every progress record."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.times, self.generated = [], 0

    def emit(self, record):
        message = record.getMessage()
        if "generated=" in message:
            self.times.append(time.perf_counter())
            self.generated = int(message.split("generated=")[1].split()[0])


def lock_waits(seconds, out):
    """Another Python thread: the longest gap between two of its 1 ms sleeps, for `seconds`."""
    end = time.perf_counter() + seconds
    last = time.perf_counter()
    longest = 0.0
    while last < end:
        time.sleep(0.001)
        now = time.perf_counter()
        longest = max(longest, now - last)
        last = now
    out.append(longest)


def values(limit):
    ss, _, _ = space([op("*", num(2), X), op("+", op("*", num(2), X), num(1))], 40000,
                     op("<", X, num(0)))
    h = hx.Heuristic.custom(lambda s: 0.0, False)
    logger = logging.getLogger("halvex_base.search")
    logger.setLevel(logging.DEBUG)
    progress = Progress()
    logger.addHandler(progress)
    before = peak_kib()
    start = time.perf_counter()
    try:
        hx.astar_search(ss, h, timeout=limit)
        raise SystemExit("the search was meant to run into its time limit")
    except TimeoutError:
        ended = time.perf_counter()
    peak = peak_kib()
    # The time another thread waits for the lock while the finished search is freed.
    waits = []
    watcher = threading.Thread(target=lock_waits, args=(4.0, waits))
    watcher.start()
    watcher.join()
    marks = [start] + progress.times + [ended]
    longest_pause = max(b - a for a, b in zip(marks, marks[1:]))
    expanded = 10000 * len(progress.times)
    stored = max(progress.generated, 1)
    print(f"shape=values limit={limit} expanded_at_last_record={expanded} "
          f"peak_bytes_per_state={(peak - before) * 1024 / stored:.1f} "
          f"longest_pause={longest_pause:.3f} timeout_late={ended - start - limit:.3f} "
          f"longest_lock_wait_after={waits[0]:.3f}")


def deep(search, n, reads):
    goal = op("<=", num(n), X)
    ss, _, _ = space([op("+", X, num(1))], 0, goal, [op("<", X, num(n))])
    read = [0]

    def h(s):
        if reads:
            read[0] += len(s.path)
        return float(n - s.get_value(0).int_constant)

    heuristic = hx.Heuristic.custom(h, False)
    start = time.perf_counter()
    if search == "dfs":
        plan, _ = hx.dfs_search(ss, timeout=600)
    elif search == "astar":
        plan, _ = hx.astar_search(ss, heuristic, timeout=600)
    else:
        plan, _ = hx.gbfs_search(ss, heuristic, timeout=600)
    seconds = time.perf_counter() - start
    assert len(plan) == n
    print(f"shape=deep search={search} n={n} reads={int(reads)} seconds={seconds:.3f} path_steps_read={read[0]}")


def temporal(search, n):
    x, y = [hx.make_fluent_node(0)], [hx.make_fluent_node(1)]
    actions, events, durations = [], {}, []
    for k, (fluent, length) in enumerate(((x, 1), (y, 2))):
        a = Action(k)
        events[a] = [(Timing(True, 0), Event(a, 0, TRUE, [], [], [])),
                     (Timing(False, 0), Event(a, 1, TRUE, [], [], [Effect(k, op("+", fluent, num(1)))]))]
        durations.append((num(length), num(length), False, False))
        actions.append(a)
    goal = op("and", op("<=", num(n), x), op("<=", num(n), y))
    ss = SearchSpace(durations, events, actions, None, None, None, initial_state=num(0) + num(0), goal=goal)
    h = hx.Heuristic.custom(lambda s: float(max(0, n - s.get_value(0).int_constant) +
                                            max(0, n - s.get_value(1).int_constant)), False)
    start = time.perf_counter()
    if search == "astar":
        plan, stats = hx.astar_search(ss, h, timeout=600, weak_equality=True)
    elif search == "ehc":
        plan, stats = hx.ehc_search(ss, h, timeout=600, weak_equality=True)
    else:
        plan, stats = hx.bfs_search(ss, timeout=600)
    seconds = time.perf_counter() - start
    print(f"shape=temporal search={search} n={n} seconds={seconds:.3f} expanded={stats['expanded_states']} "
          f"plan_length={len(plan)}")


COUNTERS, COUNTER_GOAL = 64, 60000


def counters64_task():
    fluents = [[hx.make_fluent_node(i)] for i in range(COUNTERS)]
    actions, events = [], {}
    for i, x in enumerate(fluents):
        a = Action(i)
        events[a] = [(Timing(True, 0), Event(a, 0, TRUE, [], [], [Effect(i, op("+", x, num(1)))]))]
        actions.append(a)
    goal = op("<=", num(COUNTER_GOAL), fluents[0])
    ss = SearchSpace([None] * COUNTERS, events, actions, None, None, None,
                     initial_state=sum((num(0) for _ in range(COUNTERS)), []), goal=goal)
    return ss, actions, events, goal


class PausingHeuristic:
    """max(0, N - x_0), noting the time of every call; with `wait` = (call, until) it waits at that
    call until `until` seconds after `start`."""

    def __init__(self, wait=None):
        self.times, self.wait, self.start = [], wait, None

    def __call__(self, s):
        now = time.perf_counter()
        self.times.append(now)
        if self.wait and len(self.times) == self.wait[0]:
            while time.perf_counter() - self.start < self.wait[1]:
                pass
        return float(max(0, COUNTER_GOAL - s.get_value(0).int_constant))


def counters64(kind, mode):
    ss, actions, events, goal = counters64_task()
    if mode == "cap":
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, resource.RLIM_INFINITY))

    def run(heuristic_calls=None, timeout=600):
        if kind == "py":
            h = hx.Heuristic.custom(heuristic_calls, False)
        else:
            h = hx.Heuristic.hmax(actions=actions, fluent_types=["int"] * COUNTERS, objects={}, events=events,
                                  goals=goal, internal_caching=False, cache_value_in_state=False,
                                  inadmissible_numeric_heuristic_variant=False)
        start = time.perf_counter()
        if heuristic_calls:
            heuristic_calls.start = start
        try:
            plan, stats = hx.astar_search(ss, h, timeout=timeout)
            outcome = "solved"
        except (MemoryError, TimeoutError) as e:
            plan, stats, outcome = None, None, type(e).__name__
        return outcome, start, time.perf_counter(), plan, stats

    calls = PausingHeuristic() if kind == "py" else None
    outcome, start, ended, plan, stats = run(calls)
    figures = f"shape=counters64 heuristic={kind} mode={mode or 'plain'} outcome={outcome} seconds={ended - start:.3f}"
    if plan is not None:
        assert len(plan) == COUNTER_GOAL
        figures += f" expanded={stats['expanded_states']}"
    figures += f" peak_rss_mib={peak_kib() / 1024:.0f}"
    if calls:
        marks = [start] + calls.times + [ended]
        gaps = [b - a for a, b in zip(marks, marks[1:])]
        longest = max(range(len(gaps)), key=gaps.__getitem__)
        figures += f" longest_pause={gaps[longest]:.3f} pause_after_call={longest} pause_at={marks[longest] - start:.3f}"
        if mode == "late":
            # Again, with the limit 10 ms into that pause: the heuristic waits at the call before
            # it until then. Allow for a slower second run, and for a pause that ends the search.
            calls_before = longest
            limit = 1.25 * (marks[longest] - start) + 1.0
            again = PausingHeuristic((calls_before, limit - 0.010))
            outcome, start, ended, _, _ = run(again, timeout=limit)
            figures += f" late_outcome={outcome} timeout_late={ended - start - limit:.3f}"
    print(figures)


if __name__ == "__main__":
    if sys.argv[1] == "counters64":
        counters64(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "")
        sys.exit(0)
    if sys.argv[1] == "ehc":
        ehc(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "deep":
        deep(sys.argv[2], int(sys.argv[3]), len(sys.argv) > 4 and sys.argv[4] == "reads")
    elif sys.argv[1] == "temporal":
        temporal(sys.argv[2], int(sys.argv[3]))
    else:
        values(float(sys.argv[2]))
