#!/bin/sh
# Compares two builds of the module on searches whose heuristic is a Python callable (and on the
# blind bfs and dfs): for each task and search, python_memory.py runs once with each build, each
# run a fresh process pinned to one processor, and which build goes first alternates from one run
# pair to the next, so that the drift of a shared machine's speed falls on both sides alike. Prints
# a markdown table, old against new: calls of the callable per second, expansions per second and
# peak resident bytes per stored state, with their ratios new/old, then the geometric means of the
# ratios. python_memory.py's docstring says what each figure counts, engine by engine.
#
#   bench/tasks/compare_python.sh OLD_PYTHONPATH NEW_PYTHONPATH LIMIT SEARCHES TASKS
#     e.g. compare_python.sh ../before/build/python build/python 5 astar,ehc,bfs scanalyzer-task09,counters-16
#
# SEARCHES and TASKS are comma-separated python_memory.py --search values and task names. Environment:
# CPU, the processor to pin to (default 7); OUT_DIR, where each run's output stays (default a new
# temporary directory, named on standard error at the end); PYTHON (default /usr/bin/python3);
# REPEAT, the pairs of runs per task and search (default 1): the table then shows each figure's
# median over its runs; ARGS, more python_memory.py arguments for every run (e.g. --read-paths).
set -eu

if [ $# -ne 5 ]; then
    echo "usage: $0 OLD_PYTHONPATH NEW_PYTHONPATH LIMIT SEARCHES TASKS" >&2
    exit 2
fi
old=$1 new=$2 limit=$3 searches=$4 tasks=$5
cpu=${CPU:-7}
python=${PYTHON:-/usr/bin/python3}
repeat=${REPEAT:-1}
args=${ARGS:-}
here=$(cd "$(dirname "$0")" && pwd)
out=${OUT_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/compare_python.XXXXXX")}
mkdir -p "$out"

load() { cut -d' ' -f1-3 /proc/loadavg; }
# The module file a PYTHONPATH loads, and the commit of the checkout it sits in ("+dirty" when the
# checkout's sources of the module differ from that commit: the build may then hold more).
describe() {
    module=$(PYTHONPATH=$1 "$python" -c 'import halvex; print(halvex.__file__)')
    commit=$(git -C "$(dirname "$module")" rev-parse --short HEAD 2>/dev/null || echo "?")
    if [ "$commit" != "?" ] && [ -n "$(git -C "$(dirname "$module")" status --porcelain --untracked-files=no -- \
            ':/base' ':/module' ':/CMakeLists.txt')" ]; then
        commit="$commit+dirty"
    fi
    echo "$module (checkout at $commit, module built $(date -u -r "$module" '+%Y-%m-%d %H:%M') UTC)"
}
old_module=$(describe "$old")
new_module=$(describe "$new")
started=$(date -u '+%Y-%m-%d %H:%M:%S')
load_start=$(load)

run() {  # side pythonpath task search repetition
    PYTHONPATH=$2 taskset -c "$cpu" "$python" "$here/python_memory.py" "$3" --search "$4" --limit "$limit" $args \
        >"$out/$1-$3-$4-$5.out" 2>&1 || echo "failed: $1 $3 $4 (see $out/$1-$3-$4-$5.out)" >&2
}

first=old
for r in $(seq 1 "$repeat"); do
    for task in $(echo "$tasks" | tr , ' '); do
        for search in $(echo "$searches" | tr , ' '); do
            echo "running $task $search ($r of $repeat) ..." >&2
            if [ $first = old ]; then
                run old "$old" "$task" "$search" "$r"; run new "$new" "$task" "$search" "$r"; first=new
            else
                run new "$new" "$task" "$search" "$r"; run old "$old" "$task" "$search" "$r"; first=old
            fi
        done
    done
done
ended=$(date -u '+%Y-%m-%d %H:%M:%S')

"$python" - "$out" "$tasks" "$searches" "$old_module" "$new_module" "$limit" "$cpu" "$started" "$ended" \
    "$load_start" "$(load)" <<'PY'
import glob, math, os, statistics, sys

out, tasks, searches, old_module, new_module, limit, cpu, started, ended, load_start, load_end = sys.argv[1:]
tasks, searches = tasks.split(","), searches.split(",")

def runs(side, task, search):
    """The key=value pairs of each run's last output line (none for a run that printed none)."""
    found = []
    for path in sorted(glob.glob(os.path.join(out, f"{side}-{task}-{search}-*.out"))):
        with open(path) as f:
            lines = [line for line in f if line.startswith("task=")]
        if lines:
            found.append(dict(item.split("=", 1) for item in lines[-1].split()))
    return found

def number(rs, key):
    """The median of a figure over the runs that have it."""
    values = []
    for r in rs:
        try:
            values.append(float(r[key]))
        except (KeyError, ValueError):
            pass
    return statistics.median(values) if values else None

columns = (("eval_per_s", "calls/s", 0), ("exp_per_s", "exp/s", 0), ("peak_bytes_per_state", "B/state peak", 1))
ratios = {name: [] for _, name, _ in columns}

print(f"old: {old_module}")
print(f"new: {new_module}")
print(f"started {started} UTC, ended {ended} UTC, --limit {limit} {os.environ.get('ARGS', '')}, medians of {os.environ.get('REPEAT', '1')} "
      f"run(s) per side, pinned to processor {cpu}; "
      f"load average at the start {load_start}, at the end {load_end}")
print()
print("| task | search | " + " | ".join(f"{n} old | {n} new | ratio" for _, n, _ in columns) + " | per | end old/new |")
print("|---|---|" + "--:|--:|--:|" * len(columns) + "---|---|")
for task in tasks:
    for search in searches:
        o, n = runs("old", task, search), runs("new", task, search)
        cells = [task, search]
        for key, name, decimals in columns:
            a, b = number(o, key), number(n, key)
            cells += ["" if a is None else f"{a:.{decimals}f}", "" if b is None else f"{b:.{decimals}f}"]
            if a and b:
                ratios[name].append(b / a)
                cells.append(f"{b / a:.3f}")
            else:
                cells.append("")
        per = (n or o or [{}])[0].get("per", "")
        cells += [per, "/".join(",".join(r.get("end", "?") for r in side) or "failed" for side in (o, n))]
        print("| " + " | ".join(cells) + " |")
print()
for name, values in ratios.items():
    if values:
        mean = math.exp(sum(math.log(v) for v in values) / len(values))
        print(f"- {name} new/old: geometric mean {mean:.3f}, min {min(values):.3f}, max {max(values):.3f} "
              f"over {len(values)} cells")
    else:
        print(f"- {name} new/old: no runs with figures on both sides")
PY
echo "runs kept in $out" >&2
