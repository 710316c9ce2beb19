// StateValues: building, copying on write, changing form, comparing and the hash keys.
#include "base/state/state_values.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "base/hash.hpp"

namespace halvex {

namespace {

// Keys go through a strong finaliser (mix64), so a sum of keys of different pairs does not cancel
// by accident.

uint64_t bool_key(uint64_t fluent, bool value) noexcept {
    // Doubling the fluent and adding the value gives each pair its own input before mixing: fluent
    // 3 with true gives 7, and fluent 4 with false gives 8.
    return mix64(fluent * 2 + static_cast<uint64_t>(value) + 0x9e37'79b9'7f4a'7c15ULL);
}

}  // namespace

uint64_t StateValues::key(uint64_t fluent, const ExpressionNode& value) {
    // Bools take bool_key, the same function compute_hash applies to packed bits. A Bool in a
    // general body therefore adds the same key as the same bit in a packed one.
    if (value.kind() == NodeKind::Bool) return bool_key(fluent, value.bool_value());
    FxHasher h;
    h.write_u64(fluent);
    value.hash(h);
    return mix64(h.finish() ^ 0x2545'f491'4f6c'dd1dULL);
}

// For example, 2000 fluents give chunk_count (2000 + 255) / 256 = 8 references of 4 bytes, rounded
// to (8 + 1) / 2 = 4 words. That makes a block of 8 + 32 = 40 bytes. The memset zeroes the words
// of a flat body, which keeps its unused tail bits clear.
StateValues::Body* StateValues::new_packed(size_t size) {
    const size_t bytes = packed_bytes(size);
    void* mem = SizePool::allocate(bytes);
    Body* b = new (mem) Body;
    b->packed_size = static_cast<uint32_t>(size);
    std::memset(words(b), 0, bytes - sizeof(Body));
    if (size > kFlatFluents) {
        uint32_t* c = chunks(b);
        const size_t n = chunk_count(size);
        // Setting every reference to kNone before allocating lets release free only the chunks
        // already obtained if an allocation throws partway.
        std::fill(c, c + n, Chunks::kNone);
        try {
            for (size_t k = 0; k < n; ++k) c[k] = pool().allocate();
        } catch (...) {
            release(b);  // the references not yet filled are kNone
            throw;
        }
    }
    return b;
}

// The caller must already own the body exclusively: the constructor's body is fresh, and assign
// calls own() first. Example: i = 700 lands in chunk 2, word (700 >> 6) % 4 = 2, bit 700 & 63 =
// 60.
uint64_t& StateValues::owned_word(size_t i) {
    if (flat()) return words(body_)[i >> 6];
    uint32_t& c = chunks(body_)[i / kChunkBits];
    if (pool().refs(c) != 1) {
        const uint32_t copy = pool().copy(c);
        pool().release(c);  // was shared, so it stays alive for its other owners
        c = copy;
    }
    return pool().words(c)[(i >> 6) % kChunkWords];
}

StateValues::GeneralBody* StateValues::new_general(General values) {
    void* mem = SizePool::allocate(sizeof(GeneralBody));
    auto* b = new (mem) GeneralBody;
    b->packed_size = kGeneral;
    b->values = std::move(values);
    return b;
}

// A null body comes from a moved-from handle. The block size is taken from packed_size before the
// header is destroyed, and kNone references left by a failed new_packed are skipped.
void StateValues::release(Body* b) noexcept {
    if (!b || --b->refs != 0) return;
    if (b->packed_size == kGeneral) {
        auto* g = static_cast<GeneralBody*>(b);
        g->~GeneralBody();
        SizePool::deallocate(g, sizeof(GeneralBody));
    } else {
        const size_t bytes = packed_bytes(b->packed_size);
        if (b->packed_size > kFlatFluents) {
            const uint32_t* c = chunks(b);
            for (size_t k = 0, n = chunk_count(b->packed_size); k < n; ++k)
                if (c[k] != Chunks::kNone) pool().release(c[k]);
        }
        b->~Body();
        SizePool::deallocate(b, bytes);
    }
}

StateValues::StateValues(std::span<const ExpressionNode> values) {
    const bool all_bool = std::all_of(values.begin(), values.end(),
                                      [](const ExpressionNode& n) { return n.kind() == NodeKind::Bool; });
    // The size check keeps packed_size from ever equalling the kGeneral marker. An empty span
    // passes all_of and becomes a packed body of 0 fluents, an 8-byte header alone.
    if (all_bool && values.size() < kGeneral) {
        body_ = new_packed(values.size());
        for (size_t i = 0; i < values.size(); ++i)
            if (values[i].bool_value()) owned_word(i) |= uint64_t{1} << (i & 63);
    } else {
        body_ = new_general(General(values.begin(), values.end()));
    }
}

// A general body is checked in full before anything is written, so a false result leaves `out`
// untouched.
bool StateValues::copy_bits(unsigned char* out) const {
    const size_t n = size();
    const size_t bytes = (n + 7) / 8;
    if (!packed()) {
        for (const ExpressionNode& v : general())
            if (v.kind() != NodeKind::Bool) return false;
        std::memset(out, 0, bytes);
        size_t i = 0;
        for (const ExpressionNode& v : general()) {
            if (v.bool_value()) out[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
            ++i;
        }
        return true;
    }
    // Words are little-endian in memory, so their bytes are the bits in fluent order.
    static_assert(std::endian::native == std::endian::little);
    if (bytes == 0) return true;
    if (flat()) {
        std::memcpy(out, words(body_), bytes);
        return true;
    }
    // Each chunk gives at most 32 bytes. For 2000 fluents, 250 bytes come as seven chunks of 32,
    // then 26 from the eighth.
    for (size_t k = 0, at = 0; at < bytes; ++k) {
        const size_t take = std::min(bytes - at, kChunkWords * sizeof(uint64_t));
        std::memcpy(out + at, pool().words(chunks(body_)[k]), take);
        at += take;
    }
    return true;
}

StateValues StateValues::from_bits(size_t size, const unsigned char* bits) {
    StateValues values(new_packed(size));
    const size_t bytes = (size + 7) / 8;
    if (bytes == 0) return values;
    if (values.flat()) {
        std::memcpy(words(values.body_), bits, bytes);
        return values;
    }
    for (size_t k = 0, at = 0; at < bytes; ++k) {
        const size_t take = std::min(bytes - at, kChunkWords * sizeof(uint64_t));
        std::memcpy(pool().words(chunks(values.body_)[k]), bits + at, take);
        at += take;
    }
    return values;
}

// Both branches produce a wrapping sum of the same per-pair keys, so equal values hash equally
// whatever their form.
uint64_t StateValues::compute_hash() const {
    uint64_t hash = 0;
    if (packed()) {
        for (size_t i = 0, n = size(); i < n; ++i) hash += bool_key(i, bit(i));
        return hash;
    }
    size_t i = 0;
    for (const ExpressionNode& v : general()) hash += key(i++, v);
    return hash;
}

StateValues::const_iterator StateValues::begin() const {
    // Only one of the three sources is set, matching the order in which operator* tests them.
    // end() sets only index_ because iterator equality compares the index alone.
    const_iterator it;
    if (!packed())
        it.general_ = general().begin();
    else if (flat())
        it.packed_ = words(body_);
    else
        it.chunked_ = this;
    return it;
}

StateValues::const_iterator StateValues::end() const {
    const_iterator it;
    it.index_ = size();
    return it;
}

// The memcpy also copies the header, so refs must be reset. A chunked copy holds the same chunk
// references and retains each one; owned_word later copies just the chunk it writes. A general
// copy takes a second handle to the same vector.
void StateValues::own() {
    if (body_->refs == 1) return;
    Body* copy;
    if (packed()) {
        // A flat body is copied whole; a chunked one copies its references and shares every chunk.
        const size_t bytes = packed_bytes(body_->packed_size);
        copy = static_cast<Body*>(SizePool::allocate(bytes));
        std::memcpy(static_cast<void*>(copy), body_, bytes);
        copy->refs = 1;
        if (!flat())
            for (size_t k = 0, n = chunk_count(body_->packed_size); k < n; ++k) pool().retain(chunks(copy)[k]);
    } else {
        copy = new_general(general());
    }
    --body_->refs;  // was shared, so it stays alive for its other owners
    body_ = copy;
}

void StateValues::to_general() {
    // The values are gathered before the release because the iterators read through body_.
    General values(begin(), end());
    GeneralBody* g = new_general(std::move(values));
    release(body_);
    body_ = g;
}

void StateValues::assign(size_t i, const ExpressionNode& value) {
    HALVEX_ASSERT(i < size());
    // A non-Bool written into a packed body first turns it general, then falls through to the
    // general write below.
    if (packed() && value.kind() != NodeKind::Bool) to_general();
    if (packed()) {
        // Returning when the bit already matches avoids copying a shared body for nothing. Past
        // this check the bit differs, so XOR flips it.
        if (bit(i) == value.bool_value()) return;
        own();
        owned_word(i) ^= uint64_t{1} << (i & 63);
        return;
    }
    own();
    static_cast<GeneralBody*>(body_)->values.set(i, value);
}

uint64_t StateValues::set(size_t i, const ExpressionNode& value) {
    // A Bool's key is the same in either form, so the change can be taken before the write.
    const uint64_t change = key(i, value) - key(i, (*this)[i]);
    assign(i, value);
    return change;
}

bool StateValues::equal_mixed(const StateValues& a, const StateValues& b) {
    // Vector equality skips subtrees the two vectors share.
    if (!a.packed() && !b.packed()) return a.general() == b.general();
    if (a.packed() && b.packed()) {
        // Both chunked (one size, one form): shared chunks are skipped.
        if (a.body_->packed_size != b.body_->packed_size) return false;
        const uint32_t* x = chunks(a.body_);
        const uint32_t* y = chunks(b.body_);
        for (size_t k = 0, n = chunk_count(a.body_->packed_size); k < n; ++k) {
            if (x[k] == y[k]) continue;
            const uint64_t* xw = pool().words(x[k]);
            if (!std::equal(xw, xw + kChunkWords, pool().words(y[k]))) return false;
        }
        return true;
    }
    if (a.size() != b.size()) return false;
    // Mixed forms compare node by node, since packed reads give Bool nodes.
    return std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace halvex
