// StateTree: the states of a search that keeps a seen set (weighted best-first, multi-queue, each
// hill-climbing phase), numbered by 32-bit ids in storing order, each a child of the state it was
// generated from; seen sets and open lists name a state in 4 bytes and read it through here.
//
// A task without time keeps each state as a packed row (PackedRows) after a header of 16 bytes:
// the parent's id, the plan step that led here, the depth, and the row's 32-bit key, which seen
// sets compare. Plan steps that do not fit a header (several events at once, wide fields) go to a
// side array. A first state keeps the path it came with, shared. A full State is made only where
// one is needed: to expand a state, or to build a plan, which follows the parents back. A temporal
// task (or one of more than a thousand fluents, all Boolean) keeps whole States (WholeStates);
// which of the two a search has is fixed by its first state (RowCodec::packs).
//
// Whole paths are kept (KeptPaths) only where they are needed: each state's (a search whose
// successor generation reads paths), a first state's that came with one, and the path of an
// expanded state whose successors' paths a heuristic read (keep_path). Any other path is made from
// the parent links, up to the nearest state whose path is kept.
//
// Invariants that matter most:
// - Ids are dense and given in storing order, 0 first. At most 2^32 - 1 states: one more raises
//   std::bad_alloc and changes nothing.
// - hash() and equal() agree with State equality of the stored states (packed: rows byte for byte,
//   a state kept whole for values that do not fit by State equality); a Probe of a state not stored
//   compares with them the same way. Widening the codes changes every key: layout_version() tells.
// - A view reads as the stored state did: the same values, hash, g, running actions, open
//   conditions and, when asked for, the same path; its heuristic cache starts empty.
// - g is the number of plan steps from the first state (every applied event adds one to both), so
//   the depth stands for it.
// - const methods write nothing: a probe's row lives in the Probe, owned by its caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/containers/block_array.hpp"
#include "base/errors.hpp"
#include "base/hash.hpp"
#include "base/records/records.hpp"
#include "base/search/kept_paths.hpp"
#include "base/search/packed_rows.hpp"
#include "base/search/release_queue.hpp"
#include "base/search/whole_states.hpp"
#include "base/state/path_completion.hpp"
#include "base/state/search_state.hpp"

namespace halvex {

class StateTree {
public:
    static constexpr StateId kNoParent = UINT32_MAX;

    // What a tree keeps, named at the call: StateTree({.temporal = t, .paths_per_state = true}).
    struct Options {
        bool temporal = false;  // states carry temporal networks: kept whole
        // Each state's path beside it (packed), for a search whose successor generation reads
        // paths: every expanded state then gets its path at once.
        bool paths_per_state = false;
        StoreLimits limits = {};
    };
    explicit StateTree(Options options);
    StateTree(const StateTree&) = delete;
    StateTree& operator=(const StateTree&) = delete;
    ~StateTree();

    // Stores `state`, made from the state `parent` as view() handed it out (kNoParent for a first
    // state), and hands it back as the heuristic's scorers see it: whole States are moved in, a
    // packed tree stores the row and the plan steps that are new since the parent, and gives the
    // State back beside the id until it has been scored. std::bad_alloc when no id is left.
    // `probe`, if given, is a Row probe of this state's values made since the last widening (see
    // probe()): its row is copied from there instead of packed again.
    struct Admitted;
    class Probe;
    Admitted admit(State&& state, StateId parent, const Probe* probe = nullptr);

    // The stored state as a State: whole States are read where they are, packed ones are rebuilt,
    // with their whole path when `with_path` (else an empty one). Rebuilding notes the state as
    // the base its successors' rows are packed from.
    class View {
    public:
        const State& operator*() const noexcept { return made_ ? *made_ : *state_; }
        const State* operator->() const noexcept { return &**this; }

    private:
        friend class StateTree;
        std::optional<State> made_;
        const State* state_ = nullptr;  // whole States: the stored state
    };
    View view(StateId id, bool with_path);
    // The same with its whole path, kept (keep_path): for a packed tree without paths once its
    // heuristic has been seen to read them, so that its successors carry theirs.
    View view_keeping_path(StateId id);
    // The whole States of a temporal task, known from the start, for a seen set under weak
    // equality (which reads running actions); null in any other task.
    const WholeStates* temporal_states() const noexcept { return temporal_ ? &whole_ : nullptr; }

