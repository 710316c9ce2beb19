// IdHashSet: an open-addressing set of 32-bit ids whose hash and equality come from outside (the
// ids name states kept elsewhere), in groups of 15 slots, each group with 16 bytes of metadata
// (per slot: 0 when empty, else a byte of the hash that is never 0; one byte of overflow bits)
// and 60 bytes of ids.
//
// Invariants that matter most:
// - Nothing is ever erased, so a lookup that misses knows where the key would go: storing it then
//   takes no second probe (find(), then insert_at() while nothing else was stored and the set
//   did not grow).
// - A probe visits groups in triangular order from the one the hash picks; it ends at a group with
//   an empty slot, or at a full group whose overflow bit for the hash is clear (no key of that
//   bit went past it).
// - At most 7/8 of the slots are used: the owner grows the set (place_into a set of twice the
//   groups, a slice at a time if it likes) before it stores past max_load(); storing into a full
//   set is an internal failure. Bytes per slot are 76/15, as the library table it replaces.
// - The equality functor is called with the key looked up (an id or another type the functors
//   accept) and a held id; a placement into a new set only hashes (its ids are distinct).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/errors.hpp"

namespace halvex {

template <class Hash, class Eq>
class IdHashSet {
public:
    static constexpr size_t kSlots = 15;  // per group; the 16th metadata byte holds overflow bits

    IdHashSet() = default;
    IdHashSet(Hash hash, Eq eq) : hash_(hash), eq_(eq) {}
    // An empty set with room for at least `ids` ids before it must grow.
    IdHashSet(size_t ids, Hash hash, Eq eq) : hash_(hash), eq_(eq) { allocate(groups_for(ids)); }

