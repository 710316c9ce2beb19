// StateRegistry: the layout of packed rows, storing and giving back, rebuilding states and paths,
// and the seen sets' hash and equality.
#include "base/search/state_registry.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

namespace halvex {

namespace {

// A value's code: a small integer is its own code (odd), anything else the index of an interned
// value, doubled. Codes start 16 bits wide, with integers from -2^14 to 2^14 - 1 inline; the first
// value that has none then (the 32769th interned) widens every row's codes to 64 bits, which hold
// any integer from -2^62 to 2^62 - 1 inline: a search whose numbers keep growing then interns no
// more integers (the table lookups and 30-odd bytes each that interning costs). A value that has
// no code even then (past 2^31 interned) keeps its state whole.

bool is_bool(const ExpressionNode& n) { return n.kind() == NodeKind::Bool; }

}  // namespace

StateRegistry::StateRegistry(bool temporal, unsigned block_shift, size_t max_states, size_t max_narrow_interned)
    : whole_mode_(temporal),
      temporal_(temporal),
      max_states_(std::min(max_states, kMaxStates)),
      block_shift_(block_shift),
      records_per_block_(size_t{1} << block_shift),
      max_narrow_interned_(std::min(max_narrow_interned, size_t{1} << 15)) {}

void StateRegistry::lay_out(const State& first) {
    laid_out_ = true;
    fluents_ = first.fluent_count();
    const State::Values& values = first.value();
    all_bool_ = std::all_of(values.begin(), values.end(), is_bool);
    // Beyond a thousand Booleans a state's bits come in chunks that a successor shares with its
    // parent but for the few it writes: whole states cost less than rows of every bit.
    if (all_bool_ && fluents_ > State::Values::kFlatFluents) {
        whole_mode_ = true;
        return;
    }
    if (all_bool_) {
        bit_bytes_ = row_bytes_ = (fluents_ + 7) / 8;
    } else {
        slot_.resize(fluents_);
        uint32_t bits = 0, codes = 0;
        size_t i = 0;
        for (const ExpressionNode& v : values) slot_[i++] = is_bool(v) ? bits++ : kCodeSlot + codes++;
        // The other way round, for rebuilding from what differs between two rows.
        fluent_of_bit_.resize(bits);
        fluent_of_code_.resize(codes);
        for (uint32_t f = 0; f < fluents_; ++f)
            (slot_[f] < kCodeSlot ? fluent_of_bit_[slot_[f]] : fluent_of_code_[slot_[f] - kCodeSlot]) = f;
        bit_bytes_ = (bits + 7) / 8;
        row_bytes_ = bit_bytes_ + size_t{codes} * code_bytes();
    }
    // A tree record: link, row key, row. A recycling record: depth, the values' hash if kept, row.
    depth_offset_ = recycling_ ? 0 : offsetof(Link, depth);
    row_offset_ = recycling_ ? kHashOffset + (stores_hash_ ? sizeof(uint64_t) : 0) : sizeof(Link) + sizeof(uint32_t);
    record_bytes_ = row_offset_ + row_bytes_;
    scratch_.resize(std::max<size_t>(1, row_bytes_));  // never null, even for rows of no bytes
}

StateRegistry::StateRegistry(StateRegistry&&) noexcept = default;
StateRegistry& StateRegistry::operator=(StateRegistry&&) noexcept = default;
StateRegistry::~StateRegistry() = default;

ExpressionNode StateRegistry::value_of(uint64_t code) const {
    if (code & 1u) return ExpressionNode::make_int(small_of(code));
    return (*kept_.interned)[code >> 1];
}


// Inline for the values most rows hold (a Boolean, a small integer); the rest goes to encode_code.
// The width is a template argument, so the loops over a row's values test it once, not per value
// (a row's bytes may alias the registry's fields, which the compiler would read again after every
// write).
template <bool kWide>
inline StateRegistry::Packing StateRegistry::encode(size_t fluent, const ExpressionNode& v, unsigned char* out,
                                                    bool intern) {
    const uint32_t slot = slot_[fluent];
    if (slot < kCodeSlot) {
        if (!is_bool(v)) return Packing::Unfit;
        const auto bit = static_cast<unsigned char>(1u << (slot % 8));
        out[slot / 8] = v.bool_value() ? (out[slot / 8] | bit) : (out[slot / 8] & ~bit);
        return Packing::Fits;
    }
    if (const std::optional<uint64_t> code = Codes<kWide>::inline_code(v)) {
        Codes<kWide>::write(out + bit_bytes_, slot - kCodeSlot, *code);
        return Packing::Fits;
    }
    return encode_code(slot, v, out, intern);
}

StateRegistry::Packing StateRegistry::encode_code(uint32_t slot, const ExpressionNode& v, unsigned char* out,
                                                  bool intern) {
    // An interned value's code is its index, doubled.
    if (!kept_.interned) {
        if (!intern) return Packing::Unknown;
        kept_.interned = std::make_unique<InternedValues>();
    }
    const std::optional<uint32_t> index =
        intern ? kept_.interned->intern(v, max_interned()) : kept_.interned->find(v);
    if (!index) {
        if (!intern) return Packing::Unknown;
        return wide_codes_ ? Packing::Unfit : Packing::NeedsWideCodes;
    }
    write_code(out, slot - kCodeSlot, uint64_t{*index} << 1);
    return Packing::Fits;
}

StateRegistry::Packing StateRegistry::pack(const State& state, unsigned char* out, bool intern) {
    if (state.fluent_count() != fluents_) return Packing::Unfit;
    if (all_bool_) return state.value().copy_bits(out) ? Packing::Fits : Packing::Unfit;
    return wide_codes_ ? pack_mixed<true>(state, out, intern) : pack_mixed<false>(state, out, intern);
}

template <bool kWide>
StateRegistry::Packing StateRegistry::pack_mixed(const State& state, unsigned char* out, bool intern) {
    Packing result = Packing::Fits;
    if (base_values_) {
        // From the row of the state last rebuilt: only what may differ from it is encoded again.
        std::memcpy(out, base_row_.data(), row_bytes_);
        state.value().for_each_possibly_changed(*base_values_, [&](size_t first, const ExpressionNode* nodes, size_t n) {
            for (size_t k = 0; k < n && result == Packing::Fits; ++k)
                result = encode<kWide>(first + k, nodes[k], out, intern);
        });
        return result;
    }
    std::memset(out, 0, bit_bytes_);
    size_t i = 0;
    for (const ExpressionNode& v : state.value()) {
        result = encode<kWide>(i++, v, out, intern);
        if (result != Packing::Fits) return result;
    }
    return Packing::Fits;
}

void StateRegistry::note_base(StateId id, const State& made) const {
    if (all_bool_ || !fits(id)) return;
    base_row_.assign(row(id), row(id) + row_bytes_);
    base_values_ = made.value();
}

StateRegistry::Packing StateRegistry::pack_lookup(const State& state) const {
    probed_values_.reset();
    const Packing packing = const_cast<StateRegistry*>(this)->pack(state, scratch_.data(), false);
    if (packing == Packing::Fits && !all_bool_) probed_values_ = state.value();
    return packing;
}

void StateRegistry::new_block() {
    // Not cleared: every byte of a record is written before it is read.
    records_.block_bytes = std::max<size_t>(1, records_per_block_ * record_bytes_);
    records_.blocks.push_back(std::make_unique_for_overwrite<unsigned char[]>(records_.block_bytes));
}

void StateRegistry::g_is_not_a_step_count() { internal_failure("a stored state's g is not a count of plan steps"); }

bool StateRegistry::write_row_slow(StateId id, const State& state, unsigned char* rec, bool reuse) {
    // A network makes a state unequal to every other, which only its State can say. Values just
    // looked up are in the scratch row already.
    Packing packing;
    if (state.stn())
        packing = Packing::Unfit;
    else if (probed_values_ && state.value().same_root(*probed_values_)) {
        std::memcpy(rec + row_offset_, scratch_.data(), row_bytes_);
        packing = Packing::Fits;
    } else {
        packing = pack(state, rec + row_offset_, true);
    }
    if (packing == Packing::NeedsWideCodes) [[unlikely]] {
        widen_codes();
        rec = record(id);
        packing = pack(state, rec + row_offset_, true);
    }
    if (packing != Packing::Fits) [[unlikely]] {
        std::memset(rec + row_offset_, 0, row_bytes_);
        if (kept_.plain.unfit.empty()) kept_.plain.unfit.assign(size_, false);
    }
    if (!kept_.plain.unfit.empty()) {
        if (reuse)
            kept_.plain.unfit[id] = packing != Packing::Fits;
        else
            kept_.plain.unfit.push_back(packing != Packing::Fits);
    }
    return packing == Packing::Fits;
}

void StateRegistry::keep_whole(StateId id, const State& state) { kept_.states.emplace(id, state.clone_for_child()); }

StateId StateRegistry::add(State& state, StateId parent, const Probe* probe) {
    if (size_ >= max_states_) [[unlikely]]
        throw std::bad_alloc();
    const auto id = static_cast<StateId>(size_);
    if (!laid_out_) lay_out(state);
    // Set before the state is stored, and never cleared: a flag too many costs only speed.
    if (!state.todo().empty()) any_running_ = true;
    if (whole_mode_) {
        whole_states_.push_back(std::move(state));
        ++size_;
        return id;
    }

    // A later state records the steps new since its parent, the newest of its path (g counts every
    // step). A first state keeps the path it has as it is, shared, not copied, and its depth is its
    // g: a hill-climbing phase starts from a state deep in the search, and copying its path would
    // make each phase cost the plan so far.
    const uint32_t depth = checked_depth(state);
    uint32_t count = 0;
    if (parent != kNoParent) {
        const uint32_t parent_depth = stored_depth(parent);
        if (depth < parent_depth) internal_failure("a stored state's g is below its parent's");
        count = depth - parent_depth;
    }
    if (count >= kStepRun) throw std::bad_alloc();

    unsigned char* rec = record_for(id, false);
    const size_t runs_before = kept_.plain.runs.size(), steps_before = kept_.plain.steps.size();
    bool rooted = false;
    try {
        Link l{parent, 0, depth};
        auto step = state.path().begin();
        const PlanStep first = count > 0 ? *step : PlanStep{};
        if (parent == kNoParent) {
            if (!state.path().empty()) {
                if (id == 0)
                    kept_.first_path = PlanPath(state.path());
                else
                    kept_.root_paths.emplace(id, PlanPath(state.path()));
                rooted = true;
            }
        } else if (count == 1 && first.pos == 0 && first.instance == 0 && first.action.idx < kStepRun) {
            l.step = static_cast<uint32_t>(first.action.idx);
        } else {
            // Several steps (an action's events applied together), wide fields, or none at all.
            if (kept_.plain.runs.size() >= kStepRun || kept_.plain.steps.size() + count > UINT32_MAX) throw std::bad_alloc();
            kept_.plain.runs.push_back({static_cast<uint32_t>(kept_.plain.steps.size()), count});
            kept_.plain.steps.resize(kept_.plain.steps.size() + count);
            for (uint32_t k = count; k-- > 0; ++step) {
                if (step == state.path().end()) internal_failure("a stored state's path is shorter than its g");
                kept_.plain.steps[steps_before + k] = *step;  // the newest last
            }
            l.step = kStepRun + static_cast<uint32_t>(runs_before);
        }
        // A probed state's row is made already.
        bool fits = true;
        if (probe) {
            std::memcpy(rec + row_offset_, probe->row, row_bytes_);
            if (!kept_.plain.unfit.empty()) kept_.plain.unfit.push_back(false);
        } else {
            fits = write_row(id, state, rec, false);
            rec = record(id);  // rows may have widened
        }
        std::memcpy(rec, &l, sizeof l);
        const uint32_t key = !fits ? 0 : probe ? probe->key : row_key(rec + row_offset_);
        std::memcpy(rec + sizeof(Link), &key, sizeof key);
        if (keep_paths_) paths_.push_back(PlanPath(state.path()));
        // Rows hold values only: what else the state carries keeps it whole (the last step that
        // can fail).
        if (!fits || !state.only_values()) keep_whole(id, state);
    } catch (...) {
        kept_.plain.runs.resize(runs_before);
        kept_.plain.steps.resize(steps_before);
        if (kept_.plain.unfit.size() > size_) kept_.plain.unfit.resize(size_);
        if (paths_.size() > size_) paths_.pop_back();
        if (rooted) {
            if (id == 0)
                kept_.first_path = PlanPath();
            else
                kept_.root_paths.erase(id);
        }
        throw;
    }
    ++size_;
    return id;
}

StateId StateRegistry::keep(State&& state) {
    const bool reuse = !free_.empty();
    if (!reuse && size_ >= max_states_) [[unlikely]]
        throw std::bad_alloc();
    const auto id = reuse ? free_.back() : static_cast<StateId>(size_);
    if (!laid_out_) lay_out(state);
    if (whole_mode_) {
        if (reuse)
            whole_states_[id] = std::move(state);
        else
            whole_states_.push_back(std::move(state));
    } else {
        const uint32_t depth = checked_depth(state);
        unsigned char* rec = record_for(id, reuse);
        // The slot's path stays empty while the state is the newest, which holds its own.
        if (!reuse) paths_.push_back(PlanPath());
        try {
            const bool fits = write_row(id, state, rec, reuse);
            rec = record(id);  // rows may have widened
            if (!fits || !state.only_values()) keep_whole(id, state);  // the last step that can fail
        } catch (...) {
            if (!reuse) {
                if (kept_.plain.unfit.size() > size_) kept_.plain.unfit.resize(size_);
                paths_.pop_back();
            }
            throw;
        }
        std::memcpy(rec, &depth, sizeof depth);
        if (stores_hash_) {
            const uint64_t h = state.hash();
            std::memcpy(rec + kHashOffset, &h, sizeof h);
        }
        if (newest_) paths_[newest_->id] = newest_->state.take_path();
        newest_.emplace(Newest{id, std::move(state)});
    }
    if (reuse)
        free_.pop_back();
    else
        ++size_;
    return id;
}

void StateRegistry::widen_codes() {
    const size_t codes = fluent_of_code_.size();
    const size_t wide_row = bit_bytes_ + codes * sizeof(uint64_t);
    const size_t wide_record = row_offset_ + wide_row;
    const size_t block_bytes = std::max<size_t>(1, records_per_block_ * wide_record);
    // All new blocks first, so that running out of memory changes nothing.
    std::vector<std::unique_ptr<unsigned char[]>> blocks(records_.blocks.size());
    for (auto& b : blocks) b = std::make_unique_for_overwrite<unsigned char[]>(block_bytes);

    // A small integer interned for want of a narrow code is inline in a wide one: one code per
    // value, as ever.
    const auto widened = [&](uint64_t narrow) -> uint64_t {
        if (narrow & 1u) return (static_cast<uint64_t>(small_of(narrow)) << 1) | 1u;
        return Codes<true>::inline_code((*kept_.interned)[narrow >> 1]).value_or(narrow);
    };
    std::vector<bool> free_slot;
    if (!free_.empty()) {
        free_slot.assign(size_, false);
        for (const StateId id : free_) free_slot[id] = true;
    }
    for (size_t id = 0; id < size_; ++id) {
        const unsigned char* from = record(static_cast<StateId>(id));
        unsigned char* to = blocks[id >> block_shift_].get() + (id & (records_per_block_ - 1)) * wide_record;
        std::memcpy(to, from, row_offset_ + bit_bytes_);
        // A row that does not fit holds zeros, and a free slot's is never read again.
        const bool live = fits(static_cast<StateId>(id)) && (free_slot.empty() || !free_slot[id]);
        for (size_t k = 0; k < codes; ++k) {
            const uint64_t code = live ? widened(read_code(from + row_offset_, k)) : 0;
            std::memcpy(to + row_offset_ + bit_bytes_ + k * sizeof code, &code, sizeof code);
        }
        if (!recycling_ && live) {  // the key a seen set finds the row by
            const uint32_t key = row_key_of(to + row_offset_, wide_row);
            std::memcpy(to + sizeof(Link), &key, sizeof key);
        }
    }
    records_.blocks.swap(blocks);
    records_.block_bytes = block_bytes;
    wide_codes_ = true;
    row_bytes_ = wide_row;
    record_bytes_ = wide_record;
    scratch_.assign(std::max<size_t>(1, row_bytes_), 0);
    base_values_.reset();
    base_row_.clear();
    probed_values_.reset();
    ++layout_version_;
}

StateId StateRegistry::append_steps(StateId id, std::vector<PlanStep>& steps) const {
    const Link l = link(id);
    if (l.parent == kNoParent) return kNoParent;  // a first state's steps are its kept path
    if (l.step < kStepRun) {
        steps.push_back(PlanStep{Action{l.step}, 0, 0});
    } else {
        const StepRun run = kept_.plain.runs[l.step - kStepRun];
        for (uint32_t k = run.count; k-- > 0;) steps.push_back(kept_.plain.steps[run.first + k]);
    }
    return l.parent;
}

StateId StateRegistry::steps_to(StateId id, std::vector<PlanStep>& steps) const {
    StateId at = id;
    for (StateId up = append_steps(at, steps); up != kNoParent; up = append_steps(at, steps)) at = up;
    return at;
}

PlanPath StateRegistry::root_path(StateId root) const {
    if (root == 0) return kept_.first_path;
    if (kept_.root_paths.empty()) return PlanPath();
    const auto it = kept_.root_paths.find(root);
    return it == kept_.root_paths.end() ? PlanPath() : it->second;
}

PlanPath StateRegistry::path_of(StateId id) const {
    std::vector<PlanStep> steps;
    PlanPath path = root_path(steps_to(id, steps));
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) path.push_front(*it);
    return path;
}

