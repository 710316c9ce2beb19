"""State as Python sees it (g, path, todo, get_value), and `evaluate` of an expression in a state."""
import inspect
from fractions import Fraction

import pytest

import halvex
from conftest import Ev, Task, div, eq, fl, node, panics, path_of, plus, times, todo_of
from halvex import Action, State


def notes(caught):
    return getattr(caught.value, "__notes__", [])


def temporal_task():
    """Fluents (True, 5, 1/2, "a"); a one-event action `warm_up` and a three-event action `run`
    (start, end, and 1 after the end) that sets fluent 1 to 6."""
    t = Task(True, 5, Fraction(1, 2), "a")
    warm_up = t.action(duration=(1, 1))
    run = t.action(Ev(eff={1: 6}), Ev(start=False), Ev(start=False, delay=1), duration=(2, 2))
    return t, warm_up, run


# ---- State ----

def test_states_come_only_from_a_search_space_and_compare_by_identity():
    with pytest.raises(TypeError):
        State()
    t, _, run = temporal_task()
    ss = t.search_space()
    s, other = ss.initial_state(), ss.initial_state()
    assert s == s and s != other and len({s, other}) == 2
    for attr in ("g", "path", "todo"):
        with pytest.raises(AttributeError):
            setattr(s, attr, 1)
    assert str(inspect.signature(s.get_value)) == "(fluent)"


def test_g_path_and_todo_of_a_running_action():
    t, warm_up, run = temporal_task()
    ss = t.search_space()
    s0 = ss.initial_state()
    assert (s0.g, s0.path, s0.todo) == (0.0, [], {})
    s1 = ss.get_successor_state(s0, warm_up)  # takes instance numbers 0 and 1
    s2 = ss.get_successor_state(s1, run)  # the counter stood at c = 2
    assert type(s2.g) is float and s2.g == 2.0
    assert path_of(s2) == [(0, 0, 1), (1, 0, 3)]  # oldest first
    assert todo_of(s2) == {1: (1, 4)}
    s3 = ss.get_successor_state(s2, run)
    assert (s3.g, path_of(s3)[-1], todo_of(s3)) == (3.0, (1, 1, 4), {1: (2, 5)})

    # Every read is a new container of new objects.
    [(action, pos, instance)] = s1.path
    assert type(action) is Action and type(pos) is int and type(instance) is int
    assert s2.path is not s2.path and s2.path[0][0] is not s2.path[0][0]
    [key] = s2.todo
    assert type(key) is Action and key is not next(iter(s2.todo))
    changed = s2.path
    changed.clear()
    s2.todo.clear()
    assert len(s2.path) == 2 and todo_of(s2) == {1: (1, 4)}


def test_get_value():
    t, warm_up, run = temporal_task()
    ss = t.search_space()
    s0 = ss.initial_state()
    assert t.values(s0) == [True, 5, Fraction(1, 2), "a"]
    assert s0.get_value(fluent=0).bool_constant is True
    assert s0.get_value(1) is not s0.get_value(1)
    # Writing a fluent in a child leaves its parent as it was.
    child = ss.get_successor_state(s0, run)
    assert (s0.get_value(1).int_constant, child.get_value(1).int_constant) == (5, 6)

    with pytest.raises(Exception) as caught:
        s0.get_value(4)
    assert type(caught.value) is Exception and str(caught.value) == "Fluent not found!"
    for bad, kind in [(-1, OverflowError), ("0", TypeError), (1.0, TypeError)]:
        with pytest.raises(kind) as caught:
            s0.get_value(bad)
        assert notes(caught) == ["while processing 'fluent'"]


# ---- evaluate ----

def n(v):
    """A constant node, an operator node ("kind", index, ...) or a fluent node ("fluent", i)."""
    if isinstance(v, tuple):
        kind, *args = v
        return halvex.make_fluent_node(*args) if kind == "fluent" else halvex.make_operator_node(kind, args)
    return node(v)


R21 = halvex.make_rational_constant_node(2, 1)  # a Rational node although its value is whole

