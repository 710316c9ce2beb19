"""A search whose heuristic is a Python callable, on one task, in a process of its own: calls of the
callable per second, expansions per second and the peak resident bytes per state the search stored.

  PYTHONPATH=build/python /usr/bin/python3 bench/tasks/python_memory.py TASK [--search NAME]
      [--limit S] [--heuristic blind|zero] [--read-paths] [--calls N] [--tasks-dir DIR]

TASK is a grounded task of ../shared/bench-tasks (file name without .json) or one of the synthetic
numeric tasks "counters-16" and "counters-16-bools-200" (synthetic_tasks.py, the same tasks as the
C++ benchmark's). The callable is `blind` on a grounded task (0 on goal states, 1 elsewhere, through
`ss.goal_reached`) and `zero` on a synthetic one (0 everywhere: their goal never holds, so a goal
test would only add its cost); --heuristic picks either for any task. With --read-paths the callable
also reads `state.path` at every call. With --calls N the callable ends the search at its N+1-th
call (end=stopped), so that every build does the same work (for counting instructions).

Without --search: A* only, stopped by its time limit, and one line in the original format
(task, end, read_paths, calls, eval_per_s, peak_bytes_per_state, path_steps_read), with the
figures described below for astar.

With --search NAME, one of
  astar, gbfs, wastar (weight 0.8: priority 0.2 g + 0.8 h), astar_mb, gbfs_mb (the memory-bounded
  variants), ehc, multiqueue (the same Heuristic in two pairs, (h, 0.5) and (h, 1.0): an A* queue
  and a greedy queue), bfs, dfs (no heuristic),
one line of `key=value` figures:
- end: solved, no plan, limit (TimeoutError) or stopped (bfs and dfs, see below).
- calls, eval_per_s: calls of the callable, and calls per second from the search's start to the
  last call (a search stopped by its limit is measured up to it, not through its return).
- expanded, exp_per_s: the expansion count of the last record the search logged and the seconds from
  the search's start to that record. Searches log a progress record every 10,000 expansions (debug
  level, which this script turns on for the `halvex_base` loggers only: one Python call per 10,000
  expansions, too few to show in any rate), and a record when they find a goal or none; hill-climbing logs no progress records, only one per improvement of h, so an ehc run
  that times out within its first phase has no expansion figure ("-").
- stored, per, peak_bytes_per_state: the growth of the peak resident size over the search (from
  just before the call to just after it returns or raises), divided by `stored`, which counts:
    astar, gbfs, wastar: the calls (each state they store is scored once; a duplicate is dropped
      before it is scored);                                            per=stored
    multiqueue: the calls / 2 (each stored state is scored once per pair); per=stored
    astar_mb, gbfs_mb: the calls (each scored state is queued, and a full queue of 400,000 drops
      the worst; the figure falls as a run goes longer: compare runs of one limit); per=scored
    ehc: the calls (a state may be scored more than once within a phase, and each phase frees its
      states: a lower bound of the bytes per state held);             per=scored
    bfs, dfs: the most states held at once: the largest open count of the progress records (the
      queue frees an expanded state's slot, so what the search holds is its frontier, plus the
      path nodes the frontier shares, which this figure spreads over it; dividing by the states
      generated would make a depth-first search, which frees nearly all it makes, look free);
      per=held. generated= and open= are the counts at the end.
  For bfs and dfs the counts come from progress records, so that the resident peak and the counts
  belong to the same moment: the search is ended from the logging handler at the first progress
  record after the limit (end=stopped), with a time limit of twice that plus 10 s as a backstop; a
  bfs or dfs run that ends otherwise has no bytes-per-state figure ("-"). The records come every
  10,000 expansions, at the same counts in any build, so a peak between two of them is missed alike.
"""

import argparse
import logging
import os
import re
import resource
import sys
import time

import halvex as hx
from grounded_task import GroundedTask
from synthetic_tasks import SHAPES as SYNTHETIC, SyntheticTask

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
WASTAR_WEIGHT = 0.8
MULTIQUEUE_WEIGHTS = (0.5, 1.0)
SEARCHES = ["astar", "gbfs", "wastar", "astar_mb", "gbfs_mb", "ehc", "multiqueue", "bfs", "dfs"]


