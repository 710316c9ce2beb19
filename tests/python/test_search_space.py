"""SearchSpace from Python: construction and its argument errors, the properties, successors, the
goal tests, plan building, get_fluents, and malformed tasks that must fail cleanly."""
import inspect
from fractions import Fraction

import pytest

import halvex
from conftest import (TIME_LIMIT, Ev, Task, and_, conversion_error, div, eq, expr, fl, indices, le, node, panics,
                      path_of, plus, todo_of)
from halvex import Action, SearchSpace, Timing, Event

A = Action(0)
TRUE = expr(True)


def notes(caught):
    return getattr(caught.value, "__notes__", [])


def classical(n_actions=2):
    """A task without time: fluent 0 starts at 0 and action i sets it to i + 1."""
    t = Task(0)
    for i in range(n_actions):
        t.action(Ev(eff={0: i + 1}))
    return t


# ---- construction ----

def test_signatures():
    assert str(inspect.signature(SearchSpace)) == (
        "(actions_duration, events, actions, compression_safe_actions, action_objects, "
        "obj_to_prev_actions_map, initial_state=None, goal=None, relevant_actions=None, deadline=None, "
        "epsilon=None)")
    ss = classical().search_space()
    expected = {"initial_state": "(initial_state=None)", "get_successor_state": "(state, action)",
                "get_successor_states": "(state)", "goal_reached": "(state, goal=None)",
                "subgoals_sat": "(state, goal=None)", "build_plan": "(path)", "reset": "()"}
    for name, sig in expected.items():
        assert str(inspect.signature(getattr(ss, name))) == sig
    with pytest.raises(TypeError) as caught:
        SearchSpace([None], {}, [])
    assert str(caught.value) == ("SearchSpace.__new__() missing 3 required positional arguments: "
                                 "'compression_safe_actions', 'action_objects', and 'obj_to_prev_actions_map'")


def test_defaults_and_properties():
    t = classical()
    ss = t.search_space()
    assert ss.is_temporal is False
    # relevant_actions defaults to `actions` in order, duplicates included, and every read is new.
    a0, a1 = t.actions
    ss = SearchSpace(t.durations, t.events, [a1, a0, a1], None, None, None)
    first, second = ss.relevant_actions, ss.relevant_actions
    assert indices(first) == [1, 0, 1]
    assert first is not second and all(x is not y for x, y in zip(first, second))
    assert all(x is not a for x in first for a in t.actions)
    assert ss.reset() is None and indices(ss.relevant_actions) == [1, 0, 1]

    # One duration entry, even of an action never tried, makes the whole task temporal.
    t = classical()
    t.action(duration=(1, 1))
    ss = t.search_space(relevant_actions=t.actions[:1])
    assert ss.is_temporal is True
    assert path_of(ss.get_successor_state(ss.initial_state(), t.actions[0])) == [(0, 0, 1)]

    # Every accepted form of every argument, given by keyword.
    a = Action(0)
    ss = SearchSpace(actions_duration=((TRUE, (node(2),), True, False),),
                     events={a: ((Timing(True, 0), Event(a, 0, TRUE, [], [], [])),)}, actions=(a,),
                     compression_safe_actions=(True,), action_objects=[("o",)],
                     obj_to_prev_actions_map={"o": frozenset([a]), "p": set()}, initial_state=(node(0),),
                     goal=TRUE, relevant_actions=(a, a), deadline=Fraction(7, 2), epsilon=1)
    assert ss.is_temporal and indices(ss.relevant_actions) == [0, 0]
    with pytest.raises(AttributeError):
        ss.is_temporal = False


GOOD = [[None], {}, [A], None, None, None, None, None, None, None, None]
PARAMS = ["actions_duration", "events", "actions", "compression_safe_actions", "action_objects",
          "obj_to_prev_actions_map", "initial_state", "goal", "relevant_actions", "deadline", "epsilon"]
