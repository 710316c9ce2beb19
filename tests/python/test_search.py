"""Breadth-first and depth-first search from Python: results, statistics, log records, time limits
and argument errors."""
import inspect
import logging

import pytest

import halvex as hx
from conftest import TIME_LIMIT, Ev, Task, conversion_error, eq, fl, indices, lt, not_, plus

SEARCH_LOGGER = "halvex_base.search"


def search_lines(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == SEARCH_LOGGER]


def two_ways_to_goal():
    """Fluent 0 is the goal; actions 0 and 1 both make it true, action 2 is never applicable."""
    t = Task(False, False)
    t.action(Ev(eff={0: True}))
    t.action(Ev(eff={0: True}))
    t.action(Ev(cond=fl(1), eff={1: False}))
    return t


def counter(limit):
    """Fluent 0 counts up by one while below `limit`; the goal (fluent 1) is never reachable."""
    t = Task(0, False)
    t.action(Ev(cond=lt(fl(0), limit), eff={0: plus(fl(0), 1)}))
    return t


def toggler():
    """A cyclic state space without a goal."""
    t = Task(False, False)
    t.action(Ev(eff={0: not_(fl(0))}))
    return t


@pytest.mark.parametrize("search, expected", [(hx.bfs_search, [0]), (hx.dfs_search, [1])])
def test_plans_follow_the_order_of_relevant_actions(search, expected):
    t = two_ways_to_goal()
    ss = t.search_space(goal=fl(0))
    plan, stats = search(ss, TIME_LIMIT)
    assert [a.idx for a in plan] == expected
    assert stats == {"expanded_states": "2", "goal_depth": "1"}
    # Reversing the action order flips which plan each search finds.
    ss.relevant_actions = list(reversed(t.actions))
    plan, _ = search(ss, TIME_LIMIT)
    assert [a.idx for a in plan] == [1 - expected[0]]
    # The plan holds new Action objects, never the task's own.
    assert all(all(p is not a for a in t.actions) for p in plan)


def test_breadth_first_finds_the_shortest_plan_and_counts_expansions():
    t = Task(0, False)
    t.action(Ev(cond=lt(fl(0), 10), eff={0: plus(fl(0), 1)}))
    t.action(Ev(cond=lt(fl(0), 10), eff={0: plus(fl(0), 3)}))
    ss = t.search_space(goal=eq(fl(0), 6))
    plan, stats = hx.bfs_search(ss, TIME_LIMIT)
    assert [a.idx for a in plan] == [1, 1]
    assert stats["goal_depth"] == "2"
    # Levels 0 and 1 (1 + 2 states), then 2, 4, 4 and the goal 6 of level 2 (no duplicate detection).
    assert stats["expanded_states"] == "7"
    # Tested at generation, the goal is found while expanding the second state of level 1.
    plan, stats = hx.bfs_search(ss, TIME_LIMIT, early_termination=True)
    assert [a.idx for a in plan] == [1, 1] and stats["expanded_states"] == "3"


def test_initial_goal_with_and_without_early_termination(caplog):
    ss = two_ways_to_goal().search_space(goal=not_(fl(1)))
    with caplog.at_level(logging.DEBUG):
        assert hx.bfs_search(ss) == ([], {"expanded_states": "1", "goal_depth": "0"})
    assert search_lines(caplog) == [
        (logging.INFO, "bfs: timeout=None early_termination=false"),
        (logging.INFO, "bfs: goal found \u2014 expanded=1 depth=0"),
    ]
    caplog.clear()
    with caplog.at_level(logging.DEBUG):
        assert hx.dfs_search(ss, 60, True) == ([], {"expanded_states": "0", "goal_depth": "0"})
    assert search_lines(caplog) == [(logging.INFO, "dfs: timeout=Some(60.0) early_termination=true")]


def test_exhausted_search_and_progress_lines(caplog):
    # The parameter line without a limit is checked too; the counter ends the search by construction.
    with caplog.at_level(logging.DEBUG):
        plan, stats = hx.bfs_search(counter(10001).search_space(goal=fl(1)))
    assert plan is None and stats == {"expanded_states": "10002"}
    assert search_lines(caplog) == [
        (logging.INFO, "bfs: timeout=None early_termination=false"),
        (logging.DEBUG, "bfs: expanded=10000 generated=10000 open=0"),
        (logging.INFO, "bfs: no solution found \u2014 expanded=10002"),
    ]


