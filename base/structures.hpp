// Generic persistent and queue structures of the engine: PersistentList (a shared-tail stack),
// PersistentVector (a path-copying radix tree), MinMaxHeap (a double-ended priority queue) and
// BloomFilter (a seeded bit filter over 64-bit keys).
//
// Invariant that matters most: a node reachable from more than one handle is never written. The
// persistent structures use plain (non-atomic) intrusive counts because the whole engine runs on one
// thread under the interpreter lock; a count of 1 seen through an exclusively owned path means the
// node may be changed in place.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <functional>
#include <initializer_list>

#include "errors.hpp"

namespace halvex {

// ------------------------------------------------------------------------------------------------
// SizePool: small blocks by size class (8-byte steps up to kMaxBytes) from 32 KiB slabs, one class
// per slab. A search allocates and frees millions of blocks of a handful of sizes (path nodes,
// packed fluent values); the pool gives each exactly its size, with no per-block header, and frees
// in O(1). A slab whose blocks are all free goes back to the system (one empty slab per class is
// kept), so the memory of a finished search is available to any size again. Like the plain
// reference counts of the persistent structures, the pool relies on the engine's one thread: it has
// no lock. Larger blocks go to the global allocator. Throws std::bad_alloc when no slab can be had.
class SizePool {
public:
    static constexpr size_t kMaxBytes = 1024;

    static void* allocate(size_t bytes) {
        if (bytes > kMaxBytes) return ::operator new(bytes);
        return allocate_small(bytes);
    }
    static void deallocate(void* p, size_t bytes) noexcept {
        if (bytes > kMaxBytes) {
            ::operator delete(p);
            return;
        }
        deallocate_small(p, bytes);
    }
    // Slabs currently held, empty ones included.
    static size_t slab_count() noexcept;

private:
    static void* allocate_small(size_t bytes);
    static void deallocate_small(void* p, size_t bytes) noexcept;
};

// ------------------------------------------------------------------------------------------------
// ListSlot: how a PersistentList node holds its element together with the node's reference count.
// The default keeps the element as it is and hands out references. A type may specialise it to lay
// its fields out around the count (filling padding the element would otherwise leave); `get` may
// then return a value.
// The count is 32-bit: a node reachable 2^32 times would need more memory than any machine this
// runs on has.
template <class T>
struct ListSlot {
    T value;
    uint32_t refs = 1;

    template <class U>
    explicit ListSlot(U&& v) : value(std::forward<U>(v)) {}
    const T& get() const noexcept { return value; }
};

// PersistentList: an immutable singly linked list that grows at the head. Appending shares the whole
// existing list as the new node's tail, so copies and appends are O(1) and lists that branch from a
// common prefix share it. Walking goes newest to oldest; size() walks too, since a search keeps
// millions of nodes and a stored length would cost each of them.
template <class T>
class PersistentList {
    struct Node {
        Node* next;  // owned reference to the next-older node, or null
        ListSlot<T> slot;

        template <class U>
        Node(U&& v, Node* n) : next(n), slot(std::forward<U>(v)) {}

        // A search makes one node per applied event: they come from the pool, at their exact size.
        static void* operator new(size_t bytes) { return SizePool::allocate(bytes); }
        static void operator delete(void* p, size_t bytes) noexcept { SizePool::deallocate(p, bytes); }
    };

public:
    // A reference to the element, or the element itself when its slot packs it.
    using reference = decltype(std::declval<const ListSlot<T>&>().get());

    class iterator {
    public:
        // A packed slot hands out values, which the classic forward-iterator requirements do not
        // allow; such an iterator is a forward iterator in the C++20 sense only.
        using iterator_category =
            std::conditional_t<std::is_reference_v<PersistentList::reference>, std::forward_iterator_tag,
                               std::input_iterator_tag>;
        using iterator_concept = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = PersistentList::reference;

        iterator() = default;
        reference operator*() const { return node_->slot.get(); }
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
    reference front() const noexcept { return head_->slot.get(); }

