// SearchSpace as Python sees it: the constructor with its argument conversions, the state-making
// methods, the goal tests, plan building and the `relevant_actions` / `is_temporal` properties; and
// the module function get_fluents.
//
// Every method reads the object under a shared borrow for its whole duration (the binding layer
// takes it), so Python code that runs during a call (a custom sequence being converted, say) cannot
// replace `relevant_actions` under the call's feet.
#include "module/search_space.hpp"

#include <string>
#include <utility>

#include "module/expressions.hpp"
#include "module/module.hpp"
#include "module/rationals.hpp"
#include "module/records.hpp"
#include "module/state.hpp"

namespace halvex::module {

namespace {

// ---- constructor ----

constexpr py::Signature kNew("SearchSpace.__new__", {{"actions_duration"},
                                                     {"events"},
                                                     {"actions"},
                                                     {"compression_safe_actions"},
                                                     {"action_objects"},
                                                     {"obj_to_prev_actions_map"},
                                                     {"initial_state", py::Default::None},
                                                     {"goal", py::Default::None},
                                                     {"relevant_actions", py::Default::None},
                                                     {"deadline", py::Default::None},
                                                     {"epsilon", py::Default::None}});

// Takes the eleven arguments of `SearchSpace.__new__` and moves the converted values into the
// native constructor. Any conversion that throws ends the call before a SearchSpace exists.
SearchSpace search_space_new(const py::Args<11>& a) {
    // Each argument is converted before the next is looked at, so the first bad one is reported.
    auto actions_duration = a.get(0, to_actions_duration);
    EventsMap events = a.get(1, to_events_map);
    std::vector<Action> actions = a.get(2, py::to_vec(to_action));
    // These three have no default, so they must be passed, but each may be None. None becomes an
    // empty optional rather than an empty list or map.
    auto compression_safe_actions = a.get(3, py::to_optional(py::to_vec(py::to_bool)));
    auto action_objects = a.get(4, py::to_optional(py::to_vec(py::to_vec(py::to_string))));
    auto obj_to_prev_actions_map = a.get(5, py::to_optional(to_object_actions_map));
    // `initial_state`, `goal` and `relevant_actions` default to None, which also becomes an empty
    // optional. The native constructor then decides what an absent value means.
    auto initial_state = a.get(6, py::to_optional(to_expr_vec));
    auto goal = a.get(7, py::to_optional(to_expr_vec));
    auto relevant_actions = a.get(8, py::to_optional(py::to_vec(to_action)));
    auto deadline = a.get(9, get_option_big_rational);
    auto epsilon = a.get(10, get_option_big_rational);
    return SearchSpace(std::move(actions_duration), std::move(events), std::move(actions),
                       std::move(compression_safe_actions), std::move(action_objects),
                       std::move(obj_to_prev_actions_map), std::move(initial_state), std::move(goal),
                       std::move(relevant_actions), std::move(deadline), std::move(epsilon));
}

// ---- states and goal tests ----

constexpr py::Signature kInitialState("SearchSpace.initial_state", {{"initial_state", py::Default::None}});
// With no argument or None, the space's own initial state is used. Otherwise the state is built
// from the given expressions. No completion is passed to wrap_state, so the returned State holds
// its whole path.
py::Ref initial_state(const SearchSpace& ss, const py::Args<1>& a) {
    std::optional<ExprVec> init = a.get(0, py::to_optional(to_expr_vec));
    return wrap_state(init ? ss.initial_state(*init) : ss.initial_state());
}

constexpr py::Signature kGetSuccessorState("SearchSpace.get_successor_state", {{"state"}, {"action"}});
// The state is completed before the action is converted, so a pending path is made whole even if
// the action argument then fails. An empty optional from the native call is returned to Python as
// None.
py::Ref get_successor_state(const SearchSpace& ss, const py::Args<2>& a) {
    // A successor extends its state's path, so a state scored with its own steps only is made whole.
    const State& state = a.get(0, whole_state);
    const Action action = a.get(1, to_action);
    std::optional<State> next = ss.get_successor_state(state, action);
    return next ? wrap_state(std::move(*next)) : py::none();
}

constexpr py::Signature kGetSuccessorStates("SearchSpace.get_successor_states", {{"state"}});
// The list is created at its final size, then each slot is filled by PyList_SET_ITEM. That call
// steals the reference released from wrap_state, so no decref follows.
py::Ref get_successor_states(const SearchSpace& ss, const py::Args<1>& a) {
    const State& state = a.get(0, whole_state);
    std::vector<State> successors = ss.get_successor_states(state);
    py::Ref list = py::owned(PyList_New(static_cast<Py_ssize_t>(successors.size())));
    for (size_t i = 0; i < successors.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), wrap_state(std::move(successors[i])).release());
    return list;
}

constexpr py::Signature kGoalReached("SearchSpace.goal_reached", {{"state"}, {"goal", py::Default::None}});
py::Ref goal_reached(const SearchSpace& ss, const py::Args<2>& a) {
    // Only the state's values are read here, so a state whose path is still partial is tested
    // without completing it.
    const State& state = a.get(0, state_values);
    // Converted before the state is looked at: a bad goal raises even while an action runs.
    std::optional<ExprVec> goal = a.get(1, py::to_optional(to_expr_vec));
    return py::new_bool(goal ? ss.goal_reached(state, *goal) : ss.goal_reached(state));
}

constexpr py::Signature kSubgoalsSat("SearchSpace.subgoals_sat", {{"state"}, {"goal", py::Default::None}});
// Each satisfied conjunct becomes its own Python list of nodes. The result is therefore a list of
// lists, one per conjunct that holds in the state.
py::Ref subgoals_sat(const SearchSpace& ss, const py::Args<2>& a) {
    const State& state = a.get(0, state_values);
    std::optional<ExprVec> goal = a.get(1, py::to_optional(to_expr_vec));
    const std::vector<ExprVec> sat = goal ? ss.subgoals_sat(state, *goal) : ss.subgoals_sat(state);
    return py::new_list(sat, [](const ExprVec& conjunct) { return wrap_nodes(conjunct); });
}

// ---- plans ----

constexpr py::Signature kBuildPlan("SearchSpace.build_plan", {{"path"}});
// Each action in `path` is converted in order, and the native plan texts are turned into (start,
// Action, duration) tuples by timed_plan_to_list.
py::Ref build_plan(const SearchSpace& ss, const py::Args<1>& a) {
    const std::vector<Action> path = a.get(0, py::to_vec(to_action));
    return timed_plan_to_list(ss.build_plan_texts(path));
}

constexpr py::Signature kReset("SearchSpace.reset");
py::Ref reset(const SearchSpace&, const py::Args<0>&) { return py::none(); }

// ---- properties ----

py::Ref is_temporal(const SearchSpace& ss) { return py::new_bool(ss.is_temporal()); }

// Each read builds a fresh Python object from the native list, so changing it from Python does not
// change the search space. Only assigning through the setter does that.
py::Ref relevant_actions(const SearchSpace& ss) { return wrap_actions(ss.relevant_actions()); }

void set_relevant_actions(PyObject* self, PyObject* value) {
    // Convert first: a bad list leaves the field as it was, and converting may run Python code that
    // reads this very object.
    std::vector<Action> actions = py::to_vec(to_action)(value);
    // The exclusive borrow is taken only after conversion has finished. A call that is running
    // still holds its shared borrow, so the assignment fails then instead of swapping the list
    // under it.
    py::Exclusive<SearchSpace> me(self);
    me->set_relevant_actions(std::move(actions));
}

PyTypeObject* search_space_type() {
    // The tables are static because CPython keeps pointers to them in the type. The trailing empty
    // entry is the sentinel CPython needs to find each table's end.
    static PyMethodDef methods[] = {
        py::method<kInitialState, initial_state>(),
        py::method<kGetSuccessorState, get_successor_state>(),
        py::method<kGetSuccessorStates, get_successor_states>(),
        py::method<kGoalReached, goal_reached>(),
        py::method<kSubgoalsSat, subgoals_sat>(),
        py::method<kBuildPlan, build_plan>(),
        py::method<kReset, reset>(),
        {},
    };
    static PyGetSetDef properties[] = {
        py::property<is_temporal>("is_temporal"),
        py::property<relevant_actions, set_relevant_actions>("relevant_actions"),
        {},
    };
    return py::Class<SearchSpace>::define({
        .name = "SearchSpace",
        .doc = py::class_doc<kNew>(),
        .constructor = py::constructor<kNew, search_space_new>,
        .methods = methods,
        .properties = properties,
    });
}
const Registration search_space_class("SearchSpace", search_space_type);

// ---- get_fluents ----

constexpr py::Signature kGetFluents("get_fluents", {{"expr"}});
// The expression is converted to nodes, and each fluent that get_fluents returns becomes a Python
// int in the resulting list.
py::Ref get_fluents_py(const py::Args<1>& a) {
    const ExprVec expr = a.get(0, to_expr_vec);
    return py::new_list(get_fluents(expr), [](uint64_t f) { return py::new_uint(f); });
}
const Registration get_fluents_function(py::function<kGetFluents, get_fluents_py>());

// An empty optional becomes None, and any held text becomes a new str, even when that text is
// empty.
py::Ref text_or_none(const std::optional<std::string>& text) { return text ? py::new_str(*text) : py::none(); }

}  // namespace

