// PersistentVector: a fixed-shape radix tree of 2^Bits-way nodes over its elements. Copies share the
// root in O(1); a write copies only the nodes on the path to the touched leaf chunk that are shared
// with another vector and changes exclusively owned nodes in place. The tree shape depends only on
// the size (left-packed, leaves at one depth), so two vectors of one size can be compared chunk by
// chunk and chunks they share are skipped.
//
// Invariant that matters most: a node reachable from more than one handle is never written. The
// counts are plain (non-atomic) because the whole engine runs on one thread under the interpreter
// lock; a count of 1 seen through an exclusively owned path means the node may be changed in place.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include "base/containers/size_pool.hpp"
#include "base/errors.hpp"

namespace halvex {

// Hash feeding for PersistentVector::feed. An element type takes part either through a member
// `void hash(H&) const` or through a free `feed_element(H&, const T&)` found by argument-dependent
// lookup; integers are fed as one 64-bit word.
template <class H, std::integral I>
void feed_element(H& h, I value) {
    h.write_u64(static_cast<uint64_t>(value));
}

// Nodes come from the size pool: a search makes and frees a few per successor, and the pool gives
// each exactly its size without a header and frees it in O(1).
//
// Every node, inner or leaf, is allocated with room for just the children or elements it holds
// (appends grow the last node of each level by doubling), and a copy made for a write is exactly as
// large as its source's contents: a search makes one such copy per touched node per successor, so
// the slack of a partly filled root or last leaf would otherwise be paid for by every state.
template <class T, size_t Bits = 5>
class PersistentVector {
    static_assert(Bits >= 1 && Bits <= 8, "node width between 2 and 256");
    static constexpr size_t kWidth = size_t{1} << Bits;
    static constexpr size_t kMask = kWidth - 1;

    // The header is one word. The reference count is 32-bit: every handle of a node is a vector or a
    // parent node in memory, so 2^32 of them cannot exist on this machine; a node never holds more
    // than 256 slots, so 16 bits suffice for the slot counts.
    struct Header {
        uint32_t refs = 1;
        uint16_t count = 0;     // children of an inner node, constructed elements of a leaf
        uint16_t capacity = 0;  // slots allocated right behind the header
    };
    static_assert(sizeof(Header) == 8);
    struct Inner : Header {
        Header** children() noexcept {
            return std::launder(reinterpret_cast<Header**>(reinterpret_cast<char*>(this) + kChildrenOffset));
        }
        Header* const* children() const noexcept {
            return std::launder(
                reinterpret_cast<Header* const*>(reinterpret_cast<const char*>(this) + kChildrenOffset));
        }
    };
    struct Leaf : Header {
        T* items() noexcept { return std::launder(reinterpret_cast<T*>(reinterpret_cast<char*>(this) + kItemsOffset)); }
        const T* items() const noexcept {
            return std::launder(reinterpret_cast<const T*>(reinterpret_cast<const char*>(this) + kItemsOffset));
        }
    };
    static constexpr size_t kItemsOffset = (sizeof(Leaf) + alignof(T) - 1) / alignof(T) * alignof(T);
    static constexpr size_t kChildrenOffset =
        (sizeof(Inner) + alignof(Header*) - 1) / alignof(Header*) * alignof(Header*);
    static_assert(alignof(T) <= 8, "the size pool aligns blocks to 8 bytes");

public:
    using value_type = T;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        const_iterator() = default;
        reference operator*() const { return chunk_[index_ & kMask]; }
        pointer operator->() const { return &chunk_[index_ & kMask]; }
        const_iterator& operator++() {
            ++index_;
            if ((index_ & kMask) == 0 && index_ < vec_->size_) chunk_ = vec_->leaf_for(index_)->items();
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }

    private:
        friend class PersistentVector;
        const_iterator(const PersistentVector* v, size_t i) : vec_(v), index_(i) {
            if (i < v->size_) chunk_ = v->leaf_for(i)->items();
        }
        const PersistentVector* vec_ = nullptr;
        size_t index_ = 0;
        const T* chunk_ = nullptr;  // the leaf holding index_, refreshed at chunk boundaries
    };
    using iterator = const_iterator;

    PersistentVector() noexcept = default;
    PersistentVector(std::initializer_list<T> values) {
        for (const T& v : values) push_back(v);
    }
    template <std::input_iterator It, std::sentinel_for<It> S>
    PersistentVector(It first, S last) {
        for (; first != last; ++first) push_back(*first);
    }
    PersistentVector(const PersistentVector& o) noexcept : root_(o.root_), size_(o.size_), shift_(o.shift_) {
        if (root_) ++root_->refs;
    }
    PersistentVector(PersistentVector&& o) noexcept
        : root_(std::exchange(o.root_, nullptr)),
          size_(std::exchange(o.size_, 0)),
          shift_(std::exchange(o.shift_, 0)) {}
    PersistentVector& operator=(const PersistentVector& o) noexcept {
        PersistentVector copy(o);
        swap(copy);
        return *this;
    }
    PersistentVector& operator=(PersistentVector&& o) noexcept {
        PersistentVector taken(std::move(o));
        swap(taken);
        return *this;
    }
    ~PersistentVector() { release(root_, shift_); }

