// PersistentList: an immutable singly linked list that grows at the head. Appending shares the whole
// existing list as the new node's tail, so copies and appends are O(1) and lists that branch from a
// common prefix share it. Walking goes newest to oldest; size() walks too, since a search keeps
// millions of nodes and a stored length would cost each of them.
//
// Invariant that matters most: a node reachable from more than one handle is never written. The
// counts are plain (non-atomic) because the whole engine runs on one thread under the interpreter
// lock, and 32-bit: a node reachable 2^32 times would need more memory than any machine this runs
// on has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "base/containers/size_pool.hpp"

namespace halvex {

template <class T>
class PersistentList {
    struct Node {
        Node* next;  // owned reference to the next-older node, or null
        T value;
        uint32_t refs = 1;

        template <class U>
        Node(U&& v, Node* n) : next(n), value(std::forward<U>(v)) {}

        // A search makes one node per applied event: they come from the pool, at their exact size.
        static void* operator new(size_t bytes) { return SizePool::allocate(bytes); }
        static void operator delete(void* p, size_t bytes) noexcept { SizePool::deallocate(p, bytes); }
    };

public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        iterator() = default;
        reference operator*() const { return node_->value; }
        iterator& operator++() {
            node_ = node_->next;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            node_ = node_->next;
            return old;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.node_ == b.node_; }

    private:
        friend class PersistentList;
        explicit iterator(const Node* n) : node_(n) {}
        const Node* node_ = nullptr;
    };
    using const_iterator = iterator;

    PersistentList() noexcept = default;
    PersistentList(const PersistentList& other) noexcept : head_(other.head_) { retain(head_); }
    PersistentList(PersistentList&& other) noexcept : head_(std::exchange(other.head_, nullptr)) {}
    PersistentList& operator=(const PersistentList& other) noexcept {
        retain(other.head_);  // first, so self-assignment cannot free the chain
        release(std::exchange(head_, other.head_));
        return *this;
    }
    PersistentList& operator=(PersistentList&& other) noexcept {
        if (this != &other) release(std::exchange(head_, std::exchange(other.head_, nullptr)));
        return *this;
    }
    ~PersistentList() { release(head_); }

    // A new list: `value` in front of this whole list, which stays as it was.
    [[nodiscard]] PersistentList append(T value) const {
        PersistentList out;
        out.head_ = new Node(std::move(value), head_);
        retain(head_);
        return out;
    }

    bool empty() const noexcept { return head_ == nullptr; }
    // O(size): the nodes are walked.
    size_t size() const noexcept {
        size_t n = 0;
        for (const Node* p = head_; p; p = p->next) ++n;
        return n;
    }
    // The newest element; the list must not be empty.
    const T& front() const noexcept { return head_->value; }

    iterator begin() const noexcept { return iterator(head_); }
    iterator end() const noexcept { return iterator(nullptr); }

    // Whether both lists are the same chain (identical newest node), not an element comparison.
    bool same_nodes(const PersistentList& other) const noexcept { return head_ == other.head_; }

private:
    static void retain(Node* n) noexcept {
        if (n) ++n->refs;
    }
    // Frees the nodes that this handle was the last owner of, walking the chain in a loop so that a
    // path of any length is released in constant stack space.
    static void release(Node* n) noexcept {
        while (n && --n->refs == 0) {
            Node* next = n->next;
            delete n;
            n = next;
        }
    }

    Node* head_ = nullptr;
};

}  // namespace halvex
