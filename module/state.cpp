// State as Python sees it: no constructor, no equality of its own, and every read returns new
// objects (Actions, tuples, nodes), so Python can never change a state the engine holds.
#include "module/state.hpp"

#include <new>
#include <utility>
#include <vector>

#include "module/expressions.hpp"
#include "module/module.hpp"
#include "module/records.hpp"

namespace halvex::module {

const State& StateObject::whole() const {
    if (path_lost_) throw std::bad_alloc();
    if (pending_) {
        pending_->complete(state_);  // first: a failure leaves the object pending
        pending_ = nullptr;
    }
    return state_;
}

const PathCompletion* StateObject::pending() const {
    if (path_lost_) throw std::bad_alloc();
    return pending_;
}

void StateObject::settle(bool referenced) const {
    const PathCompletion* completion = std::exchange(pending_, nullptr);
    if (!completion || !referenced) return;
    try {
        completion->complete(state_);
    } catch (...) {
        path_lost_ = true;
        throw;
    }
}

void StateObject::settle_quietly(bool referenced) const noexcept {
    try {
        settle(referenced);
    } catch (...) {
        // The path is marked lost; the call's own failure is the one to report.
    }
}

namespace {

py::Ref g(const StateObject& s) { return py::new_float(s.values().g); }

py::Ref path(const StateObject& object) {
    const State& s = object.whole();
    // The path is kept newest first; Python sees it oldest first. Its nodes hand out steps by
    // value (they store them packed), so the steps are copied.
    std::vector<PlanStep> steps(s.path().begin(), s.path().end());
    py::Ref list = py::owned(PyList_New(static_cast<Py_ssize_t>(steps.size())));
    Py_ssize_t i = 0;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it)
        PyList_SET_ITEM(list.get(), i++, plan_step_to_tuple(*it).release());
    return list;
}

py::Ref todo(const StateObject& object) {
    const State& s = object.values();
    py::Ref dict = py::owned(PyDict_New());
    for (const auto& [action, entry] : s.todo()) {
        py::Ref key = wrap_action(action);
        py::Ref value = py::new_tuple(py::new_uint(entry.next_event), py::new_uint(entry.instance));
        py::check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
    }
    return dict;
}

constexpr py::Signature kGetValue("State.get_value", {{"fluent"}});
py::Ref get_value(const StateObject& s, const py::Args<1>& a) {
    return wrap_node(s.values().get_value(a.get(0, py::to_u64)));
}

PyTypeObject* state_type() {
    static PyGetSetDef properties[] = {
        py::property<g>("g"),
        py::property<path>("path"),
        py::property<todo>("todo"),
        {},
    };
    static PyMethodDef methods[] = {py::method<kGetValue, get_value>(), {}};
    return py::Class<StateObject>::define({.name = "State", .methods = methods, .properties = properties});
}
const Registration state_class("State", state_type);

}  // namespace

py::Ref wrap_state(State state, const PathCompletion* completion) {
    if (completion && !completion->partial(state)) completion = nullptr;
    return py::Class<StateObject>::make(std::move(state), completion);
}

}  // namespace halvex::module

// A test seam outside the Python API, reached through the shared object's symbol table: the next
// `count` completions of a partial path fail as if memory ran out.
extern "C" __attribute__((visibility("default"))) void halvex_fail_next_path_completions(unsigned count) {
    halvex::PathCompletion::fail_next(count);
}
