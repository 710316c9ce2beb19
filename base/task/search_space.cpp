// SearchSpace: construction, the event interference memos, successor generation, the initial state
// and goal tests, and the encoding of a run into a temporal network.
#include "base/task/search_space.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/errors.hpp"
#include "base/expressions/expressions_utils.hpp"

namespace halvex {

namespace {

Error not_boolean_condition() {
    return Error(ErrorKind::Exception, "An action condition is not a boolean expression!");
}

// Every Fluent node of the vector is added, reachable from the root or not; repeats collapse in
// the set.
void add_fluents(FluentSet& out, std::span<const ExpressionNode> expr) {
    for (const ExpressionNode& n : expr)
        if (n.kind() == NodeKind::Fluent) out.insert(n.fluent());
}

// Probes the larger set with each element of the smaller, so sizes 3 and 1000 cost three lookups;
// on equal sizes `a` is the one walked.
bool disjoint(const FluentSet& a, const FluentSet& b) {
    const FluentSet& small = a.size() <= b.size() ? a : b;
    const FluentSet& large = a.size() <= b.size() ? b : a;
    for (uint64_t f : small)
        if (large.contains(f)) return false;
    return true;
}

const EventFluentSets& fluent_sets_of(const EventFluentTable& table, EventId e) {
    // Both indices are range-checked, so an unknown action or event is reported instead of read
    // past a row.
    if (e.action.idx >= table.size()) index_out_of_bounds(table.size(), e.action.idx);
    const std::vector<EventFluentSets>& row = table[e.action.idx];
    if (e.index >= row.size()) index_out_of_bounds(row.size(), e.index);
    return row[e.index];
}

// Fluent values of a state as they were before an event, for evaluating effects and durative
// conditions while the child is being written.
struct ValuesSource {
    // A reference: the source must not outlive the values it was made from.
    const State::Values& values;