    iterator begin() const noexcept { return iterator(head_); }
    iterator end() const noexcept { return iterator(nullptr); }

    // Whether both lists are the same chain (identical newest node), not an element comparison.
    bool same_nodes(const PersistentList& other) const noexcept { return head_ == other.head_; }

private:
    static void retain(Node* n) noexcept {
        if (n) ++n->slot.refs;
    }
    // Frees the nodes that this handle was the last owner of, walking the chain in a loop so that a
    // path of any length is released in constant stack space.
    static void release(Node* n) noexcept {
        while (n && --n->slot.refs == 0) {
            Node* next = n->next;
            delete n;
            n = next;
        }
    }

    Node* head_ = nullptr;
};

// ------------------------------------------------------------------------------------------------
// Hash feeding for PersistentVector::feed. An element type takes part either through a member
// `void hash(H&) const` or through a free `feed_element(H&, const T&)` found by argument-dependent
// lookup; integers are fed as one 64-bit word.
template <class H, std::integral I>
void feed_element(H& h, I value) {
    h.write_u64(static_cast<uint64_t>(value));
}

// PersistentVector: a fixed-shape radix tree of 2^Bits-way nodes over its elements. Copies share the
// root in O(1); a write copies only the nodes on the path to the touched leaf chunk that are shared
// with another vector and changes exclusively owned nodes in place. The tree shape depends only on
// the size (left-packed, leaves at one depth), so two vectors of one size can be compared chunk by
// chunk and chunks they share are skipped.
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
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned elements are not supported");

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
        : root_(std::exchange(o.root_, nullptr)), size_(std::exchange(o.size_, 0)), shift_(std::exchange(o.shift_, 0)) {}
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

private:
    const Leaf* leaf_for(size_t i) const noexcept {
        const Header* n = root_;
        for (uint32_t s = shift_; s > 0; s -= Bits) n = static_cast<const Inner*>(n)->children()[(i >> s) & kMask];
        return static_cast<const Leaf*>(n);
    }