    void swap(PersistentVector& o) noexcept {
        std::swap(root_, o.root_);
        std::swap(size_, o.size_);
        std::swap(shift_, o.shift_);
    }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Unchecked: `i` must be below size().
    const T& operator[](size_t i) const noexcept { return leaf_for(i)->items()[i & kMask]; }

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size_); }

    // Replaces element `i` (below size()). Nodes shared with other vectors are copied, never written.
    void set(size_t i, T value) {
        HALVEX_ASSERT(i < size_);
        Header** slot = &root_;
        for (uint32_t s = shift_; s > 0; s -= Bits) slot = &own_inner(*slot)->children()[(i >> s) & kMask];
        auto* leaf = static_cast<Leaf*>(*slot);
        const size_t at = i & kMask;
        if (leaf->refs == 1) {
            leaf->items()[at] = std::move(value);
            return;
        }
        *slot = clone_leaf(leaf, leaf->count, at, &value);
        --leaf->refs;  // was shared, so it stays alive for its other owners
    }

    void push_back(T value) {
        if (!root_) {
            root_ = new_leaf(1);
        } else if (size_ == (size_t{1} << (shift_ + Bits))) {
            // Every slot is used: the old root becomes the first child of a new, higher root.
            Inner* top = new_inner(2);
            top->children()[0] = root_;
            top->count = 1;
            root_ = top;
            shift_ += Bits;
        }
        Header** slot = &root_;
        for (uint32_t s = shift_; s > 0; s -= Bits) {
            Inner* node = own_inner(*slot);
            const size_t at = (size_ >> s) & kMask;
            if (at == node->count) {
                if (node->count == node->capacity) {
                    node = grow_inner(node);
                    *slot = node;
                }
                node->children()[at] = (s == Bits) ? static_cast<Header*>(new_leaf(1)) : new_inner(1);
                ++node->count;
            }
            slot = &node->children()[at];
        }
        auto* leaf = static_cast<Leaf*>(*slot);
        if (leaf->refs != 1 || leaf->count == leaf->capacity) {
            const uint32_t cap = leaf->count < leaf->capacity
                                     ? leaf->capacity
                                     : static_cast<uint32_t>(std::min<size_t>(kWidth, size_t{leaf->count} * 2));
            Leaf* grown = clone_leaf(leaf, cap, kWidth, nullptr);
            release(leaf, 0);
            *slot = grown;
            leaf = grown;
        }
        new (leaf->items() + leaf->count) T(std::move(value));
        ++leaf->count;
        ++size_;
    }

    // Element-wise equality; identical roots and shared chunks are recognised by pointer.
    friend bool operator==(const PersistentVector& a, const PersistentVector& b) {
        if (a.size_ != b.size_) return false;
        if (a.root_ == b.root_) return true;
        if (a.shift_ != b.shift_) return std::equal(a.begin(), a.end(), b.begin());
        return nodes_equal(a.root_, b.root_, a.shift_);
    }

    // Feeds the size as one word, then every element in order (see feed_element above), the same
    // stream as hashing a plain sequence of the elements.
    template <class H>
    void feed(H& h) const {
        h.write_u64(static_cast<uint64_t>(size_));
        if (root_) feed_node(h, root_, shift_);
    }

    // Whether both vectors hold the very same tree (a cheap test for "unchanged since copied").
    bool same_root(const PersistentVector& o) const noexcept { return root_ == o.root_; }

    // Calls visit(first, items, count) for every leaf chunk of this vector that it does not share
    // with `base`, a vector of the same size, in index order: what a write since a copy of `base`
    // may have changed. Chunks are told apart by address, so one written back to equal values still
    // counts.
    template <class Visit>
    void for_each_chunk_not_in(const PersistentVector& base, Visit&& visit) const {
        HALVEX_ASSERT(base.size_ == size_);
        if (root_) visit_unshared(root_, base.root_, shift_, 0, visit);
    }

