"""Shared set-up of the Python tests: the freshly built module, the loggers it writes to, and small
helpers that build expressions and tasks (import them with `from conftest import ...`)."""
import contextlib
import logging
import os
import pathlib
import subprocess
import sys
import textwrap
from dataclasses import dataclass, field
from fractions import Fraction

import pytest

# ctest runs pytest with <build>/python on PYTHONPATH; a bare `pytest tests/python` falls back to
# the default build directory of the Makefile.
try:
    import halvex  # noqa: F401
except ImportError:
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "build" / "python"))
    import halvex  # noqa: F401

# The engine reads each logger's effective level once, at its first record, and keeps it for the
# life of the process; set the levels before any test can make a search log something.
logging.getLogger("halvex_base").setLevel(logging.DEBUG)

# The time limit (seconds) of every whole search a test runs that is not about the limit itself:
# far above what any of them needs, so it only ends a search that a fault keeps from ending.
TIME_LIMIT = 60


def run_child(code, timeout=120):
    """Runs `code` in a fresh interpreter that imports this module and these helpers as the tests
    do: for faults that may kill the interpreter, which a test must observe from outside."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(halvex.__file__), str(pathlib.Path(__file__).resolve().parent)])
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=timeout)


# ---- building tasks ----
# Tests write expressions with Python values and small combinators, and tasks with `Task`, so that
# each test shows only what it is about.
from halvex import Action, Effect, Event, ExpressionNode, SearchSpace, Timing  # noqa: E402


def node(v):
    """One constant node of a Python value: bool, int, Fraction (a Rational node) or str (an object)."""
    if isinstance(v, ExpressionNode):
        return v
    if isinstance(v, bool):
        return halvex.make_bool_constant_node(v)
    if isinstance(v, int):
        return halvex.make_int_constant_node(v)
    if isinstance(v, Fraction):
        return halvex.make_rational_constant_node(v.numerator, v.denominator)
    if isinstance(v, str):
        return halvex.make_object_node(v)
    raise TypeError(f"no node for {v!r}")


def expr(v):
    """An expression vector: a list is taken as it is, anything else is one constant node."""
    return list(v) if isinstance(v, list) else [node(v)]


def fl(i):
    """The expression of fluent i."""
    return [halvex.make_fluent_node(i)]


def op(kind, *operands):
    """`kind` applied to the operand expressions, laid out in post-order."""
    nodes, roots = [], []
    for operand in operands:
        nodes += halvex.shift_expression(expr(operand), len(nodes))
        roots.append(len(nodes) - 1)
    return nodes + [halvex.make_operator_node(kind, roots)]


# The operators by name (trailing underscores where the name is a Python keyword).
def and_(*xs):
    return op("and", *xs)


def or_(*xs):
    return op("or", *xs)


def not_(x):
    return op("not", x)


def eq(a, b):
    return op("==", a, b)


def le(a, b):
    return op("<=", a, b)


def lt(a, b):
    return op("<", a, b)


def plus(*xs):
    return op("+", *xs)


def minus(a, b):
    return op("-", a, b)


def times(*xs):
    return op("*", *xs)


def div(a, b):
    return op("/", a, b)


def value(n):
    """The Python value of a constant node (see `node`)."""
    for attr in ("bool_constant", "int_constant", "real_constant", "object"):
        v = getattr(n, attr)
        if v is not None:
            return v
    raise ValueError(f"not a constant: {n!r}")


def path_of(state):
    """A state's path as (action index, event position, instance number) triples, oldest first."""
    return [(a.idx, pos, instance) for a, pos, instance in state.path]


def todo_of(state):
    """A state's running actions as {action index: (next event index, instance number)}."""
    return {a.idx: entry for a, entry in state.todo.items()}


def indices(actions):
    return [a.idx for a in actions]


@contextlib.contextmanager
def conversion_error(kind, param, text=None):
    """Expects a failed argument conversion: exactly `kind`, the note naming `param`, and `text`
    when given."""
    with pytest.raises(kind) as caught:
        yield caught
    assert type(caught.value) is kind
    assert caught.value.__notes__ == [f"while processing '{param}'"]
    if text is not None:
        assert str(caught.value) == text


@contextlib.contextmanager
def panics():
    """Expects the internal-failure exception (not an Exception, so `except Exception` misses it)."""
    with pytest.raises(BaseException) as caught:
        yield caught
    assert type(caught.value).__name__ == "PanicException"
    assert not isinstance(caught.value, Exception)


@dataclass
class Ev:
    """One timed event of an action: when it happens, its condition, its effects {fluent: value} and
    the durative conditions it opens and closes."""
    start: bool = True
    delay: object = 0
    cond: object = True
    eff: dict = field(default_factory=dict)
    opens: list = field(default_factory=list)
    closes: list = field(default_factory=list)


class Task:
    """A grounded task under construction: fluents with initial values, then actions, then the
    SearchSpace. Actions are numbered in the order they are added."""

    def __init__(self, *init):
        self.init = list(init)
        self.actions = []
        self.events = {}
        self.durations = []
        self.compress = []
        self.objects = []

    def action(self, *events, duration=None, compress=False, objects=()):
        """Adds an action with the given events (one `Ev()` when none is given). `duration` is
        (lower, upper) or (lower, upper, lower_open, upper_open) and makes the task temporal."""
        a = Action(len(self.actions))
        events = events or (Ev(),)
        self.events[a] = [
            (Timing(e.start, e.delay),
             Event(a, pos, expr(e.cond), [expr(c) for c in e.opens], [expr(c) for c in e.closes],
                   [Effect(f, expr(v)) for f, v in e.eff.items()]))
            for pos, e in enumerate(events)]
        if duration is not None:
            lower, upper, *open_flags = duration
            lower_open, upper_open = open_flags or (False, False)
            duration = (expr(lower), expr(upper), lower_open, upper_open)
        self.actions.append(a)
        self.durations.append(duration)
        self.compress.append(compress)
        self.objects.append(list(objects))
        return a

    def search_space(self, goal=None, obj_map=None, **kwargs):
        """The SearchSpace of the task; `obj_map` ({object: [actions]}) turns on object pruning, and
        further keyword arguments go to the constructor unchanged."""
        kwargs.setdefault("initial_state", [node(v) for v in self.init])
        if goal is not None:
            kwargs["goal"] = expr(goal)
        return SearchSpace(
            self.durations, self.events, self.actions,
            self.compress if any(self.compress) else None,
            self.objects if obj_map is not None else None,
            None if obj_map is None else {o: set(acts) for o, acts in obj_map.items()},
            **kwargs)

    def values(self, state):
        """The Python values of all fluents of a state."""
        return [value(state.get_value(i)) for i in range(len(self.init))]
