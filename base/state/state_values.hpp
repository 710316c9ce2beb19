// StateValues: the fluent values of a state, one constant node per fluent, in one of two forms
// behind one shared, reference-counted body.
// - Packed: every value is a Bool, one bit per fluent. The common grounded task stores a state in
//   a few words, and reads hand out the static Bool(true)/Bool(false) nodes. Up to kFlatFluents
//   fluents the words sit in the body itself; beyond that the body holds 32-bit references to
//   shared chunks of kChunkWords words (base/containers/chunk_pool.hpp), and a write copies only the body's
//   references and the touched chunk.
// - General: a persistent vector of nodes (numbers, objects, Bools), shared chunk by chunk.
// A first state is packed when all its values are Bools. Writing anything else into a packed body
// (a malformed task may assign a number to a fluent it declared Boolean) turns that body general
// for good; nothing else changes form.
//
// Invariants that matter most:
// - The form is invisible: equality is node by node whatever the forms, and reads give nodes equal
//   to what was written.
// - The hash is the wrapping sum of one key per (fluent, value) pair, so equal values have equal
//   hashes in either form. The body does not store it: every write returns the change it makes to
//   the sum, and the owner (the state) keeps the sum up to date in O(1).
// - A body reachable from more than one handle is never written; a write to a shared body copies it
//   first (a packed body whole, a general one by sharing its vector and copying the touched path).
// - Unused bits of the last packed word are zero, so packed bodies compare word by word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <utility>

#include "base/containers/chunk_pool.hpp"
#include "base/expressions/expressions.hpp"
#include "base/containers/persistent_vector.hpp"
#include "base/containers/size_pool.hpp"

namespace halvex {

class StateValues {
    struct Body {
        uint32_t refs = 1;
        uint32_t packed_size = 0;  // fluent count of a packed body; kGeneral for a general one
    };
    static_assert(sizeof(Body) == 8);
    // A packed body's words follow its header in the same block: (packed_size + 63) / 64 of them.
    static const uint64_t* words(const Body* b) noexcept {
        return reinterpret_cast<const uint64_t*>(reinterpret_cast<const char*>(b) + sizeof(Body));
    }
    static uint64_t* words(Body* b) noexcept {
        return reinterpret_cast<uint64_t*>(reinterpret_cast<char*>(b) + sizeof(Body));
    }

public:
    // Four-wide nodes keep the copy a write makes small (see the State header).
    using General = PersistentVector<ExpressionNode, 2>;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = ExpressionNode;
        using difference_type = std::ptrdiff_t;
        using pointer = const ExpressionNode*;
        using reference = const ExpressionNode&;

        const_iterator() = default;
        reference operator*() const {
            if (packed_) return bool_node(packed_[index_ >> 6] >> (index_ & 63) & 1);
            if (chunked_) return bool_node(chunked_->bit(index_));
            return *general_;
        }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            ++index_;
            if (!packed_ && !chunked_) ++general_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }

