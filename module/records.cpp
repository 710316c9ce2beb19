// Action, Timing, Effect and Event as Python classes. They define no equality or hashing (Python
// compares their objects by identity); the engine compares Actions by index. Timing, Effect and
// Event have no setters, so a record never changes after construction.
#include "module/records.hpp"

#include "module/expressions.hpp"
#include "module/module.hpp"
#include "module/rationals.hpp"

namespace halvex::module {

namespace {

// Each call makes a new Effect object, so the list that the Event's effects property returns holds
// fresh objects on every read.
py::Ref wrap_effect(const Effect& effect) { return py::Class<Effect>::make(effect); }

// One inner value per ExprVec, made by wrap_nodes, in the vector's order; for example, two
// start-condition groups give a list of two, and an empty vector gives an empty list.
py::Ref wrap_vec_list(const std::vector<ExprVec>& lists) {
    return py::new_list(lists, [](const ExprVec& v) { return wrap_nodes(v); });
}

// ---- Action ----

constexpr py::Signature kActionNew("Action.__new__", {{"idx"}});
// The index is the Action's only content, and the engine compares actions by it, so Action(3) and
// another Action(3) are one key in an events dict.
Action action_new(const py::Args<1>& a) { return Action{a.get(0, py::to_u64)}; }

py::Ref action_idx(const Action& action) { return py::new_uint(action.idx); }

PyTypeObject* action_type() {
    // The table is static because the type object keeps pointing at it after this call returns;
    // the empty entry ends the table.
    static PyGetSetDef properties[] = {py::property<action_idx>("idx"), {}};
    // define creates the type only on the first call, so every later call, and every make, gets
    // the same type object.
    return py::Class<Action>::define({
        .name = "Action",
        .doc = py::class_doc<kActionNew>(),
        .constructor = py::constructor<kActionNew, action_new>,
        .properties = properties,
    });
}
// The name must appear in module.cpp's fixed order, or the module's exec step fails.
const Registration action_class("Action", action_type);

// ---- Timing ----

constexpr py::Signature kTimingNew("Timing.__new__", {{"start"}, {"delay"}});
Timing timing_new(const py::Args<2>& a) {
    // start is converted into a local first so that a bad start is reported before a bad delay.
    const bool start = a.get(0, py::to_bool);
    // delay accepts an int in the signed 32-bit range or a Fraction whose parts fit 32 bits:
    // Fraction(1, 2) gives 1/2, while 2**40 is the ValueError "Unable to parse Rational number".
    return Timing{start, a.get(1, to_big_rational)};
}

// Builds a new fractions.Fraction on every read, exact however large the numerator or denominator.
py::Ref timing_delay(const Timing& t) { return big_rational_to_py_fraction(t.delay); }

constexpr py::Signature kIsFromStart("Timing.is_from_start");
py::Ref is_from_start(const Timing& t, const py::Args<0>&) { return py::new_bool(t.is_from_start()); }

constexpr py::Signature kIsFromEnd("Timing.is_from_end");
py::Ref is_from_end(const Timing& t, const py::Args<0>&) { return py::new_bool(t.is_from_end()); }

std::string timing_repr(const Timing& t) { return t.debug_text(); }

PyTypeObject* timing_type() {
    static PyGetSetDef properties[] = {py::property<timing_delay>("delay"), {}};
    // Both methods take no arguments; the empty entry ends the table.
    static PyMethodDef methods[] = {
        py::method<kIsFromStart, is_from_start>(),
        py::method<kIsFromEnd, is_from_end>(),
        {},
    };
    return py::Class<Timing>::define({
        .name = "Timing",
        .doc = py::class_doc<kTimingNew>(),
        .constructor = py::constructor<kTimingNew, timing_new>,
        .methods = methods,
        .properties = properties,
        .repr = py::repr<timing_repr>,
    });
}
const Registration timing_class("Timing", timing_type);

// ---- Effect ----

constexpr py::Signature kEffectNew("Effect.__new__", {{"fluent"}, {"value"}});
Effect effect_new(const py::Args<2>& a) {
    // fluent is converted before value, so a bad fluent is reported first.
    const uint64_t fluent = a.get(0, py::to_u64);
    return Effect{fluent, a.get(1, to_expr_vec)};
}

py::Ref effect_fluent(const Effect& e) { return py::new_uint(e.fluent); }
py::Ref effect_value(const Effect& e) { return wrap_nodes(e.value); }
std::string effect_repr(const Effect& e) { return e.debug_text(); }

PyTypeObject* effect_type() {
    static PyGetSetDef properties[] = {
        py::property<effect_fluent>("fluent"),
        py::property<effect_value>("value"),
        {},
    };
    return py::Class<Effect>::define({
        .name = "Effect",
        .doc = py::class_doc<kEffectNew>(),
        .constructor = py::constructor<kEffectNew, effect_new>,
        .properties = properties,
        .repr = py::repr<effect_repr>,
    });
}
const Registration effect_class("Effect", effect_type);

// ---- Event ----

constexpr py::Signature kEventNew("Event.__new__", {{"action"},
                                                    {"pos"},
                                                    {"conditions"},
                                                    {"start_conditions"},
                                                    {"end_conditions"},
                                                    {"effects"}});
Event event_new(const py::Args<6>& a) {
    // Converted in parameter order, so the first bad argument is the one reported.
    Event e;
    e.action = a.get(0, to_action);
    e.pos = a.get(1, py::to_u64);
    e.conditions = a.get(2, to_expr_vec);
    e.start_conditions = a.get(3, py::to_vec(to_expr_vec));
    e.end_conditions = a.get(4, py::to_vec(to_expr_vec));
    // Each element must be an Effect instance; value_of copies the engine record, so changing the
    // Python list later leaves the Event untouched.
    e.effects = a.get(5, py::to_vec(py::value_of<Effect>));
    return e;
}

// Every read wraps anew, so e.action is e.action is False, yet both carry the same idx.
py::Ref event_action(const Event& e) { return wrap_action(e.action); }
py::Ref event_pos(const Event& e) { return py::new_uint(e.pos); }
py::Ref event_conditions(const Event& e) { return wrap_nodes(e.conditions); }
py::Ref event_start_conditions(const Event& e) { return wrap_vec_list(e.start_conditions); }
py::Ref event_end_conditions(const Event& e) { return wrap_vec_list(e.end_conditions); }
py::Ref event_effects(const Event& e) { return py::new_list(e.effects, wrap_effect); }
std::string event_repr(const Event& e) { return e.debug_text(); }

PyTypeObject* event_type() {
    static PyGetSetDef properties[] = {
        py::property<event_action>("action"),
        py::property<event_pos>("pos"),
        py::property<event_conditions>("conditions"),
        py::property<event_start_conditions>("start_conditions"),
        py::property<event_end_conditions>("end_conditions"),
        py::property<event_effects>("effects"),
        {},
    };
    return py::Class<Event>::define({
        .name = "Event",
        .doc = py::class_doc<kEventNew>(),
        .constructor = py::constructor<kEventNew, event_new>,
        .properties = properties,
        .repr = py::repr<event_repr>,
    });
}
const Registration event_class("Event", event_type);

}  // namespace

TimedEvent ToTimedEvent::operator()(PyObject* obj) const {
    // Requires a real tuple of exactly two items; a list or another length fails here, before
    // either element is looked at.
    PyObject* const* items = py::tuple_items(obj, 2);
    // Braced initialisation copies the Timing before looking at the Event.
    return TimedEvent{py::value_of<Timing>(items[0]), py::value_of<Event>(items[1])};
}

ActionEvents ToActionEvents::operator()(PyObject* obj) const { return py::to_vec(to_timed_event)(obj); }

EventsMap ToEventsMap::operator()(PyObject* obj) const {
    EventsMap events;
    // Only a real dict gives a size hint for the reservation; anything else is left to
    // for_each_dict_item without one.
    if (PyDict_Check(obj)) events.reserve(static_cast<size_t>(PyDict_GET_SIZE(obj)));
    py::for_each_dict_item(obj, [&](PyObject* key, PyObject* value) {
        const Action action = to_action(key);
        // The key is converted before its value. Two keys with one index collapse into a single
        // entry, and the later item's list replaces the earlier one.
        put_action_events(events, action, to_action_events(value));
    });
    return events;
}

py::Ref wrap_action(Action action) { return py::Class<Action>::make(action); }

py::Ref wrap_actions(std::span<const Action> actions) { return py::new_list(actions, wrap_action); }

py::Ref plan_step_to_tuple(const PlanStep& step) {
    // The order (Action, pos, instance) is what Python unpacks; pos and instance become new ints.
    return py::new_tuple(wrap_action(step.action), py::new_uint(step.pos), py::new_uint(step.instance));
}

}  // namespace halvex::module
