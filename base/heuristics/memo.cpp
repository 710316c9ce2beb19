// The memo table's key building and its re-entry guard.
#include "base/heuristics/memo.hpp"

#include "base/errors.hpp"
#include "base/hash.hpp"

namespace halvex {

uint64_t cache_key_hash(const State& state, std::span<const CacheKey::Progress> progress) {
    FxHasher h;
    h.write_u64(state.hash());
    h.write_u64(static_cast<uint64_t>(progress.size()));
    for (const CacheKey::Progress& p : progress) {
        h.write_u64(p.position);
        h.write_u64(p.next_event);
    }
    return h.finish();
}

MemoTable::MemoTable(bool enabled) {
    if (enabled) map_.emplace();
}

MemoTable::InUse::InUse(MemoTable& table) : table_(table) {
    // Nothing evaluates a heuristic from inside its own evaluation; if something ever does, failing
    // loudly beats handing out a table that is half-way through an insertion.
    if (table.in_use_) internal_failure("the heuristic memo table is already in use");
    table.in_use_ = true;
}

CacheKeyView MemoTable::view_of(const State& state, std::span<const Action> actions) {
    scratch_.clear();
    // Without running actions every progress entry is 0: nothing to look up.
    if (!state.todo().empty()) {
        for (size_t i = 0; i < actions.size(); ++i) {
            const auto running = state.todo().find(actions[i]);
            if (running != state.todo().end()) scratch_.push_back({i, running->second.next_event});
        }
    }
    return CacheKeyView{&state.value(), scratch_, cache_key_hash(state, scratch_)};
}

}  // namespace halvex
