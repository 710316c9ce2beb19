// The heuristic the engines score states with: one estimator (delete relaxation, explicit hmax or a
// caller-supplied one) plus the per-state cache rule, and the interface the engines rely on.
//
// BasicHeuristic is generic over its three estimator types so that this library never names the
// caller-supplied one (the Python callable lives in the extension); the extension instantiates it
// once. A slot whose type is NoEstimator can never be filled and compiles to nothing.
//
// Invariants that matter most:
// - Exactly one estimator is present; the factories are the only way to build one and nothing
//   changes it afterwards, so scoring needs only const access.
// - With cache_value_in_state, a state's stored value under the heuristic's name wins over the
//   estimator (a stored dead end included); the state's cache is only touched for the look-up and
//   the store, never while the estimator runs, so an estimator may score states itself. An error
//   stores nothing.
// - The batch forms are lazy: an item is scored only when the engine pulls it.
// - What an estimator may need from the engine besides the state comes with it, as arguments:
//   the completion of a successor's partial path (see PathCompletion) is handed to an estimator
//   that reads paths, with the state it completes, and nothing else carries it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/state/path_completion.hpp"
#include "base/state/search_state.hpp"

namespace halvex {

// ------------------------------------------------------------------------------------------------
// Heuristic names: the value of `Heuristic.name` and the key of a state's heuristic cache. Static
// texts, so the state's cache can keep views of them.

// "hff", "hadd", "hmax" for kinds 0, 1, 2; with `disable_numeric_reasoning` the same names with
// "_no_numbers". Another kind is an internal failure.
std::string_view delete_relaxation_name(unsigned kind, bool disable_numeric_reasoning);
inline constexpr std::string_view kHMaxExplicitName = "hmax_explicit";
inline constexpr std::string_view kCustomName = "custom";

// The internal failure of a heuristic without any estimator.
[[noreturn]] void no_estimator_failure();

// The type of an estimator slot that the build does not provide: it cannot be constructed, so the
// slot is always empty.
struct NoEstimator {
    NoEstimator() = delete;
};

// What a heuristic needs from an estimator: the estimate of a state (absent: a dead end), or an
// exception that ends the scoring unchanged.
template <class E>
concept Estimator = requires(const E& e, const State& state) {
    { e.eval(state) } -> std::same_as<std::optional<double>>;
};

// An estimator that reads paths takes, beside the state, the completion of its path when that is
// partial (null when it is whole).
template <class E>
concept PathReadingEstimator = requires(const E& e, const State& state, const PathCompletion* paths) {
    { e.eval(state, paths) } -> std::same_as<std::optional<double>>;
};

// The delete-relaxation estimator also names its variant.
template <class E>
concept DeleteRelaxationEstimator = Estimator<E> && requires(const E& e) {
    static_cast<unsigned>(e.kind());  // 0 hff, 1 hadd, 2 hmax (an enum or an integer)
    { e.disable_numeric_reasoning() } -> std::convertible_to<bool>;
};

namespace detail {

// The state an item stands for: an owned state, or an item that names its state (a state stored
// elsewhere, scored where it lies).
template <class Item>
const State& scored_state(const Item& item) {
    if constexpr (std::is_same_v<Item, State>) {
        return item;
    } else {
        return item.scored_state();
    }
}

// A source of items: a `next()` member or a call, each giving std::optional<Item>.
template <class Source>
auto pull(Source& source) {
    if constexpr (requires { source.next(); }) {
        return source.next();
    } else {
        return source();
    }
}

template <class Source>
using source_item_t = typename decltype(pull(std::declval<Source&>()))::value_type;

}  // namespace detail

// The lazy scorer of eval_gen and eval_gen_owned: each next() pulls one item from the source (an
// exception there passes through), scores its state and gives (the item, its estimate); a scoring
// error ends the call and the item is dropped. Empty once the source is.
template <class H, class SS, class Source>
class ScoredItems {
public:
    using Item = detail::source_item_t<Source>;

