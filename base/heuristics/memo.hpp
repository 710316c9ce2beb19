// The memo table of a heuristic (`internal_cache`): estimates remembered by what they depend on, the
// fluent values and how far each of the heuristic's actions has progressed.
//
// Invariants that matter most:
// - One table serves one heuristic and every copy of it (copies share the handle), so every lookup
//   uses the same `actions` list: a key's progress is only ever compared with progress over that
//   list, which is why it can be stored sparsely (running actions only).
// - Entries are never removed or replaced; a stored absent value is a dead end and is returned as
//   such. An evaluation that throws stores nothing.
// - The table is never consulted while another evaluation through it is running: re-entry is an
//   internal failure, never a silent second writer. The in-use mark is dropped on every way out,
//   internal failures included, so the table stays usable afterwards.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/records/records.hpp"
#include "base/state/search_state.hpp"

namespace halvex {

// What an estimate depends on: the fluent values and, for every action of the heuristic's list that
// the state runs, its position in that list and its next event index. Actions that do not run have
// progress 0 and are left out, so a task without durations keeps no progress at all.
struct CacheKey {
    struct Progress {
        uint64_t position;    // in the heuristic's `actions` list (a repeated action appears twice)
        uint64_t next_event;  // at least 1 for a running action

        friend bool operator==(const Progress&, const Progress&) = default;
    };

    // Shares the state's persistent vector: the same nodes as a copy, without copying them, and
    // equal keys of related states compare their shared chunks by pointer.
    State::Values values;
    std::vector<Progress> progress;  // in position order
    uint64_t hash = 0;               // of the two above, see cache_key_hash
};

// A key under construction, pointing into the scored state and a scratch buffer: a hit needs no
// copy at all.
struct CacheKeyView {
    const State::Values* values;
    std::span<const CacheKey::Progress> progress;
    uint64_t hash;
};

// Built from the state's cached hash of its values (computed once per state, and shared with the
// seen sets), then the progress entries.
uint64_t cache_key_hash(const State& state, std::span<const CacheKey::Progress> progress);

struct CacheKeyHash {
    using is_transparent = void;
    size_t operator()(const CacheKey& k) const noexcept { return static_cast<size_t>(k.hash); }
    size_t operator()(const CacheKeyView& k) const noexcept { return static_cast<size_t>(k.hash); }
};

struct CacheKeyEq {
    using is_transparent = void;
    bool operator()(const CacheKey& a, const CacheKey& b) const {
        return a.hash == b.hash && a.progress == b.progress && a.values == b.values;
    }
    bool operator()(const CacheKeyView& a, const CacheKey& b) const {
        return a.hash == b.hash && std::ranges::equal(a.progress, b.progress) && *a.values == b.values;
    }
    bool operator()(const CacheKey& a, const CacheKeyView& b) const { return (*this)(b, a); }
};

class MemoTable {
public:
    using Map = boost::unordered_flat_map<CacheKey, std::optional<double>, CacheKeyHash, CacheKeyEq>;

    // `enabled` is the heuristic's `internal_caching`: without it the table holds no map and every
    // evaluation runs the inner one.
    explicit MemoTable(bool enabled);

    bool enabled() const noexcept { return map_.has_value(); }
    size_t size() const noexcept { return map_ ? map_->size() : 0; }

    // The wrapper every evaluation of the heuristic goes through: the stored estimate of a state
    // with the same key, else `inner()` (which returns std::optional<double> and may throw), stored
    // when it returns. The table stays marked in use while `inner` runs.
    template <class Inner>
    std::optional<double> eval(const State& state, std::span<const Action> actions, Inner&& inner);

private:
    class InUse {
    public:
        explicit InUse(MemoTable& table);
        ~InUse() { table_.in_use_ = false; }
        InUse(const InUse&) = delete;
        InUse& operator=(const InUse&) = delete;

    private:
        MemoTable& table_;
    };

    // Fills scratch_ with the state's progress over `actions` and returns the key of the state.
    CacheKeyView view_of(const State& state, std::span<const Action> actions);

    std::optional<Map> map_;
    std::vector<CacheKey::Progress> scratch_;  // reused by every lookup
    bool in_use_ = false;
};

// The shared handle that a heuristic and all its copies hold. Copied only when a heuristic is
// copied, so the atomic count of std::shared_ptr costs nothing that matters.
using InternalCache = std::shared_ptr<MemoTable>;

inline InternalCache make_internal_cache(bool internal_caching) {
    return std::make_shared<MemoTable>(internal_caching);
}

template <class Inner>
std::optional<double> MemoTable::eval(const State& state, std::span<const Action> actions, Inner&& inner) {
    const InUse guard(*this);
    if (!map_) return inner();

    const CacheKeyView key = view_of(state, actions);
    if (const auto hit = map_->find(key); hit != map_->end()) return hit->second;

    const std::optional<double> result = inner();
    map_->emplace(CacheKey{state.value(), std::vector<CacheKey::Progress>(key.progress.begin(), key.progress.end()),
                           key.hash},
                  result);
    return result;
}

}  // namespace halvex