EVALUATIONS = [
    # (nodes in position order, repr of the result)
    ([True], "Bool(true)"),
    ([("fluent", 1)], "Int(5)"),
    ([("fluent", 3)], 'Object("a")'),
    ([1, 2, ("+", 0, 1)], "Int(3)"),
    ([1, 2, ("/", 0, 1)], "Rational(Ratio { numer: 1, denom: 2 })"),
    ([4, 2, ("/", 0, 1)], "Int(2)"),
    ([R21], "Rational(Ratio { numer: 2, denom: 1 })"),
    ([R21, ("+", 0)], "Int(2)"),
    ([("fluent", 2), ("fluent", 2), ("+", 0, 1)], "Int(1)"),
    ([3, ("fluent", 2), ("-", 0, 1), 2, ("*", 2, 3)], "Int(5)"),
    ([2, R21, ("==", 0, 1)], "Bool(false)"),
    ([2, R21, ("<=", 0, 1)], "Bool(true)"),
    ([R21, 2, ("<=", 0, 1)], "Bool(true)"),
    ([R21, 2, ("<", 0, 1)], "Bool(false)"),
    (["a", ("fluent", 3), ("==", 0, 1)], "Bool(true)"),
    ([1, ("not", 0)], "Bool(false)"),
    ([1, ("and", 0)], "Bool(false)"),
    ([("and",)], "Bool(true)"),
    ([("or",)], "Bool(false)"),
    ([1, True, ("or", 0, 1)], "Bool(true)"),
    ([2 ** 31 - 1, 2 ** 31 - 1, 4, ("*", 0, 1, 2)], "Int(18446744056529682436)"),
]


@pytest.mark.parametrize("nodes, expected", EVALUATIONS)
def test_evaluate(nodes, expected):
    ss = temporal_task()[0].search_space()
    state = ss.initial_state()
    exp = [n(v) for v in nodes]
    result = halvex.evaluate(exp, state)
    assert repr(result) == expected
    assert halvex.evaluate(state=state, exp=exp) is not result


EVALUATION_ERRORS = [
    ([True, 1, ("<=", 0, 1)], ValueError, "Expected a number!"),
    ([1, 0, ("/", 0, 1)], ZeroDivisionError, "division by zero"),
    (["a", 0, ("/", 0, 1)], ValueError, "Expected a number!"),  # the left operand is read first
    ([1, ("fluent", 0), ("+", 0, 1)], ValueError, "Expected a number!"),
    # Every node is evaluated in order: a failing node fails even where And would stop before it.
    ([False, 1, 0, ("/", 1, 2), ("and", 0, 3)], ZeroDivisionError, "division by zero"),
]


@pytest.mark.parametrize("nodes, kind, text", EVALUATION_ERRORS)
def test_evaluate_errors(nodes, kind, text):
    state = temporal_task()[0].search_space().initial_state()
    with pytest.raises(kind) as caught:
        halvex.evaluate([n(v) for v in nodes], state)
    assert type(caught.value) is kind and str(caught.value) == text
    assert notes(caught) == []


def test_evaluate_arguments_and_malformed_vectors():
    state = temporal_task()[0].search_space().initial_state()
    for args, kind, param in [(("x", state), TypeError, "exp"), (([n(1)], None), TypeError, "state"),
                              (([n(1)], Action(0)), TypeError, "state")]:
        with pytest.raises(kind) as caught:
            halvex.evaluate(*args)
        assert notes(caught) == [f"while processing '{param}'"]
    assert str(caught.value) == "'Action' object is not an instance of 'State'"

    for nodes in ([], [("fluent", 4)], [("not", 0)], [1, ("not", 2)], [("+",)], [("*",)]):
        with panics():
            halvex.evaluate([n(v) for v in nodes], state)
    # Helpers and evaluation agree on composite expressions.
    assert repr(halvex.evaluate(eq(plus(fl(1), times(2, div(fl(2), 1))), 6), state)) == "Bool(true)"
