// State as Python sees it: no constructor, no equality of its own, and every read returns new
// objects (Actions, tuples, nodes), so Python can never change a state the engine holds.
#include "module/state.hpp"

#include <utility>
#include <vector>

#include "module/expressions.hpp"
#include "module/module.hpp"
#include "module/records.hpp"

namespace halvex::module {

namespace {
// The pending states of this thread, innermost first.
thread_local PendingPath* innermost_pending = nullptr;
}  // namespace

PendingPath::PendingPath(PyObject* obj, const PathCompletion* completion) noexcept
    : obj_(obj),
      state_(completion ? &py::Class<State>::value(obj) : nullptr),
      completion_(completion),
      outer_(innermost_pending) {
    innermost_pending = this;
}

PendingPath::~PendingPath() { innermost_pending = outer_; }

void PendingPath::settle() {
    // The caller holds one reference; any other is the callable's (or its frames').
    if (state_ && Py_REFCNT(obj_) > 1) with_whole_path(*state_);
}

const State& with_whole_path(const State& state) {
    for (PendingPath* p = innermost_pending; p; p = p->outer_) {
        if (p->state_ != &state) continue;
        State* pending = std::exchange(p->state_, nullptr);
        p->completion_->complete(*pending);
        break;
    }
    return state;
}

namespace {

py::Ref g(const State& s) { return py::new_float(s.g); }

py::Ref path(const State& given) {
    const State& s = with_whole_path(given);
    // The path is kept newest first; Python sees it oldest first. Its nodes hand out steps by
    // value (they store them packed), so the steps are copied.
    std::vector<PlanStep> steps(s.path().begin(), s.path().end());
    py::Ref list = py::owned(PyList_New(static_cast<Py_ssize_t>(steps.size())));
    Py_ssize_t i = 0;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it)
        PyList_SET_ITEM(list.get(), i++, plan_step_to_tuple(*it).release());
    return list;
}

py::Ref todo(const State& s) {
    py::Ref dict = py::owned(PyDict_New());
    for (const auto& [action, entry] : s.todo()) {
        py::Ref key = wrap_action(action);
        py::Ref value = py::new_tuple(py::new_uint(entry.next_event), py::new_uint(entry.instance));
        py::check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
    }
    return dict;
}

constexpr py::Signature kGetValue("State.get_value", {{"fluent"}});
py::Ref get_value(const State& s, const py::Args<1>& a) {
    return wrap_node(s.get_value(a.get(0, py::to_u64)));
}

PyTypeObject* state_type() {
    static PyGetSetDef properties[] = {
        py::property<g>("g"),
        py::property<path>("path"),
        py::property<todo>("todo"),
        {},
    };
    static PyMethodDef methods[] = {py::method<kGetValue, get_value>(), {}};
    return py::Class<State>::define({.name = "State", .methods = methods, .properties = properties});
}
const Registration state_class("State", state_type);

}  // namespace

py::Ref wrap_state(State state) { return py::Class<State>::make(std::move(state)); }

}  // namespace halvex::module