State StateRegistry::rebuild(StateId id) const {
    if (const auto it = kept_.states.empty() ? kept_.states.end() : kept_.states.find(id); it != kept_.states.end()) {
        State copy = it->second.clone_for_child();
        copy.set_path(PlanPath());
        return copy;
    }
    const unsigned char* r = row(id);
    const double g = stored_depth(id);
    std::optional<uint64_t> hash;
    if (stores_hash_) std::memcpy(&hash.emplace(), record(id) + kHashOffset, sizeof(uint64_t));
    const auto made = [&](State::Values values) { return hash ? State(std::move(values), *hash, g) : State(std::move(values), g); };
    if (all_bool_) return made(State::Values::from_bits(fluents_, r));
    if (std::optional<State::Values> near = values_from_base(r)) return made(std::move(*near));
    std::vector<ExpressionNode> values;
    values.reserve(fluents_);
    for (size_t i = 0; i < fluents_; ++i) {
        const uint32_t slot = slot_[i];
        if (slot < kCodeSlot) {
            values.push_back(State::Values::bool_node((r[slot / 8] >> (slot % 8)) & 1));
        } else {
            values.push_back(value_of(read_code(r, slot - kCodeSlot)));
        }
    }
    return made(State::Values(std::span<const ExpressionNode>(values)));
}