class StopAtRecord(BaseException):
    """Ends a search from inside its logging: not an Exception, so the module lets it through."""


class SearchRecords(logging.Handler):
    """Keeps the time and counts of the last search record that carries an expansion count; with
    `stop_at` set, raises StopAtRecord at the first progress record from that time on."""

    COUNTS = re.compile(r"expanded=(\d+)(?: generated=(\d+) open=(\d+))?")

    def __init__(self, stop_at=None):
        super().__init__(logging.DEBUG)
        self.stop_at = stop_at
        self.time = self.expanded = self.generated = self.open = None
        self.max_open = 0

    def emit(self, record):
        now = time.perf_counter()
        m = self.COUNTS.search(record.getMessage())
        if not m:
            return
        self.time, self.expanded = now, int(m.group(1))
        if m.group(2) is not None:
            self.generated, self.open = int(m.group(2)), int(m.group(3))
            self.max_open = max(self.max_open, self.open)
            if self.stop_at is not None and now >= self.stop_at:
                raise StopAtRecord


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def warn_if_peak_above_resident():
    """The growth is measured from the peak before the search: a higher peak left by loading the task
    would hide part of the search's memory."""
    with open("/proc/self/status") as f:
        kib = {k: int(v.split()[0]) for k, v in (line.split(":", 1) for line in f) if k in ("VmHWM", "VmRSS")}
    if kib.get("VmHWM", 0) - kib.get("VmRSS", 0) > 1024:
        print(f"warning: peak resident size {kib['VmHWM']} KiB above the resident {kib['VmRSS']} KiB "
              "before the search: bytes per state understated", file=sys.stderr)


def load_task(args):
    if args.task in SYNTHETIC:
        return SyntheticTask(args.task).search_space(), "zero"
    return GroundedTask(hx, os.path.join(args.tasks_dir, args.task + ".json")).search_space(), "blind"


class Callable:
    """The Python heuristic: counts its calls and notes the time of the last one."""

    def __init__(self, ss, blind, read_paths, max_calls=None):
        self.ss, self.blind, self.read_paths, self.max_calls = ss, blind, read_paths, max_calls
        self.calls = self.steps = 0
        self.last = None

    def __call__(self, state):
        if self.max_calls is not None and self.calls >= self.max_calls:
            raise StopAtRecord
        self.calls += 1
        if self.read_paths:
            self.steps += len(state.path)
        h = 0.0 if not self.blind or self.ss.goal_reached(state) else 1.0
        self.last = time.perf_counter()
        return h


def search_call(name, ss, heuristic, limit):
    """The search `name` as a call of no arguments, and its time limit."""
    if name in ("bfs", "dfs"):
        backstop = 2 * limit + 10
        return (lambda: getattr(hx, name + "_search")(ss, timeout=backstop)), backstop
    calls = {
        "astar": lambda: hx.astar_search(ss, heuristic, timeout=limit),
        "gbfs": lambda: hx.gbfs_search(ss, heuristic, timeout=limit),
        "wastar": lambda: hx.wastar_search(ss, heuristic, WASTAR_WEIGHT, timeout=limit),
        "astar_mb": lambda: hx.astar_search_memory_bounded(ss, heuristic, timeout=limit),
        "gbfs_mb": lambda: hx.gbfs_search_memory_bounded(ss, heuristic, timeout=limit),
        "ehc": lambda: hx.ehc_search(ss, heuristic, timeout=limit),
        "multiqueue": lambda: hx.multiqueue_search(ss, [(heuristic, w) for w in MULTIQUEUE_WEIGHTS],
                                                   timeout=limit),
    }
    return calls[name], limit


def run(call):
    """Runs the search; its end and, for a finished one, its expansion count."""
    try:
        plan, stats = call()
        return ("solved" if plan is not None else "no plan"), int(stats["expanded_states"])
    except TimeoutError:
        return "limit", None
    except StopAtRecord:
        return "stopped", None


