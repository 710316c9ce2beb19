"""A tour of halvex: expression vectors, a small temporal task stepped by hand and then solved by
breadth-first search with its timed plan, and a generated gripper task solved by breadth-first search.

Fluents: 0 door_open (bool), 1 robot_inside (bool), 2 energy (int).
Actions: open_door takes 2 to 3 time units and one unit of energy; enter takes exactly 1 and needs
the door open for its whole duration. Opening writes door_open, which enter reads, so the two
interfere and the plan separates them by epsilon.
"""
from fractions import Fraction

import halvex as hx
from halvex import Action, Effect, Event, SearchSpace, Timing

DOOR_OPEN, ROBOT_INSIDE, ENERGY = 0, 1, 2
NAMES = {0: "open_door", 1: "enter"}


# ---- expression vectors: nodes in post-order, operands referring to earlier positions ----

def const(v):
    if isinstance(v, bool):
        return [hx.make_bool_constant_node(v)]
    if isinstance(v, Fraction):
        return [hx.make_rational_constant_node(v.numerator, v.denominator)]
    return [hx.make_int_constant_node(v)]


def fluent(i):
    return [hx.make_fluent_node(i)]


def op(kind, *operands):
    """`kind` applied to the operand vectors: concatenate them (shifting their indices) and add the root."""
    nodes, roots = [], []
    for operand in operands:
        nodes += hx.shift_expression(operand, len(nodes))
        roots.append(len(nodes) - 1)
    return nodes + [hx.make_operator_node(kind, roots)]


def show(nodes):
    return "[" + ", ".join(repr(n) for n in nodes) + "]"


# ---- the task ----

open_door, enter = Action(0), Action(1)
has_energy = op("<=", const(1), fluent(ENERGY))
door_is_open = op("==", fluent(DOOR_OPEN), const(True))
events = {
    open_door: [
        (Timing(True, 0), Event(open_door, 0, has_energy, [], [],
                                [Effect(ENERGY, op("-", fluent(ENERGY), const(1)))])),
        (Timing(False, 0), Event(open_door, 1, const(True), [], [], [Effect(DOOR_OPEN, const(True))])),
    ],
    enter: [
        (Timing(True, 0), Event(enter, 0, door_is_open, [door_is_open], [], [])),
        (Timing(False, 0), Event(enter, 1, const(True), [], [door_is_open], [Effect(ROBOT_INSIDE, const(True))])),
    ],
}
durations = [(const(2), const(3), False, False), (const(1), const(1), False, False)]
initial = const(False) + const(False) + const(3)
goal = op("and", fluent(ROBOT_INSIDE), op("<=", const(2), fluent(ENERGY)))

ss = SearchSpace(durations, events, [open_door, enter], None, None, None, initial_state=initial, goal=goal)


def describe(state):
    values = [state.get_value(i) for i in range(3)]
    running = {NAMES[a.idx]: entry for a, entry in state.todo.items()}
    path = [(NAMES[a.idx], pos, instance) for a, pos, instance in state.path]
    return (f"g={state.g}  door_open={values[0].bool_constant}  robot_inside={values[1].bool_constant}  "
            f"energy={values[2].int_constant}\n    running={running}\n    path={path}")


def main():
    print("== expression vectors")
    for name, vec in [("energy >= 1", has_energy), ("door_open", door_is_open), ("goal", goal),
                      ("3/4 * 2", op("*", const(Fraction(3, 4)), const(2)))]:
        print(f"  {name:12} {show(vec)}  fluents={hx.get_fluents(vec)}")

    print(f"\n== stepping the task (temporal: {ss.is_temporal})")
    state = ss.initial_state()
    print("  initial:", describe(state))
    plan = []
    for action in [open_door, enter, open_door, enter, enter]:
        successor = ss.get_successor_state(state, action)
        if successor is None:
            print(f"  {NAMES[action.idx]}: not applicable here")
            continue
        state = successor
        plan.append(action)
        print(f"  after {NAMES[action.idx]}:", describe(state))

    print("\n  goal reached:", ss.goal_reached(state))
    print("  goal conjuncts that hold:", [show(c) for c in ss.subgoals_sat(state)])
    print("  energy * 3/4 in the final state:",
          hx.evaluate(op("*", fluent(ENERGY), const(Fraction(3, 4))), state).real_constant)
    print("  successors of the final state:", len(ss.get_successor_states(state)))

    print("\n== timed plan (start, action, duration)")
    for start, action, duration in ss.build_plan(plan):
        print(f"  {start:>8}  {NAMES[action.idx]:10} {duration}")


    print("\n== the same task solved by breadth-first search")
    plan, stats = hx.bfs_search(ss)
    print("  plan:", [NAMES[a.idx] for a in plan], " statistics:", stats)
    for start, action, duration in ss.build_plan(plan):
        print(f"  {start:>8}  {NAMES[action.idx]:10} {duration}")

    solve_gripper(balls=3)