std::optional<State::Values> StateRegistry::values_from_base(const unsigned char* r) const {
    if (!base_values_) return std::nullopt;
    return wide_codes_ ? values_from_base_as<true>(r) : values_from_base_as<false>(r);
}

template <bool kWide>
std::optional<State::Values> StateRegistry::values_from_base_as(const unsigned char* r) const {
    const unsigned char* b = base_row_.data();
    const auto code_at = [&](const unsigned char* row, size_t k) { return Codes<kWide>::read(row + bit_bytes_, k); };
    // A state far from the base is built afresh: each value written costs a copied path of nodes.
    const size_t most = fluents_ / 16 + 4;
    size_t differing = 0;
    for (size_t byte = 0; byte < bit_bytes_ && differing <= most; ++byte)
        differing += static_cast<size_t>(std::popcount(static_cast<unsigned>(r[byte] ^ b[byte])));
    for (size_t k = 0; k < fluent_of_code_.size() && differing <= most; ++k)
        differing += code_at(r, k) != code_at(b, k);
    if (differing > most) return std::nullopt;

    State::Values values = *base_values_;
    for (size_t byte = 0; byte < bit_bytes_; ++byte)
        for (unsigned diff = r[byte] ^ b[byte]; diff != 0; diff &= diff - 1) {
            const auto bit = static_cast<unsigned>(std::countr_zero(diff));
            values.assign(fluent_of_bit_[byte * 8 + bit], State::Values::bool_node((r[byte] >> bit) & 1));
        }
    for (size_t k = 0; k < fluent_of_code_.size(); ++k)
        if (const uint64_t code = code_at(r, k); code != code_at(b, k)) values.assign(fluent_of_code_[k], value_of(code));
    return values;
}

