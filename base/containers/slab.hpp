// The slab scheme that SizePool and ChunkPool share: memory comes in slabs of about kSlabBytes,
// each cut into equal slots and counting its live ones. The slabs that have a free slot form one
// list (SlabList) that allocation takes from, so allocating never searches; a slab whose slots are
// all free goes back to the system, except that one empty slab is kept, so use that goes up and down
// across a slab boundary (a successor made and dropped as a duplicate) does not get and free a slab
// every time. Slabs come from malloc, so memory accounting that asks malloc sees them.
//
// Invariants that matter most:
// - A slab is in the list exactly when it has a free slot, and `listed` says which.
// - The list's empty count is the number of slabs without a live slot that the pool keeps.
// - No lock: the pools rely on the engine running on one thread at a time.
//
// How a slab is named (a pointer, or a 32-bit id in a table of slabs) is the pool's choice: `Ref`,
// with `kNone` for "no slab"; every operation takes a function from a Ref to the slab's SlabLinks.
// How free slots are linked and where unused room starts are the pool's too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvex {

inline constexpr size_t kSlabBytes = size_t{32} << 10;

// The part of a slab header that the list keeps.
template <class Ref>
struct SlabLinks {
    Ref prev;  // in the list of slabs with room
    Ref next;
    uint32_t live = 0;  // slots handed out and not yet freed
    bool listed = false;
};

template <class Ref, Ref kNone>
class SlabList {
public:
    // The slab to take the next slot from, or kNone when a new slab is needed.
    Ref with_room() const noexcept { return with_room_; }

    // A new slab without live slots: listed as having room and counted as empty.
    template <class LinksOf>
    void add(Ref r, LinksOf links_of) noexcept {
        link(r, links_of);
        ++empty_;
    }

    // One slot of `r` was handed out; `still_has_room` tells whether it has another free slot.
    template <class LinksOf>
    void taken(Ref r, bool still_has_room, LinksOf links_of) noexcept {
        SlabLinks<Ref>& s = links_of(r);
        if (s.live++ == 0) --empty_;
        if (!still_has_room) unlink(r, links_of);
    }

    // One slot of `r` was freed. True when the slab is to go back to the system: it is then out of
    // the list and uncounted, and the pool frees it.
    template <class LinksOf>
    [[nodiscard]] bool freed(Ref r, LinksOf links_of) noexcept {
        SlabLinks<Ref>& s = links_of(r);
        --s.live;
        if (!s.listed) link(r, links_of);
        if (s.live != 0) return false;
        if (empty_ == 0) {
            ++empty_;
            return false;
        }
        unlink(r, links_of);
        return true;
    }

private:
    template <class LinksOf>
    void link(Ref r, LinksOf links_of) noexcept {
        SlabLinks<Ref>& s = links_of(r);
        s.prev = kNone;
        s.next = with_room_;
        if (with_room_ != kNone) links_of(with_room_).prev = r;
        with_room_ = r;
        s.listed = true;
    }

    template <class LinksOf>
    void unlink(Ref r, LinksOf links_of) noexcept {
        SlabLinks<Ref>& s = links_of(r);
        if (s.prev != kNone) links_of(s.prev).next = s.next;
        else with_room_ = s.next;
        if (s.next != kNone) links_of(s.next).prev = s.prev;
        s.prev = s.next = kNone;
        s.listed = false;
    }

    Ref with_room_ = kNone;
    uint32_t empty_ = 0;
};

}  // namespace halvex