    IdHashSet(IdHashSet&& other) noexcept
        : hash_(other.hash_), eq_(other.eq_), storage_(std::move(other.storage_)),
          groups_(std::exchange(other.groups_, 0)), size_(std::exchange(other.size_, 0)) {}
    IdHashSet& operator=(IdHashSet&& other) noexcept {
        hash_ = other.hash_;
        eq_ = other.eq_;
        storage_ = std::move(other.storage_);
        groups_ = std::exchange(other.groups_, 0);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    size_t bucket_count() const noexcept { return groups_ * kSlots; }
    // How many ids the set holds before it must grow.
    size_t max_load() const noexcept { return groups_ * kSlots * 7 / 8; }
    bool full() const noexcept { return size_ >= max_load(); }
    const Hash& hash_function() const noexcept { return hash_; }
    const Eq& key_eq() const noexcept { return eq_; }

    // The fewest groups (a power of two) that hold `ids` ids.
    static size_t groups_for(size_t ids) noexcept {
        size_t groups = 1;
        while (groups * kSlots * 7 / 8 < ids) groups *= 2;
        return groups;
    }

    // Where a lookup ended: the id found, or where the key goes.
    struct Lookup {
        bool found = false;
        size_t group = 0;
        size_t slot = 0;     // found: its slot; else an empty slot of `group`, or kSlots if it is full
        size_t step = 0;     // the probe's next step from `group`
        uint64_t mixed = 0;  // the key's mixed hash
    };

    template <class K>
    Lookup find(const K& key) const {
        Lookup at;
        at.mixed = mix(static_cast<uint64_t>(hash_(key)));
        if (groups_ == 0) {
            at.slot = kSlots;
            return at;
        }
        const uint8_t tag = tag_of(at.mixed);
        const uint8_t overflow = overflow_bit(at.mixed);
        size_t g = start_group(at.mixed);
        for (size_t step = 1;; ++step) {
            const unsigned char* meta = metadata(g);
            for (uint32_t m = match(meta, tag); m != 0; m &= m - 1) {
                const size_t s = static_cast<size_t>(std::countr_zero(m));
                if (eq_(key, ids(g)[s])) return {true, g, s, step, at.mixed};
            }
            const uint32_t free_slots = match(meta, 0);
            if (free_slots != 0)
                return {false, g, static_cast<size_t>(std::countr_zero(free_slots)), step, at.mixed};
            if ((meta[kSlots] & overflow) == 0) return {false, g, kSlots, step, at.mixed};
            g = (g + step) & (groups_ - 1);
        }
    }

    template <class K>
    bool contains(const K& key) const {
        return find(key).found;
    }

    // Stores `id` where a lookup of its key missed, nothing having been stored since and the set not
    // full. The id must hash as the key did (checked: a misplaced id would never be found again).
    void insert_at(const Lookup& at, uint32_t id) {
        HALVEX_ASSERT(!at.found && size_ < max_load() && mix(static_cast<uint64_t>(hash_(id))) == at.mixed);
        if (at.slot < kSlots) {
            put(at.group, at.slot, at.mixed, id);
        } else {
            place(at.group, at.step, at.mixed, id);
        }
    }

    // Stores `id` unless an equal one is held; true when it was stored.
    bool insert(uint32_t id) {
        const Lookup at = find(id);
        if (at.found) return false;
        insert_at(at, id);
        return true;
    }

    // Calls f(id) for every id held, in slot order.
    template <class F>
    void for_each(F&& f) const {
        for (size_t g = 0; g < groups_; ++g) {
            const unsigned char* meta = metadata(g);
            for (uint32_t m = occupied(meta); m != 0; m &= m - 1) f(ids(g)[std::countr_zero(m)]);
        }
    }

    // Moves the ids held from `from_group` on into `into` (which holds none of them and is never
    // full before the end), up to `max_groups` groups; the next group to move, or group_count()
    // once all are. The ids are hashed again, not compared.
    // Ids go over in batches of a few groups: first every hash (reads of the keys that overlap), then a
    // prefetch of every target group, then the stores, so that the misses of a batch overlap.
    size_t place_into(IdHashSet& into, size_t from_group, size_t max_groups) const {
        const size_t end = from_group + max_groups < groups_ ? from_group + max_groups : groups_;
        constexpr size_t kBatchGroups = 4;
        uint32_t batch_ids[kBatchGroups * kSlots];
        uint64_t batch_mixed[kBatchGroups * kSlots];
        for (size_t g = from_group; g < end; g += kBatchGroups) {
            size_t n = 0;
            for (size_t b = g; b < g + kBatchGroups && b < end; ++b)
                for (uint32_t m = occupied(metadata(b)); m != 0; m &= m - 1) batch_ids[n++] = ids(b)[std::countr_zero(m)];
            for (size_t i = 0; i < n; ++i) batch_mixed[i] = mix(static_cast<uint64_t>(hash_(batch_ids[i])));
            for (size_t i = 0; i < n; ++i) __builtin_prefetch(into.metadata(into.start_group(batch_mixed[i])), 1);
            HALVEX_ASSERT(into.size_ + n <= into.max_load());
            for (size_t i = 0; i < n; ++i) into.place(into.start_group(batch_mixed[i]), 1, batch_mixed[i], batch_ids[i]);
        }
        return end;
    }
    size_t group_count() const noexcept { return groups_; }

    // Holds nothing again, keeping its room.
    void clear() noexcept {
        for (size_t g = 0; g < groups_; ++g) init_group(g);
        size_ = 0;
    }

private:
    struct Free {
        void operator()(unsigned char* p) const noexcept { ::operator delete[](p, std::align_val_t{16}); }
    };
    static constexpr size_t kGroupBytes = 16 + kSlots * sizeof(uint32_t);  // 76
    static_assert(kGroupBytes % 4 == 0);

    // The key's hash, mixed (both halves of a full product) so that its high bits pick the group and
    // its low byte the tag.
    static uint64_t mix(uint64_t h) noexcept {
        const unsigned __int128 product = static_cast<unsigned __int128>(h) * 0x9E3779B97F4A7C15ULL;
        return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
    }
    static uint8_t tag_of(uint64_t mixed) noexcept {
        const auto byte = static_cast<uint8_t>(mixed);
        return static_cast<uint8_t>(byte + (byte == 0));
    }
    static uint8_t overflow_bit(uint64_t mixed) noexcept { return static_cast<uint8_t>(1u << ((mixed >> 8) & 7)); }
    size_t start_group(uint64_t mixed) const noexcept {
        return static_cast<size_t>(mixed >> 32) & (groups_ - 1);
    }

    // Metadata first (16 bytes per group, aligned), then the ids (60 bytes per group).
    unsigned char* metadata(size_t g) const noexcept { return storage_.get() + 16 * g; }
    uint32_t* ids(size_t g) const noexcept {
        return reinterpret_cast<uint32_t*>(storage_.get() + 16 * groups_) + kSlots * g;
    }

    // The slots of `meta` whose byte equals `byte` (0: empty), as bits 0..14.
    static uint32_t match(const unsigned char* meta, uint8_t byte) noexcept {
#if defined(__SSE2__)
        const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(meta));
        return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(m, _mm_set1_epi8(static_cast<char>(byte))))) &
               0x7FFFu;
#else
        uint32_t bits = 0;
        for (size_t s = 0; s < kSlots; ++s) bits |= static_cast<uint32_t>(meta[s] == byte) << s;
        return bits;
#endif
    }
    static uint32_t occupied(const unsigned char* meta) noexcept { return ~match(meta, 0) & 0x7FFFu; }

    void put(size_t g, size_t s, uint64_t mixed, uint32_t id) noexcept {
        metadata(g)[s] = tag_of(mixed);
        ids(g)[s] = id;
        ++size_;
    }
    // Stores `id` in the first group with an empty slot from group `g` on (reached at the probe's
    // `step`), marking its overflow bit in every full group passed.
    void place(size_t g, size_t step, uint64_t mixed, uint32_t id) noexcept {
        const uint8_t overflow = overflow_bit(mixed);
        for (;; ++step) {
            unsigned char* meta = metadata(g);
            const uint32_t free_slots = match(meta, 0);
            if (free_slots != 0) {
                put(g, static_cast<size_t>(std::countr_zero(free_slots)), mixed, id);
                return;
            }
            meta[kSlots] |= overflow;
            g = (g + step) & (groups_ - 1);
        }
    }

    void init_group(size_t g) noexcept { std::memset(metadata(g), 0, 16); }
    void allocate(size_t groups) {
        storage_.reset(static_cast<unsigned char*>(::operator new[](groups * kGroupBytes, std::align_val_t{16})));
        groups_ = groups;
        for (size_t g = 0; g < groups_; ++g) init_group(g);
    }

    [[no_unique_address]] Hash hash_{};
    [[no_unique_address]] Eq eq_{};
    std::unique_ptr<unsigned char[], Free> storage_;
    size_t groups_ = 0;  // a power of two, or 0 before any storage
    size_t size_ = 0;
};

}  // namespace halvex
