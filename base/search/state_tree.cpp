// StateTree: storing (links, step runs, first states' paths), views, plans and paths, lookups.
#include "base/search/state_tree.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace halvex {

StateTree::StateTree(Options options)
    : temporal_(options.temporal),
      with_paths_(options.paths_per_state),
      max_states_(std::min(options.limits.max_states, StoreLimits::kMaxStates)),
      rows_(options.limits.block_shift, options.limits.max_narrow_interned) {}

StateTree::~StateTree() = default;

inline StateTree::Link StateTree::link_for(const State& state, StateId parent, StateId id) {
    // A later state records the steps new since its parent, the newest of its path (g counts every
    // step). A first state keeps the path it has as it is, shared, not copied, and its depth is its
    // g: a hill-climbing phase starts from a state deep in the search, and copying its path would
    // make each phase cost the plan so far.
    const uint32_t depth = step_count(state);
    Link l{parent, 0, depth};
    if (parent == kNoParent) {
        if (!state.path().empty()) kept_.keep(id, PlanPath(state.path()));
        return l;
    }
    const uint32_t parent_depth = link(parent).depth;
    if (depth < parent_depth) internal_failure("a stored state's g is below its parent's");
    const uint32_t count = depth - parent_depth;
    if (count >= kStepRun) throw std::bad_alloc();
    auto step = state.path().begin();
    if (count == 1) {
        const PlanStep& first = *step;
        if (first.pos == 0 && first.instance == 0 && first.action.idx < kStepRun) {
            l.step = static_cast<uint32_t>(first.action.idx);
            return l;
        }
    }
    // Several steps (an action's events applied together), wide fields, or none at all.
    std::vector<PlanStep>& steps = step_runs_.steps;
    std::vector<StepRun>& runs = step_runs_.runs;
    if (runs.size() >= kStepRun || steps.size() + count > UINT32_MAX) throw std::bad_alloc();
    const size_t steps_before = steps.size();
    runs.push_back({static_cast<uint32_t>(steps_before), count});
    steps.resize(steps_before + count);
    for (uint32_t k = count; k-- > 0; ++step) {
        if (step == state.path().end()) internal_failure("a stored state's path is shorter than its g");
        steps[steps_before + k] = *step;  // the newest last
    }
    l.step = kStepRun + static_cast<uint32_t>(runs.size() - 1);
    return l;
}

inline StateId StateTree::add_packed(State& state, StateId parent, const Probe* probe) {
    const auto id = static_cast<StateId>(size_);
    const size_t runs_before = step_runs_.runs.size(), steps_before = step_runs_.steps.size();
    try {
        const Link l = link_for(state, parent, id);
        if (with_paths_) kept_.keep(id, PlanPath(state.path()));
        // A probed state's row is made already. Writing keeps a copy of a state that its row
        // cannot say: the last step that can fail.
        PrepackedRow packed{};
        if (probe) {
            HALVEX_ASSERT(probe->kind_ == Probe::Kind::Row && probe->layout_version_ == layout_version());
            packed = PrepackedRow{probe->row_.data(), static_cast<uint32_t>(probe->key_)};
        }
        rows_.write(id, state, false, probe ? &packed : nullptr, size_, {});
        std::memcpy(rows_.header(id), &l, sizeof l);
    } catch (...) {
        step_runs_.runs.resize(runs_before);
        step_runs_.steps.resize(steps_before);
        kept_.forget(id);
        throw;
    }
    ++size_;
    return id;
}

StateId StateTree::add(State& state, StateId parent, const Probe* probe) {
    if (size_ >= max_states_) [[unlikely]]
        throw std::bad_alloc();
    if (!decided_) {
        packed_ = RowCodec::packs(temporal_, state);
        if (packed_) rows_.lay_out(state, kHeaderBytes);
        decided_ = true;
    }
    // Set before the state is stored, and never cleared: a flag too many costs only speed.
    if (!state.todo().empty()) any_running_ = true;
    if (!packed_) {
        const auto id = static_cast<StateId>(size_);
        whole_.push_back(std::move(state));
        ++size_;
        return id;
    }
    return add_packed(state, parent, probe);
}

StateId StateTree::append_steps(StateId id, std::vector<PlanStep>& steps) const {
    const Link l = link(id);
    if (l.parent == kNoParent) return kNoParent;  // a first state's steps are its kept path
    if (l.step < kStepRun) {
        steps.push_back(PlanStep{Action{l.step}, 0, 0});
    } else {
        const StepRun run = step_runs_.runs[l.step - kStepRun];
        for (uint32_t k = run.count; k-- > 0;) steps.push_back(step_runs_.steps[run.first + k]);
    }
    return l.parent;
}

StateId StateTree::steps_to(StateId id, std::vector<PlanStep>& steps) const {
    StateId at = id;
    for (StateId up = append_steps(at, steps); up != kNoParent; up = append_steps(at, steps)) at = up;
    return at;
}

PlanPath StateTree::made_path(StateId id, std::vector<PlanStep>& steps) const {
    steps.clear();
    PlanPath made;
    for (StateId at = id;;) {
        if (const PlanPath* kept = kept_.find(at)) {
            made = *kept;
            break;
        }
        const StateId up = append_steps(at, steps);
        if (up == kNoParent) break;  // a first state that came without a path
        at = up;
    }
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) made.push_front(*it);
    return made;
}

