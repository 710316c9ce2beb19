"""How late a search's TimeoutError reaches the caller: the overshoot, i.e. the time the search call
returned minus its time limit, per search kind, heuristic and limit, on a task too large to finish.

Each (search, heuristic) row runs in a fresh interpreter that builds the task once and then runs
the search at each limit in turn, in the same process, as a caller looping over searches would. The
overshoot is taken with time.perf_counter() right around the call; the first statement after the
call is that reading, so no later Python code is counted.

Beside the overshoot the table shows the time one heuristic evaluation takes on the initial state
(the mean of a few `Heuristic.eval` calls), since a limit may be overrun by up to one evaluation.

The task is read from the benchmark tasks folder (../shared/bench-tasks beside the repository, or
--tasks DIR) and built as that folder's README shows: one Bool fluent per fact, one action per
operator with a single event whose condition is the conjunction of its preconditions.

Run by `make bench` as: PYTHONPATH=build/python:bench/tasks /usr/bin/python3 bench/tasks/bench_timeout.py
Options: --task NAME (default transport-task08.json), --limits 0.05,0.2,1, --repeat N (runs per
limit; the median and the worst overshoot are reported; default 5), --output PATH (a markdown table), --only KIND.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DEFAULT_TASKS = os.path.join(os.path.dirname(ROOT), "shared", "bench-tasks")

# (label, search function, heuristic use): "none" for the blind searches, "one" for a single
# heuristic, "bounded" for the memory-bounded A*, "pairs" for the multi-queue search.
KINDS = [
    ("bfs", "bfs_search", "none"),
    ("dfs", "dfs_search", "none"),
    ("ehc", "ehc_search", "one"),
    ("astar", "astar_search", "one"),
    ("gbfs", "gbfs_search", "one"),
    ("astar memory-bounded", "astar_search_memory_bounded", "one"),
    ("multiqueue", "multiqueue_search", "pairs"),
]
HEURISTICS = ["python", "hff"]


def build_task(hx, path):
    """The search space, the goal-aware trivial Python heuristic and hff of one benchmark task."""
    from grounded_task import GroundedTask

    task = GroundedTask(hx, path)
    ss = task.search_space()
    heuristics = {
        "python": lambda: hx.Heuristic.custom(lambda s: 0.0 if ss.goal_reached(s) else 1.0, False),
        "hff": lambda: task.delete_relaxation("hff"),
    }
    return ss, heuristics


def run_row(args):
    """Child process: one (search, heuristic) row; prints one JSON line."""
    import halvex as hx

    label, function, use = next(k for k in KINDS if k[0] == args.kind)
    ss, heuristics = build_task(hx, os.path.join(args.tasks, args.task))
    search = getattr(hx, function)
    h = heuristics[args.heuristic]() if use != "none" else None
    eval_ms = None
    if h is not None:
        initial = ss.initial_state()
        h.eval(initial, ss)
        start = time.perf_counter()
        for _ in range(5):
            h.eval(initial, ss)
        eval_ms = (time.perf_counter() - start) / 5 * 1000
    out = {"kind": label, "heuristic": args.heuristic if h is not None else "-", "eval_ms": eval_ms, "overshoot": {}}
    for limit in args.limits:
        runs = []
        for _ in range(args.repeat):
            if use == "none":
                call = lambda: search(ss, timeout=limit)  # noqa: E731
            elif use == "pairs":
                call = lambda: search(ss, [(h, 0.5), (h, 1.0)], timeout=limit)  # noqa: E731
            else:
                call = lambda: search(ss, h, timeout=limit)  # noqa: E731
            start = time.perf_counter()
            try:
                call()
                end = time.perf_counter()
                over = None  # finished within the limit: no overshoot to speak of
            except TimeoutError:
                end = time.perf_counter()
                over = (end - start - limit) * 1000
            runs.append(over)
        # None when some run finished within the limit.
        out["overshoot"][str(limit)] = None if None in runs else sorted(runs)
    print(json.dumps(out), flush=True)


def fmt_ms(runs):
    """The median and the worst of the runs' overshoots."""
    if runs is None:
        return "finished"
    return f"{runs[len(runs) // 2]:.1f} / {runs[-1]:.1f}"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--task", default="transport-task08.json")
    p.add_argument("--tasks", default=DEFAULT_TASKS)
    p.add_argument("--limits", default="0.05,0.2,1")
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--output")
    p.add_argument("--only", help="one search kind label")
    p.add_argument("--kind", help=argparse.SUPPRESS)
    p.add_argument("--heuristic", help=argparse.SUPPRESS)
    args = p.parse_args()
    args.limits = [float(x) for x in args.limits.split(",")]
    if args.kind:
        run_row(args)
        return
    if not os.path.exists(os.path.join(args.tasks, args.task)):
        sys.exit(f"bench_timeout: no task {args.task} in {args.tasks} (give --tasks DIR)")

    rows = []
    for label, _, use in KINDS:
        if args.only and label != args.only:
            continue
        for heuristic in (HEURISTICS if use != "none" else ["python"]):
            cmd = [sys.executable, __file__, "--kind", label, "--heuristic", heuristic, "--task", args.task,
                   "--tasks", args.tasks, "--limits", ",".join(map(str, args.limits)), "--repeat", str(args.repeat)]
            done = subprocess.run(cmd, capture_output=True, text=True, env=os.environ)
            if done.returncode != 0:
                sys.exit(f"bench_timeout: {label}/{heuristic} failed:\n{done.stderr}")
            row = json.loads(done.stdout.strip().splitlines()[-1])
            rows.append(row)
            print(f"{row['kind']:<22} {row['heuristic']:<7} "
                  + " ".join(f"{fmt_ms(row['overshoot'][str(l)]):>15}" for l in args.limits), flush=True)

    head = ["search", "heuristic", "one eval ms"] + [f"overshoot ms at {l:g} s" for l in args.limits]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * 2 + "--:|" * (len(head) - 2)]
    for row in rows:
        ev = "" if row["eval_ms"] is None else f"{row['eval_ms']:.2f}"
        cells = [row["kind"], row["heuristic"], ev] + [fmt_ms(row["overshoot"][str(l)]) for l in args.limits]
        lines.append("| " + " | ".join(cells) + " |")
    table = "\n".join(lines)
    print()
    print(f"task {args.task}, overshoot in ms: median / worst of {args.repeat} run(s) per limit")
    print(table)
    if args.output:
        with open(args.output, "w") as f:
            f.write(table + "\n")


if __name__ == "__main__":
    main()
