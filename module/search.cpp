// The search functions Python calls: argument conversion in a fixed order, a shared borrow of the
// search space held for the whole search (released on every path), and the result pair
// (plan as a list of new Action objects or None, statistics as a dict of str to str).
#include "base/search.hpp"

#include "base/search_space.hpp"
#include "module/module.hpp"
#include "module/records.hpp"

namespace halvex::module {

namespace {

py::Ref result_to_python(const SearchResult& result) {
    py::Ref plan = result.plan ? wrap_actions(*result.plan) : py::none();
    py::Ref statistics = py::owned(PyDict_New());
    for (const auto& [key, value] : result.statistics) {
        py::Ref text = py::new_str(value);
        py::check_status(PyDict_SetItemString(statistics.get(), key.c_str(), text.get()));
    }
    return py::new_tuple(std::move(plan), std::move(statistics));
}

template <bool Bfs>
py::Ref basic_search_py(const py::Args<3>& a) {
    py::Shared<SearchSpace> ss = a.get(0, py::shared<SearchSpace>);
    std::optional<float> timeout = a.get(1, py::to_optional(py::to_f32));
    bool early_termination = a.get(2, py::to_bool);
    return result_to_python(basic_search(*ss, Bfs, timeout, early_termination));
}

constexpr py::Signature kDfs("dfs_search", {{"ss"}, {"timeout", py::Default::None},
                                            {"early_termination", py::Default::False}});
const Registration dfs_function(py::function<kDfs, basic_search_py<false>>());

constexpr py::Signature kBfs("bfs_search", {{"ss"}, {"timeout", py::Default::None},
                                            {"early_termination", py::Default::False}});
const Registration bfs_function(py::function<kBfs, basic_search_py<true>>());

}  // namespace

}  // namespace halvex::module