    // A stored state's running-action count (an open list's tie-break): 0 without a look at the
    // state while no state stored had running actions.
    size_t running(StateId id) const noexcept { return any_running_ ? stored_running(id) : 0; }
    // Whether running() may answer anything but 0.
    bool any_running() const noexcept { return any_running_; }
    // The actions of the path that led to the state, oldest first, one per applied event.
    std::vector<Action> plan(StateId id) const;
    // The same for a successor not stored, made from the state `parent` as view() handed it out.
    std::vector<Action> plan(StateId parent, const State& child) const;
    // The whole path of a stored state, made from its parents' steps up to the nearest kept path.
    PlanPath path(StateId id) const;
    // The same, and kept: for a state whose successors' paths are read (a heuristic reads paths),
    // so that the path of a successor expanded later is made from it with that successor's own
    // steps only, instead of from every ancestor's record. Allocates nothing but the path's nodes
    // (and the store's room) once the tree has made a path as long.
    PlanPath keep_path(StateId id);
    // A completion of the paths of `id`'s successors (see PathCompletion), for as long as it lives.
    struct SuccessorPaths;
    // Whether states are packed (known from the first state stored; false before it).
    bool packed() const noexcept { return packed_; }

    // Frees a whole state's contents once nothing reads it again (no seen set); the id stays.
    void empty_out(StateId id) noexcept {
        if (!packed_) whole_.empty_out(id);
    }

    // Exact equality of stored states, and a hash that agrees with it (seen sets).
    uint64_t hash(StateId id) const noexcept {
        if (packed_ && rows_.fits(id)) [[likely]]
            return rows_.key(id);
        // A state rows cannot compare: its values' sum (no row holds its values, so no row equals it).
        return whole_or_copy(id).hash();
    }
    bool equal(StateId a, StateId b) const {
        if (packed_ && rows_.fits(a) && rows_.fits(b)) [[likely]]
            return rows_.key(a) == rows_.key(b) && std::memcmp(rows_.row(a), rows_.row(b), rows_.row_bytes()) == 0;
        return equal_slow(a, b);
    }
    // Looks a state that is not stored up: packs it once into `probe` (its row and key), or notes
    // that it equals none (it holds a value that no stored state holds, and every stored state fits
    // the layout), or that only State equality can compare it (whole States, values that do not
    // fit). States are packed only where none has a network.
    void probe(const State& state, Probe& probe) const;
    bool equal(StateId a, const Probe& b) const;  // below Probe

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Changes whenever storing a state has changed the hash of stored states (their codes
    // widened): a table hashed by hash() must place its ids again.
    uint32_t layout_version() const noexcept { return rows_.layout_version(); }

    // Gives the states to the release queue: plain memory at once, states and numbers paced.
    void hand_over(ReleaseQueue& queue) noexcept;
    // Frees every state here and now, for a tree of a few states (handing them over costs more);
    // the layout and the first block of records stay for the next states.
    void clear() noexcept;

private:
    // A packed state's header: its link and the key of its row.
    struct Link {
        StateId parent;
        uint32_t step;  // an action index below kStepRun, or kStepRun + the index of a step run
        uint32_t depth;
    };
    static constexpr size_t kHeaderBytes = sizeof(Link) + sizeof(uint32_t);
    static constexpr uint32_t kStepRun = uint32_t{1} << 31;
    struct StepRun {
        uint32_t first;  // into steps, oldest first
        uint32_t count;
    };
    // Plan steps that do not fit a link: arrays that own nothing, freed without the lock, and by
    // the caller when they are small.
    struct StepRuns {
        static constexpr bool kDestroyableWithoutLock = true;
        std::vector<PlanStep> steps;
        std::vector<StepRun> runs;
        size_t held_bytes() const noexcept {
            return steps.capacity() * sizeof(PlanStep) + runs.capacity() * sizeof(StepRun);
        }
    };

    Link link(StateId id) const noexcept {
        Link l;
        std::memcpy(&l, rows_.header(id), sizeof l);
        return l;
    }
    StateId add(State& state, StateId parent, const Probe* probe);
    // The part of add() for packed states, inlined there: it runs for every state.
    [[gnu::always_inline]] StateId add_packed(State& state, StateId parent, const Probe* probe);
    // The link of a new state: its steps since the parent in the link or a step run.
    Link link_for(const State& state, StateId parent, StateId id);
    // Appends the state's own steps to `steps`, newest first, and gives its parent (none for a
    // first state, whose steps are its kept path).
    StateId append_steps(StateId id, std::vector<PlanStep>& steps) const;
    // Appends the steps since the first state the parents lead back to, newest first, and gives
    // that first state.
    StateId steps_to(StateId id, std::vector<PlanStep>& steps) const;
    // The whole path of a packed state: the nearest kept path up its parents (none: the first
    // state's, empty) with the steps since then on top; `steps` is room to collect them in.
    PlanPath made_path(StateId id, std::vector<PlanStep>& steps) const;
    // A state that rows cannot compare: the whole State, or the copy kept beside a row.
    const State& whole_or_copy(StateId id) const noexcept { return packed_ ? *rows_.copy(id) : whole_[id]; }
    bool equal_slow(StateId a, StateId b) const;
    bool equal_slow(StateId a, const Probe& b) const;
    void probe_slow(const State& state, Probe& probe) const;
    size_t stored_running(StateId id) const noexcept;

    bool temporal_;
    bool with_paths_;
    bool decided_ = false;  // whether states are packed is known with the first state
    bool packed_ = false;
    bool any_running_ = false;  // some state stored had running actions
    size_t max_states_;
    size_t size_ = 0;
    WholeStates whole_;
    PackedRows<true> rows_;
    StepRuns step_runs_;
    KeptPaths kept_;
    std::vector<PlanStep> steps_room_;  // keep_path's, reused from one call to the next
};

// A state not stored, looked up: its own row and key where its values fit the layout. It holds its
// row between lookups (so that a seen set looks successors up without allocating), and the values
// it was packed from, so that storing the same state copies the row instead of packing it again.
class StateTree::Probe {
public:
    enum class Kind : uint8_t {
        Row,         // compare the row (values that fit, no network)
        EqualsNone,  // a value that no stored state holds, and every stored state fits
        ByState,     // only State equality can say (whole States, values that do not fit)
    };
    Kind kind() const noexcept { return kind_; }
    // The hash that agrees with the tree's hash(id) for an equal stored state.
    uint64_t key() const noexcept { return key_; }
    // Whether this probe holds the row of `state` in the tree's current layout: packed from the
    // same values (as held, mixed layouts only) and no widening since. Storing that state may then
    // be given the probe.
    bool holds_row_of(const State& state, const StateTree& tree) const noexcept {
        return kind_ == Kind::Row && values_ && layout_version_ == tree.layout_version() &&
               state.value().same_root(*values_);
    }
    // Keeps the values of the state this probe was made from (a Row probe of an all-Boolean row,
    // made by copying bits, keeps none), so that holds_row_of() can tell that state later: for
    // a caller that stores the state after other work, not right after the lookup.
    // Every lookup clears what the last one kept, so a probe that holds values holds this state's.
    void hold_values_of(const State& state) {
        if (kind_ == Kind::Row && !values_) values_ = state.value();
    }

private:
    friend class StateTree;
    Kind kind_ = Kind::ByState;
    uint64_t key_ = 0;
    uint32_t layout_version_ = 0;
    const State* state_ = nullptr;  // ByState: the state looked up, read only during the lookup
    std::optional<State::Values> values_;  // Row: the values packed (mixed layouts, or when asked)
    std::vector<unsigned char> row_;
};

// A stored state as the heuristic's scorers see it: its id and, for a packed tree, the State as
// generated, kept beside the row until it has been scored.
struct StateTree::Admitted {
    const StateTree* tree;
    StateId id;
    std::optional<State> held;

