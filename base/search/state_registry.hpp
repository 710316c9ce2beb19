// StateRegistry: the states of one search, numbered by 32-bit ids, each kept in the least memory
// its kind allows; what the engines that keep a seen set (weighted best-first, multi-queue,
// hill-climbing) store their states in, so that seen sets and open lists name a state in 4 bytes,
// and, recycling its slots, where breadth- and depth-first search and the memory-bounded queue keep
// the states they have still to expand.
//
// Two modes:
// - Packed (a task without time): a state is a row of bytes in large blocks (its Booleans as bits,
//   every other value as a code: integers from -16384 to 16383 inline, anything else interned per
//   search; 2 bytes a code until 32768 values are interned, then 8, which hold any integer from
//   -2^62 to 2^62 - 1 inline), beside a link of 12 bytes (parent id, the plan step that led here,
//   depth) and the row's 32-bit hash, which seen sets use (a recycling registry keeps the depth,
//   the state's path and, if asked, the hash of its values instead, and holds the newest state
//   whole until the next is kept). A full State is made only where one is needed: to expand a
//   state, or to build a plan, which follows the parents to the first state, whose path is kept as
//   it came; it sums the hash of its values only if something asks for it.
// - Whole (a temporal task, or more than a thousand fluents that are all Boolean, whose states
//   share their unchanged chunks of bits): a state is its State, with its network, running actions
//   and path.
// A packed search keeps a state whole too when rows cannot say all of it: running actions or open
// conditions (an action of several events in a task without time), or a value that does not fit
// the layout (a number written to a fluent that was Boolean in the first state, or a value without
// a code once 2^31 values are interned). Whether values fit depends on the values alone, so a
// state that fits never equals one that does not.
//
// Invariants that matter most:
// - Ids are dense and given in storing order, 0 first (a recycling registry hands out freed slots
//   first). At most 2^32 - 1 states: one more raises std::bad_alloc and changes nothing.
// - Two packed states have equal values exactly when their rows are equal byte for byte: a value has
//   one code (interning is by node equality, a small integer is never interned, and widening
//   rewrites every row, turning the interned integers that 8 bytes hold into inline codes), and
//   unused bits are clear. A state whose values do not fit the layout can equal only another such
//   state. Widening changes every row's hash: it is the one change of layout_version().
// - A rebuilt state reads as the stored one did: the same values, hash, g, running actions, open
//   conditions and, when asked for, the same path; its heuristic cache starts empty (no engine reads
//   a stored state's cache again). Rows of equal values hash alike; a state kept whole for a value
//   that does not fit hashes by its sum (it can equal only another such state).
// - g is the number of plan steps from the first state (every applied event adds one to both), so
//   the depth stands for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/containers/block_array.hpp"
#include "base/errors.hpp"
#include "base/hash.hpp"
#include "base/records/records.hpp"
#include "base/search/interned_values.hpp"
#include "base/search/release_queue.hpp"
#include "base/state/path_completion.hpp"
#include "base/state/search_state.hpp"

namespace halvex {

using StateId = uint32_t;

class StateRegistry {
public:
    static constexpr size_t kMaxStates = size_t{UINT32_MAX};
    static constexpr StateId kNoParent = UINT32_MAX;

    // Whole in a temporal task, packed otherwise; a packed registry lays its rows out after the first
    // state it stores (and keeps whole states when that one has more than a thousand Booleans). Records come in blocks of 2^block_shift states (a hill-climbing phase is
    // often short). `max_states` lowers the bound (a test sees the overflow without storing four
    // billion states).
    // `max_narrow_interned` lowers the number of interned values that 2-byte codes hold (a test
    // sees the codes widen without interning 32768 values).
    explicit StateRegistry(bool temporal, unsigned block_shift = 10, size_t max_states = kMaxStates,
                           size_t max_narrow_interned = size_t{1} << 15);
    StateRegistry(const StateRegistry&) = delete;
    StateRegistry& operator=(const StateRegistry&) = delete;
    StateRegistry(StateRegistry&&) noexcept;
    StateRegistry& operator=(StateRegistry&&) noexcept;
    ~StateRegistry();

