// PlanPath: the plan steps that led to a state, newest first, as a persistent list that grows at
// the head, so that a state and all its descendants share the steps they have in common.
// PlanPathView reads a path without owning it.
//
// Invariants that matter most:
// - A node is never written once it is linked; its reference count is plain (non-atomic) because
//   the engine runs on one thread.
// - Every step keeps every bit of its fields. A search holds one node per stored state, so a step
//   whose action index and position both fit 32 bits (every step of any real task) gets a 24-byte
//   node, any other a 32-byte node of full-width fields; the low bit of a node's own link tells
//   which. Nodes come from the size pool, so each costs exactly its size.
// - Releasing walks the chain in a loop: a path of any length is freed in constant stack space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <new>
#include <utility>

#include "base/containers/size_pool.hpp"
#include "base/records/records.hpp"

namespace halvex {

class PlanPath;

namespace plan_path_detail {

struct Node {
    uintptr_t link;  // the next-older node (an owned reference) or 0, with kWideBit for this node's kind
    uint32_t refs;
    uint32_t instance;

    static constexpr uintptr_t kWideBit = 1;

    bool wide() const noexcept { return (link & kWideBit) != 0; }
    Node* next() const noexcept { return reinterpret_cast<Node*>(link & ~kWideBit); }
};
struct CompactNode : Node {
    uint32_t action;
    uint32_t pos;
};
struct WideNode : Node {
    uint64_t action;
    uint64_t pos;
};
static_assert(sizeof(CompactNode) == 24 && sizeof(WideNode) == 32);
static_assert(alignof(Node) == 8, "the size pool hands out 8-byte-aligned blocks, which leaves the low bit free");

inline PlanStep step_of(const Node* n) noexcept {
    if (n->wide()) {
        const auto* w = static_cast<const WideNode*>(n);
        return PlanStep{Action{w->action}, w->pos, w->instance};
    }
    const auto* c = static_cast<const CompactNode*>(n);
    return PlanStep{Action{c->action}, c->pos, c->instance};
}

}  // namespace plan_path_detail

// A borrowed path: valid while some owner of its newest node keeps it.
class PlanPathView {
    using Node = plan_path_detail::Node;

public:
    // Hands out steps by value: a node stores them packed.
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using iterator_concept = std::forward_iterator_tag;
        using value_type = PlanStep;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = PlanStep;

        iterator() = default;
        PlanStep operator*() const noexcept { return plan_path_detail::step_of(node_); }
        iterator& operator++() noexcept {
            node_ = node_->next();
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator old = *this;
            node_ = node_->next();
            return old;
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.node_ == b.node_; }

    private:
        friend class PlanPathView;
        explicit iterator(const Node* n) noexcept : node_(n) {}
        const Node* node_ = nullptr;
    };
    using const_iterator = iterator;

    PlanPathView() noexcept = default;

    bool empty() const noexcept { return head_ == nullptr; }
    // O(size): the nodes are walked, since a stored length would cost every node of every search.
    size_t size() const noexcept {
        size_t n = 0;
        for (const Node* p = head_; p; p = p->next()) ++n;
        return n;
    }
    // The newest step; the path must not be empty.
    PlanStep front() const noexcept { return plan_path_detail::step_of(head_); }
    iterator begin() const noexcept { return iterator(head_); }
    iterator end() const noexcept { return iterator(nullptr); }

    // Whether both are the same chain (identical newest node), not a comparison of steps.
    bool same_nodes(PlanPathView other) const noexcept { return head_ == other.head_; }

    // A new path: `step` in front of this whole path, which stays as it was.
    [[nodiscard]] PlanPath append(const PlanStep& step) const;

private:
    friend class PlanPath;
    explicit PlanPathView(Node* head) noexcept : head_(head) {}

    Node* head_ = nullptr;
};

// An owning handle on a path. Copies share the nodes in O(1).
class PlanPath : private PlanPathView {
    using Node = plan_path_detail::Node;

public:
    using PlanPathView::const_iterator;
    using PlanPathView::iterator;