    const State& scored_state() const noexcept { return held ? *held : tree->whole_[id]; }
};

// The completion of the paths of the successors of the expanded state `id`, rebuilt without its
// path (PathCompletion), handed to a heuristic that may read them while they are scored.
struct StateTree::SuccessorPaths {
    StateTree* tree;
    StateId id;
    PathCompletion completion;

    SuccessorPaths(StateTree& t, StateId expanded, double g) noexcept
        : tree(&t), id(expanded), completion(&made, this, g) {}
    SuccessorPaths(const SuccessorPaths&) = delete;
    SuccessorPaths& operator=(const SuccessorPaths&) = delete;

private:
    static PlanPath made(const void* self) {
        const auto* s = static_cast<const SuccessorPaths*>(self);
        return s->tree->keep_path(s->id);
    }
};

inline bool StateTree::equal(StateId a, const Probe& b) const {
    if (b.kind_ == Probe::Kind::Row) [[likely]]
        return rows_.fits(a) && rows_.key(a) == b.key_ &&
               std::memcmp(rows_.row(a), b.row_.data(), rows_.row_bytes()) == 0;
    return equal_slow(a, b);
}

inline void StateTree::probe(const State& state, Probe& p) const {
    // Most successors of an all-Boolean task are a flat row of bits, copied as is (a Row probe
    // holds no values then, and its row room is never smaller than a row).
    if (packed_ && rows_.codec().all_bool() && !p.row_.empty() && p.row_.size() >= rows_.row_bytes() &&
        rows_.codec().copy_flat(state, p.row_.data())) [[likely]] {
        p.kind_ = Probe::Kind::Row;
        p.state_ = &state;
        p.layout_version_ = layout_version();
        p.key_ = rows_.codec().key(p.row_.data());
        if (p.values_) [[unlikely]]
            p.values_.reset();  // another state's, kept on request
        return;
    }
    probe_slow(state, p);
}

inline StateTree::Admitted StateTree::admit(State&& state, StateId parent, const Probe* probe) {
    const StateId id = add(state, parent, probe);
    if (!packed_) return Admitted{this, id, std::nullopt};
    return Admitted{this, id, std::optional<State>(std::move(state))};
}

}  // namespace halvex