StateRegistry::View StateRegistry::view(StateId id, bool with_path) const {
    View v;
    if (whole_mode_) {
        v.state_ = &whole_states_[id];
        return v;
    }
    v.made_.emplace(rebuild(id));
    note_base(id, *v.made_);
    if (with_path) v.made_->set_path(path(id));
    return v;
}

StateRegistry::View StateRegistry::view_with_read_path(StateId id) {
    View v = view(id, false);
    if (v.made_) v.made_->set_path(path_for_successors(id));
    return v;
}

size_t StateRegistry::stored_running(StateId id) const noexcept {
    if (whole_mode_) return whole_states_[id].todo().size();
    if (kept_.states.empty()) return 0;
    const auto it = kept_.states.find(id);
    return it == kept_.states.end() ? 0 : it->second.todo().size();
}

PlanPath StateRegistry::path(StateId id) const {
    if (whole_mode_) return PlanPath(whole_states_[id].path());
    return keep_paths_ ? paths_[id] : path_of(id);
}

PlanPath StateRegistry::path_for_successors(StateId id) {
    if (whole_mode_ || keep_paths_) return path(id);
    // Up to the nearest ancestor whose path was made before (usually the parent), or the first state.
    std::vector<PlanStep> steps;
    PlanPath made;
    for (StateId at = id;;) {
        if (at < kept_.read_paths.size() && !kept_.read_paths[at].empty()) {
            made = kept_.read_paths[at];
            break;
        }
        const StateId up = append_steps(at, steps);
        if (up == kNoParent) {
            made = root_path(at);
            break;
        }
        at = up;
    }
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) made.push_front(*it);
    while (kept_.read_paths.size() <= id) kept_.read_paths.push_back(PlanPath());
    kept_.read_paths[id] = made;
    return made;
}

