// Random states of every layout a packed store meets, for the randomised tests of the row codec,
// the state tree and the slot pool: all Booleans, or Booleans beside numbers and objects, from
// small pools so that equal states recur, with values at the edges of the inline codes of every
// width, and integers of any magnitude, which make columns widen at different times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "base/state/search_state.hpp"
#include "../random.hpp"
#include "../search_fixtures.hpp"

namespace halvex::testing {

// A random value for a fluent of the given kind: 0 a Boolean, 1 anything (big and small integers,
// rationals, objects, Booleans), 2 a small integer, 3 an integer of a random magnitude up to 2^63.
inline N random_value(Rng& rng, int kind) {
    switch (kind) {
        case 0: return N::make_bool(rng.chance(0.5));
        case 1: {
            switch (rng.below(6)) {
                case 0: return N::make_int(BigInt("123456789012345678901234567890") + BigInt(static_cast<long>(rng.below(3))));
                case 1: return N::make_rational(BigRational(static_cast<long>(rng.below(3)) + 1, 7));
                case 2: return N::make_object(rng.chance(0.5) ? "truck" : "plane");
                case 3: {  // at and beyond the bounds of the integers coded inline, in 2, 4 and 8 bytes
                    constexpr int64_t k30 = int64_t{1} << 30, k62 = int64_t{1} << 62;
                    const int64_t edges[] = {16383, 16384, -16384, -16385, k30 - 1, k30, -k30, -k30 - 1,
                                             k62 - 1, k62, -k62, -k62 - 1};
                    return N::make_int(edges[rng.below(std::size(edges))]);
                }
                case 4: return N::make_bool(rng.chance(0.5));
                default: return N::make_int(rng.between(-3, 3));
            }
        }
        case 2: return N::make_int(rng.between(-2, 2));
        default: {
            // Mostly small, so that values recur; now and then any magnitude, rarely the largest.
            const uint64_t bits = rng.chance(0.7) ? 3 : rng.chance(0.9) ? rng.below(40) + 1 : 63;
            const int64_t v = rng.between(0, static_cast<int64_t>((uint64_t{1} << bits) - 1));
            return N::make_int(rng.chance(0.5) ? v : -v - 1);
        }
    }
}

// What a seed picks: every sixth a temporal store; 0 to 1100 fluents, all Booleans or (odd seeds)
// Booleans beside other values; and states of random values of those kinds.
struct RandomLayout {
    bool temporal;
    std::vector<int> kinds;  // per fluent, for random_value

    RandomLayout(uint64_t seed, Rng& rng)
        : temporal(seed % 6 == 5), kinds(std::vector<size_t>{0, 1, 9, 64, 70, 1100}[seed % 6]) {
        for (int& k : kinds) k = seed % 2 == 1 ? static_cast<int>(rng.below(4)) : 0;
    }
    State random_state(Rng& rng) const {
        std::vector<N> values;
        for (int k : kinds) values.push_back(random_value(rng, k));
        return State(std::span<const N>(values), std::nullopt);
    }
};

}  // namespace halvex::testing