def test_dead_initial_state_expands_once():
    t = Task(False)
    t.action(Ev(cond=fl(0), eff={0: False}))
    assert hx.bfs_search(t.search_space(goal=fl(0)), TIME_LIMIT) == (None, {"expanded_states": "1"})


def test_time_limits():
    ss = toggler().search_space(goal=fl(1))
    for search in (hx.bfs_search, hx.dfs_search):
        with pytest.raises(TimeoutError, match="^Timeout$"):
            search(ss, timeout=0)
        with pytest.raises(TimeoutError, match="^Timeout$"):
            search(ss, timeout=-1.0)
    # NaN never fires: the finite search runs to its end.
    assert hx.bfs_search(counter(50).search_space(goal=fl(1)), timeout=float("nan")) == (
        None, {"expanded_states": "51"})


def test_timeout_in_the_parameter_line(caplog):
    ss = two_ways_to_goal().search_space(goal=not_(fl(1)))
    with caplog.at_level(logging.DEBUG):
        for timeout in (1e-5, 0.5, 1e39, -1e39, 3.4028235677973366e38, 3.4028235e38):
            hx.bfs_search(ss, timeout=timeout, early_termination=True)
    assert [m for _, m in search_lines(caplog)] == [
        "bfs: timeout=Some(1e-5) early_termination=true",
        "bfs: timeout=Some(0.5) early_termination=true",
        # Beyond the single-precision range the limit rounds to an infinity.
        "bfs: timeout=Some(inf) early_termination=true",
        "bfs: timeout=Some(-inf) early_termination=true",
        "bfs: timeout=Some(inf) early_termination=true",
        "bfs: timeout=Some(3.4028235e38) early_termination=true",
    ]


@pytest.mark.parametrize("kwargs, kind, param", [
    ({"early_termination": 1}, TypeError, "early_termination"),
    ({"early_termination": None}, TypeError, "early_termination"),
    ({"timeout": "soon"}, TypeError, "timeout"),
])
def test_argument_errors(kwargs, kind, param):
    ss = two_ways_to_goal().search_space(goal=fl(0))
    with conversion_error(kind, param):
        hx.bfs_search(ss, **kwargs)
    with conversion_error(TypeError, "ss", "'int' object is not an instance of 'SearchSpace'"):
        hx.dfs_search(5)


def test_an_error_mid_search_ends_it_and_leaves_the_search_space_usable():
    t = Task(0, False)
    t.action(Ev(eff={0: plus(fl(0), 1)}))
    t.action(Ev(cond=fl(0), eff={1: True}))  # an Int condition is not a Boolean one
    ss = t.search_space(goal=fl(1))
    with pytest.raises(Exception, match="^An action condition is not a boolean expression!$"):
        hx.bfs_search(ss, TIME_LIMIT)
    ss.relevant_actions = [t.actions[0]]  # the search released its borrow
    with pytest.raises(TimeoutError):
        hx.dfs_search(ss, timeout=0)


def test_a_plan_lists_an_action_once_per_applied_event():
    t = Task(False)
    a = t.action(Ev(), Ev(start=False, eff={0: True}), duration=(2, 2))
    ss = t.search_space(goal=fl(0))
    plan, stats = hx.bfs_search(ss, TIME_LIMIT)
    assert [p.idx for p in plan] == [0, 0] and stats["goal_depth"] == "2"
    assert [(s, p.idx, d) for s, p, d in ss.build_plan(plan)] == [("0/1", a.idx, "2/1")]


def test_signatures():
    for search in (hx.bfs_search, hx.dfs_search):
        assert str(inspect.signature(search)) == "(ss, timeout=None, early_termination=False)"


class WriteDuringSearch(logging.Handler):
    """Tries to replace `relevant_actions` while a record of the search logger is being handled,
    which happens only inside a running search, and notes what each attempt got."""

    def __init__(self, ss):
        super().__init__(logging.DEBUG)
        self.ss = ss
        self.outcomes = []

    def emit(self, record):
        try:
            self.ss.relevant_actions = []
            self.outcomes.append("written")
        except RuntimeError as e:
            self.outcomes.append(str(e))