    // Known once the first state is stored (a task of more than a thousand Booleans keeps whole
    // states); asking before is an internal failure.
    bool packed() const {
        HALVEX_ASSERT(laid_out_ || whole_mode_);
        return !whole_mode_;
    }
    // Whether states are kept whole from the start (a temporal task): the only registries whose
    // whole() a weak seen set may read.
    bool whole_from_start() const noexcept { return temporal_; }
    // Turns the registry into a pool of slots that are freed in any order and used again, for the
    // engines that keep only the states they have still to expand (breadth- and depth-first search,
    // the memory-bounded queue): each state keeps its path and depth, no parent, and take() frees
    // its slot. `with_hashes` keeps the hash of each state's values too, so that a rebuilt state and
    // its successors have theirs without summing every fluent (the memory-bounded queue's filter
    // reads them). Set before the first state is stored; ids then name slots, not an order.
    void recycle_slots(bool with_hashes) noexcept {
        recycling_ = true;
        keep_paths_ = true;
        stores_hash_ = with_hashes;
    }
    // Stores a state that is read again only by take() (recycling registries). The newest state
    // kept is also held whole until the next one is kept, and its path with it: depth-first search
    // takes it straight back, without rebuilding it.
    StateId keep(State&& state);
    // The stored state, rebuilt (or moved out whole), with its path; its slot is free again.
    State take(StateId id);
    // Frees a slot without reading its state (a state the memory-bounded queue drops).
    void release(StateId id) noexcept;

    // Keeps each packed state's path beside its row (set before the first state is stored): for
    // searches whose space or heuristic reads paths, which then get every expanded state's path at
    // once instead of rebuilding it from the parents.
    void keep_paths(bool keep) noexcept { keep_paths_ = keep; }

    // Stores `state`, made from the state `parent` as view() handed it out (kNoParent for a first
    // state), and hands it back as the heuristic's scorers see it: a whole registry moves the state
    // in, a packed one stores its row and the plan steps that are new since the parent, and gives
    // the State back beside the id until it has been scored. std::bad_alloc when no id is left.
    // `probe`, if given, is the state's own probe, made since its last write: its row is copied from
    // there instead of packed again.
    struct Admitted;
    struct Probe;
    Admitted admit(State&& state, StateId parent, const Probe* probe = nullptr);

    // The stored state as a State: whole states are read where they are, packed ones are rebuilt,
    // with their whole path when `with_path` (else an empty one).
    class View {
    public:
        const State& operator*() const noexcept { return made_ ? *made_ : *state_; }
        const State* operator->() const noexcept { return &**this; }

    private:
        friend class StateRegistry;
        std::optional<State> made_;
        const State* state_ = nullptr;  // whole mode: the stored state
    };
    View view(StateId id, bool with_path) const;
    // The same with its whole path from path_for_successors (a packed registry that keeps no
    // paths, once its heuristic has been seen to read them): its successors then carry theirs.
    View view_with_read_path(StateId id);
    // The stored State of a whole registry.
    const State& whole(StateId id) const noexcept { return whole_states_[id]; }


    // A stored state's running-action count (an open list's tie-break): 0 without a look at the
    // state while no state stored through admit() has running actions.
    size_t running(StateId id) const noexcept { return any_running_ ? stored_running(id) : 0; }
    // Whether running() may answer anything but 0.
    bool any_running() const noexcept { return any_running_; }
    // The actions of the path that led to the state, oldest first, one per applied event.
    std::vector<Action> plan(StateId id) const;
    // The whole path of a stored state, made from its parents' steps when the registry keeps none.
    PlanPath path(StateId id) const;
    // The same for a state whose successors' paths are read (a heuristic reads paths): kept, so
    // that the path of a successor expanded later is made from it with that successor's own steps
    // only, instead of from every ancestor's record.
    PlanPath path_for_successors(StateId id);
    // A completion of the paths of `id`'s successors (see PathCompletion), for as long as it lives.
    struct SuccessorPaths;
    // The same for a successor not stored, made from the state `parent` as view() handed it out.
    std::vector<Action> plan(StateId parent, const State& child) const;

    // Frees a whole state's contents once nothing reads it again (no seen set); the id stays.
    void release_contents(StateId id) noexcept;