    private:
        friend class StateValues;
        const uint64_t* packed_ = nullptr;      // the words of a flat packed body, else null
        const StateValues* chunked_ = nullptr;  // the values, when their body is chunked
        General::const_iterator general_;
        size_t index_ = 0;
    };
    using iterator = const_iterator;
    using value_type = ExpressionNode;

    StateValues() : StateValues(std::span<const ExpressionNode>{}) {}
    explicit StateValues(std::span<const ExpressionNode> values);
    StateValues(std::initializer_list<ExpressionNode> values)
        : StateValues(std::span<const ExpressionNode>(values.begin(), values.size())) {}
    StateValues(const StateValues& o) noexcept : body_(o.body_) { ++body_->refs; }
    StateValues(StateValues&& o) noexcept : body_(std::exchange(o.body_, nullptr)) {}
    StateValues& operator=(const StateValues& o) noexcept {
        StateValues copy(o);
        std::swap(body_, copy.body_);
        return *this;
    }
    StateValues& operator=(StateValues&& o) noexcept {
        StateValues taken(std::move(o));
        std::swap(body_, taken.body_);
        return *this;
    }
    ~StateValues() { release(body_); }

    size_t size() const noexcept { return packed() ? body_->packed_size : general().size(); }
    bool empty() const noexcept { return size() == 0; }
    // Packed bodies up to this many fluents hold their words; larger ones share chunks.
    static constexpr uint32_t kFlatFluents = 1024;
    static constexpr size_t kChunkWords = 4;

    // Unchecked: `i` must be below size().
    const ExpressionNode& operator[](size_t i) const noexcept {
        if (packed()) return bool_node(bit(i));
        return general()[i];
    }
    // Whether value `i` (below size()) is Bool(value).
    bool is_bool(size_t i, bool value) const noexcept {
        if (packed()) return bit(i) == value;
        const ExpressionNode& n = general()[i];
        return n.kind() == NodeKind::Bool && n.bool_value() == value;
    }

    const_iterator begin() const;
    const_iterator end() const;

    // Replaces value `i` (below size()), copying a shared body first. Returns what the write adds
    // to the hash (wrapping; 0 when the value was already there).
    [[nodiscard]] uint64_t set(size_t i, const ExpressionNode& value);
    // The same write, for values whose hash nobody keeps: nothing is hashed.
    void assign(size_t i, const ExpressionNode& value);

    // The values as bits, fluent i at bit i % 8 of byte i / 8, in (size() + 7) / 8 bytes: false when
    // some value is not a Bool (nothing is written then). A packed body copies its words.
    bool copy_bits(unsigned char* out) const;
    // The same for flat packed values of exactly `size` fluents, inline; false (nothing written)
    // for any other values.
    bool copy_flat_bits(unsigned char* out, size_t size) const noexcept {
        if (!body_ || body_->packed_size != size || size > kFlatFluents) return false;
        std::memcpy(out, words(body_), (size + 7) / 8);
        return true;
    }
    // Packed values of `size` fluents read from such bits (the bits beyond `size` must be clear).
    static StateValues from_bits(size_t size, const unsigned char* bits);

    // Calls visit(first, nodes, count) for runs of values that may differ from `base`'s, covering
    // every value that does (when both are general and of one size: the chunks not shared with it;
    // otherwise all values, one at a time). Reads only; the nodes live as long as these values.
    template <class Visit>
    void for_each_possibly_changed(const StateValues& base, Visit&& visit) const {
        if (!packed() && !base.packed() && general().size() == base.general().size()) {
            general().for_each_chunk_not_in(base.general(), visit);
            return;
        }
        size_t i = 0;
        for (const ExpressionNode& v : *this) visit(i++, &v, size_t{1});
    }

    // The sum of the (fluent, value) keys, computed from scratch: O(size()).
    uint64_t compute_hash() const;
    // Whether both handles share one body (a cheap test for "unchanged since copied").
    bool same_root(const StateValues& o) const noexcept { return body_ == o.body_; }
    // The body's address, as an identity only: equal while both handles share one body.
    const void* identity() const noexcept { return body_; }
    bool is_packed() const noexcept { return packed(); }
    // Inline for the common case of the seen sets: a shared body, or two flat packed bodies
    // compared word by word.
    friend bool operator==(const StateValues& a, const StateValues& b) {
        if (a.body_ == b.body_) return true;
        if (a.flat() && b.flat()) {
            if (a.body_->packed_size != b.body_->packed_size) return false;
            const uint64_t* x = words(a.body_);
            const uint64_t* y = words(b.body_);
            for (size_t w = 0, n = packed_words(a.body_->packed_size); w < n; ++w)
                if (x[w] != y[w]) return false;
            return true;
        }
        return equal_mixed(a, b);
    }

    // The key a (fluent, value) pair adds to the hash.
    static uint64_t key(uint64_t fluent, const ExpressionNode& value);

    static const ExpressionNode& bool_node(bool b) noexcept {
        static const ExpressionNode nodes[2] = {ExpressionNode::make_bool(false), ExpressionNode::make_bool(true)};
        return nodes[b];
    }

private:
    static constexpr uint32_t kGeneral = UINT32_MAX;
    struct GeneralBody : Body {
        General values;
    };

    static constexpr size_t kChunkBits = kChunkWords * 64;
    using Chunks = ChunkPool<kChunkWords>;
    static inline constinit ImmortalChunkPool<kChunkWords> chunk_pool_;
    static Chunks& pool() noexcept { return chunk_pool_.pool; }

    bool packed() const noexcept { return body_->packed_size != kGeneral; }
    bool flat() const noexcept { return body_->packed_size <= kFlatFluents; }
    const General& general() const noexcept { return static_cast<const GeneralBody*>(body_)->values; }
    // The chunk references of a chunked body, in the block right behind its header.
    static const uint32_t* chunks(const Body* b) noexcept {
        return reinterpret_cast<const uint32_t*>(reinterpret_cast<const char*>(b) + sizeof(Body));
    }
    static uint32_t* chunks(Body* b) noexcept {
        return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(b) + sizeof(Body));
    }
    // Value `i` of a packed body.
    bool bit(size_t i) const noexcept {
        if (flat()) return words(body_)[i >> 6] >> (i & 63) & 1;
        return pool().words(chunks(body_)[i / kChunkBits])[(i >> 6) % kChunkWords] >> (i & 63) & 1;
    }

    static size_t packed_words(size_t size) noexcept { return (size + 63) / 64; }
    static size_t chunk_count(size_t size) noexcept { return (size + kChunkBits - 1) / kChunkBits; }
    // Bytes of a packed body's block: its words, or its chunk references (a whole number of words,
    // so the block's size class is a multiple of 8).
    static size_t packed_bytes(size_t size) noexcept {
        const size_t word_count = size <= kFlatFluents ? packed_words(size) : (chunk_count(size) + 1) / 2;
        return sizeof(Body) + word_count * sizeof(uint64_t);
    }
    // A packed body of `size` fluents, all false.
    static Body* new_packed(size_t size);
    // The word holding value `i` of an exclusively owned packed body, its chunk made exclusive too.
    uint64_t& owned_word(size_t i);
    static GeneralBody* new_general(General values);
    static void release(Body* b) noexcept;
    explicit StateValues(Body* body) noexcept : body_(body) {}
    // Equality when at least one side is general or chunked.
    static bool equal_mixed(const StateValues& a, const StateValues& b);
    // Makes the body exclusively owned, copying it when shared.
    void own();
    // Turns a packed body into a general one with the same values.
    void to_general();

    Body* body_;
};

}  // namespace halvex
