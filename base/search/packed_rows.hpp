// PackedRows: where a packed store (StateTree, SlotPool) keeps its states: records of a fixed size
// in large blocks, each a header that the owner lays out and a row of the RowCodec, and beside them
// what a row cannot say: a copy of each state that carries more than values (running actions, open
// conditions) or whose values do not fit the layout, whose row is then all zeros.
//
// Invariants that matter most:
// - A record is found by shifting and masking its id; its bytes are read and written with memcpy
//   (records are not aligned), and every byte is written before it is read.
// - A state that fits equals another that fits exactly when their rows are equal; one that does
//   not fit can equal only another that does not (fitting depends on the values alone).
// - A keyed store's headers end with the 32-bit key of the row (0 when it does not fit), and only
//   a keyed store has keys to read; widening rewrites every live row and its key, and changes
//   layout_version().
// - Widening goes block by block, each block of old records freed once its new one is written, so
//   memory peaks near the old records plus one block; it watches the search's time limit between
//   blocks. Cut short (TimeoutError, MemoryError), the store holds blocks of both layouts: every
//   header still reads (the blocks before the count of those rewritten have the new record size,
//   the rest the old), but no row may be read or written again, and the store is only handed over
//   or destroyed.
// - The rebuilt state reads as the stored one did (values, hash, g, running actions, open
//   conditions), with an empty path and an empty heuristic cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/hash.hpp"
#include "base/search/release_queue.hpp"
#include "base/search/row_codec.hpp"
#include "base/state/search_state.hpp"

namespace halvex {

using StateId = uint32_t;

// The bounds of a store (StateTree, SlotPool); a test lowers them to reach them.
struct StoreLimits {
    static constexpr size_t kMaxStates = size_t{UINT32_MAX};
    // Records come in blocks of 2^block_shift states (a hill-climbing phase is often short).
    unsigned block_shift = 10;
    size_t max_states = kMaxStates;
    // How many interned values 2-byte codes hold before a column that needs another widens.
    size_t max_narrow_interned = size_t{1} << 15;
};

// A row packed from a state's values before it is stored (a seen set's lookup), with its key.
struct PrepackedRow {
    const unsigned char* row;
    uint32_t key;
};

[[noreturn]] void g_is_not_a_step_count();
// A state's g as the count of plan steps a header keeps (every applied event adds one to both);
// anything else is an internal failure.
inline uint32_t step_count(const State& state) {
    if (!(state.g >= 0 && state.g < double{UINT32_MAX}) ||
        state.g != static_cast<double>(static_cast<uint32_t>(state.g))) [[unlikely]]
        g_is_not_a_step_count();
    return static_cast<uint32_t>(state.g);
}

// A state kept beside its row, as a rebuilt one reads: without its path.
State rebuilt_from_copy(const State& kept);

// kKeyed: the records' headers end with the row's key (a tree, whose seen sets compare keys).
template <bool kKeyed>
class PackedRows {
public:
    // Records come in blocks of 2^block_shift (a hill-climbing phase is often short).
    PackedRows(unsigned block_shift, size_t max_narrow_interned)
        : codec_(max_narrow_interned), block_shift_(block_shift), records_per_block_(size_t{1} << block_shift) {}

    // Lays records out after the first state: `header_bytes` for the owner, then the row; a keyed
    // store's header ends with the row's key.
    void lay_out(const State& first, size_t header_bytes);
    const RowCodec& codec() const noexcept { return codec_; }
    size_t row_bytes() const noexcept { return codec_.row_bytes(); }
    uint32_t layout_version() const noexcept { return codec_.layout_version(); }

    unsigned char* header(StateId id) noexcept { return record(id); }
    const unsigned char* header(StateId id) const noexcept { return record(id); }
    const unsigned char* row(StateId id) const noexcept { return record(id) + header_bytes_; }
    uint32_t key(StateId id) const noexcept
        requires kKeyed
    {
        uint32_t k;
        std::memcpy(&k, record(id) + header_bytes_ - sizeof k, sizeof k);
        return k;
    }