std::vector<Action> StateRegistry::plan(StateId id) const {
    std::vector<Action> actions;
    if (whole_mode_) {
        for (const PlanStep& step : whole_states_[id].path()) actions.push_back(step.action);
    } else {
        std::vector<PlanStep> steps;
        for (const PlanStep& step : root_path(steps_to(id, steps))) actions.push_back(step.action);
        std::reverse(actions.begin(), actions.end());
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) actions.push_back(it->action);
        return actions;
    }
    std::reverse(actions.begin(), actions.end());  // newest first until here
    return actions;
}

State StateRegistry::take(StateId id) {
    State state = [&] {
        if (whole_mode_) return std::move(whole_states_[id]);  // leaves a husk
        if (newest_ && newest_->id == id) {
            State held = std::move(newest_->state);
            newest_.reset();
            // As a rebuilt state: nothing scored is carried into the expansion, and the hash is
            // known only where the registry keeps it.
            if (!held.heuristic_cache().empty()) held.mutable_heuristic_cache() = HeuristicCache();
            if (!stores_hash_) held.forget_hash();
            note_base(id, held);
            return held;
        }
        State made = rebuild(id);
        note_base(id, made);
        made.set_path(std::move(paths_[id]));
        return made;
    }();
    release(id);
    return state;
}

