// The working memory of one delete-relaxation evaluation, shared by the two ways of computing the
// relaxed fixpoint (passes and cost-ordered propagation) and by the relaxed plan.
//
// Invariants that matter most:
// - Nothing in a Workspace survives an evaluation as a result: every table is emptied when an
//   evaluation starts and keeps only its storage, so a search does not allocate per scored state
//   once the tables have grown. The one exception, the leaf counts after the last all-idle
//   seeding, is a function of the seed atoms it lists, kept consistent with them even when an
//   evaluation throws: it only saves work and never changes a result.
// - `literal_atoms` caches ids handed out by the heuristic's ExpressionManager, which only grows and
//   never renumbers, so a cached id stays right for the life of the heuristic and all its copies.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <tuple>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "base/errors.hpp"
#include "base/heuristics/delete_relaxation.hpp"

namespace halvex::delete_relaxation_detail {

inline constexpr Expression kNoAtom = std::numeric_limits<Expression>::max();

// Atoms waiting to be settled, cheapest first. Costs in the propagation are whole numbers and are
// only ever pushed at or above the cost being settled, so small costs go to buckets indexed by the
// cost and the rare large ones to a heap, which holds nothing below the last bucket.
class CostQueue {
public:
    static constexpr size_t kBuckets = size_t{1} << 16;

    void push(double cost, Expression atom) {
        if (cost < static_cast<double>(kBuckets)) {
            const auto index = static_cast<size_t>(cost);
            if (index >= buckets_.size()) buckets_.resize(index + 1);
            if (index < current_) current_ = index;
            buckets_[index].emplace_back(cost, atom);
        } else {
            heap_.emplace_back(cost, atom);
            std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
        }
    }
    // The cheapest entry; false when the queue is empty.
    bool pop(double& cost, Expression& atom) {
        for (; current_ < buckets_.size(); ++current_) {
            auto& bucket = buckets_[current_];
            if (!bucket.empty()) {
                std::tie(cost, atom) = bucket.back();
                bucket.pop_back();
                return true;
            }
        }
        if (heap_.empty()) return false;
        std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
        std::tie(cost, atom) = heap_.back();
        heap_.pop_back();
        return true;
    }
    void clear() {
        for (auto& bucket : buckets_) bucket.clear();
        heap_.clear();
        current_ = 0;
    }

private:
    std::vector<std::vector<std::pair<double, Expression>>> buckets_;
    std::vector<std::pair<double, Expression>> heap_;
    size_t current_ = 0;
};

struct Workspace {
    AtomCosts costs;    // the cost table: cheapest cost per reached atom (propagation: settled atoms only)
    AtomCosts updates;  // passes: costs set or lowered in the current pass; propagation: tentative costs
    std::vector<Expression> frontier;
    DenseTable<double> operator_costs;  // per OperatorID: the precondition cost last used
    // The operators to look at in the current pass, one bit per OperatorID: a pass reads them in
    // ascending id order and zeroes each word as it goes.
    std::vector<uint64_t> candidates;
    DenseTable<OperatorID> best_supporter;  // hff: the operator that gave an atom its cost
    // hmax: per linear row, every operator that ever produced a cost for it (in first-offer order).
    DenseTable<std::vector<OperatorID>> numeric_supporters;
    AtomCosts condition_values;  // the value of each linear row on the state, computed once
    // Propagation: where each operator's precondition stands, the queue of atoms, and the tentative
    // cost of every atom (infinity: none), indexed by atom. `touched` lists the atoms whose entry
    // is not infinity, so the next evaluation resets just those, whichever way this one ended.
    // hadd and hff: where each operator's precondition stands, its unsettled Leaf atoms and the
    // cost gathered from the settled ones, kept together as both are touched at once. hmax needs
    // only the count: atoms settle cheapest first, so the maximum is the cost of the last one.
    using Pending = PropagationTables::Pending;
    std::vector<Pending> pending;
    std::vector<uint32_t> left;
    CostQueue queue;
    // Propagation in a state where every action is idle: the counts of unsettled leaves once the
    // atoms that cost 0 (the `seeds`, those with users) have settled, as the last such evaluation
    // left them. Neighbouring states share most of their atoms, so the next one moves only the
    // counts of the atoms that changed. `seed_mark` is 1 for the atoms in `seeds` and 0 elsewhere
    // between evaluations; `ready` has a bit per operator whose count is 0. Valid from the first such
    // evaluation on, and kept across evaluations (the only thing that is).
    std::vector<uint32_t> seeded_left;     // hmax
    std::vector<Pending> seeded_pending;   // hadd and hff (nothing gathered: the seeds cost 0)
    std::vector<Expression> seeds;
    std::vector<Expression> next_seeds;
    std::vector<uint8_t> seed_mark;
    std::vector<uint64_t> ready;
    bool seeded_valid = false;
    std::vector<double> tentative;
    std::vector<Expression> touched;
    // The relaxed plan walk.
    std::vector<Expression> leaves;
    std::vector<Expression> stack;
    DenseTable<char> visited;
    boost::unordered_flat_set<Action, FxHash> supporter_actions;
    // The atoms of the state's values, interned through these (one scratch vector per shape).
    ExprVec holds{ExpressionNode()};
    ExprVec does_not_hold{ExpressionNode(), make_operator("not", std::array<uint64_t, 1>{0})};
    ExprVec equals{ExpressionNode(), ExpressionNode(), make_operator("==", std::array<uint64_t, 2>{0, 1})};
    // Per fluent f: the atom of "f is false" at 2f and of "f is true" at 2f + 1, once interned.
    std::vector<Expression> literal_atoms;
    bool in_use = false;