// The output has one entry per input item, in order, so entry i stays aligned with item i. For
// example, [None, (lo, hi, False, True)] gives [nullopt, {lo, hi, false, true}].
std::vector<std::optional<DurationBounds>> ToActionsDuration::operator()(PyObject* obj) const {
    const auto entry = py::to_optional(py::to_tuple(to_expr_vec, to_expr_vec, py::to_bool, py::to_bool));
    py::check_sequence(obj);
    std::vector<std::optional<DurationBounds>> out;
    // Only a list is reserved, because its size is known directly. Other sequences grow the vector
    // as items arrive.
    if (PyList_Check(obj)) out.reserve(static_cast<size_t>(PyList_GET_SIZE(obj)));
    py::for_each_item(obj, [&](PyObject* item) {
        auto bounds = entry(item);
        if (!bounds) {
            out.emplace_back();
            return;
        }
        // The tuple is unpacked by reference so that the two node vectors can be moved into
        // DurationBounds instead of copied.
        auto& [lower, upper, lower_open, upper_open] = *bounds;
        out.emplace_back(DurationBounds{std::move(lower), std::move(upper), lower_open, upper_open});
    });
    return out;
}

ObjectActionsMap ToObjectActionsMap::operator()(PyObject* obj) const {
    ObjectActionsMap map;
    py::for_each_dict_item(obj, [&](PyObject* key, PyObject* value) {
        std::string name = py::to_string(key);
        // Anything other than a set or frozenset is rejected before its items are read. A list of
        // Actions, for instance, raises a wrong-type error for its value.
        if (!PyAnySet_Check(value)) py::raise_wrong_type(value, "set");
        ActionSet actions;
        actions.reserve(static_cast<size_t>(PySet_GET_SIZE(value)));
        py::Ref iter = py::owned(PyObject_GetIter(value));
        while (py::Ref item = py::Ref::steal(PyIter_Next(iter.get()))) actions.insert(to_action(item.get()));
        // PyIter_Next returns null both at the end and on failure. Only a pending Python error
        // tells the two apart and turns the failure into a thrown PythonError.
        if (PyErr_Occurred()) throw py::PythonError::fetch();
        // If two keys convert to the same name, insert_or_assign makes the later key's set replace
        // the earlier one.
        map.insert_or_assign(std::move(name), std::move(actions));
    });
    return map;
}

// Each entry becomes a 3-tuple of start text, a new Action and duration text. A missing start or
// duration is given as None.
py::Ref timed_plan_to_list(std::span<const TimedPlanText> plan) {
    return py::new_list(plan, [](const TimedPlanText& entry) {
        return py::new_tuple(text_or_none(entry.start), wrap_action(entry.action), text_or_none(entry.duration));
    });
}

}  // namespace halvex::module