void StateRegistry::release(StateId id) noexcept {
    if (whole_mode_) {
        State gone = std::move(whole_states_[id]);  // the slot keeps a husk
    } else {
        if (newest_ && newest_->id == id) newest_.reset();
        paths_[id] = PlanPath();
        if (!kept_.states.empty()) kept_.states.erase(id);
        if (!kept_.plain.unfit.empty()) kept_.plain.unfit[id] = false;
    }
    try {
        free_.push_back(id);
    } catch (...) {
        // Without memory for the note the slot is not used again; nothing else is lost.
    }
}

std::vector<Action> StateRegistry::plan(StateId parent, const State& child) const {
    std::vector<Action> actions;
    if (whole_mode_) {
        for (const PlanStep& step : child.path()) actions.push_back(step.action);
        std::reverse(actions.begin(), actions.end());
        return actions;
    }
    actions = plan(parent);
    // The child's newest steps are those since the parent, whatever path the parent carried.
    const auto count = static_cast<size_t>(child.g - stored_depth(parent));
    std::vector<Action> added;
    for (const PlanStep& step : child.path()) {
        if (added.size() == count) break;
        added.push_back(step.action);
    }
    actions.insert(actions.end(), added.rbegin(), added.rend());
    return actions;
}

void StateRegistry::release_contents(StateId id) noexcept {
    if (whole_mode_) State gone = std::move(whole_states_[id]);  // the id keeps a husk
}