NOT_A_STR = "Can't extract `str` to `Vec`"
RATIONAL = "Unable to parse Rational number"
BAD_CONSTRUCTOR_ARGUMENTS = [
    # (parameter, bad value, exception type, exact text)
    ("actions_duration", "x", TypeError, NOT_A_STR),
    ("actions_duration", None, TypeError, "'NoneType' object is not an instance of 'Sequence'"),
    ("actions_duration", [[TRUE, TRUE, True, True]], TypeError, "'list' object is not an instance of 'tuple'"),
    ("actions_duration", [(TRUE, TRUE, True)], ValueError, "expected tuple of length 4, but got tuple of length 3"),
    ("actions_duration", [(TRUE, "x", True, True)], TypeError, NOT_A_STR),
    ("actions_duration", [(TRUE, TRUE, 1, True)], TypeError, "'int' object is not an instance of 'bool'"),
    ("events", {A: [(Timing(True, 0),)]}, ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ("actions", "x", TypeError, NOT_A_STR),
    ("actions", [A, 0], TypeError, "'int' object is not an instance of 'Action'"),
    ("compression_safe_actions", [True, 1], TypeError, "'int' object is not an instance of 'bool'"),
    ("compression_safe_actions", "x", TypeError, NOT_A_STR),
    ("action_objects", ["o"], TypeError, NOT_A_STR),
    ("action_objects", [["o", 1]], TypeError, "'int' object is not an instance of 'str'"),
    ("obj_to_prev_actions_map", [], TypeError, "'list' object is not an instance of 'dict'"),
    ("obj_to_prev_actions_map", {"o": [A]}, TypeError, "'list' object is not an instance of 'set'"),
    ("obj_to_prev_actions_map", {1: {A}}, TypeError, "'int' object is not an instance of 'str'"),
    ("obj_to_prev_actions_map", {"o": {A, 1}}, TypeError, "'int' object is not an instance of 'Action'"),
    ("initial_state", "x", TypeError, NOT_A_STR),
    ("initial_state", [node(0), 0], TypeError, "'int' object is not an instance of 'ExpressionNode'"),
    ("goal", {"a": 1}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    ("relevant_actions", [None], TypeError, "'NoneType' object is not an instance of 'Action'"),
    ("deadline", 0.5, ValueError, RATIONAL),
    ("deadline", Fraction(1, 2 ** 33), ValueError, RATIONAL),
    ("epsilon", "1/100", ValueError, RATIONAL),
]


@pytest.mark.parametrize("param, bad, kind, text", BAD_CONSTRUCTOR_ARGUMENTS)
def test_constructor_reports_the_first_bad_argument(param, bad, kind, text):
    i = PARAMS.index(param)
    # Every later argument is bad too: conversion stops at the first failure.
    args = GOOD[:i] + [bad] + ["x"] * (len(PARAMS) - i - 1)
    for call in (lambda: SearchSpace(*args), lambda: SearchSpace(**dict(zip(PARAMS, args)))):
        with conversion_error(kind, param, text):
            call()


def test_malformed_tasks_end_in_panic_not_a_crash():
    # An events key beyond `actions`.
    with panics():
        SearchSpace([None], {Action(1): []}, [A], None, None, None)

    t = Task(0)
    t.events[t.action()] = []  # an action without events
    bad_fluent = t.action(Ev(eff={5: 1}))
    t.action(Ev(cond=[]))  # an empty condition
    t.action(Ev(cond=[halvex.make_operator_node("not", [3])]))  # an operand after its operator
    ss = t.search_space(goal=True)
    s0 = ss.initial_state()
    for action in t.actions:
        with panics():
            ss.get_successor_state(s0, action)
    for goal in ([], fl(7), [halvex.make_operator_node("and", [4])]):
        with panics():
            ss.goal_reached(s0, goal)
        with panics():
            ss.subgoals_sat(s0, goal)
    # The failures released the borrows: the object is still usable and writable.
    ss.relevant_actions = [bad_fluent]
    assert ss.get_successor_states(ss.initial_state([node(0)] * 6))[0].get_value(5).int_constant == 1

    # Lists shorter than the actions that consult them; a state from a task without time.
    t = Task(0)
    t.action(duration=(1, 1), compress=False)
    late = t.action(Ev(), Ev(start=False), duration=(1, 1), compress=True)
    ss = t.search_space()
    for space in (SearchSpace(t.durations[:1], t.events, t.actions, None, None, None, initial_state=[node(0)]),
                  SearchSpace(t.durations, t.events, t.actions, [False], None, None, initial_state=[node(0)]),
                  SearchSpace(t.durations, t.events, t.actions, None, [[]], {"o": set()}, initial_state=[node(0)])):
        with panics():
            space.get_successor_state(space.initial_state(), late)
    classical_state = classical().search_space().initial_state()
    with panics():
        ss.get_successor_state(classical_state, late)


# ---- relevant_actions ----

class Meddling:
    """A sequence (not a list) of actions that tries to replace ss.relevant_actions while it is read."""

    def __init__(self, ss, items):
        self.ss, self.items = ss, items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        self.ss.relevant_actions = []
        return self.items[i]


def test_relevant_actions_can_be_replaced_but_not_during_a_call():
    t = classical(3)
    a0, a1, a2 = t.actions
    ss = t.search_space()
    s0 = ss.initial_state()
    new = [a2, a0]
    ss.relevant_actions = new
    new.append(a1)  # the field holds a copy
    assert indices(ss.relevant_actions) == [2, 0]
    assert [s.get_value(0).int_constant for s in ss.get_successor_states(s0)] == [3, 1]
    ss.relevant_actions = ()
    assert ss.get_successor_states(s0) == []

    ss.relevant_actions = [a1]
    for bad, kind in [("x", TypeError), ([a0, 1], TypeError), (None, TypeError)]:
        with pytest.raises(kind):
            ss.relevant_actions = bad
        assert indices(ss.relevant_actions) == [1]
    with pytest.raises(TypeError):
        del ss.relevant_actions

    # Converting an argument runs Python code while the call holds the object.
    with pytest.raises(RuntimeError) as caught:
        ss.build_plan(Meddling(ss, [a0]))
    assert str(caught.value) == "Already borrowed"
    assert notes(caught) == ["while processing 'path'"]
    assert indices(ss.relevant_actions) == [1]
    # The setter itself converts first: its own sequence may read the object it is written to.
    ss.relevant_actions = Meddling(ss, [a2])
    assert indices(ss.relevant_actions) == [2]


# ---- successors ----

def test_a_durative_action_starts_then_advances():
    t = Task(0)
    a = t.action(Ev(start=True), Ev(start=False), duration=(2, 2))
    b = t.action(duration=(1, 1))
    ss = t.search_space()
    s0 = ss.initial_state()
    s1 = ss.get_successor_state(s0, a)
    assert (todo_of(s1), path_of(s1), s1.g) == ({0: (1, 2)}, [(0, 0, 1)], 1.0)
    s2 = ss.get_successor_state(s1, a)
    assert (todo_of(s2), path_of(s2), s2.g) == ({}, [(0, 0, 1), (0, 1, 2)], 2.0)
    assert (todo_of(s1), s1.g) == ({0: (1, 2)}, 1.0)  # the parent is untouched
    # Starting a took instance numbers 0..2; advancing it took none.
    s3 = ss.get_successor_state(s2, b)
    assert path_of(s3)[-1] == (1, 0, 4)
    # The end lies 2 after the start.
    assert plan(ss, [a, a, b]) == [("0/1", 0, "2/1"), ("0/1", 1, "1/1")]


def test_instance_numbers_advance_only_for_starts_that_reach_the_network():
    t = Task(0)
    impossible = t.action(Ev(), Ev(start=False), duration=(3, 2))  # lower bound above the upper
    blocked = t.action(Ev(cond=False), duration=(1, 1))
    pruned = t.action(duration=(1, 1), objects=["o"])
    probe = t.action(duration=(1, 1))
    ss = t.search_space(obj_map={"o": []})
    s0 = ss.initial_state()
    for action in (blocked, pruned):
        assert ss.get_successor_state(s0, action) is None
    assert path_of(ss.get_successor_state(s0, probe)) == [(3, 0, 1)]
    assert ss.get_successor_state(s0, impossible) is None
    # probe's run took 0..1, impossible's 2..4: the next run starts at 5.
    assert path_of(ss.get_successor_state(s0, probe)) == [(3, 0, 6)]


def test_compression_applies_a_whole_run_in_one_step():
    t = Task(0)
    # The second event's condition is false: compression does not evaluate it.
    a = t.action(Ev(eff={0: 1}), Ev(start=False, cond=False, eff={0: 2}), duration=(2, 2), compress=True)
    ss = t.search_space()
    [s] = ss.get_successor_states(ss.initial_state())
    assert (todo_of(s), path_of(s), s.g, s.get_value(0).int_constant) == ({}, [(0, 0, 1), (0, 1, 2)], 2.0, 2)
    assert path_of(ss.get_successor_state(ss.initial_state(), a)) == [(0, 0, 4), (0, 1, 5)]


def test_applicability_effects_and_durative_conditions():
    t = Task(True, 1, 2)
    opener = t.action(Ev(opens=[eq(fl(0), True)]))
    closer = t.action(Ev(closes=[eq(fl(0), True)]))
    breaker = t.action(Ev(eff={0: False}))
    self_breaker = t.action(Ev(opens=[fl(0)], eff={0: False}))
    swap = t.action(Ev(eff={1: fl(2), 2: fl(1)}))
    needs_false = t.action(Ev(cond=eq(fl(0), False)))
    ss = t.search_space()

    def run(*actions):
        s = ss.initial_state()
        for a in actions:
            s = ss.get_successor_state(s, a)
            if s is None:
                return None
        return t.values(s)

    assert run(swap) == [True, 2, 1]
    assert run(swap, swap) == [True, 1, 2]
    assert run(needs_false) is None
    assert run(breaker, needs_false) == [False, 1, 2]
    assert run(opener, breaker) is None  # the effect breaks an open condition
    assert run(self_breaker) is None  # a condition opened and broken by one event
    assert run(opener, closer, breaker) == [False, 1, 2]
    assert run(opener, opener, closer, breaker) is None  # opened twice, closed once: still open
    # A task without time: instance numbers are 0 and nothing is left running.
    s = ss.get_successor_state(ss.get_successor_state(ss.initial_state(), swap), opener)
    assert (path_of(s), todo_of(s), s.g) == ([(4, 0, 0), (0, 0, 0)], {}, 2.0)


def test_a_boolean_fluent_that_takes_a_number_reads_and_meets_duplicates_as_ever():
    # Fluent 0 starts as a Bool, becomes the number 1 and goes back to False: the state after that
    # round trip is the initial state again, and the search must see it as a duplicate. With the
    # heuristic 0 everywhere it would otherwise be expanded (as a fourth state) before the goal.
    t = Task(False, False)
    to_number = t.action(Ev(eff={0: 1}))
    back = t.action(Ev(cond=eq(fl(0), 1), eff={0: False}))
    finish = t.action(Ev(cond=eq(fl(0), 1), eff={1: True}))
    ss = t.search_space(goal=and_(fl(1)))
    s1 = ss.get_successor_state(ss.initial_state(), to_number)
    assert t.values(s1) == [1, False] and type(s1.get_value(0).int_constant) is int
    assert t.values(ss.get_successor_state(s1, back)) == [False, False]
    plan, stats = halvex.astar_search(ss, halvex.Heuristic.custom(lambda s: 0.0, False), TIME_LIMIT)
    assert indices(plan) == [to_number.idx, finish.idx]
    assert stats["expanded_states"] == "3"


def test_object_pruning():
    t = Task(0)
    b = t.action(objects=["o"])
    a = t.action(objects=["o"])
    never = t.action(objects=["p", "o"])
    free = t.action(objects=["unmapped"])
    ss = t.search_space(obj_map={"o": [b], "p": []})
    s0 = ss.initial_state()
    assert indices(x.path[-1][0] for x in ss.get_successor_states(s0)) == [b.idx, free.idx]
    after_b = ss.get_successor_state(s0, b)
    assert ss.get_successor_state(after_b, a) is not None
    assert ss.get_successor_state(after_b, never) is None


def test_successor_errors():
    t = Task(0, "x")
    ok = t.action()
    numeric_condition = t.action(Ev(cond=plus(1, 2)))
    zero_division = t.action(Ev(eff={0: div(1, 0)}))
    not_a_number = t.action(Ev(cond=le(fl(1), 1)))
    ss = t.search_space()
    s0 = ss.initial_state()
    cases = [(numeric_condition, Exception, "An action condition is not a boolean expression!"),
             (zero_division, ZeroDivisionError, "division by zero"),
             (not_a_number, ValueError, "Expected a number!")]
    for action, kind, text in cases:
        with pytest.raises(kind) as caught:
            ss.get_successor_state(s0, action)
        assert type(caught.value) is kind and str(caught.value) == text
        # get_successor_states raises the first error even when other actions have successors.
        ss.relevant_actions = [ok, action, ok]
        with pytest.raises(kind):
            ss.get_successor_states(s0)

    t = Task(0)
    t.action(duration=("soon", 2))
    ss = t.search_space()
    with pytest.raises(ValueError, match="^Expected a number!$"):
        ss.get_successor_states(ss.initial_state())

    for call, param, text in [
            (lambda: ss.get_successor_state(0, ok), "state", "'int' object is not an instance of 'State'"),
            (lambda: ss.get_successor_state(s0, s0), "action", "'State' object is not an instance of 'Action'"),
            (lambda: ss.get_successor_states(ok), "state", "'Action' object is not an instance of 'State'")]:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == text and notes(caught) == [f"while processing '{param}'"]


# ---- initial state and goal tests ----

def test_initial_state():
    t = classical()
    ss = t.search_space()
    s, s_again = ss.initial_state(), ss.initial_state()
    assert s is not s_again
    assert (s.g, s.path, s.todo) == (0.0, [], {})
    # An explicit initial state replaces the stored one for this call, and fixes the fluent count.
    own = ss.initial_state([node(7), node(True)])
    assert own.get_value(1).bool_constant is True
    with pytest.raises(Exception, match="^Fluent not found!$"):
        s.get_value(1)
    assert ss.initial_state().get_value(0).int_constant == 0

    bare = SearchSpace(t.durations, t.events, t.actions, None, None, None)
    with pytest.raises(Exception) as caught:
        bare.initial_state()
    assert type(caught.value) is Exception and str(caught.value) == "The initial state must be defined somewhere!"
    assert bare.initial_state(initial_state=[node(1)]).get_value(0).int_constant == 1
    with pytest.raises(TypeError) as caught:
        bare.initial_state("x")
    assert str(caught.value) == NOT_A_STR and notes(caught) == ["while processing 'initial_state'"]


def test_deadline_bounds_every_run():
    t = Task(0)
    short = t.action(duration=(5, 5))
    long = t.action(duration=(10, 10))
    for deadline, fits in [(None, [True, True]), (10, [True, False]), (Fraction(101, 10), [True, True])]:
        ss = t.search_space(deadline=deadline)
        s0 = ss.initial_state()
        assert [ss.get_successor_state(s0, a) is not None for a in (short, long)] == fits


def test_goal_tests():
    t = Task(1, 2)
    running = t.action(Ev(), Ev(start=False), duration=(1, 1))
    g1, g2 = eq(fl(0), 1), eq(fl(1), 5)
    ss = t.search_space(goal=and_(g1, g2, g1))
    s0 = ss.initial_state()
    s_running = ss.get_successor_state(s0, running)

    assert ss.goal_reached(s0) is False
    assert ss.goal_reached(s0, g1) is True
    assert ss.goal_reached(s0) is False  # the explicit goal was for that call only
    assert ss.goal_reached(s_running, g1) is False  # an action is still running
    # The true conjuncts, each once and rebased to start at 0, running actions or not.
    for state in (s0, s_running):
        [sat] = ss.subgoals_sat(state)
        assert [repr(n) for n in sat] == ["Fluent(0)", "Int(1)", "Equals(0, 1)"]
    assert ss.subgoals_sat(s0, g2) == []

    # A numeric goal is an error only where a Boolean is required.
    with pytest.raises(Exception) as caught:
        ss.goal_reached(s0, plus(1, 2))
    assert type(caught.value) is Exception and str(caught.value) == "The goal is not a boolean expression!"
    assert ss.subgoals_sat(s0, plus(1, 2)) == []
    with pytest.raises(ValueError, match="^Expected a number!$"):
        ss.subgoals_sat(s0, and_(g1, le(True, 1)))

    bare = t.search_space()
    for call in (lambda: bare.goal_reached(s0), lambda: bare.subgoals_sat(s0)):
        with pytest.raises(Exception) as caught:
            call()
        assert type(caught.value) is Exception and str(caught.value) == "The goal must be defined somewhere!"
    assert bare.goal_reached(s_running) is False  # nothing to look at while an action runs

    # The goal is converted before anything else, so a bad one raises even while an action runs.
    for method in (ss.goal_reached, ss.subgoals_sat):
        with pytest.raises(TypeError) as caught:
            method(s_running, "x")
        assert str(caught.value) == NOT_A_STR and notes(caught) == ["while processing 'goal'"]
        with pytest.raises(TypeError) as caught:
            method(goal=g1, state=None)
        assert notes(caught) == ["while processing 'state'"]


# ---- plan building ----

def plan(ss, path):
    """build_plan with the actions as indices (checking that each is a new Action object)."""
    out = ss.build_plan(path)
    assert all(type(entry) is tuple and len(entry) == 3 for entry in out)
    assert all(entry[1] is not a for entry in out for a in path)
    return [(start, action.idx, duration) for start, action, duration in out]


def test_build_plan_without_time_pairs_every_action_with_nothing():
    t = classical()
    a, b = t.actions
    ss = SearchSpace(t.durations, t.events, t.actions, None, None, None)  # no initial state needed
    assert plan(ss, [a, b, a]) == [(None, 0, None), (None, 1, None), (None, 0, None)]
    assert plan(ss, [Action(99)]) == [(None, 99, None)]
    assert plan(ss, []) == []


def build_plan_case(name):
    """A temporal task, the path to plan and the expected plan, by name."""
    t = Task(1)
    eps = {}
    if name == "instant":
        a = t.action()
        t.action(duration=(1, 1))
        return t, eps, [a], [("0/1", 0, None)]
    if name in ("whole run", "first event only"):
        a = t.action(Ev(), Ev(start=False), duration=(2, 2))
        return t, eps, [a, a] if name == "whole run" else [a], [("0/1", 0, "2/1")]
    if name == "open lower bound":
        a = t.action(duration=(1, 5, True, False))
        return t, eps, [a], [("0/1", 0, "101/100")]
    if name == "independent":
        a, b = t.action(duration=(1, 1)), t.action(duration=(2, 2))
        return t, eps, [b, a], [("0/1", 0, "1/1"), ("0/1", 1, "2/1")]
    if name in ("interfering", "interfering, epsilon 1/1000"):
        a = t.action(Ev(eff={0: 2}), duration=(1, 1))
        b = t.action(Ev(cond=eq(fl(0), 2)), duration=(1, 1))
        if name.endswith("1/1000"):
            eps = {"epsilon": Fraction(1, 1000)}
            return t, eps, [a, b], [("0/1", 0, "1/1"), ("1/1000", 1, "1/1")]
        return t, eps, [a, b], [("0/1", 0, "1/1"), ("1/100", 1, "1/1")]
    if name == "twice":
        a = t.action(Ev(eff={0: plus(fl(0), 1)}), duration=(1, 1))
        return t, eps, [a, a], [("0/1", 0, "1/1"), ("1/100", 0, "1/1")]
    if name == "bounds after the first event":
        a = t.action(Ev(eff={0: 3}), duration=(fl(0), plus(fl(0), 1)))
        return t, eps, [a], [("0/1", 0, "3/1")]
    raise KeyError(name)


@pytest.mark.parametrize("name", ["instant", "whole run", "first event only", "open lower bound", "independent",
                                  "interfering", "interfering, epsilon 1/1000", "twice",
                                  "bounds after the first event"])
def test_build_plan_with_time(name):
    t, kwargs, path, expected = build_plan_case(name)
    assert plan(t.search_space(**kwargs), path) == expected


def test_build_plan_errors():
    t = Task(0)
    a = t.action(Ev(cond=eq(fl(0), 1)), duration=(1, 1))
    ss = t.search_space()
    assert plan(ss, []) == []
    with panics():
        ss.build_plan([a])  # not applicable at its place
    bare = SearchSpace(t.durations, t.events, t.actions, None, None, None)
    with pytest.raises(Exception, match="^The initial state must be defined somewhere!$"):
        bare.build_plan([])
    for bad, text in [("x", NOT_A_STR), ([a, 0], "'int' object is not an instance of 'Action'")]:
        with pytest.raises(TypeError) as caught:
            ss.build_plan(bad)
        assert str(caught.value) == text and notes(caught) == ["while processing 'path'"]


# ---- get_fluents ----

def test_get_fluents():
    f2 = halvex.make_fluent_node(2)
    assert halvex.get_fluents([f2, f2, halvex.make_operator_node("+", [0, 1])]) == [2, 2]
    assert halvex.get_fluents(expr=and_(eq(fl(5), 1), fl(0), fl(5))) == [5, 0, 5]
    assert halvex.get_fluents([]) == []
    assert halvex.get_fluents(plus(1, 2)) == []
    with pytest.raises(TypeError) as caught:
        halvex.get_fluents("x")
    assert str(caught.value) == NOT_A_STR and notes(caught) == ["while processing 'expr'"]
