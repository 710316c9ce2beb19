"""How late a time limit that falls inside a search's longest pause is noticed.

The task (unusual_shapes.py's `values` shape): one integer fluent, actions x := 2x and x := 2x + 1
from 40000, a goal never met, A* with a Python heuristic that returns 0: every state is new, so the seen set grows through all its sizes
(at 13.8 M states placing every id again takes most of a second).

Each run is a fresh interpreter. The first, without a limit, notes the time of every heuristic call
and stops the search (by raising from the heuristic) after --calls calls: it reports the longest
pause between two calls and the call it came before, and every pause over 50 ms. The second puts a
limit inside that pause: it runs the same search with a limit of L seconds, and at the call before
the pause the heuristic waits until --margin seconds before L, so the limit passes just after the
pause has begun. It reports how late TimeoutError came (the call's return minus the start plus L).

Builds are compared run by run in turn (old, new, old, new, ...), each child pinned to --cpu:
  /usr/bin/python3 bench/tasks/growth_timeout.py --build old=/path/to/old/build/python \\
      --build new=build/python --repeat 3
Each run prints one line of `key=value` figures; --output PATH also writes them as a markdown table.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class Stop(Exception):
    """Ends the first run's search after its calls."""


def task():
    """The search space of unusual_shapes.py's `values` shape."""
    from unusual_shapes import X, num, op, space

    ss, _, _ = space([op("*", num(2), X), op("+", op("*", num(2), X), num(1))], 40000, op("<", X, num(0)))
    return ss


def child_pauses(calls):
    """First run: the longest pause between two heuristic calls, without a limit."""
    import halvex as hx

    ss = task()
    clock = time.perf_counter
    state = {"n": 0, "last": 0.0, "longest": 0.0, "at": 0, "at_time": 0.0, "long": []}
    start = clock()

    def h(_s):
        now = clock()
        n = state["n"] = state["n"] + 1
        gap = now - state["last"]
        state["last"] = now
        if n > 1 and gap > 0.05:
            state["long"].append((n, round(gap, 3)))
        if n > 1 and gap > state["longest"]:
            state["longest"], state["at"], state["at_time"] = gap, n, now - start
        if n >= calls:
            raise Stop
        return 0.0

    state["last"] = start
    try:
        hx.astar_search(ss, hx.Heuristic.custom(h, False))
    except Stop:
        pass
    seconds = clock() - start
    return {"calls": state["n"], "seconds": round(seconds, 2), "longest_pause": round(state["longest"], 3),
            "before_call": state["at"], "at_second": round(state["at_time"], 2), "pauses_over_50ms": state["long"]}


def child_late(before_call, limit, margin):
    """Second run: the limit falls `margin` seconds after the pause before call `before_call` began."""
    import halvex as hx

    ss = task()
    clock = time.perf_counter
    calls = [0]
    start = clock()
    deadline = start + limit

    def h(_s):
        calls[0] += 1
        if calls[0] == before_call - 1:
            while clock() < deadline - margin:
                time.sleep(min(0.01, max(0.0, deadline - margin - clock())))
        return 0.0

    outcome = "no TimeoutError"
    try:
        hx.astar_search(ss, hx.Heuristic.custom(h, False), timeout=limit)
    except TimeoutError:
        outcome = "TimeoutError"
    returned = clock()
    return {"outcome": outcome, "late": round(returned - deadline, 4), "calls_before_it": calls[0]}


def run_child(pythonpath, cpu, argv):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    cmd = ["taskset", "-c", str(cpu), sys.executable, os.path.abspath(__file__)] + argv
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", default=[], help="LABEL=PATH of a build's python folder")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--calls", type=int, default=14_500_000)
    parser.add_argument("--margin", type=float, default=0.01)
    parser.add_argument("--cpu", type=int, default=6)
    parser.add_argument("--output")
    parser.add_argument("--child", choices=["pauses", "late"])
    parser.add_argument("--before-call", type=int)
    parser.add_argument("--limit", type=float)
    args = parser.parse_args()

    if args.child == "pauses":
        print(json.dumps(child_pauses(args.calls)))
        return
    if args.child == "late":
        print(json.dumps(child_late(args.before_call, args.limit, args.margin)))
        return

    builds = [b.split("=", 1) for b in args.build] or [["new", os.path.join(os.path.dirname(os.path.dirname(HERE)),
                                                                           "build", "python")]]
    rows = []
    for run in range(args.repeat):
        for label, path in builds:
            pauses = run_child(path, args.cpu, ["--child", "pauses", "--calls", str(args.calls)])
            # Room for the calls before the pause to run slower than they did the first time.
            limit = round(pauses["at_second"] * 1.5 + 2.0, 1)
            late = run_child(path, args.cpu, ["--child", "late", "--before-call", str(pauses["before_call"]),
                                              "--limit", str(limit), "--margin", str(args.margin)])
            row = {"run": run + 1, "build": label, **pauses, "limit": limit, **late}
            rows.append(row)
            print(" ".join(f"{k}={v}" for k, v in row.items() if k != "pauses_over_50ms"),
                  "pauses_over_50ms=" + ",".join(f"{n}:{g}" for n, g in pauses["pauses_over_50ms"]), flush=True)
    if args.output:
        with open(args.output, "w") as f:
            f.write("| run | build | longest pause (s) | before call | limit (s) | outcome | late (s) |\n")
            f.write("|--:|---|--:|--:|--:|---|--:|\n")
            for r in rows:
                f.write(f"| {r['run']} | {r['build']} | {r['longest_pause']} | {r['before_call']} | {r['limit']} | "
                        f"{r['outcome']} | {r['late']} |\n")


if __name__ == "__main__":
    main()