    const ExpressionNode& fluent_value(uint64_t fluent) const {
        if (fluent >= values.size()) index_out_of_bounds(values.size(), fluent);
        return values[fluent];
    }
};

// Throws when the value of a condition is not a Boolean.
bool condition_value(const ExpressionNode& v) {
    // A non-Boolean value raises an Exception-kind error rather than counting as false.
    if (v.kind() != NodeKind::Bool) throw not_boolean_condition();
    return v.bool_value();
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Event fluent sets and the interference memos

EventFluentSets compute_event_fluent_sets(const Event& event) {
    EventFluentSets s;
    // `read` gathers the fluents of the conditions and of every effect's value expression; `write`
    // gathers the assigned fluents; `all` is their union.
    add_fluents(s.read, event.conditions);
    for (const Effect& e : event.effects) {
        add_fluents(s.read, e.value);
        s.write.insert(e.fluent);
    }
    s.all = s.read;
    s.all.insert(s.write.begin(), s.write.end());
    // The fluents of conditions the event opens and of those it closes go in separate sets, which
    // the precedence test reads.
    for (const ExprVec& c : event.start_conditions) add_fluents(s.start_condition, c);
    for (const ExprVec& c : event.end_conditions) add_fluents(s.end_condition, c);
    return s;
}

template <class Compute>
bool EventPairMemo::check_with(EventId a, EventId b, const EventFluentTable& sets, Compute compute) {
    // Two events of one action are always reported as related, without looking at the sets.
    if (a.action == b.action) return true;
    // The key is ordered, so (a, b) and (b, a) are computed and stored separately.
    const Key key{a.action.idx, a.index, b.action.idx, b.index};
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    // Each answer is stored, which makes check_with mutate the memo; a second query for the same
    // ordered pair returns the stored answer.
    const bool answer = compute(fluent_sets_of(sets, a), fluent_sets_of(sets, b));
    memo_.emplace(key, answer);
    return answer;
}

bool MutexChecker::check(EventId a, EventId b, const EventFluentTable& sets) {
    return check_with(a, b, sets, [](const EventFluentSets& ea, const EventFluentSets& eb) {
        // True when one event writes a fluent the other reads or both write the same one; for
        // example, a writing f3 and b reading f3 interfere.
        return !disjoint(eb.read, ea.write) || !disjoint(ea.all, eb.write);
    });
}

bool PrecedenceChecker::check(EventId a, EventId b, const EventFluentTable& sets) {
    return check_with(a, b, sets, [](const EventFluentSets& ea, const EventFluentSets& eb) {
        // True when a writes a fluent of a condition b opens, or b writes a fluent of a condition
        // a closes.
        return !disjoint(ea.write, eb.start_condition) || !disjoint(eb.write, ea.end_condition);
    });
}

std::vector<uint64_t> get_fluents(std::span<const ExpressionNode> expr) {
    // Unlike add_fluents, keeps the order of the nodes and any repeats.
    std::vector<uint64_t> out;
    for (const ExpressionNode& n : expr)
        if (n.kind() == NodeKind::Fluent) out.push_back(n.fluent());
    return out;
}

// ------------------------------------------------------------------------------------------------
// Construction

SearchSpace::SearchSpace(std::vector<std::optional<DurationBounds>> actions_duration, EventsMap events,
                         std::vector<Action> actions, std::optional<std::vector<bool>> compression_safe_actions,
                         std::optional<std::vector<std::vector<std::string>>> action_objects,
                         std::optional<ObjectActionsMap> obj_to_prev_actions_map, std::optional<ExprVec> initial_state,
                         std::optional<ExprVec> goal, std::optional<std::vector<Action>> relevant_actions,
                         std::optional<BigRational> deadline, std::optional<BigRational> epsilon)
    : actions_duration_(std::move(actions_duration)),
      compression_safe_actions_(std::move(compression_safe_actions)),
      initial_state_(std::move(initial_state)),
      goal_(std::move(goal)) {
    // Without an explicit list, every action is relevant.
    relevant_actions_ = relevant_actions ? std::move(*relevant_actions) : actions;
    // A task is temporal when at least one action has duration bounds; that decides whether states
    // carry a network and whether the index is used.
    is_temporal_ = std::any_of(actions_duration_.begin(), actions_duration_.end(),
                               [](const std::optional<DurationBounds>& d) { return d.has_value(); });

    // One row per action, so an action without events keeps an empty row; an event filed under an
    // index beyond the action count throws.
    event_fluent_sets_.resize(actions.size());
    for (const auto& [action, records] : events) {
        if (action.idx >= actions.size()) index_out_of_bounds(actions.size(), action.idx);
        std::vector<EventFluentSets>& list = event_fluent_sets_[action.idx];
        for (const TimedEvent& record : records) list.push_back(compute_event_fluent_sets(record.second));
    }

    // Built before the point cache below, which asks it for every event's point.
    tn_interpreter_ = TNInterpreter(actions, events);

    // Dense copies of what every applied event looks up: its records, its delays as doubles and the
    // point numbers of the events filed under each action.
    events_.resize(actions.size());
    // has_events_ separates an action with no entry in the map from one whose record list is
    // empty.
    has_events_.assign(actions.size(), false);
    delays_.resize(actions.size());
    event_point_cache_.resize(actions.size());
    for (auto& [action, records] : events) {
        // The cache is indexed by each event's `pos` field, not by its place in the record list.
        std::vector<uint32_t>& points = event_point_cache_[action.idx];
        points.assign(records.size(), 0);
        for (const TimedEvent& record : records) {
            // The delays are converted once here, so encoding a run into the double network needs
            // no rational arithmetic.
            delays_[action.idx].push_back(rational_to_f64(record.first.delay));
            if (record.second.pos < records.size())
                points[record.second.pos] = tn_interpreter_.get_event_point(action, record.second.pos);
        }
        // The records are moved out of the map; the interpreter already holds what it needs of
        // them.
        events_[action.idx] = std::move(records);
        has_events_[action.idx] = true;
    }

    if (deadline) deadline_ = rational_to_f64(*deadline);
    // Epsilon defaults to 1/100 and is also kept as a double for the search network.
    epsilon_ = epsilon ? std::move(*epsilon) : mk_rational(1, 100);
    epsilon_double_ = rational_to_f64(epsilon_);

    if (action_objects && obj_to_prev_actions_map) {
        // Object names get dense ids into object_sets_; an object of an action that the map
        // doesn't name gets -1, which objects_allow skips.
        boost::unordered_flat_map<std::string_view, int32_t, FxHash, std::equal_to<>> ids;
        object_sets_.reserve(obj_to_prev_actions_map->size());
        for (auto& [name, set] : *obj_to_prev_actions_map) {
            ids.emplace(name, static_cast<int32_t>(object_sets_.size()));
            object_sets_.push_back(std::move(set));
        }
        std::vector<std::vector<int32_t>> rows(action_objects->size());
        for (size_t a = 0; a < rows.size(); ++a) {
            rows[a].reserve((*action_objects)[a].size());
            for (const std::string& name : (*action_objects)[a]) {
                auto it = ids.find(std::string_view(name));
                rows[a].push_back(it == ids.end() ? -1 : it->second);
            }
        }
        action_object_sets_ = std::move(rows);
    }

    // nullopt here leaves goal_reached on the evaluator.
    if (goal_) compiled_goal_ = LiteralCondition::compile(*goal_);
    compiled_starts_.resize(actions.size());
    // Only actions with at least one event get a compiled start, taken from the conditions of
    // their first event.
    for (size_t a = 0; a < actions.size(); ++a)
        if (has_events_[a] && !events_[a].empty())
            compiled_starts_[a] = LiteralCondition::compile(events_[a][0].second.conditions);
    // Runs last, because it reads relevant_actions_, compiled_starts_ and has_events_.
    rebuild_index();
}

void SearchSpace::rebuild_index() {
    // The memo is cleared together with the index, so start bits from an earlier index are never
    // read.
    action_index_.reset();
    start_memo_.clear();
    // In a temporal task states carry running actions, whose next events the index knows nothing
    // about; there every action is tried.
    if (is_temporal_ || general_only_) return;
    // Without a single compiled start among the relevant actions, an index would return every
    // position, so none is built.
    const bool any_compiled = std::any_of(relevant_actions_.begin(), relevant_actions_.end(), [&](Action a) {
        return a.idx < compiled_starts_.size() && compiled_starts_[a.idx];
    });
    if (any_compiled) action_index_.emplace(relevant_actions_, compiled_starts_, has_events_);
}

// ------------------------------------------------------------------------------------------------
// Initial state and goal tests

State SearchSpace::initial_state() const {
    if (!initial_state_) throw Error(ErrorKind::Exception, "The initial state must be defined somewhere!");
    return initial_state(*initial_state_);
}

State SearchSpace::initial_state(std::span<const ExpressionNode> init) const {
    std::optional<DeltaSTN<double>> stn;
    if (is_temporal_) {
        // The network's tolerance is a thousandth of epsilon.
        stn.emplace(epsilon_double_ / 1000.0);
        if (deadline_) {
            // The two opposite edges, weighing the deadline and its negation, fix the distance
            // between horizon and origin to the deadline.
            stn->add(tn_interpreter_.horizon(), tn_interpreter_.origin(), *deadline_);
            stn->add(tn_interpreter_.origin(), tn_interpreter_.horizon(), -*deadline_);
        }
    }
    return State(init, std::move(stn));
}

bool SearchSpace::goal_reached(const State& state) const {
    // A state with a running action is never a goal, compiled or not.
    if (!state.todo().empty()) return false;
    if (!goal_) throw Error(ErrorKind::Exception, "The goal must be defined somewhere!");
    // The compiled goal is used only on states holding every fluent its vector names; the
    // evaluator treats a fluent beyond the state as an internal failure.
    if (compiled_goal_ && state.fluent_count() >= compiled_goal_->fluent_limit()) return compiled_goal_->holds(state);
    return goal_reached(state, *goal_);
}

bool SearchSpace::goal_reached(const State& state, std::span<const ExpressionNode> goal) const {
    if (!state.todo().empty()) return false;
    ExpressionNode v = internal_evaluate(goal, state);
    // A non-Boolean goal raises an error here, whereas subgoals_sat skips such a conjunct.
    if (v.kind() != NodeKind::Bool) throw Error(ErrorKind::Exception, "The goal is not a boolean expression!");
    return v.bool_value();
}

std::vector<ExprVec> SearchSpace::subgoals_sat(const State& state) const {
    if (!goal_) throw Error(ErrorKind::Exception, "The goal must be defined somewhere!");
    return subgoals_sat(state, *goal_);
}

std::vector<ExprVec> SearchSpace::subgoals_sat(const State& state, std::span<const ExpressionNode> goal) const {
    std::vector<ExprVec> out;
    // The first occurrence of each satisfied conjunct is kept, in the order split_expression
    // gives.
    boost::unordered_flat_set<ExprVec, FxHash> seen;
    for (ExprVec& conjunct : split_expression(goal)) {
        ExpressionNode v = internal_evaluate(conjunct, state);
        if (v.kind() != NodeKind::Bool || !v.bool_value()) continue;
        if (seen.insert(conjunct).second) out.push_back(std::move(conjunct));
    }
    return out;
}

// ------------------------------------------------------------------------------------------------
// Successor generation

bool SearchSpace::is_sat(std::span<const ExpressionNode> condition, const State& state) const {
    return condition_value(internal_evaluate(condition, state));
}

bool SearchSpace::start_condition_holds(const State& state, Action action, const ActionEvents& records) const {
    // The start test is resolved in this order: memoized bits, building the bits, the compiled
    // test, and the evaluator for conditions not compiled or states too short for them.
    if (action.idx < compiled_starts_.size()) {
        const std::optional<LiteralCondition>& c = compiled_starts_[action.idx];
        if (c && state.fluent_count() >= c->fluent_limit()) {
            if (action_index_ && action_index_->covers(action)) {
                // Bits already made for a state sharing this body answer without reading any
                // fluent.
                if (start_memo_.answers_for(state)) return start_memo_.holds(action);
                const void* body = state.value().identity();
                // Bits are made only on the second consecutive question about one body, and only
                // when the state holds every fluent of all indexed conditions, which start_bits
                // reads.
                if (start_memo_.last_asked == body && state.fluent_count() >= action_index_->fluent_limit()) {
                    action_index_->start_bits(state, relevant_actions_, compiled_starts_, start_memo_.holds_bits,
                                              start_memo_.fails_bits);
                    // Keeping the handle keeps that body alive and unwritten, so same_root
                    // identifies exactly the values the bits describe.
                    start_memo_.values = state.value();
                    return start_memo_.holds(action);
                }
                // A first question only records the body: a one-off state costs a single compiled
                // test.
                start_memo_.last_asked = body;
            }
            return c->holds(state);
        }
    }
    // Evaluator path; a non-Boolean start condition throws.
    return is_sat(records[0].second.conditions, state);
}

std::optional<State> SearchSpace::get_successor_state_with_compression(const State& state, Action action,
                                                                       bool compress) const {
    const ActionEvents* found = events_of(action);
    // An action with no entry in the events map simply has no successor.
    if (!found) return std::nullopt;
    const ActionEvents& records = *found;
    const uint64_t n = records.size();

    if (auto it = state.todo().find(action); it != state.todo().end()) {
        // A running action applies its next event; its instance numbers were drawn when it started.
        const TodoEntry running = it->second;
        if (running.next_event >= n) return std::nullopt;
        const Event& event = records[running.next_event].second;
        // A later event's own conditions always go through the evaluator, never the compiled form.
        if (!is_sat(event.conditions, state)) return std::nullopt;
        State child = state.clone_for_child();
        child.g += 1.0;
        // Each applied event advances both numbers by one, since the events of one run were
        // numbered consecutively when it started.
        if (running.next_event + 1 < n)
            child.mutable_todo()[action] = TodoEntry{running.next_event + 1, running.instance + 1};
        else
            child.mutable_todo().erase(action);
        // The event reads the parent's values and path, not the child's being written.
        if (!apply_event(state.value(), state.path(), child, event, running.next_event, running.instance))
            return std::nullopt;
        return child;
    }

    // An action that has an entry but no records is an internal failure, not an inapplicable
    // action.
    if (records.empty()) internal_failure("An action without events cannot start");
    if (!start_condition_holds(state, action, records)) return std::nullopt;
    return start_successor(state, action, records, compress);
}

std::optional<State> SearchSpace::start_successor(const State& state, Action action, const ActionEvents& records,
                                                  bool compress) const {
    const uint64_t n = records.size();
    const Event& first = records[0].second;
    // Checked before the clone, so a rejected action costs no copy.
    if (action_object_sets_ && !objects_allow(state, action)) return std::nullopt;  // before any copy
    State child = state.clone_for_child();
    child.g += 1.0;

    // instance_counter_ is advanced by encode_run; with counter 10 and three events the run takes
    // 10, its events 11 to 13, and the counter becomes 14.
    const uint32_t c = instance_counter_;
    uint32_t first_instance = c;
    if (is_temporal_) {
        temporal_start(state, child, action, records, c);
        // In a non-temporal task the counter is not advanced and the first event takes instance c.
        first_instance = c + 1;
    }
    if (!apply_event(state.value(), state.path(), child, first, 0, first_instance)) return std::nullopt;

    // Compression needs a request, a safe-action list and a run of more than one event.
    if (compress && compression_safe_actions_ && n > 1) {
        if (action.idx >= compression_safe_actions_->size())
            index_out_of_bounds(compression_safe_actions_->size(), action.idx);
        if ((*compression_safe_actions_)[action.idx] && !compress_run(child, action, records)) return std::nullopt;
    }
    return child;
}

bool SearchSpace::objects_allow(const State& state, Action action) const {
    // For each known object: an empty required set rejects the action, the action itself in the
    // set accepts that object, and otherwise some step already on the path must be of a required
    // action.
    const std::vector<std::vector<int32_t>>& rows = *action_object_sets_;
    if (action.idx >= rows.size()) index_out_of_bounds(rows.size(), action.idx);
    for (int32_t id : rows[action.idx]) {
        if (id < 0) continue;  // the map says nothing about this object
        const ActionSet& required = object_sets_[static_cast<size_t>(id)];
        if (required.empty()) return false;
        if (required.contains(action)) continue;
        bool on_path = false;
        for (const PlanStep& step : state.path())
            if (required.contains(step.action)) {
                on_path = true;
                break;
            }
        if (!on_path) return false;
    }
    return true;
}

template <class W>
W SearchSpace::duration_bound(const ExprVec& bound, const State& state) const {
    // The bound is evaluated on the given state exactly and converted only for the double network.
    BigRational exact = get_rational_from_expression_node(internal_evaluate(bound, state));
    if constexpr (std::is_same_v<W, double>)
        return rational_to_f64(exact);
    else
        return exact;
}

template <class W>
void SearchSpace::encode_run(DeltaSTN<W>& net, Action action, const ActionEvents& records, uint32_t c,
                             const State& bounds_state, bool within_horizon, uint32_t* counter) const {
    // The run's start and end points share instance c; its events take c + 1 onwards.
    const StnKey start = TNInterpreter::node_key(tn_interpreter_.get_action_point(action, true), c);
    const StnKey end = TNInterpreter::node_key(tn_interpreter_.get_action_point(action, false), c);
    // The counter follows the numbering, so a run without records leaves it at c + 1.
    if (counter) *counter = c + 1;

    const W* eps;
    if constexpr (std::is_same_v<W, double>)
        eps = &epsilon_double_;
    else
        eps = &epsilon_;
    // Without bounds both edges weigh 0, tying the end to the start.
    W w_lower(0);
    W w_upper(0);
    if (action.idx >= actions_duration_.size()) index_out_of_bounds(actions_duration_.size(), action.idx);
    if (const std::optional<DurationBounds>& d = actions_duration_[action.idx]) {
        const W lower = duration_bound<W>(d->lower, bounds_state);
        const W upper = duration_bound<W>(d->upper, bounds_state);
        // For bounds [2, 5) with epsilon 0.01, start to end weighs -2 and end to start 4.99; an
        // open lower bound would make the first -2.01.
        w_lower = -lower;
        if (d->lower_open) w_lower -= *eps;
        w_upper = upper;
        if (d->upper_open) w_upper -= *eps;
    }
    net.add(start, end, w_lower);
    net.add(end, start, w_upper);
    // Only the search network pins the run inside origin and horizon; build_plan passes false.
    if (within_horizon) {
        net.add(tn_interpreter_.origin(), start, W(0));
        // The end is kept at least epsilon away from the horizon.
        net.add(end, tn_interpreter_.horizon(), W(-*eps));
    }

    for (size_t j = 0; j < records.size(); ++j) {
        const auto& [timing, event] = records[j];
        const W* delay;
        if constexpr (std::is_same_v<W, double>)
            delay = &delays_[action.idx][j];
        else
            delay = &timing.delay;
        const uint32_t instance = c + 1 + static_cast<uint32_t>(j);
        const StnKey point = TNInterpreter::node_key(event_point(event.action, event.pos), instance);
        // Each event is anchored to the run's start or end by its timing, and the edges -delay and
        // delay fix its offset from that anchor.
        const StnKey anchor = timing.start ? start : end;
        net.add(anchor, point, W(-*delay));
        net.add(point, anchor, *delay);
        if (counter) *counter = instance + 1;
    }
}

// build_plan encodes runs into an exact network, hence this instantiation.
template void SearchSpace::encode_run(DeltaSTN<BigRational>& net, Action action, const ActionEvents& records,
                                      uint32_t c, const State& bounds_state, bool within_horizon,
                                      uint32_t* counter) const;

void SearchSpace::temporal_start(const State& parent, State& child, Action action, const ActionEvents& records,
                                 uint32_t c) const {
    DeltaSTN<double>* network = child.mutable_stn();
    if (!network) internal_failure("A state of a temporal task has no temporal network");
    encode_run(*network, action, records, c, parent, true, &instance_counter_);
    // A multi-event run waits for event 1, whose instance is c + 2 because event 0 took c + 1.
    if (records.size() > 1) child.mutable_todo()[action] = TodoEntry{1, c + 2};
}

bool SearchSpace::compress_run(State& child, Action action, const ActionEvents& records) const {
    auto it = child.todo().find(action);
    if (it == child.todo().end()) internal_failure("A compressed action has no running entry");
    const uint32_t i1 = it->second.instance;
    // The entry is dropped first, so the events applied below never see their own run as pending.
    child.mutable_todo().erase(it);
    for (uint64_t k = 1; k < records.size(); ++k) {
        // The event reads the values and path as they stood before it; holding those two handles is
        // all the snapshot that needs.
        const State::Values before = child.value();
        const PlanPath before_path(child.path());
        child.g += 1.0;
        if (!apply_event(before, before_path.view(), child, records[k].second, k, static_cast<uint32_t>(k) + i1 - 1))
            return false;
    }
    return true;
}

bool SearchSpace::expand_event(const State& parent, State& child, const Event& event, uint64_t k,
                               uint32_t instance) const {
    return apply_event(parent.value(), parent.path(), child, event, k, instance);
}

bool SearchSpace::apply_event(const State::Values& before, PlanPathView before_path, State& child,
                              const Event& event, uint64_t k, uint32_t instance) const {
    const ValuesSource parent{before};
    // The child's path gains the event now, while before_path still ends before it.
    child.extend_path(PlanStep{event.action, event.pos, instance});

    // The open durative conditions must hold before the event (most states have none, told
    // without walking an empty table)...
    if (!child.active_conditions().empty())
        for (const auto& [condition, count] : child.active_conditions())
            if (!condition_value(internal_evaluate(condition, parent))) return false;
    // Closing before opening: a condition both closed and opened by one event stays open once.
    for (const ExprVec& c : event.end_conditions) child.mutable_active_conditions().remove_one(c);
    for (const ExprVec& c : event.start_conditions) child.mutable_active_conditions().insert(c);
    // ...all effects read the values before the event, so they act simultaneously. A write of the
    // value already there is skipped: it would copy a shared chunk of the vector for nothing...
    for (const Effect& e : event.effects) {
        // Most effects assign a constant, which is its own value: compared and copied from the
        // event itself instead of going through the evaluator.
        if (e.value.size() == 1 && e.value[0].is_constant()) {
            // A Bool equals exactly the Bool of the same flag, which packed values answer from a bit
            // (node equality stays the general path's way, the oracle of this one).
            const bool same = e.value[0].kind() == NodeKind::Bool && !general_only_
                                  ? child.fluent_is(e.fluent, e.value[0].bool_value())
                                  : child.fluent_value(e.fluent) == e.value[0];
            // Writing only on a change avoids copying a shared chunk of the value vector.
            if (!same) child.set_value(e.fluent, e.value[0]);
            continue;
        }
        // Non-constant effects read the values before the event, so one effect never sees
        // another's write.
        ExpressionNode v = internal_evaluate(e.value, parent);
        if (!(child.fluent_value(e.fluent) == v)) child.set_value(e.fluent, std::move(v));
    }
    // ...and the conditions open after it must hold after it.
    if (!child.active_conditions().empty())
        for (const auto& [condition, count] : child.active_conditions())
            if (!condition_value(internal_evaluate(condition, child))) return false;

    // A non-temporal task needs no ordering, so the event is done.
    if (!is_temporal_) return true;
    DeltaSTN<double>* network = child.mutable_stn();
    if (!network) internal_failure("A state of a temporal task has no temporal network");
    DeltaSTN<double>& stn = *network;
    const double eps = epsilon_double_;
    const EventId applied{event.action, k};
    const StnKey node = TNInterpreter::node_key(event_point(event.action, event.pos), instance);

    // Every event already applied lies before this one, by eps when they interfere. Once the
    // network is inconsistent nothing more can be stored, so the rest is skipped.
    for (const PlanStep& p : before_path) {
        // Once inconsistent, the network stays so, and the remaining edges are not added.
        if (!stn.consistent()) return false;
        const StnKey prev = TNInterpreter::node_key(event_point(p.action, p.pos), p.instance);
        // An interfering pair is separated by eps; any other earlier event may share the new
        // event's time.
        stn.add(prev, node, interfere(applied, EventId{p.action, p.pos}) ? -eps : 0.0);
    }
    // Every event a running action still has to apply lies after it, the same way.
    for (const auto& [running, entry] : child.todo()) {
        const ActionEvents* records = events_of(running);
        if (!records) internal_failure("A running action has no events");
        for (uint64_t j = entry.next_event; j < records->size(); ++j) {
            if (!stn.consistent()) return false;
            const Event& pending = (*records)[j].second;
            const uint32_t pending_instance = entry.instance + static_cast<uint32_t>(j - entry.next_event);
            const StnKey pend = TNInterpreter::node_key(event_point(pending.action, pending.pos), pending_instance);
            // Pending events of running actions, this one's own included, are placed after the new
            // node.
            stn.add(node, pend, interfere(applied, EventId{running, j}) ? -eps : 0.0);
        }
    }
    return stn.consistent();
}

std::vector<State> SearchSpace::get_successor_states(const State& state) const {
    std::vector<State> out;
    // Collects every successor through the iterator, in its order.
    SuccessorIter it(*this, state);
    while (std::optional<State> s = it.next()) out.push_back(std::move(*s));
    return out;
}

std::optional<State> SuccessorIter::next() {
    const std::vector<Action>& actions = space_->relevant_actions();
    if (!started_) {
        started_ = true;
        // The index covers states that run nothing and hold every fluent its conditions read.
        const ApplicableActionIndex* index = space_->action_index();
        if (index && state_->todo().empty() && state_->fluent_count() >= index->fluent_limit()) {
            index->candidates(*state_, candidates_);
            indexed_ = true;
        }
    }
    if (!indexed_) {
        // General path: every relevant action is tried in order.
        while (position_ < actions.size()) {
            const Action action = actions[position_++];
            if (std::optional<State> s = space_->get_successor_state(*state_, action)) return s;
        }
        return std::nullopt;
    }
    while (candidate_ < candidates_.size()) {
        const size_t p = candidates_[candidate_++];
        // position_ follows the candidates, so it names the next position after the one tried.
        position_ = p + 1;
        const Action action = actions[p];
        const ActionEvents& records = *space_->events_of(action);
        if (records.empty()) internal_failure("An action without events cannot start");
        // A compiled start is tested here directly; any other goes the general way.
        const std::optional<LiteralCondition>& compiled = space_->compiled_starts_[action.idx];
        if (!compiled) {
            if (std::optional<State> s = space_->get_successor_state(*state_, action)) return s;
            continue;
        }
        // The index's fluent limit guarantees this state holds every fluent the compiled test
        // reads.
        if (!compiled->holds(*state_)) continue;
        if (std::optional<State> s = space_->start_successor(*state_, action, records, true)) return s;
    }
    // Once the candidates are exhausted, the full scan counts as finished too.
    position_ = actions.size();
    return std::nullopt;
}

}  // namespace halvex