    static Leaf* new_leaf(uint32_t capacity) {
        void* mem = ::operator new(kItemsOffset + size_t{capacity} * sizeof(T));
        auto* leaf = new (mem) Leaf;
        leaf->capacity = static_cast<uint16_t>(capacity);
        return leaf;
    }
    static Inner* new_inner(uint32_t capacity) {
        void* mem = ::operator new(kChildrenOffset + size_t{capacity} * sizeof(Header*));
        auto* inner = new (mem) Inner;
        inner->capacity = static_cast<uint16_t>(capacity);
        return inner;
    }
    static void free_inner(Inner* inner) noexcept {
        inner->~Inner();
        ::operator delete(inner);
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
        std::destroy_n(leaf->items(), leaf->count);
        leaf->~Leaf();
        ::operator delete(leaf);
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
        for (uint32_t k = 0; k < inner->count; ++k) release(inner->children()[k], shift - Bits);
        free_inner(inner);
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

// ------------------------------------------------------------------------------------------------
// MinMaxHeap: a double-ended priority queue in one array. Nodes on even levels (the root's) are no
// worse than everything below them, nodes on odd levels no better, so the best entry is the root and
// the worst is the root or one of its children. `Compare(a, b)` is true when a is better ("smaller").
// The operations only ever swap along tree paths, so a comparison that is not a strict weak order
// (NaN priorities) yields some order, never a broken array.
template <class T, class Compare = std::less<T>>
class MinMaxHeap {
public:
    MinMaxHeap() = default;
    explicit MinMaxHeap(Compare compare) : cmp_(std::move(compare)) {}

    size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    void reserve(size_t n) { items_.reserve(n); }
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

// ------------------------------------------------------------------------------------------------
// BloomFilter over 64-bit keys (the caller hashes its items). Sized from the expected item count n
// and false-positive rate p: m = ceil(-n ln p / (ln 2)^2) bits and k = round(m / n * ln 2) probes,
// derived from the key and the filter's seed by double hashing. The bit array comes from calloc, so
// even a filter of tens of megabytes costs nothing until its pages are first written.
class BloomFilter {
public:
    BloomFilter(uint64_t expected_items, double false_positive_rate, uint64_t seed) : seed_(seed) {
        HALVEX_ASSERT(false_positive_rate > 0.0 && false_positive_rate < 1.0);
        const double n = static_cast<double>(std::max<uint64_t>(expected_items, 1));
        const double ln2 = std::log(2.0);
        bits_ = std::max<uint64_t>(64, static_cast<uint64_t>(std::ceil(-n * std::log(false_positive_rate) / (ln2 * ln2))));
        hashes_ = static_cast<uint32_t>(std::max(1.0, std::round(static_cast<double>(bits_) / n * ln2)));
        words_.reset(static_cast<uint64_t*>(std::calloc((bits_ + 63) / 64, sizeof(uint64_t))));
        if (!words_) throw std::bad_alloc();
        seed2_ = mix(seed ^ 0x9e37'79b9'7f4a'7c15ULL);
    }

    // Sets the key's bits; true when all of them were set before (the key was probably inserted).
    bool insert(uint64_t key) noexcept {
        uint64_t h = mix(key ^ seed_);
        const uint64_t step = mix(h ^ seed2_) | 1;
        uint64_t missing = 0;
        for (uint32_t i = 0; i < hashes_; ++i, h += step) {
            const uint64_t bit = reduce(h);
            uint64_t& word = words_[bit >> 6];
            const uint64_t mask = uint64_t{1} << (bit & 63);
            missing |= ~word & mask;
            word |= mask;
        }
        return missing == 0;
    }

    bool contains(uint64_t key) const noexcept {
        uint64_t h = mix(key ^ seed_);
        const uint64_t step = mix(h ^ seed2_) | 1;
        for (uint32_t i = 0; i < hashes_; ++i, h += step) {
            const uint64_t bit = reduce(h);
            if (!(words_[bit >> 6] >> (bit & 63) & 1)) return false;
        }
        return true;
    }

    uint64_t bit_count() const noexcept { return bits_; }
    uint32_t hash_count() const noexcept { return hashes_; }

    // A fresh seed for one filter: 64 bits from the kernel's generator, mixed with a process-wide
    // seed drawn once, so filters of one process and of different processes probe differently.
    static uint64_t random_seed() {
        static const uint64_t process_seed = kernel_random();
        return mix(kernel_random() ^ std::rotl(process_seed, 29));
    }

    // A strong 64-bit finaliser: every input bit affects every output bit.
    static constexpr uint64_t mix(uint64_t x) noexcept {
        x ^= x >> 30;
        x *= 0xbf58'476d'1ce4'e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d0'49bb'1331'11ebULL;
        x ^= x >> 31;
        return x;
    }

private:
    struct FreeDeleter {
        void operator()(uint64_t* p) const noexcept { std::free(p); }
    };

    // Maps a uniform 64-bit value onto [0, bits_) without a division.
    uint64_t reduce(uint64_t h) const noexcept {
        return static_cast<uint64_t>((static_cast<unsigned __int128>(h) * bits_) >> 64);
    }

    static uint64_t kernel_random() {
        uint64_t value = 0;
        auto* out = reinterpret_cast<unsigned char*>(&value);
        size_t got = 0;
        while (got < sizeof value) {
            const ssize_t r = getrandom(out + got, sizeof value - got, 0);
            if (r > 0) {
                got += static_cast<size_t>(r);
            } else if (r < 0 && errno != EINTR) {
                // No kernel generator: the clock still gives a different seed per call.
                return mix(value ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
            }
        }
        return value;
    }

    std::unique_ptr<uint64_t[], FreeDeleter> words_;
    uint64_t bits_ = 0;
    uint64_t seed_ = 0;
    uint64_t seed2_ = 0;
    uint32_t hashes_ = 0;
};

}  // namespace halvex