    ScoredItems(const H& heuristic, const SS& ss, Source source, const PathCompletion* paths)
        : heuristic_(&heuristic), ss_(&ss), source_(std::move(source)), paths_(paths) {}

    std::optional<std::pair<Item, std::optional<double>>> next() {
        std::optional<Item> item = detail::pull(source_);
        if (!item) return std::nullopt;
        const std::optional<double> h = heuristic_->eval(detail::scored_state(*item), *ss_, paths_);
        return std::pair<Item, std::optional<double>>(std::move(*item), h);
    }

private:
    const H* heuristic_;
    const SS* ss_;
    Source source_;
    const PathCompletion* paths_;
};

// The lazy scorer of eval_gen_batch: next() scores the state the next item names and gives (its
// position in the list, its estimate). The length is known from the start.
template <class H, class SS, class Item>
class ScoredBatch {
public:
    ScoredBatch(const H& heuristic, const SS& ss, std::span<const Item> items, const PathCompletion* paths)
        : heuristic_(&heuristic), ss_(&ss), items_(items), paths_(paths) {}

    std::optional<std::pair<size_t, std::optional<double>>> next() {
        if (position_ == items_.size()) return std::nullopt;
        const size_t i = position_++;
        return std::pair<size_t, std::optional<double>>(
            i, heuristic_->eval(detail::scored_state(items_[i]), *ss_, paths_));
    }

    // Items not pulled yet.
    size_t remaining() const noexcept { return items_.size() - position_; }

private:
    const H* heuristic_;
    const SS* ss_;
    std::span<const Item> items_;
    const PathCompletion* paths_;
    size_t position_ = 0;
};

// ------------------------------------------------------------------------------------------------

template <class Hdr, class HMaxExp, class Custom>
struct BasicHeuristic {
    static constexpr bool kHasHdr = !std::is_same_v<Hdr, NoEstimator>;
    static constexpr bool kHasHMaxExplicit = !std::is_same_v<HMaxExp, NoEstimator>;
    static_assert(!kHasHdr || DeleteRelaxationEstimator<Hdr>);
    static_assert(!kHasHMaxExplicit || Estimator<HMaxExp>);
    static_assert(Estimator<Custom> || PathReadingEstimator<Custom>);

    // Exactly one is present (the factories below see to it).
    std::optional<Hdr> hdr;
    std::optional<HMaxExp> hmax_explicit;
    std::optional<Custom> hcustom;
    bool cache_value_in_state = false;

    static BasicHeuristic with_hdr(Hdr estimator, bool cache_value_in_state) requires kHasHdr {
        BasicHeuristic h;
        h.hdr.emplace(std::move(estimator));
        h.cache_value_in_state = cache_value_in_state;
        return h;
    }
    static BasicHeuristic with_hmax_explicit(HMaxExp estimator, bool cache_value_in_state) requires kHasHMaxExplicit {
        BasicHeuristic h;
        h.hmax_explicit.emplace(std::move(estimator));
        h.cache_value_in_state = cache_value_in_state;
        return h;
    }
    static BasicHeuristic custom(Custom estimator, bool cache_value_in_state) {
        BasicHeuristic h;
        h.hcustom.emplace(std::move(estimator));
        h.cache_value_in_state = cache_value_in_state;
        return h;
    }

    // The heuristic name (a static text). Without an estimator: an internal failure.
    std::string_view get_name() const {
        if constexpr (kHasHdr) {
            if (hdr)
                return delete_relaxation_name(static_cast<unsigned>(hdr->kind()), hdr->disable_numeric_reasoning());
        }
        if constexpr (kHasHMaxExplicit) {
            if (hmax_explicit) return kHMaxExplicitName;
        }
        if (hcustom) return kCustomName;
        no_estimator_failure();
    }

    // Whether an estimate may read the scored state's path: a callable estimator may (a Python one
    // can), unless its type says it does not (`static constexpr bool kReadsPaths = false;`). The
    // engines then hand out states with their whole path.
    bool reads_paths() const {
        if (!hcustom) return false;
        if constexpr (requires { Custom::kReadsPaths; })
            return Custom::kReadsPaths;
        else
            return true;
    }

