#!/bin/sh
# Runs bench/tasks/unusual_shapes.py over several builds of the module, run by run in turn (each
# round runs every build once per shape, the order of the builds rotating from round to round),
# pinned to one processor, and prints every figure line prefixed with its build's label.
#
#   bench/tasks/compare_shapes.sh ROUNDS LABEL=MODULE_DIR [LABEL=MODULE_DIR ...]
#     e.g. compare_shapes.sh 3 old=/tmp/old/build/python new=build/python
#
# Environment: CPU, the processor to pin to (default 7); VALUES_LIMIT, the time limit of the
# growing-numbers search (default 8); EHC_SIZES, the hill-climbing plan lengths (default
# "10000 20000 40000 150000" with the Python heuristic; hadd runs the first three but the smallest);
# SHAPES, which shapes to run (default "ehc values deep temporal"; "counters64" adds the 64-counter
# task: the Python and the built-in heuristic, each also under a 2 GiB cap, and the Python one with a
# time limit inside its longest pause).
set -eu

if [ $# -lt 2 ]; then
    echo "usage: $0 ROUNDS LABEL=MODULE_DIR [LABEL=MODULE_DIR ...]" >&2
    exit 2
fi
rounds=$1
shift
cpu=${CPU:-7}
limit=${VALUES_LIMIT:-8}
sizes=${EHC_SIZES:-"10000 20000 40000 150000"}
shapes=${SHAPES:-"ehc values deep temporal"}
here=$(cd "$(dirname "$0")" && pwd)

one() {  # label module_dir shape args...
    label=$1 dir=$2
    shift 2
    printf '%s ' "$label"
    PYTHONPATH="$dir" taskset -c "$cpu" /usr/bin/python3 "$here/unusual_shapes.py" "$@"
}

round=0
while [ "$round" -lt "$rounds" ]; do
    # Rotate the builds: round r starts with build r mod n.
    set -- "$@"
    n=$#
    k=0
    while [ "$k" -lt $((round % n)) ]; do
        first=$1
        shift
        set -- "$@" "$first"
        k=$((k + 1))
    done
    for build in "$@"; do
        label=${build%%=*} dir=${build#*=}
        case " $shapes " in *" ehc "*)
            for n_steps in $sizes; do one "$label" "$dir" ehc py "$n_steps"; done
            for n_steps in $sizes; do
                [ "$n_steps" = "${sizes%% *}" ] && continue
                [ "$n_steps" -gt 100000 ] && continue
                one "$label" "$dir" ehc hadd "$n_steps"
            done ;;
        esac
        case " $shapes " in *" values "*) one "$label" "$dir" values "$limit" ;; esac
        case " $shapes " in *" deep "*)
            # Reading every path costs its length per call in any build: a shorter plan then.
            for search in gbfs dfs; do one "$label" "$dir" deep "$search" 100000; done
            for search in gbfs astar; do one "$label" "$dir" deep "$search" 5000 reads; done ;;
        esac
        case " $shapes " in *" counters64 "*)
            for kind in py hmax; do
                one "$label" "$dir" counters64 "$kind"
                one "$label" "$dir" counters64 "$kind" cap
            done
            one "$label" "$dir" counters64 py late ;;
        esac
        case " $shapes " in *" temporal "*)
            one "$label" "$dir" temporal astar 30
            one "$label" "$dir" temporal ehc 200
            one "$label" "$dir" temporal bfs 4 ;;
        esac
    done
    round=$((round + 1))
done
