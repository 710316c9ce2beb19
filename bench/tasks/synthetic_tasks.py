"""The two synthetic numeric tasks of the C++ benchmark (synthetic_tasks.cpp), built through the module
as a Python caller builds them, so that a Python search runs over the same task:

- "counters-16": 16 integer fluents, all 0 at first; action c (c = 0..15) has the condition
  `fluent c < 1000` and the effect `fluent c := fluent c + 1`.
- "counters-16-bools-200": the same 16 counters and their actions, then 200 Boolean fluents, all false
  at first; action 16 + b flips Boolean b (`fluent := not fluent`) under a true condition.

The goal, `1001 <= fluent 0`, never holds: a search over either task only ends by its limit. Actions
are numbered as in the C++ task, counters first, so the two expand states in the same order.
"""

import halvex as hx

COUNTER_CAP = 1000
SHAPES = {"counters-16": (16, 0), "counters-16-bools-200": (16, 200)}


class SyntheticTask:
    def __init__(self, name):
        counters, bools = SHAPES[name]
        self.name = name
        self.counters, self.bools = counters, bools
        self.actions, self.events = [], {}
        for c in range(counters):
            self._single_event([hx.make_fluent_node(c), hx.make_int_constant_node(COUNTER_CAP),
                                hx.make_operator_node("<", [0, 1])],
                               hx.Effect(c, [hx.make_fluent_node(c), hx.make_int_constant_node(1),
                                             hx.make_operator_node("+", [0, 1])]))
        for b in range(counters, counters + bools):
            self._single_event([hx.make_bool_constant_node(True)],
                               hx.Effect(b, [hx.make_fluent_node(b), hx.make_operator_node("not", [0])]))
        self.fluent_types = ["int"] * counters + ["bool"] * bools

    def _single_event(self, condition, effect):
        a = hx.Action(len(self.actions))
        self.events[a] = [(hx.Timing(True, 0), hx.Event(a, 0, condition, [], [], [effect]))]
        self.actions.append(a)

    def search_space(self):
        init = ([hx.make_int_constant_node(0)] * self.counters
                + [hx.make_bool_constant_node(False)] * self.bools)
        goal = [hx.make_int_constant_node(COUNTER_CAP + 1), hx.make_fluent_node(0),
                hx.make_operator_node("<=", [0, 1])]
        return hx.SearchSpace(actions_duration=[None] * len(self.actions), events=self.events,
                              actions=self.actions, compression_safe_actions=None, action_objects=None,
                              obj_to_prev_actions_map=None, initial_state=init, goal=goal)
