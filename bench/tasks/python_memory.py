"""A* with a Python blind heuristic (0 on goal states, 1 elsewhere) on one grounded task, in a process
of its own: calls of the callable per second and the peak resident bytes per state it scored (each
state A* stores is scored once; the growth of the peak resident size over the search, divided by
the calls). With --read-paths the callable also reads `state.path` at every call.

  PYTHONPATH=build/python:bench/tasks /usr/bin/python3 bench/tasks/python_memory.py TASK [--limit S]
      [--read-paths] [--tasks-dir DIR]

Prints one line of `key=value` figures.
"""

import argparse
import os
import resource
import time

import halvex as hx
from grounded_task import GroundedTask

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("task")
    p.add_argument("--limit", type=float, default=10.0)
    p.add_argument("--read-paths", action="store_true")
    p.add_argument("--tasks-dir", default=os.path.join(ROOT, "..", "shared", "bench-tasks"))
    args = p.parse_args()

    task = GroundedTask(hx, os.path.join(args.tasks_dir, args.task + ".json"))
    ss = task.search_space()
    calls = 0
    steps = 0
    last = None

    def blind(state):
        nonlocal calls, steps, last
        calls += 1
        if args.read_paths:
            steps += len(state.path)
        h = 0.0 if ss.goal_reached(state) else 1.0
        last = time.perf_counter()
        return h

    heuristic = hx.Heuristic.custom(blind, False)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    try:
        plan, _ = hx.astar_search(ss, heuristic, timeout=args.limit)
        end = "solved" if plan is not None else "no plan"
    except TimeoutError:
        end = "limit"
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    seconds = (last or start) - start
    print(f"task={args.task} end={end} read_paths={int(args.read_paths)} calls={calls} "
          f"eval_per_s={calls / seconds if seconds > 0 else 0:.0f} "
          f"peak_bytes_per_state={(peak - before) * 1024 / max(calls, 1):.1f} path_steps_read={steps}")


if __name__ == "__main__":
    main()