StateTree::View StateTree::view(StateId id, bool with_path) {
    View v;
    if (!packed_) {
        v.state_ = &whole_[id];
        return v;
    }
    v.made_.emplace(rows_.rebuild(id, link(id).depth, std::nullopt));
    rows_.note_base(id, *v.made_);
    if (with_path) v.made_->set_path(path(id));
    return v;
}

StateTree::View StateTree::view_keeping_path(StateId id) {
    View v = view(id, false);
    if (v.made_) v.made_->set_path(keep_path(id));
    return v;
}

size_t StateTree::stored_running(StateId id) const noexcept {
    if (!packed_) return whole_[id].todo().size();
    const State* copy = rows_.copy(id);
    return copy ? copy->todo().size() : 0;
}

PlanPath StateTree::path(StateId id) const {
    if (!packed_) return PlanPath(whole_[id].path());
    if (const PlanPath* kept = kept_.find(id)) return *kept;
    std::vector<PlanStep> steps;
    return made_path(id, steps);
}

PlanPath StateTree::keep_path(StateId id) {
    if (!packed_) return path(id);
    if (const PlanPath* kept = kept_.find(id)) return *kept;
    // Up to the nearest ancestor whose path was kept before (usually the parent), or the first state.
    PlanPath made = made_path(id, steps_room_);
    kept_.keep(id, made);
    return made;
}

std::vector<Action> StateTree::plan(StateId id) const {
    std::vector<Action> actions;
    if (!packed_) {
        for (const PlanStep& step : whole_[id].path()) actions.push_back(step.action);
        std::reverse(actions.begin(), actions.end());  // newest first until here
        return actions;
    }
    std::vector<PlanStep> steps;
    if (const PlanPath* root = kept_.find(steps_to(id, steps)))
        for (const PlanStep& step : *root) actions.push_back(step.action);
    std::reverse(actions.begin(), actions.end());
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) actions.push_back(it->action);
    return actions;
}

std::vector<Action> StateTree::plan(StateId parent, const State& child) const {
    std::vector<Action> actions;
    if (!packed_) {
        for (const PlanStep& step : child.path()) actions.push_back(step.action);
        std::reverse(actions.begin(), actions.end());
        return actions;
    }
    actions = plan(parent);
    // The child's newest steps are those since the parent, whatever path the parent carried.
    const auto count = static_cast<size_t>(child.g - link(parent).depth);
    std::vector<Action> added;
    for (const PlanStep& step : child.path()) {
        if (added.size() == count) break;
        added.push_back(step.action);
    }
    actions.insert(actions.end(), added.rbegin(), added.rend());
    return actions;
}

bool StateTree::equal_slow(StateId a, StateId b) const {
    if (!packed_) return whole_[a].eq(whole_[b]);
    // A state that does not fit is kept whole: State equality decides, over a rebuilt copy of a
    // state that fits.
    const auto at = [&](StateId id, std::optional<State>& made) -> const State& {
        if (const State* copy = rows_.copy(id)) return *copy;
        return made.emplace(rows_.rebuild(id, link(id).depth, std::nullopt));
    };
    std::optional<State> made_a, made_b;
    return at(a, made_a).eq(at(b, made_b));
}

void StateTree::probe_slow(const State& state, Probe& p) const {
    using Packing = RowCodec::Packing;
    p.state_ = &state;
    p.values_.reset();
    if (!packed_) {
        p.kind_ = Probe::Kind::ByState;
        p.key_ = state.hash();
        return;
    }
    p.row_.resize(std::max<size_t>(1, rows_.row_bytes()));  // never null, even for rows of no bytes
    p.layout_version_ = layout_version();
    const RowCodec& codec = rows_.codec();
    if (codec.copy_flat(state, p.row_.data())) {
        p.kind_ = Probe::Kind::Row;
        p.key_ = codec.key(p.row_.data());
        return;
    }
    const Packing packing = codec.pack_known(state, p.row_.data(), rows_.base());
    // A value without a code is held by no state that fits; when every stored state fits, that
    // settles it without hashing the State.
    if (packing == Packing::Unknown && rows_.all_fit()) {
        p.kind_ = Probe::Kind::EqualsNone;
        return;
    }
    if (packing != Packing::Fits) {
        p.kind_ = Probe::Kind::ByState;
        p.key_ = state.hash();
        return;
    }
    p.kind_ = Probe::Kind::Row;
    p.key_ = codec.key(p.row_.data());
    if (!codec.all_bool()) p.values_ = state.value();
}

bool StateTree::equal_slow(StateId a, const Probe& b) const {
    if (b.kind_ == Probe::Kind::EqualsNone) return false;
    const State& state = *b.state_;
    if (!packed_) return whole_[a].eq(state);
    // Values that do not fit the layout equal none that fit.
    if (rows_.fits(a)) return false;
    // One that does not fit is kept whole beside its row: State equality decides.
    return rows_.copy(a)->eq(state);
}

void StateTree::hand_over(ReleaseQueue& queue) noexcept {
    if (!decided_) return;
    if (!packed_) {
        whole_.hand_over(queue);
    } else {
        rows_.hand_over(queue);
        queue.destroy_soon(step_runs_);
        step_runs_ = StepRuns{};
        kept_.hand_over(queue);
    }
    size_ = 0;
}

void StateTree::clear() noexcept {
    if (!packed_) {
        whole_.clear();
    } else {
        rows_.clear();
        step_runs_.steps.clear();
        step_runs_.runs.clear();
        kept_.clear();
    }
    size_ = 0;
}

}  // namespace halvex