# ---- a generated classical task: a robot with two grippers carries balls from room A to room B ----

def gripper(balls):
    """Fluents: robot_in_b; for each ball b: at_a(b), at_b(b), held(b, g) for g in 0, 1; free(g).
    Returns the search space, its explicit hmax heuristic, a name for every action and the goal's
    fluents."""
    n = 0
    def new_fluent():
        nonlocal n
        n += 1
        return n - 1
    robot_in_b = new_fluent()
    free = [new_fluent() for _ in range(2)]
    at = {(b, room): new_fluent() for b in range(balls) for room in "AB"}
    held = {(b, g): new_fluent() for b in range(balls) for g in range(2)}
    init = [False] * n
    for g in range(2):
        init[free[g]] = True
    for b in range(balls):
        init[at[b, "A"]] = True

    def robot_in(room):
        return fluent(robot_in_b) if room == "B" else op("not", fluent(robot_in_b))

    specs = []  # (name, condition, {fluent: value})
    for room, to in (("A", "B"), ("B", "A")):
        specs.append((f"move {room}->{to}", robot_in(room), {robot_in_b: const(to == "B")}))
    for b in range(balls):
        for g in range(2):
            for room in "AB":
                specs.append((f"pick ball{b} {room} g{g}",
                              op("and", robot_in(room), fluent(at[b, room]), fluent(free[g])),
                              {at[b, room]: const(False), free[g]: const(False), held[b, g]: const(True)}))
                specs.append((f"drop ball{b} {room} g{g}",
                              op("and", robot_in(room), fluent(held[b, g])),
                              {at[b, room]: const(True), free[g]: const(True), held[b, g]: const(False)}))
    actions = [Action(i) for i in range(len(specs))]
    events = {a: [(Timing(True, 0), Event(a, 0, cond, [], [], [Effect(f, v) for f, v in effects.items()]))]
              for a, (_, cond, effects) in zip(actions, specs)}
    goal = op("and", *[fluent(at[b, "B"]) for b in range(balls)])
    initial_state = [hx.make_bool_constant_node(v) for v in init]
    space = SearchSpace([None] * len(actions), events, actions, None, None, None,
                        initial_state=initial_state, goal=goal)
    # The heuristics compile the same task: every fluent is a bool, no objects.
    heuristics = [hx.Heuristic.hmax_explicit(actions, ["bool"] * n, {}, events, goal, True, True, False),
                  hx.Heuristic.hff(actions, ["bool"] * n, {}, events, goal, True, True, False)]
    goal_fluents = [at[b, "B"] for b in range(balls)]
    return space, heuristics, [name for name, _, _ in specs], goal_fluents


def solve_gripper(balls):
    space, heuristics, names, goal_fluents = gripper(balls)
    print(f"\n== gripper with {balls} balls: {len(names)} actions, breadth-first search")
    plan, stats = hx.bfs_search(space, timeout=60.0)
    print("  statistics:", stats)
    for step, action in enumerate(plan, 1):
        print(f"  {step:2}. {names[action.idx]}")

    print("\n== the same task with informed searches")
    for heuristic in heuristics:
        estimate = heuristic.eval(space.initial_state(), space)
        for search in (hx.astar_search, hx.gbfs_search):
            plan, stats = search(space, heuristic, timeout=60.0)
            print(f"  {search.__name__} with {heuristic.name} (initial estimate {estimate}): {stats}, "
                  f"plan length {len(plan)}")
    counted = {"calls": 0}

    def goal_distance(state):
        """A Python heuristic: the balls not yet in room B."""
        counted["calls"] += 1
        return float(sum(not state.get_value(f).bool_constant for f in goal_fluents))

    plan, stats = hx.gbfs_search(space, hx.Heuristic.custom(goal_distance, False), timeout=60.0)
    print(f"  gbfs_search with a Python heuristic: {stats}, {counted['calls']} calls, "
          f"plan length {len(plan)}")


if __name__ == "__main__":
    main()
