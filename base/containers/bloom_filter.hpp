// BloomFilter over 64-bit keys (the caller hashes its items). Sized from the expected item count n
// and false-positive rate p: m = ceil(-n ln p / (ln 2)^2) bits and k = round(m / n * ln 2) probes,
// derived from the key and the filter's seed by double hashing. The bit array comes from calloc, so
// even a filter of tens of megabytes costs nothing until its pages are first written.
//
// Invariant that matters most: no false negatives; every key inserted is contained from then on.
#pragma once

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include <sys/random.h>

#include "base/errors.hpp"
#include "base/hash.hpp"

namespace halvex {

class BloomFilter {
public:
    // Destroying a filter frees its one bit array and nothing else, so any thread may do it at any
    // time (the release queue hands filters to a helper thread that holds no lock).
    static constexpr bool kDestroyableWithoutLock = true;

    BloomFilter(uint64_t expected_items, double false_positive_rate, uint64_t seed) : seed_(seed) {
        HALVEX_ASSERT(false_positive_rate > 0.0 && false_positive_rate < 1.0);
        const double n = static_cast<double>(std::max<uint64_t>(expected_items, 1));
        const double ln2 = std::log(2.0);
        bits_ = std::max<uint64_t>(
            64, static_cast<uint64_t>(std::ceil(-n * std::log(false_positive_rate) / (ln2 * ln2))));
        hashes_ = static_cast<uint32_t>(std::max(1.0, std::round(static_cast<double>(bits_) / n * ln2)));
        words_.reset(static_cast<uint64_t*>(std::calloc((bits_ + 63) / 64, sizeof(uint64_t))));
        if (!words_) throw std::bad_alloc();
        seed2_ = mix64(seed ^ 0x9e37'79b9'7f4a'7c15ULL);
    }

    // Sets the key's bits and answers whether all of them were set before, i.e. whether the key
    // was probably inserted already.
    bool insert_was_present(uint64_t key) noexcept {
        uint64_t h = mix64(key ^ seed_);
        const uint64_t step = mix64(h ^ seed2_) | 1;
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
        uint64_t h = mix64(key ^ seed_);
        const uint64_t step = mix64(h ^ seed2_) | 1;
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
        return mix64(kernel_random() ^ std::rotl(process_seed, 29));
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
                const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
                return mix64(value ^ static_cast<uint64_t>(ticks));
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