def plan_found():
    return two_ways_to_goal(), fl(0), {}, None


def no_plan():
    t = Task(False)
    t.action(Ev(cond=fl(0), eff={0: False}))
    return t, fl(0), {}, None


def error_mid_search():
    t = Task(0, False)
    t.action(Ev(eff={0: plus(fl(0), 1)}))
    t.action(Ev(cond=fl(0), eff={1: True}))  # an Int condition is not a Boolean one
    return t, fl(1), {}, Exception


def time_out():
    return toggler(), fl(1), {"timeout": 0}, TimeoutError


def internal_failure():
    t = Task(False)
    t.action(Ev(eff={3: True}))  # writes a fluent the state does not have
    return t, fl(0), {}, BaseException


@pytest.mark.parametrize("search", [hx.bfs_search, hx.dfs_search])
@pytest.mark.parametrize("make, lines", [
    (plan_found, 2), (no_plan, 2), (error_mid_search, 1), (time_out, 1), (internal_failure, 1)])
def test_the_search_space_is_borrowed_for_the_whole_search_and_released_on_every_path(
        search, make, lines, capsys):
    t, goal, kwargs, error = make()
    kwargs = {"timeout": TIME_LIMIT, **kwargs}
    ss = t.search_space(goal=goal)
    writer = WriteDuringSearch(ss)
    logger = logging.getLogger(SEARCH_LOGGER)
    logger.addHandler(writer)
    try:
        if error is None:
            search(ss, **kwargs)
        else:
            with pytest.raises(error) as caught:
                search(ss, **kwargs)
            if error is BaseException:
                assert type(caught.value).__name__ == "PanicException"
    finally:
        logger.removeHandler(writer)
    # Every record, from the parameter line to the last one, was written under the borrow.
    assert writer.outcomes == ["Already borrowed"] * lines
    ss.relevant_actions = t.actions[:1]
    assert indices(ss.relevant_actions) == [0]
    capsys.readouterr()  # the internal failure's report on standard error


def test_arguments_are_converted_in_order_with_the_search_space_borrowed_first():
    t = two_ways_to_goal()
    ss = t.search_space(goal=fl(0))
    converted = []

    class Limit:
        def __float__(self):
            converted.append("timeout")
            ss.relevant_actions = []  # refused: `ss` is already held for the search
            return 1.0

    with conversion_error(RuntimeError, "timeout", "Already borrowed"):
        hx.bfs_search(ss, Limit())
    # `ss` fails before the time limit is looked at, the time limit before the flag.
    with conversion_error(TypeError, "ss"):
        hx.bfs_search(t, Limit(), 1)
    assert converted == ["timeout"]

    class Quiet:
        def __float__(self):
            converted.append("timeout")
            return 1.0

    with conversion_error(TypeError, "early_termination"):
        hx.dfs_search(ss, Quiet(), 1)
    assert converted == ["timeout", "timeout"]
    # A failed conversion released the borrow.
    ss.relevant_actions = t.actions[1:]
    assert hx.bfs_search(ss, TIME_LIMIT)[0][0].idx == 1


# ---- searches nested in a logging handler


class SearchInHandler(logging.Handler):
    """Runs a search that times out, leaving states to free, from inside each record of the
    search logger, i.e. in the middle of the outer search."""

    def __init__(self, ss):
        super().__init__(logging.DEBUG)
        self.ss = ss
        self.inner = 0
        self.busy = False

    def emit(self, record):
        if self.busy:
            return
        self.busy = True
        try:
            hx.bfs_search(self.ss, timeout=0.005)
        except TimeoutError:
            self.inner += 1
        finally:
            self.busy = False


def test_searches_nested_in_a_logging_handler_leave_the_outer_result_unchanged():
    outer = counter(30000).search_space(goal=fl(1))
    expected = hx.bfs_search(outer, TIME_LIMIT)
    handler = SearchInHandler(toggler().search_space(goal=fl(1)))
    logger = logging.getLogger(SEARCH_LOGGER)
    logger.addHandler(handler)
    try:
        for search in (hx.bfs_search, hx.dfs_search):
            assert search(outer, TIME_LIMIT) == expected
    finally:
        logger.removeHandler(handler)
    # The parameter line, three progress lines and the last line of each outer search.
    assert handler.inner == 10