    // Exact equality of stored values, and a hash that agrees with it (seen sets of packed
    // registries); `state` need not be stored.
    uint64_t hash(StateId id) const {
        if (!whole_mode_ && fits(id)) [[likely]]
            return stored_key(id);
        return hash_slow(id);
    }
    uint64_t hash_of(const State& state) const;
    bool equal(StateId a, StateId b) const {
        if (!whole_mode_ && fits(a) && fits(b)) [[likely]]
            return stored_key(a) == stored_key(b) && std::memcmp(row(a), row(b), row_bytes_) == 0;
        return equal_slow(a, b);
    }
    bool equal(StateId a, const State& b) const;
    // A state not stored, packed once to be looked up (hill-climbing asks its seen set of every
    // successor): its row, in the registry's scratch until the next lookup or store, and the key
    // its record would keep; or, when it holds a value that no stored state holds (none has a code
    // yet, and every stored state fits the layout), only that it equals none. None in a whole
    // registry, or when the values do not fit; hash_of and equal with the State decide then.
    struct Probe {
        const unsigned char* row;
        uint32_t key;
        bool equals_none = false;  // then row and key are unset
    };
    std::optional<Probe> probe(const State& state) const {
        // Most successors of an all-Boolean task are a flat row of bits, copied as is.
        if (all_bool_ && !whole_mode_ && !state.stn() && state.value().copy_flat_bits(scratch_.data(), fluents_))
            [[likely]] return Probe{scratch_.data(), row_key(scratch_.data())};
        return probe_slow(state);
    }
    // A state that fits equals only a stored state that fits with the same row.
    bool equal(StateId a, const Probe& b) const noexcept {
        return !b.equals_none && fits(a) && stored_key(a) == b.key && std::memcmp(row(a), b.row, row_bytes_) == 0;
    }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Changes whenever storing a state has changed the hash of stored states (their codes
    // widened): a table hashed by hash() must place its ids again.
    uint32_t layout_version() const noexcept { return layout_version_; }

    // Gives the parts to the release queue: plain memory at once, states and numbers paced.
    void hand_over(ReleaseQueue& queue) noexcept;
    // Frees every state here and now, for a registry of a few states (handing them over costs
    // more); the layout and the first block of records stay for the next states.
    void clear() noexcept;

private:
    // A packed state's record: its link and the 32-bit hash of its row (registries with seen sets),
    // or its depth and, when asked for, the hash of its values (recycling registries), then its row.
    // Records sit back to back in blocks, read and written with memcpy (they are not aligned).
    struct Link {
        StateId parent;
        uint32_t step;  // an action index below kStepRun, or kStepRun + the index of a step run
        uint32_t depth;
    };
    static constexpr uint32_t kStepRun = uint32_t{1} << 31;
    struct StepRun {
        uint32_t first;  // into steps, oldest first
        uint32_t count;
    };
    // The records; nothing but bytes, so they are freed without the lock.
    struct Records {
        static constexpr bool kDestroyableWithoutLock = true;
        std::vector<std::unique_ptr<unsigned char[]>> blocks;
        size_t block_bytes = 0;
        size_t held_bytes() const noexcept { return blocks.size() * block_bytes; }
    };
    // What a packed registry keeps beside the records: states kept whole, the values its codes
    // name, and the plan steps that do not fit a link. Reference-counted nodes are freed under the
    // lock, a slice at a time like any search's states (there may be millions of them); plain
    // arrays go at once.
    struct Kept {
        boost::unordered_flat_map<StateId, State, FxHash> states;
        std::unique_ptr<InternedValues> interned;  // made when a first value needs it
        // Arrays that own nothing: freed without the lock, and by the caller when they are small.
        struct Plain {
            static constexpr bool kDestroyableWithoutLock = true;
            std::vector<PlanStep> steps;
            std::vector<StepRun> runs;
            std::vector<bool> unfit;  // per id once some state did not fit the layout, else empty
            size_t held_bytes() const noexcept {
                return steps.capacity() * sizeof(PlanStep) + runs.capacity() * sizeof(StepRun) + unfit.capacity() / 8;
            }
        } plain;
        // The paths first states came with: the first of all (most registries have no other) and
        // any later one.
        PlanPath first_path;
        boost::unordered_flat_map<StateId, PlanPath, FxHash> root_paths;
        // By id, the paths of expanded states whose successors' paths were read
        // (path_for_successors); empty for any other id, and as long as the highest such id.
        BlockArray<PlanPath> read_paths;

        void hand_over(ReleaseQueue& queue) noexcept;
        // Holds nothing again, keeping the room of its tables.
        void clear() noexcept;
    };
    enum class Packing { Fits, Unfit, Unknown, NeedsWideCodes };

    unsigned char* record(StateId id) const noexcept {
        return records_.blocks[id >> block_shift_].get() + (id & (records_per_block_ - 1)) * record_bytes_;
    }
    const unsigned char* row(StateId id) const noexcept { return record(id) + row_offset_; }
    Link link(StateId id) const noexcept {
        Link l;
        std::memcpy(&l, record(id), sizeof l);
        return l;
    }
    // Every packed record has the depth; a recycling one has nothing else of the link.
    uint32_t stored_depth(StateId id) const noexcept {
        uint32_t d;
        std::memcpy(&d, record(id) + depth_offset_, sizeof d);
        return d;
    }
    // Lays rows out after the first state stored: a bit per Boolean, a code per other value.
    void lay_out(const State& first);
    // Writes the code or bit of one value of the mixed layout into a row; false when it has none.
    template <bool kWide>
    Packing encode(size_t fluent, const ExpressionNode& value, unsigned char* out, bool intern);
    // The same for a value of a code slot that is not a small integer.
    Packing encode_code(uint32_t slot, const ExpressionNode& value, unsigned char* out, bool intern);
    // Notes the values and row of a state rebuilt for expansion, the base that its successors' rows
    // are packed from and the next rebuilt state's values are made from (mixed layout).
    void note_base(StateId id, const State& made) const;
    StateId add(State& state, StateId parent, const Probe* probe = nullptr);
    // The parts of storing a packed state that add() and keep() share.
    static uint32_t checked_depth(const State& state) {
        if (!(state.g >= 0 && state.g < double{UINT32_MAX}) || state.g != static_cast<double>(static_cast<uint32_t>(state.g)))
            [[unlikely]] g_is_not_a_step_count();
        return static_cast<uint32_t>(state.g);
    }
    [[noreturn]] static void g_is_not_a_step_count();
    // The record of a new or reused id, making the block a new id starts.
    unsigned char* record_for(StateId id, bool reuse) {
        if (!reuse && (id >> block_shift_) == records_.blocks.size()) [[unlikely]]
            new_block();
        return record(id);
    }
    void new_block();
    // Writes the row (zeros when the values do not fit) and notes whether they fit. Most states of
    // an all-Boolean task are a flat row of bits and nothing else, copied as is.
    bool write_row(StateId id, const State& state, unsigned char* rec, bool reuse) {
        if (all_bool_ && kept_.plain.unfit.empty() && state.only_values() &&
            state.value().copy_flat_bits(rec + row_offset_, fluents_)) [[likely]]
            return true;
        return write_row_slow(id, state, rec, reuse);
    }
    bool write_row_slow(StateId id, const State& state, unsigned char* rec, bool reuse);
    // Keeps a copy of the state beside its row, which cannot say all of it (rows hold values only).
    void keep_whole(StateId id, const State& state);
    // Writes the row of `state` into `out`. `intern` codes values not seen before; without it such a
    // value gives Unknown (no stored state holds it).
    Packing pack(const State& state, unsigned char* out, bool intern);
    template <bool kWide>
    Packing pack_mixed(const State& state, unsigned char* out, bool intern);
    // Packs into the scratch row without interning, noting the values when they fit.
    Packing pack_lookup(const State& state) const;
    ExpressionNode value_of(uint64_t code) const;
    // Codes: 2 bytes each until the interned values outgrow them, then 8 (widen_codes). A test
    // may lower the narrow codes' room.
    size_t code_bytes() const noexcept { return wide_codes_ ? sizeof(uint64_t) : sizeof(uint16_t); }
    size_t max_interned() const noexcept { return wide_codes_ ? size_t{1} << 31 : max_narrow_interned_; }
    // The codes of one width, read and written after a row's Boolean bytes (unaligned). A small
    // integer is its own code, odd; an interned value's index is doubled.
    template <bool kWide>
    struct Codes {
        using Code = std::conditional_t<kWide, uint64_t, uint16_t>;
        // Integers from -kInlineBound to kInlineBound - 1 are their own codes.
        static constexpr int64_t kInlineBound = kWide ? int64_t{1} << 62 : int64_t{1} << 14;

        static uint64_t read(const unsigned char* codes, size_t k) noexcept {
            Code code;
            std::memcpy(&code, codes + k * sizeof code, sizeof code);
            return code;
        }
        static void write(unsigned char* codes, size_t k, uint64_t code) noexcept {
            const auto c = static_cast<Code>(code);
            std::memcpy(codes + k * sizeof c, &c, sizeof c);
        }
        // The integer an odd code holds.
        static int64_t small_of(uint64_t code) noexcept {
            return static_cast<int64_t>(static_cast<std::make_signed_t<Code>>(static_cast<Code>(code))) >> 1;
        }
        // The code of a small integer, which is never interned (none for any other value).
        static std::optional<uint64_t> inline_code(const ExpressionNode& value) noexcept {
            if (value.kind() != NodeKind::Int || !value.int_is_small()) return std::nullopt;
            const int64_t v = value.small_int();
            if (v < -kInlineBound || v >= kInlineBound) return std::nullopt;
            return static_cast<Code>((static_cast<uint64_t>(v) << 1) | 1u);
        }
    };
    uint64_t read_code(const unsigned char* r, size_t k) const noexcept {
        return wide_codes_ ? Codes<true>::read(r + bit_bytes_, k) : Codes<false>::read(r + bit_bytes_, k);
    }
    void write_code(unsigned char* r, size_t k, uint64_t code) const noexcept {
        if (wide_codes_)
            Codes<true>::write(r + bit_bytes_, k, code);
        else
            Codes<false>::write(r + bit_bytes_, k, code);
    }
    int64_t small_of(uint64_t code) const noexcept {
        return wide_codes_ ? Codes<true>::small_of(code) : Codes<false>::small_of(code);
    }
    // Rewrites every record with 8-byte codes, and their rows' keys: without it, the first value
    // that has no 2-byte code would keep every later state that holds a new value whole. Seen sets
    // place their ids again when they see the layout version change.
    void widen_codes();
    State rebuild(StateId id) const;
    // Mixed layout: the values of row `r` made from the last base (see note_base) by writing what
    // differs between the two rows; none without a base, or when too much differs.
    std::optional<State::Values> values_from_base(const unsigned char* r) const;
    template <bool kWide>
    std::optional<State::Values> values_from_base_as(const unsigned char* r) const;
    // Appends the state's own steps to `steps`, newest first, and gives its parent (none for a
    // first state, whose steps are its kept path).
    StateId append_steps(StateId id, std::vector<PlanStep>& steps) const;
    // Appends the steps since the first state the parents lead back to, newest first, and gives
    // that first state.
    StateId steps_to(StateId id, std::vector<PlanStep>& steps) const;
    // The path a first state was stored with (empty if it had none).
    PlanPath root_path(StateId root) const;
    // The whole path of a state: its first state's path with the steps since then on top (for a
    // view with its path of a registry that keeps none).
    PlanPath path_of(StateId id) const;
    bool fits(StateId id) const noexcept { return kept_.plain.unfit.empty() || !kept_.plain.unfit[id]; }
    // The 32-bit hash of a row, which the record keeps (registries with seen sets): equality and the
    // seen set's growth read it instead of the row.
    uint32_t row_key(const unsigned char* r) const noexcept { return row_key_of(r, row_bytes_); }
    static uint32_t row_key_of(const unsigned char* r, size_t bytes) noexcept {
        FxHasher h;
        h.write_bytes(r, bytes);
        const uint64_t full = h.finish();
        return static_cast<uint32_t>(full ^ (full >> 32));
    }
    // probe() for values that are not a flat row of bits.
    std::optional<Probe> probe_slow(const State& state) const;
    uint32_t stored_key(StateId id) const noexcept {
        uint32_t key;
        std::memcpy(&key, record(id) + sizeof(Link), sizeof key);
        return key;
    }
    uint64_t hash_slow(StateId id) const;
    bool equal_slow(StateId a, StateId b) const;
    size_t stored_running(StateId id) const noexcept;

    bool whole_mode_;
    bool temporal_;
    bool any_running_ = false;  // some state stored through admit() had running actions
    size_t max_states_;
    unsigned block_shift_;
    size_t records_per_block_;  // 2^block_shift_: a record is found by shifting and masking
    size_t size_ = 0;
    // Whole mode.
    BlockArray<State> whole_states_;  // a released state leaves a husk, which is never read
    // Packed mode: the layout of a row, then the storage.
    bool laid_out_ = false;
    size_t fluents_ = 0;
    bool all_bool_ = false;
    std::vector<uint32_t> slot_;  // mixed layout, per fluent: its bit, or kCodeSlot + its code's index
    std::vector<uint32_t> fluent_of_bit_, fluent_of_code_;  // mixed layout: the fluent of each bit and code
    static constexpr uint32_t kCodeSlot = uint32_t{1} << 31;
    size_t bit_bytes_ = 0;  // the Booleans' bytes; code_bytes() per code follow them
    bool wide_codes_ = false;
    size_t max_narrow_interned_ = size_t{1} << 15;
    uint32_t layout_version_ = 0;  // changes when the records' keys do (widen_codes)
    size_t row_bytes_ = 0;
    size_t row_offset_ = 0;
    size_t record_bytes_ = 0;
    Records records_;
    Kept kept_;
    mutable std::vector<unsigned char> scratch_;  // a row, for looking up a state not stored
    // Mixed layout: the values whose row the scratch holds, if it holds one from pack_lookup (held,
    // so that no other body can take their address): storing the same values copies that row.
    mutable std::optional<State::Values> probed_values_;
    // Mixed layout: the last state rebuilt, whose row a successor's starts from, so that packing
    // re-encodes only the chunks of values its successor generation wrote.
    mutable std::optional<State::Values> base_values_;
    mutable std::vector<unsigned char> base_row_;
    bool keep_paths_ = false;
    BlockArray<PlanPath> paths_;  // by id, when paths are kept
    bool recycling_ = false;
    // Recycling registries asked to keep each state's hash keep it in its record, after the depth.
    bool stores_hash_ = false;
    static constexpr size_t kHashOffset = sizeof(uint32_t);
    size_t depth_offset_ = offsetof(Link, depth);
    std::vector<StateId> free_;  // recycling registries: slots to use again, the last first
    // Recycling registries: the newest state kept, whole, with its path (its paths_ entry is empty
    // until it gives the path up there, when the next state is kept).
    struct Newest {
        StateId id;
        State state;
    };
    std::optional<Newest> newest_;
};

// A stored state as the heuristic's scorers see it: its id and, for a packed registry, the State
// as generated, kept beside the row until it has been scored.
struct StateRegistry::Admitted {
    const StateRegistry* registry;
    StateId id;
    std::optional<State> held;

    const State& scored_state() const noexcept { return held ? *held : registry->whole(id); }
};

// Names the expanded state `id`, rebuilt without its path, as the source of its successors' paths
// while it lives (PathCompletion), for a heuristic that may read them.
struct StateRegistry::SuccessorPaths {
    StateRegistry* registry;
    StateId id;
    PathCompletion completion;

    SuccessorPaths(StateRegistry& r, StateId expanded, double g) noexcept
        : registry(&r), id(expanded), completion(&made, this, g) {}
    SuccessorPaths(const SuccessorPaths&) = delete;
    SuccessorPaths& operator=(const SuccessorPaths&) = delete;

private:
    static PlanPath made(const void* self) {
        const auto* s = static_cast<const SuccessorPaths*>(self);
        return s->registry->path_for_successors(s->id);
    }
};

inline StateRegistry::Admitted StateRegistry::admit(State&& state, StateId parent, const Probe* probe) {
    const StateId id = add(state, parent, probe);
    if (whole_mode_) return Admitted{this, id, std::nullopt};
    return Admitted{this, id, std::optional<State>(std::move(state))};
}

}  // namespace halvex