    PlanPath() noexcept = default;
    // Shares the viewed path.
    explicit PlanPath(PlanPathView path) noexcept : PlanPathView(path) { retain(head_); }
    PlanPath(const PlanPath& other) noexcept : PlanPathView(other) { retain(head_); }
    PlanPath(PlanPath&& other) noexcept : PlanPathView(std::exchange(other.head_, nullptr)) {}
    PlanPath& operator=(const PlanPath& other) noexcept {
        retain(other.head_);  // first, so self-assignment cannot free the chain
        release(std::exchange(head_, other.head_));
        return *this;
    }
    PlanPath& operator=(PlanPath&& other) noexcept {
        if (this != &other) release(std::exchange(head_, std::exchange(other.head_, nullptr)));
        return *this;
    }
    ~PlanPath() { release(head_); }

    using PlanPathView::append;
    using PlanPathView::begin;
    using PlanPathView::empty;
    using PlanPathView::end;
    using PlanPathView::front;
    using PlanPathView::size;

    PlanPathView view() const noexcept { return *this; }
    bool same_nodes(PlanPathView other) const noexcept { return PlanPathView::same_nodes(other); }

    // Puts `step` in front of this path in place: the new node takes over this handle's reference
    // to the old head, so no count changes. On failure (no memory) the path is unchanged.
    void push_front(const PlanStep& step) { head_ = make_node(step, head_); }

    // Raw heads, for an owner that packs the head into a word it also uses for something else (a
    // state keeps its path and its rarely made block of extras in one word). A raw head is 0 or a
    // node's 8-aligned address, and carries one reference.
    uintptr_t release_raw() && noexcept { return reinterpret_cast<uintptr_t>(std::exchange(head_, nullptr)); }
    static PlanPath adopt_raw(uintptr_t head) noexcept {
        PlanPath out;
        out.head_ = reinterpret_cast<Node*>(head);
        return out;
    }
    static PlanPathView view_raw(uintptr_t head) noexcept { return PlanPathView(reinterpret_cast<Node*>(head)); }
    // push_front on a raw head: returns the new raw head, which took over `head`'s reference; on
    // failure `head` is left as it was.
    static uintptr_t push_front_raw(uintptr_t head, const PlanStep& step) {
        return reinterpret_cast<uintptr_t>(make_node(step, reinterpret_cast<Node*>(head)));
    }

private:
    friend class PlanPathView;

    static void retain(Node* n) noexcept {
        if (n) ++n->refs;
    }
    static void release(Node* n) noexcept {
        while (n && --n->refs == 0) {
            Node* next = n->next();
            const size_t bytes = n->wide() ? sizeof(plan_path_detail::WideNode) : sizeof(plan_path_detail::CompactNode);
            SizePool::deallocate(n, bytes);
            n = next;
        }
    }
    // A node holding `step` in front of `next`, whose reference it takes over.
    static Node* make_node(const PlanStep& step, Node* next) {
        constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
        const auto link = reinterpret_cast<uintptr_t>(next);
        if (step.action.idx <= kMax32 && step.pos <= kMax32) {
            auto* n = new (SizePool::allocate(sizeof(plan_path_detail::CompactNode))) plan_path_detail::CompactNode;
            n->link = link;
            n->refs = 1;
            n->instance = step.instance;
            n->action = static_cast<uint32_t>(step.action.idx);
            n->pos = static_cast<uint32_t>(step.pos);
            return n;
        }
        auto* n = new (SizePool::allocate(sizeof(plan_path_detail::WideNode))) plan_path_detail::WideNode;
        n->link = link | Node::kWideBit;
        n->refs = 1;
        n->instance = step.instance;
        n->action = step.action.idx;
        n->pos = step.pos;
        return n;
    }
};

inline PlanPath PlanPathView::append(const PlanStep& step) const {
    PlanPath out(*this);  // the new node's reference to this path
    out.push_front(step);
    return out;
}

}  // namespace halvex
