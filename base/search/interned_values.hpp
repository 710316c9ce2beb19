// InternedValues: the values that a search's packed rows name by index (every value that is neither
// a Boolean nor a small integer), each held once, numbered in the order first met.
//
// Invariants that matter most:
// - An index, once given, names its value for the life of the table; equal values (node equality)
//   have one index.
// - The lookup table holds 8 bytes a value (its index and hash), not the value: a search over
//   growing numbers interns a value per state, and a table of whole nodes costs three times the
//   memory, in more cache and page misses per lookup. The hash kept beside the index lets the table
//   grow without reading a value again.
// - Not copyable or movable: the table reads the values through its functors. An owner that moves
//   holds it by pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/containers/block_array.hpp"
#include "base/expressions/expressions.hpp"
#include "base/hash.hpp"
#include "base/search/release_queue.hpp"

namespace halvex {

class InternedValues {
public:
    InternedValues() : index_(0, Hash{}, Eq{&values_}) {}
    InternedValues(const InternedValues&) = delete;
    InternedValues& operator=(const InternedValues&) = delete;

    const ExpressionNode& operator[](size_t index) const noexcept { return values_[index]; }

    // The index of a value met before.
    std::optional<uint32_t> find(const ExpressionNode& value) const {
        const auto it = index_.find(Lookup{&value, hash_of(value)});
        if (it == index_.end()) return std::nullopt;
        return it->index;
    }

    struct Interned {
        uint32_t index;
        bool added;  // the value was met for the first time
    };
    // The index of the value, which is interned if new; none when it is new and `room` values are
    // held already. One look into the table either way.
    std::optional<Interned> intern(const ExpressionNode& value, size_t room) {
        const uint32_t hash = hash_of(value);
        if (values_.size() >= room) {
            const auto it = index_.find(Lookup{&value, hash});
            if (it == index_.end()) return std::nullopt;
            return Interned{it->index, false};
        }
        const auto index = static_cast<uint32_t>(values_.size());
        values_.push_back(value);
        try {
            const auto [it, added] = index_.insert(Slot{index, hash});
            if (!added) values_.pop_back();
            return Interned{it->index, added};
        } catch (...) {
            values_.pop_back();
            throw;
        }
    }

    // Forgets every value, keeping the room for as many (a small state tree cleared for its next
    // states).
    void clear() noexcept {
        while (!values_.empty()) values_.pop_back();
        index_.clear();
    }

    // The values are nodes, freed a slice at a time under the lock; the table is plain memory.
    void hand_over(ReleaseQueue& queue) noexcept {
        queue.defer(values_);
        PlainTable table{std::move(index_)};
        queue.destroy_soon(table);
    }

private:
    struct Slot {
        uint32_t index;
        uint32_t hash;
    };
    // A value looked up without being held.
    struct Lookup {
        const ExpressionNode* value;
        uint32_t hash;
    };
    static uint32_t hash_of(const ExpressionNode& value) {
        const uint64_t full = FxHash{}(value);
        return static_cast<uint32_t>(full ^ (full >> 32));
    }
    struct Hash {
        using is_transparent = void;
        size_t operator()(const Slot& s) const noexcept { return s.hash; }
        size_t operator()(const Lookup& l) const noexcept { return l.hash; }
    };
    struct Eq {
        using is_transparent = void;
        const BlockArray<ExpressionNode>* values;
        bool operator()(const Slot& a, const Slot& b) const {
            return a.hash == b.hash && (*values)[a.index] == (*values)[b.index];
        }
        bool operator()(const Lookup& a, const Slot& b) const { return a.hash == b.hash && *a.value == (*values)[b.index]; }
        bool operator()(const Slot& a, const Lookup& b) const { return (*this)(b, a); }
    };
    using Table = boost::unordered_flat_set<Slot, Hash, Eq>;
    struct PlainTable {
        static constexpr bool kDestroyableWithoutLock = true;
        Table table;
        size_t held_bytes() const noexcept { return table.bucket_count() * (sizeof(Slot) + 1); }
    };

    BlockArray<ExpressionNode> values_;
    Table index_;
};

}  // namespace halvex
