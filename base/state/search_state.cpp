// State copies, fluent access, equality and hashing; the condition multiset and the heuristic memo.
#include "base/state/search_state.hpp"

#include <string>

#include "base/errors.hpp"

namespace halvex {

const ConditionMultiset::CountMap& ConditionMultiset::counts() const noexcept {
    static const CountMap none;
    return body_ ? body_->counts : none;
}

void ConditionMultiset::insert(const ExprVec& condition) {
    if (!body_) body_.emplace();
    auto it = body_->counts.find(condition);
    if (it == body_->counts.end())
        body_->counts.emplace(condition, 1);
    else
        ++it->second;
    ++body_->total;
}

void ConditionMultiset::remove_one(const ExprVec& condition) {
    if (!body_) return;
    auto it = body_->counts.find(condition);
    if (it == body_->counts.end()) return;
    if (--it->second == 0) body_->counts.erase(it);
    if (--body_->total == 0) body_.reset();
}

size_t ConditionMultiset::count(const ExprVec& condition) const {
    if (!body_) return 0;
    auto it = body_->counts.find(condition);
    return it == body_->counts.end() ? 0 : it->second;
}

std::optional<std::optional<double>> HeuristicCache::lookup(std::string_view name) const {
    if (!entries_) return std::nullopt;
    for (const auto& [key, value] : *entries_)
        if (key == name) return value;
    return std::nullopt;
}

void HeuristicCache::store(std::string_view name, std::optional<double> value) {
    if (!entries_) entries_.emplace();
    for (auto& [key, stored] : *entries_) {
        if (key == name) {
            stored = value;
            return;
        }
    }
    entries_->emplace_back(name, value);
}

constinit const State::Extras State::kNoExtras{};

State::State(Values value, std::optional<DeltaSTN<double>> network)
    : value_(std::move(value)), hash_(value_.compute_hash()) {
    if (!network) return;
    // Moved into its box before the block is made: a failure in between would leave a block that
    // no destructor frees, since this constructor has not finished.
    HeapOptional<DeltaSTN<double>> stn(std::move(network));
    extras().stn = std::move(stn);
}

State::State(std::span<const ExpressionNode> value, std::optional<DeltaSTN<double>> network)
    : State(Values(value), std::move(network)) {}

State::State(const State& source, bool keep_heuristic_cache)
    : g(source.g), value_(source.value_), hash_(source.hash_) {
    PlanPath path(source.path());
    const Extras* from = source.block();
    // A child gets a block only when it inherits something, so the heuristic values stored in a
    // state of a task without time do not give each of its children an empty block.
    if (!from || (!from->stn && from->todo.empty() && from->active_conditions.empty() &&
                  (!keep_heuristic_cache || from->heuristic_cache.empty()))) {
        word_ = std::move(path).release_raw();
        return;
    }
    // Filled before word_ takes it, so that a failed copy frees it.
    std::unique_ptr<Extras> to(new Extras);
    to->stn = from->stn;
    to->todo = from->todo;
    to->active_conditions = from->active_conditions;
    if (keep_heuristic_cache) to->heuristic_cache = from->heuristic_cache;
    to->path = std::move(path);
    word_ = reinterpret_cast<uintptr_t>(to.release()) | kBlockTag;
}

State::Extras& State::make_block() const {
    auto* block = new Extras;  // may throw: the state is unchanged then
    block->path = PlanPath::adopt_raw(word_);
    word_ = reinterpret_cast<uintptr_t>(block) | kBlockTag;
    return *block;
}

void State::free_word(uintptr_t word) noexcept {
    if (word & kBlockTag)
        delete reinterpret_cast<Extras*>(word & ~kBlockTag);
    else
        PlanPath dropped = PlanPath::adopt_raw(word);  // its destructor releases the path
}

State State::clone_for_child() const { return State(*this, false); }

State State::full_clone() const { return State(*this, true); }

void State::fluent_out_of_range(uint64_t fluent, size_t count) { index_out_of_bounds(count, fluent); }

const ExpressionNode& State::get_value(uint64_t fluent) const {
    if (fluent >= value_.size()) throw Error(ErrorKind::Exception, "Fluent not found!");
    return value_[fluent];
}

void State::set_value(uint64_t fluent, const ExpressionNode& node) {
    if (fluent >= value_.size()) fluent_out_of_range(fluent, value_.size());
    // A state whose hash is not summed yet sums it from its values if asked: the write need not
    // hash anything.
    if (hash_ == kUnknownHash)
        value_.assign(fluent, node);
    else
        hash_ += value_.set(fluent, node);
}

}  // namespace halvex