private:
    const Leaf* leaf_for(size_t i) const noexcept {
        const Header* n = root_;
        for (uint32_t s = shift_; s > 0; s -= Bits) n = static_cast<const Inner*>(n)->children()[(i >> s) & kMask];
        return static_cast<const Leaf*>(n);
    }

    static size_t leaf_bytes(uint32_t capacity) noexcept { return kItemsOffset + size_t{capacity} * sizeof(T); }
    static size_t inner_bytes(uint32_t capacity) noexcept {
        return kChildrenOffset + size_t{capacity} * sizeof(Header*);
    }
    static Leaf* new_leaf(uint32_t capacity) {
        void* mem = SizePool::allocate(leaf_bytes(capacity));
        auto* leaf = new (mem) Leaf;
        leaf->capacity = static_cast<uint16_t>(capacity);
        return leaf;
    }
    static Inner* new_inner(uint32_t capacity) {
        void* mem = SizePool::allocate(inner_bytes(capacity));
        auto* inner = new (mem) Inner;
        inner->capacity = static_cast<uint16_t>(capacity);
        return inner;
    }
    static void free_inner(Inner* inner) noexcept {
        const size_t bytes = inner_bytes(inner->capacity);
        inner->~Inner();
        SizePool::deallocate(inner, bytes);
    }
    // An exclusively owned inner node moved into a node with twice the room (at most kWidth); the
    // children keep their counts, the old node is freed.
    static Inner* grow_inner(Inner* node) {
        Inner* grown = new_inner(static_cast<uint32_t>(std::min<size_t>(kWidth, size_t{node->count} * 2)));
        grown->count = node->count;
        std::copy_n(node->children(), node->count, grown->children());
        free_inner(node);
        return grown;
    }
    static void free_leaf(Leaf* leaf) noexcept {
        const size_t bytes = leaf_bytes(leaf->capacity);
        std::destroy_n(leaf->items(), leaf->count);
        leaf->~Leaf();
        SizePool::deallocate(leaf, bytes);
    }
    // A fresh, exclusively owned copy of `src` with room for `capacity` elements; element `replace_at`
    // (if below src->count) is taken from `*replacement` instead of being copied.
    static Leaf* clone_leaf(const Leaf* src, uint32_t capacity, size_t replace_at, T* replacement) {
        Leaf* leaf = new_leaf(capacity);
        try {
            const T* from = src->items();
            T* to = leaf->items();
            for (uint32_t k = 0; k < src->count; ++k) {
                if (k == replace_at)
                    new (to + k) T(std::move(*replacement));
                else
                    new (to + k) T(from[k]);
                ++leaf->count;
            }
        } catch (...) {
            free_leaf(leaf);
            throw;
        }
        return leaf;
    }
    // Makes the inner node in `slot` exclusively owned (copying it if shared) and returns it.
    static Inner* own_inner(Header*& slot) {
        auto* node = static_cast<Inner*>(slot);
        if (node->refs == 1) return node;
        Inner* copy = new_inner(node->count);
        copy->count = node->count;
        for (uint32_t k = 0; k < node->count; ++k) {
            copy->children()[k] = node->children()[k];
            ++copy->children()[k]->refs;
        }
        --node->refs;
        slot = copy;
        return copy;
    }
    // Drops one reference; the depth is bounded by 64 / Bits, so the recursion is shallow.
    static void release(Header* n, uint32_t shift) noexcept {
        if (!n || --n->refs != 0) return;
        if (shift == 0) {
            free_leaf(static_cast<Leaf*>(n));
            return;
        }
        auto* inner = static_cast<Inner*>(n);
        // A shared child only loses a reference: tested here, without a call per child.
        for (uint32_t k = 0; k < inner->count; ++k)
            if (Header* child = inner->children()[k]; child->refs == 1) release(child, shift - Bits);
            else --child->refs;
        free_inner(inner);
    }
    template <class Visit>
    static void visit_unshared(const Header* n, const Header* base, uint32_t shift, size_t first, Visit& visit) {
        if (n == base) return;
        if (shift == 0) {
            visit(first, static_cast<const Leaf*>(n)->items(), static_cast<size_t>(n->count));
            return;
        }
        const auto* inner = static_cast<const Inner*>(n);
        const auto* other = static_cast<const Inner*>(base);
        // Shared children are skipped here, without a call per child.
        for (uint32_t k = 0; k < inner->count; ++k)
            if (inner->children()[k] != other->children()[k])
                visit_unshared(inner->children()[k], other->children()[k], shift - Bits,
                               first + (size_t{k} << shift), visit);
    }
    static bool nodes_equal(const Header* a, const Header* b, uint32_t shift) {
        if (a == b) return true;
        if (a->count != b->count) return false;
        if (shift == 0) {
            const T* x = static_cast<const Leaf*>(a)->items();
            const T* y = static_cast<const Leaf*>(b)->items();
            return std::equal(x, x + a->count, y);
        }
        const auto* ia = static_cast<const Inner*>(a);
        const auto* ib = static_cast<const Inner*>(b);
        for (uint32_t k = 0; k < ia->count; ++k)
            if (!nodes_equal(ia->children()[k], ib->children()[k], shift - Bits)) return false;
        return true;
    }
    template <class H>
    static void feed_node(H& h, const Header* n, uint32_t shift) {
        if (shift == 0) {
            const T* items = static_cast<const Leaf*>(n)->items();
            for (uint32_t k = 0; k < n->count; ++k) {
                if constexpr (requires { items[k].hash(h); })
                    items[k].hash(h);
                else
                    feed_element(h, items[k]);
            }
            return;
        }
        const auto* inner = static_cast<const Inner*>(n);
        for (uint32_t k = 0; k < inner->count; ++k) feed_node(h, inner->children()[k], shift - Bits);
    }

    Header* root_ = nullptr;
    size_t size_ = 0;
    uint32_t shift_ = 0;  // bit shift of the root level; 0 when the root is a leaf
};

}  // namespace halvex
