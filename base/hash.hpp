// The engine's hashes. FxHasher is a deterministic, seedless word hash: the state is mixed with each
// 64-bit word in turn, so table layouts and iteration orders repeat from run to run. FxHash is the
// one table functor over it, for every key type: integers, text, any key that feeds its fields
// through a member `void hash(FxHasher&) const`, and sequences of such keys. mix64 is a strong
// finaliser for keys that are summed or probed rather than looked up in a table.
//
// Invariant that matters most: a key's hash depends only on the words it feeds, in order, so two
// key types that feed the same words hash alike and a table's iteration order is fixed by its keys.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ranges>
#include <string_view>

namespace halvex {

class FxHasher {
public:
    static constexpr uint64_t kSeed = 0x51'7c'c1'b7'27'22'0a'95ULL;

    void write_u64(uint64_t word) { hash_ = (std::rotl(hash_, 5) ^ word) * kSeed; }
    void write_u8(uint8_t byte) { write_u64(byte); }
    // A byte string is consumed in 8-byte words, then 4, 2 and 1-byte tails, like any byte stream.
    void write_bytes(const void* data, size_t len) {
        auto* p = static_cast<const unsigned char*>(data);
        while (len >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            write_u64(w);
            p += 8;
            len -= 8;
        }
        if (len >= 4) {
            uint32_t w;
            std::memcpy(&w, p, 4);
            write_u64(w);
            p += 4;
            len -= 4;
        }
        if (len >= 2) {
            uint16_t w;
            std::memcpy(&w, p, 2);
            write_u64(w);
            p += 2;
            len -= 2;
        }
        if (len >= 1) write_u64(*p);
    }
    uint64_t finish() const { return hash_; }

private:
    uint64_t hash_ = 0;
};

// A key that feeds its own fields into the hasher.
template <class K>
concept FxKey = requires(const K& key, FxHasher& h) { key.hash(h); };

// Hash functor of the flat maps and sets. An integer is one Fx word. Text is its bytes, then one
// 0xff word, so "ab" + "c" and "a" + "bc" differ when keys are fed in sequence; lookups by
// string_view need no string (the functor is transparent). The functor is deliberately not marked
// avalanching, so the tables post-mix it and the weak low bits of a single multiply do no harm.
struct FxHash {
    using is_transparent = void;

    template <std::integral I>
    size_t operator()(I key) const noexcept {
        FxHasher h;
        h.write_u64(static_cast<uint64_t>(key));
        return static_cast<size_t>(h.finish());
    }
    size_t operator()(std::string_view text) const noexcept {
        FxHasher h;
        h.write_bytes(text.data(), text.size());
        h.write_u8(0xff);
        return static_cast<size_t>(h.finish());
    }
    template <FxKey K>
    size_t operator()(const K& key) const {
        FxHasher h;
        key.hash(h);
        return static_cast<size_t>(h.finish());
    }
    // A sequence of such keys (an expression vector): its length, then every element in order.
    template <std::ranges::sized_range R>
        requires FxKey<std::ranges::range_value_t<R>>
    size_t operator()(const R& keys) const {
        FxHasher h;
        h.write_u64(static_cast<uint64_t>(std::ranges::size(keys)));
        for (const auto& key : keys) key.hash(h);
        return static_cast<size_t>(h.finish());
    }
};

// A strong 64-bit finaliser: every input bit affects every output bit.
constexpr uint64_t mix64(uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58'476d'1ce4'e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d0'49bb'1331'11ebULL;
    x ^= x >> 31;
    return x;
}

}  // namespace halvex