    // Writes the row of `state` for a new id (the next one: `count` records are held) or a reused
    // one, copying `packed` when given (made from the same values since the last widening), and
    // notes whether the values fit (a row of zeros when not; the key too, in a keyed store). A state
    // that carries more than its values, or does not fit, gets a copy kept beside the row (the last
    // step that can fail). `free` names records that hold nothing (a pool's free slots), which
    // widening skips.
    bool write(StateId id, const State& state, bool reuse, const PrepackedRow* packed, size_t count,
               std::span<const StateId> free) {
        if (!reuse && (id >> block_shift_) == records_.blocks.size()) [[unlikely]]
            new_block();
        unsigned char* rec = record(id);
        if (packed) {
            std::memcpy(rec + header_bytes_, packed->row, codec_.row_bytes());
            mark(id, false);
            if constexpr (kKeyed) write_key(rec, packed->key);
            if (!state.only_values()) [[unlikely]]
                keep_copy(id, state);
            return true;
        }
        // Most states of an all-Boolean task are a flat row of bits and nothing else, copied as is.
        if (codec_.all_bool() && unfit_.bits.empty() && state.only_values() &&
            codec_.copy_flat(state, rec + header_bytes_)) [[likely]] {
            if constexpr (kKeyed) write_key(rec, codec_.key(rec + header_bytes_));
            return true;
        }
        return write_slow(id, state, count, free);
    }
    // The bits of unfit states reach the highest such id only.
    bool fits(StateId id) const noexcept {
        return unfit_.bits.empty() || id >= unfit_.bits.size() || !unfit_.bits[id];
    }
    // Whether every state written so far fits (then a value without a code is held by none).
    bool all_fit() const noexcept { return unfit_.bits.empty(); }
    // The copy kept of a state that its row cannot say, if any.
    const State* copy(StateId id) const noexcept {
        if (copies_.empty()) return nullptr;
        const auto it = copies_.find(id);
        return it == copies_.end() ? nullptr : &it->second;
    }

    // The stored state with `g` (and `hash`, when the owner keeps it), without a path.
    State rebuild(StateId id, double g, std::optional<uint64_t> hash) const {
        if (const State* kept = copy(id)) [[unlikely]]
            return rebuilt_from_copy(*kept);
        State::Values values = codec_.unpack(row(id), base_);
        return hash ? State(std::move(values), *hash, g) : State(std::move(values), g);
    }
    // Notes a state rebuilt for expansion as the base its successors' rows are packed from.
    void note_base(StateId id, const State& made) {
        if (fits(id)) codec_.note_base(base_, row(id), made.value());
    }
    const RowCodec::PackingBase& base() const noexcept { return base_; }

    // Forgets what is kept beside a record that will be written again (a pool's freed slot).
    void forget(StateId id) noexcept {
        if (!copies_.empty()) copies_.erase(id);
        if (id < unfit_.bits.size()) unfit_.bits[id] = false;
    }

    // Gives the parts to the release queue: plain memory at once, states and values paced. The
    // layout stays.
    void hand_over(ReleaseQueue& queue) noexcept;
    // Frees every state here and now; the layout, the first block and the tables' room stay.
    void clear() noexcept;

private:
    // The records; nothing but bytes, so they are freed without the lock. A widening cut short
    // leaves its first `widened` blocks in the wider layout and the rest in the layout before.
    struct Records {
        static constexpr bool kDestroyableWithoutLock = true;
        std::vector<std::unique_ptr<unsigned char[]>> blocks;
        size_t block_bytes = 0;
        size_t widened = 0;
        size_t widened_block_bytes = 0;
        size_t held_bytes() const noexcept {
            return widened * widened_block_bytes + (blocks.size() - widened) * block_bytes;
        }
    };
    // Per id once some state did not fit, else empty: plain memory too.
    struct Unfit {
        static constexpr bool kDestroyableWithoutLock = true;
        std::vector<bool> bits;
        size_t held_bytes() const noexcept { return bits.capacity() / 8; }
    };

    unsigned char* record(StateId id) const noexcept {
        const size_t b = id >> block_shift_;
        // No block is widened but while a widening runs, or after one was cut short.
        const size_t bytes = b < records_.widened ? widened_record_bytes_ : record_bytes_;
        return records_.blocks[b].get() + (id & (records_per_block_ - 1)) * bytes;
    }
    void new_block();
    void write_key(unsigned char* rec, uint32_t key) const noexcept
        requires kKeyed
    {
        std::memcpy(rec + header_bytes_ - sizeof key, &key, sizeof key);
    }
    // Notes whether a state fits: nothing to note while every state has.
    void mark(StateId id, bool unfit) {
        if (unfit || !unfit_.bits.empty()) [[unlikely]]
            mark_slow(id, unfit);
    }
    void mark_slow(StateId id, bool unfit);
    bool write_slow(StateId id, const State& state, size_t count, std::span<const StateId> free);
    void keep_copy(StateId id, const State& state);
    // Rewrites every live record with the columns that need it widened, and their keys: without
    // it, the first value that has no code of its column's width would keep every later state
    // that holds a new value whole.
    void widen(size_t count, std::span<const StateId> free);
    std::unique_ptr<unsigned char[]> make_block(size_t record_bytes) const;

    RowCodec codec_;
    unsigned block_shift_;
    size_t records_per_block_;  // 2^block_shift_
    size_t header_bytes_ = 0;
    size_t record_bytes_ = 0;
    size_t widened_record_bytes_ = 0;  // of the blocks a widening under way (or cut short) rewrote
    Records records_;
    bool cut_short_ = false;  // a widening did not finish: only the headers read (see above)
    Unfit unfit_;
    boost::unordered_flat_map<StateId, State, FxHash> copies_;
    RowCodec::PackingBase base_;
};

}  // namespace halvex
