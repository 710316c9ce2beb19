// The heuristic as the extension builds it: the Python-callable estimator (CustomHeuristic), the
// engines' heuristic type, and the conversion of one (Heuristic, weight) pair of multiqueue_search.
//
// Invariant: a CustomHeuristic always holds a strong reference to some Python object (the caller's
// callable, or None once the cyclic collector has broken a cycle through it), and every copy holds
// its own reference to the same object.
#pragma once

#include <optional>
#include <utility>

#include "base/heuristics/delete_relaxation.hpp"
#include "base/heuristics/heuristic.hpp"
#include "base/heuristics/hmax_explicit.hpp"
#include "module/binding/py.hpp"

namespace halvex::module {

// A Python callable scored with a private copy of each state: it returns a number, or None for a
// dead end. Anything it raises (not being callable included) travels as py::PythonError.
class CustomHeuristic {
public:
    explicit CustomHeuristic(py::Ref callable) noexcept : callable_(std::move(callable)) {}
    CustomHeuristic(const CustomHeuristic& other) noexcept : callable_(py::Ref::borrow(other.callable_.get())) {}
    CustomHeuristic& operator=(const CustomHeuristic& other) noexcept {
        callable_ = py::Ref::borrow(other.callable_.get());
        return *this;
    }
    CustomHeuristic(CustomHeuristic&&) noexcept = default;
    CustomHeuristic& operator=(CustomHeuristic&&) noexcept = default;

    // `paths` completes the state's path if it is partial (see PathCompletion): the Python State
    // the callable gets holds it until the call ends.
    std::optional<double> eval(const State& state, const PathCompletion* paths) const;

    PyObject* callable() const noexcept { return callable_.get(); }

    // Cyclic-GC support of the Python object that holds this estimator.
    int visit_refs(visitproc visit, void* arg) const { return visit(callable_.get(), arg); }
    // Replaces the callable by None: a later scoring raises TypeError instead of touching freed memory.
    void drop_refs() noexcept { callable_ = py::none(); }

private:
    py::Ref callable_;
};

// The heuristic the search functions hand to the engines.
using Heuristic = BasicHeuristic<DeleteRelaxationHeuristic, HMaxExplicit, CustomHeuristic>;

// One element of multiqueue_search's `heuristics`: a tuple (Heuristic, number). The pair holds a
// copy of the heuristic (sharing its memo tables) and the weight as Python's float conversion
// gives it.
inline constexpr struct ToHeuristicPair {
    std::pair<Heuristic, double> operator()(PyObject* obj) const;
} to_heuristic_pair{};

}  // namespace halvex::module
