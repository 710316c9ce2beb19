// Weak state equality, the one out-of-line part of the seen sets.
#include "base/search/seen_sets.hpp"

namespace halvex {

bool weak_equal(const State& x, const State& y) {
    if (x.todo().size() != y.todo().size()) return false;
    // Equal values hash alike, so differing cached hashes settle it without walking the nodes.
    if (x.hash() != y.hash() || !(x.value() == y.value())) return false;
    for (const auto& [action, entry] : x.todo()) {
        auto it = y.todo().find(action);
        if (it == y.todo().end() || it->second.next_event != entry.next_event) return false;
    }
    return true;
}

}  // namespace halvex
