// The Python class Heuristic: built only by its static methods, frozen afterwards, and handed to the
// search functions. Also the Python-callable estimator and the multi-queue pair conversion.
#include "module/heuristic.hpp"

#include "base/errors.hpp"
#include "base/heuristics/condition_program.hpp"
#include "module/expressions.hpp"
#include "module/module.hpp"
#include "module/records.hpp"
#include "module/search_space.hpp"
#include "module/state.hpp"

namespace halvex::module {

std::optional<double> CustomHeuristic::eval(const State& state, const PathCompletion* paths) const {
    // The callable gets a copy of its own (the stored heuristic values included), so nothing it
    // does can reach the state the engine holds. A successor that holds only its own steps gets
    // its whole path if Python needs it, through the completion its object holds.
    py::Ref copy = wrap_state(state.full_clone(), paths);
    const StateObject& object = py::Class<StateObject>::value(copy.get());
    // The caller holds one reference; any other is the callable's (or its frames').
    const auto referenced = [&] { return Py_REFCNT(copy.get()) > 1; };
    py::Ref result;
    try {
        result = py::owned(py::call_python([&] { return PyObject_CallOneArg(callable_.get(), copy.get()); }));
    } catch (...) {
        object.settle_quietly(referenced());  // a traceback may keep the state
        throw;
    }
    object.settle(referenced());
    if (result.get() == Py_None) return std::nullopt;
    return py::call_python([&] { return py::to_f64(result.get()); });
}

std::pair<Heuristic, double> ToHeuristicPair::operator()(PyObject* obj) const {
    PyObject* const* items = py::tuple_items(obj, 2);
    Heuristic copy = py::value_of<Heuristic>(items[0]);
    const double weight = py::to_f64(items[1]);
    return {std::move(copy), weight};
}

namespace {

constexpr py::Signature kCustom("Heuristic.custom", {{"callable"}, {"cache_value_in_state"}});
py::Ref custom(const py::Args<2>& a) {
    // Stored without any check: a non-callable object fails at its first scoring.
    PyObject* callable = a[0];
    const bool cache_value_in_state = a.get(1, py::to_bool);
    return py::Class<Heuristic>::make(
        Heuristic::custom(CustomHeuristic(py::Ref::borrow(callable)), cache_value_in_state));
}

// `objects`: a dict from object type to a sequence of object names.
ObjectsMap to_objects_map(PyObject* obj) {
    ObjectsMap out;
    py::for_each_dict_item(obj, [&](PyObject* key, PyObject* value) {
        std::string type = py::to_string(key);
        out.insert_or_assign(std::move(type), py::to_vec(py::to_string)(value));
    });
    return out;
}

// hff, hadd and hmax: the same nine parameters, the kind fixed by the method.
constexpr py::Param kDeleteRelaxationParams[] = {
    {"actions"}, {"fluent_types"}, {"objects"}, {"events"}, {"goals"}, {"internal_caching"},
    {"cache_value_in_state"}, {"inadmissible_numeric_heuristic_variant"},
    {"disable_numeric_reasoning", py::Default::False}};

template <DeleteRelaxationKind Kind>
py::Ref delete_relaxation(const py::Args<9>& a) {
    std::vector<Action> actions = a.get(0, py::to_vec(to_action));
    std::vector<std::string> fluent_types = a.get(1, py::to_vec(py::to_string));
    ObjectsMap objects = a.get(2, to_objects_map);
    EventsMap events = a.get(3, to_events_map);
    ExprVec goals = a.get(4, to_expr_vec);
    const bool internal_caching = a.get(5, py::to_bool);
    const bool cache_value_in_state = a.get(6, py::to_bool);
    const bool inadmissible = a.get(7, py::to_bool);
    const bool disable_numeric_reasoning = a.get(8, py::to_bool);
    return py::Class<Heuristic>::make(Heuristic::with_hdr(
        DeleteRelaxationHeuristic(std::move(actions), std::move(fluent_types), std::move(objects), std::move(events),
                                  std::move(goals), internal_caching, inadmissible, disable_numeric_reasoning, Kind),
        cache_value_in_state));
}

constexpr py::Signature kHff("Heuristic.hff", kDeleteRelaxationParams);
constexpr py::Signature kHadd("Heuristic.hadd", kDeleteRelaxationParams);
constexpr py::Signature kHmax("Heuristic.hmax", kDeleteRelaxationParams);

constexpr py::Signature kHMaxExplicit("Heuristic.hmax_explicit",
                                      {{"actions"}, {"fluent_types"}, {"objects"}, {"events"}, {"goals"},
                                       {"internal_caching"}, {"cache_value_in_state"},
                                       {"inadmissible_numeric_heuristic_variant"}});
py::Ref hmax_explicit(const py::Args<8>& a) {
    std::vector<Action> actions = a.get(0, py::to_vec(to_action));
    const std::vector<std::string> fluent_types = a.get(1, py::to_vec(py::to_string));
    // Converted so that a malformed value is refused like everywhere else; the explicit hmax
    // reasons over values, not object types, and the admissible variant is the only one it has.
    a.get(2, to_objects_map);
    EventsMap events = a.get(3, to_events_map);
    const ExprVec goals = a.get(4, to_expr_vec);
    const bool internal_caching = a.get(5, py::to_bool);
    const bool cache_value_in_state = a.get(6, py::to_bool);
    a.get(7, py::to_bool);
    return py::Class<Heuristic>::make(Heuristic::with_hmax_explicit(
        HMaxExplicit(std::move(actions), fluent_types, std::move(events), goals, internal_caching),
        cache_value_in_state));
}

py::Ref name(const Heuristic& self) { return py::new_str(self.get_name()); }

constexpr py::Signature kEval("Heuristic.eval", {{"state"}, {"ss"}});
py::Ref eval(const Heuristic& self, const py::Args<2>& a) {
    const StateObject& state = a.get(0, py::value_of<StateObject>);
    const py::Shared<SearchSpace> ss = a.get(1, py::shared<SearchSpace>);
    // A state scored with its own steps only carries its completion into the copy a callable
    // gets, so that the callable reads its whole path too.
    const PathCompletion* paths = self.reads_paths() ? state.pending() : nullptr;
    const std::optional<double> h = self.eval(state.values(), *ss, paths);
    return h ? py::new_float(*h) : py::none();
}

constexpr py::Signature kReachableActions("Heuristic.reachable_actions", {{"state"}});
py::Ref reachable_actions(const Heuristic& self, const py::Args<1>& a) {
    const State& state = a.get(0, state_values);
    if (!self.hdr) throw Error(ErrorKind::NotImplementedError, "reachable_actions is not available: hdr is None");
    // The per-state cache and the memo table are not consulted: every call runs the fixpoint.
    const auto reachable = self.hdr->reachable_actions(state);
    py::Ref set = py::owned(PySet_New(nullptr));
    for (const Action action : reachable) py::check_status(PySet_Add(set.get(), wrap_action(action).get()));
    return set;
}

int visit_refs(const Heuristic& h, visitproc visit, void* arg) {
    return h.hcustom ? h.hcustom->visit_refs(visit, arg) : 0;
}

void drop_refs(Heuristic& h) noexcept {
    if (h.hcustom) h.hcustom->drop_refs();
}

PyTypeObject* heuristic_type() {
    static PyMethodDef methods[] = {
        py::static_method<kCustom, custom>(),
        py::static_method<kHff, delete_relaxation<DeleteRelaxationKind::Hff>>(),
        py::static_method<kHadd, delete_relaxation<DeleteRelaxationKind::Hadd>>(),
        py::static_method<kHmax, delete_relaxation<DeleteRelaxationKind::Hmax>>(),
        py::static_method<kHMaxExplicit, hmax_explicit>(),
        py::method<kEval, eval>(),
        py::method<kReachableActions, reachable_actions>(),
        {},
    };
    static PyGetSetDef properties[] = {py::property<name>("name"), {}};
    return py::Class<Heuristic>::define({
        .name = "Heuristic",
        .doc = "",
        .methods = methods,
        .properties = properties,
        .traverse = py::gc_traverse<visit_refs>,
        .clear = py::gc_clear<drop_refs>,
    });
}
const Registration heuristic_class("Heuristic", heuristic_type);

}  // namespace

}  // namespace halvex::module