uint64_t StateRegistry::hash_slow(StateId id) const {
    if (whole_mode_) return whole_states_[id].hash();
    return hash_of(kept_.states.find(id)->second);
}

uint64_t StateRegistry::hash_of(const State& state) const {
    if (whole_mode_ || !laid_out_) return state.hash();
    // Values that fit hash as their row (a state kept whole for its network too), others by their
    // sum; a value never interned is held by no stored state, so any hash will do.
    return pack_lookup(state) == Packing::Fits ? row_key(scratch_.data()) : state.hash();
}

bool StateRegistry::equal_slow(StateId a, StateId b) const {
    if (whole_mode_) return whole_states_[a].eq(whole_states_[b]);
    // A state that does not fit is kept whole: State equality decides (a network on the left-hand
    // side makes it false), over a rebuilt copy of a state that fits.
    const auto at = [&](StateId id, std::optional<State>& made) -> const State& {
        if (const auto it = kept_.states.find(id); it != kept_.states.end()) return it->second;
        return made.emplace(rebuild(id));
    };
    std::optional<State> made_a, made_b;
    return at(a, made_a).eq(at(b, made_b));
}

std::optional<StateRegistry::Probe> StateRegistry::probe_slow(const State& state) const {
    if (whole_mode_ || !laid_out_ || state.stn()) return std::nullopt;
    const Packing packing = pack_lookup(state);
    // A value without a code is held by no state that fits; when every stored state fits, that
    // settles it without hashing the State.
    if (packing == Packing::Unknown && kept_.plain.unfit.empty()) return Probe{nullptr, 0, true};
    if (packing != Packing::Fits) return std::nullopt;
    return Probe{scratch_.data(), row_key(scratch_.data())};
}

bool StateRegistry::equal(StateId a, const State& b) const {
    if (whole_mode_) return whole_states_[a].eq(b);
    if (fits(a) && !b.stn()) {
        const Packing packing = pack_lookup(b);
        if (packing == Packing::Fits)
            return stored_key(a) == row_key(scratch_.data()) && std::memcmp(row(a), scratch_.data(), row_bytes_) == 0;
        // A value that has no code, or none yet, is held by no state that fits.
        return false;
    }
    // A state kept whole, or one compared with a network on the right: State equality decides.
    if (const auto it = kept_.states.find(a); it != kept_.states.end()) return it->second.eq(b);
    return rebuild(a).eq(b);
}

void StateRegistry::Kept::hand_over(ReleaseQueue& queue) noexcept {
    // Each part paced on its own: a map of whole states or a table of values freed in one piece
    // would hold the lock for as long as they take.
    if (!states.empty()) queue.defer(states);
    if (interned) {
        interned->hand_over(queue);
        interned.reset();
    }
    if (!root_paths.empty()) queue.defer(root_paths);
    if (!read_paths.empty()) queue.defer(read_paths);
    first_path = PlanPath();
    queue.destroy_soon(plain);
}

void StateRegistry::clear() noexcept {
    if (whole_mode_) {
        whole_states_ = BlockArray<State>();
    } else {
        // The first block serves the next states: every byte of a record is written before it is read.
        if (records_.blocks.size() > 1) records_.blocks.resize(1);
        while (!paths_.empty()) paths_.pop_back();
        kept_.clear();
        base_values_.reset();
        probed_values_.reset();
        newest_.reset();
    }
    free_.clear();
    size_ = 0;
}

void StateRegistry::Kept::clear() noexcept {
    states.clear();
    if (interned) interned->clear();
    plain.steps.clear();
    plain.runs.clear();
    plain.unfit.clear();
    first_path = PlanPath();
    root_paths.clear();
    while (!read_paths.empty()) read_paths.pop_back();
}

void StateRegistry::hand_over(ReleaseQueue& queue) noexcept {
    if (whole_mode_) {
        queue.defer(whole_states_);
    } else {
        queue.destroy_soon(records_);
        if (!paths_.empty()) queue.defer(paths_);
        queue.defer(kept_);
        records_.blocks.clear();
        kept_ = Kept{};
        base_values_.reset();
        probed_values_.reset();
        newest_.reset();
    }
    free_.clear();
    size_ = 0;
}

}  // namespace halvex