    void clear() {
        costs.clear();
        updates.clear();
        frontier.clear();
        operator_costs.clear();
        std::fill(candidates.begin(), candidates.end(), 0);  // a failed evaluation may leave bits
        best_supporter.clear();
        numeric_supporters.clear();
        condition_values.clear();
        queue.clear();
    }
};

// The rule every offer of cost x for atom a by operator `id` follows, given the atom's current cost
// (null: none): true when the offer is strictly cheaper, and then under hff `id` becomes the
// supporter (the caller records the cost); under hff an equal offer from a higher id takes over as
// supporter. So an atom keeps the first strictly cheapest cost whatever the order of offers.
inline bool accept_offer(const double* existing, Expression a, double x, OperatorID id, bool hff,
                         DenseTable<OperatorID>& best_supporter) {
    if (existing == nullptr || *existing > x) {
        if (hff) best_supporter.set(a, id);
        return true;
    }
    if (hff && *existing == x) {
        OperatorID* supporter = best_supporter.find(a);
        if (supporter == nullptr) internal_failure(fmt::format("atom {} has a tied cost but no best supporter", a));
        if (id > *supporter) *supporter = id;
    }
    return false;
}

// The box's workspace for one evaluation, or a private one should an evaluation ever run inside
// another on the same object.
class WorkspaceLease {
public:
    explicit WorkspaceLease(WorkspaceBox& box) {
        if (!box.workspace) box.workspace = std::make_unique<Workspace>();
        if (box.workspace->in_use) {
            own_ = std::make_unique<Workspace>();
            workspace_ = own_.get();
        } else {
            workspace_ = box.workspace.get();
        }
        workspace_->in_use = true;
        workspace_->clear();
    }
    ~WorkspaceLease() { workspace_->in_use = false; }
    WorkspaceLease(const WorkspaceLease&) = delete;
    WorkspaceLease& operator=(const WorkspaceLease&) = delete;

    Workspace& get() { return *workspace_; }

private:
    std::unique_ptr<Workspace> own_;
    Workspace* workspace_ = nullptr;
};

}  // namespace halvex::delete_relaxation_detail