def legacy(args, ss, h):
    heuristic = hx.Heuristic.custom(h, False)
    before = peak_kib()
    start = time.perf_counter()
    end, _ = run(lambda: hx.astar_search(ss, heuristic, timeout=args.limit))
    peak = peak_kib()
    seconds = (h.last or start) - start
    print(f"task={args.task} end={end} read_paths={int(args.read_paths)} calls={h.calls} "
          f"eval_per_s={h.calls / seconds if seconds > 0 else 0:.0f} "
          f"peak_bytes_per_state={(peak - before) * 1024 / max(h.calls, 1):.1f} path_steps_read={h.steps}")


def measured(args, ss, h):
    blind_search = args.search in ("bfs", "dfs")
    heuristic = None if blind_search else hx.Heuristic.custom(h, False)
    call, timeout = search_call(args.search, ss, heuristic, args.limit)
    records = SearchRecords()
    logger = logging.getLogger("halvex_base")
    logger.setLevel(logging.DEBUG)  # before the first search: the module reads each level once
    logger.propagate = False
    logger.addHandler(records)

    warn_if_peak_above_resident()
    before = peak_kib()
    start = time.perf_counter()
    records.stop_at = start + args.limit if blind_search else None
    end, expanded = run(call)
    peak = peak_kib()
    returned = time.perf_counter()

    def rate(count, at):
        return f"{count / (at - start):.0f}" if count is not None and at is not None and at > start else "-"

    if expanded is not None:  # finished: the statistics are exact, and the goal record is its end
        exp_rate = rate(expanded, records.time if records.expanded == expanded else returned)
    else:
        expanded, exp_rate = records.expanded, rate(records.expanded, records.time)
    if blind_search:
        # Only a stopped run has counts of the moment its peak was measured at.
        stored, per = (records.max_open if end == "stopped" else None), "held"
        calls = eval_rate = "-"
        seconds = (records.time if end == "stopped" else returned) - start
    else:
        stored = h.calls // len(MULTIQUEUE_WEIGHTS) if args.search == "multiqueue" else h.calls
        per = "scored" if args.search in ("astar_mb", "gbfs_mb", "ehc") else "stored"
        calls, eval_rate = h.calls, rate(h.calls, h.last)
        seconds = (h.last or start) - start
    per_state = f"{(peak - before) * 1024 / stored:.1f}" if stored else "-"
    extra = f" generated={records.generated} open={records.open}" if blind_search else ""
    print(f"task={args.task} search={args.search} heuristic={'-' if blind_search else args.heuristic} "
          f"end={end} limit={args.limit:g} timeout={timeout:g} seconds={seconds:.3f} calls={calls} "
          f"eval_per_s={eval_rate} expanded={'-' if expanded is None else expanded} exp_per_s={exp_rate}"
          f"{extra} stored={stored if stored is not None else '-'} per={per} peak_growth_kib={peak - before} "
          f"peak_bytes_per_state={per_state} read_paths={int(args.read_paths)} path_steps_read={h.steps}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("task")
    p.add_argument("--search", choices=SEARCHES)
    p.add_argument("--limit", type=float, default=10.0)
    p.add_argument("--heuristic", choices=["blind", "zero"], help="default: blind on grounded tasks, "
                   "zero on synthetic ones")
    p.add_argument("--read-paths", action="store_true")
    p.add_argument("--calls", type=int, help="stop the search at this many calls (end=stopped): the same "
                   "work on every build, for counting instructions")
    p.add_argument("--tasks-dir", default=os.path.join(ROOT, "..", "shared", "bench-tasks"))
    args = p.parse_args()
    if args.read_paths and args.search in ("bfs", "dfs"):
        p.error("--read-paths needs a search with a heuristic")

    ss, default_heuristic = load_task(args)
    args.heuristic = args.heuristic or default_heuristic
    h = Callable(ss, args.heuristic == "blind", args.read_paths, args.calls)
    (measured if args.search else legacy)(args, ss, h)


if __name__ == "__main__":
    main()
