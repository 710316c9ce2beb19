// MinMaxHeap: a double-ended priority queue in one array. Nodes on even levels (the root's) are no
// worse than everything below them, nodes on odd levels no better, so the best entry is the root and
// the worst is the root or one of its children. `Compare(a, b)` is true when a is better ("smaller").
// The operations only ever swap along tree paths, so a comparison that is not a strict weak order
// (NaN priorities) yields some order, never a broken array.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace halvex {

template <class T, class Compare = std::less<T>>
class MinMaxHeap {
public:
    MinMaxHeap() = default;
    explicit MinMaxHeap(Compare compare) : cmp_(std::move(compare)) {}

    size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    void reserve(size_t n) { items_.reserve(n); }
    size_t capacity() const noexcept { return items_.capacity(); }
    void clear() noexcept { items_.clear(); }

    // Best and worst entries; the heap must not be empty.
    const T& peek_min() const noexcept { return items_[0]; }
    const T& peek_max() const noexcept { return items_[max_index()]; }

    void push(T value) {
        items_.push_back(std::move(value));
        sift_up(items_.size() - 1);
    }

    T pop_min() {
        HALVEX_ASSERT(!items_.empty());
        return take(0);
    }

    T pop_max() {
        HALVEX_ASSERT(!items_.empty());
        return take(max_index());
    }

    // Drops the worst entry and inserts `value`, in one pass down from the worst position.
    void replace_max(T value) {
        if (items_.size() <= 1) {
            items_.clear();
            items_.push_back(std::move(value));
            return;
        }
        const size_t at = max_index();
        items_[at] = std::move(value);
        if (before<true>(at, 0)) std::swap(items_[at], items_[0]);
        sift_down<false>(at);
    }

private:
    static bool on_min_level(size_t i) noexcept { return (std::bit_width(i + 1) & 1) == 1; }

    // On a min level "before" means better, on a max level worse.
    template <bool Min>
    bool before(size_t a, size_t b) const {
        return Min ? cmp_(items_[a], items_[b]) : cmp_(items_[b], items_[a]);
    }

    size_t max_index() const noexcept {
        if (items_.size() < 3) return items_.size() - 1;
        return before<true>(1, 2) ? 2 : 1;
    }

    T take(size_t at) {
        T out = std::move(items_[at]);
        if (at + 1 < items_.size()) {
            items_[at] = std::move(items_.back());
            items_.pop_back();
            if (on_min_level(at))
                sift_down<true>(at);
            else
                sift_down<false>(at);
        } else {
            items_.pop_back();
        }
        return out;
    }

    void sift_up(size_t i) {
        if (i == 0) return;
        const size_t parent = (i - 1) / 2;
        if (on_min_level(i)) {
            if (before<false>(i, parent)) {  // worse than its max-level parent
                std::swap(items_[i], items_[parent]);
                sift_up_levels<false>(parent);
            } else {
                sift_up_levels<true>(i);
            }
        } else {
            if (before<true>(i, parent)) {  // better than its min-level parent
                std::swap(items_[i], items_[parent]);
                sift_up_levels<true>(parent);
            } else {
                sift_up_levels<false>(i);
            }
        }
    }

    // Moves i up through its grandparents, which sit on the same kind of level.
    template <bool Min>
    void sift_up_levels(size_t i) {
        while (i >= 3) {
            const size_t grand = (i - 3) / 4;
            if (!before<Min>(i, grand)) return;
            std::swap(items_[i], items_[grand]);
            i = grand;
        }
    }

    template <bool Min>
    void sift_down(size_t i) {
        const size_t n = items_.size();
        for (;;) {
            const size_t child = 2 * i + 1;
            if (child >= n) return;
            size_t m = child;
            if (child + 1 < n && before<Min>(child + 1, m)) m = child + 1;
            bool grandchild = false;
            for (size_t g = 4 * i + 3, end = std::min(4 * i + 7, n); g < end; ++g) {
                if (before<Min>(g, m)) {
                    m = g;
                    grandchild = true;
                }
            }
            if (!before<Min>(m, i)) return;
            std::swap(items_[m], items_[i]);
            if (!grandchild) return;
            const size_t parent = (m - 1) / 2;
            if (before<Min>(parent, m)) std::swap(items_[m], items_[parent]);
            i = m;
        }
    }

    std::vector<T> items_;
    [[no_unique_address]] Compare cmp_{};
};

}  // namespace halvex