    // The estimate of `state` (absent: a dead end), through the state's cache when
    // cache_value_in_state is set. `ss` is passed through by the engines and not read. `paths`,
    // when given, completes `state`'s path if it is partial (a successor of the state being
    // expanded), for an estimator that reads paths.
    template <class SS>
    std::optional<double> eval(const State& state, const SS& ss, const PathCompletion* paths = nullptr) const {
        std::string_view name;
        if (cache_value_in_state) {
            name = get_name();
            if (const auto stored = state.heuristic_cache().lookup(name)) return *stored;
        }
        const std::optional<double> h = estimate(state, paths);
        if (cache_value_in_state) state.mutable_heuristic_cache().store(name, h);
        return h;
    }

    // Scores the successors of `source` (items that name a stored state) as they are pulled;
    // `paths` as for eval(), for every one of them.
    template <class Source, class SS>
    ScoredItems<BasicHeuristic, SS, Source> eval_gen(Source source, const SS& ss,
                                                     const PathCompletion* paths = nullptr) const
        requires(!std::is_same_v<detail::source_item_t<Source>, State>) {
        return {*this, ss, std::move(source), paths};
    }

    // Scores the successors of `source` (owned states) as they are pulled.
    template <class Source, class SS>
    ScoredItems<BasicHeuristic, SS, Source> eval_gen_owned(Source source, const SS& ss,
                                                           const PathCompletion* paths = nullptr) const
        requires std::is_same_v<detail::source_item_t<Source>, State> {
        return {*this, ss, std::move(source), paths};
    }

    // Scores the state each item names (a stored state) in list order, as pulled.
    template <class Item, class SS>
    ScoredBatch<BasicHeuristic, SS, Item> eval_gen_batch(std::span<const Item> items, const SS& ss,
                                                         const PathCompletion* paths = nullptr) const {
        return {*this, ss, items, paths};
    }

private:
    // The estimator itself, in the order hdr, hmax_explicit, hcustom. Only a callable estimator
    // can read paths, and it is given the completion when it takes one.
    std::optional<double> estimate(const State& state, const PathCompletion* paths) const {
        if constexpr (kHasHdr) {
            if (hdr) return hdr->eval(state);
        }
        if constexpr (kHasHMaxExplicit) {
            if (hmax_explicit) return hmax_explicit->eval(state);
        }
        if (hcustom) {
            if constexpr (PathReadingEstimator<Custom>)
                return hcustom->eval(state, paths);
            else
                return hcustom->eval(state);
        }
        no_estimator_failure();
    }
};

// ------------------------------------------------------------------------------------------------
// What the engines need from a heuristic, checked with stand-ins for the engines' successor streams
// (stored states and owned states) and the multi-queue search's batch of stored states.

namespace detail {

struct StoredStateArchetype {
    const State& scored_state() const;
};
struct StoredSourceArchetype {
    std::optional<StoredStateArchetype> next();
};
struct OwnedSourceArchetype {
    std::optional<State> next();
};

}  // namespace detail

template <class H, class SS>
concept HeuristicTrait = std::copy_constructible<H> &&
    requires(const H& h, const State& state, const SS& ss, detail::StoredSourceArchetype stored,
             detail::OwnedSourceArchetype owned, std::span<const detail::StoredStateArchetype> batch,
             const PathCompletion* paths) {
        { h.eval(state, ss) } -> std::same_as<std::optional<double>>;
        { h.eval(state, ss, paths) } -> std::same_as<std::optional<double>>;
        { h.eval_gen(std::move(stored), ss, paths).next() }
            -> std::same_as<std::optional<std::pair<detail::StoredStateArchetype, std::optional<double>>>>;
        { h.eval_gen_owned(std::move(owned), ss, paths).next() }
            -> std::same_as<std::optional<std::pair<State, std::optional<double>>>>;
        { h.eval_gen_batch(batch, ss, paths).next() }
            -> std::same_as<std::optional<std::pair<size_t, std::optional<double>>>>;
    };

}  // namespace halvex
