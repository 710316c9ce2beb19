"""A grounded benchmark task (a JSON file of ../shared/bench-tasks) as a halvex task, for the Python
benchmark scripts: one Bool fluent per fact, one action per operator with a single event at the
start whose condition is the conjunction of its preconditions (a true node when it has none) and
whose effects are its (fluent, value) pairs in order; the goal is the conjunction of the goal facts.
The C++ harness beside it (grounded_task.cpp) builds the same task, so their counts agree.
"""

import json


class GroundedTask:
    def __init__(self, hx, path):
        with open(path) as f:
            self.data = json.load(f)
        self.hx = hx
        self.name = self.data["name"]
        self.actions = [hx.Action(i) for i in range(len(self.data["operators"]))]
        self.events = {}
        for a, op in zip(self.actions, self.data["operators"]):
            pre = op["pre"]
            if pre:
                cond = [hx.make_fluent_node(f) for f in pre]
                cond.append(hx.make_operator_node("and", list(range(len(pre)))))
            else:
                cond = [hx.make_bool_constant_node(True)]
            effects = [hx.Effect(f, [hx.make_bool_constant_node(v)]) for f, v in op["effects"]]
            self.events[a] = [(hx.Timing(True, 0), hx.Event(a, 0, cond, [], [], effects))]
        self.fluent_types = ["bool"] * len(self.data["fluents"])

    def goal(self):
        """A new goal vector (the constructors take their own lists)."""
        hx, facts = self.hx, self.data["goal"]
        return [hx.make_fluent_node(f) for f in facts] + [hx.make_operator_node("and", list(range(len(facts))))]

    def search_space(self):
        hx = self.hx
        return hx.SearchSpace(actions_duration=[None] * len(self.actions), events=self.events, actions=self.actions,
                              compression_safe_actions=None, action_objects=None, obj_to_prev_actions_map=None,
                              initial_state=[hx.make_bool_constant_node(v) for v in self.data["init"]],
                              goal=self.goal())

    def delete_relaxation(self, kind):
        """Heuristic.hff, hadd or hmax over this task, every flag off."""
        return getattr(self.hx.Heuristic, kind)(self.actions, self.fluent_types, {}, self.events, self.goal(),
                                                False, False, False)
