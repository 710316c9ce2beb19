// The one source of randomness of the randomised tests: Rng, a seeded 64-bit Mersenne twister with
// the draws the tests use. Every draw is a pure function of the seed and the draws before it, so a
// seed replays a case on every machine and run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>

namespace halvex::testing {

struct Rng {
    std::mt19937_64 gen;  // gen(): uniform over all 64-bit words
    explicit Rng(uint64_t seed) : gen(seed) {}
    // Uniform in 0 .. n-1 (n > 0).
    uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen); }
    // Uniform in lo .. hi.
    int64_t between(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(gen); }
    bool chance(double p) { return std::bernoulli_distribution(p)(gen); }
    // A uniformly random order of [first, last).
    template <class It>
    void shuffle(It first, It last) {
        std::shuffle(first, last, gen);
    }
};

}  // namespace halvex::testing
