// The id set against a plain set of the keys it holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "base/containers/id_hash_set.hpp"
#include "../random.hpp"

namespace halvex {
namespace {

using namespace halvex::testing;

// Ids name keys in an outside table, as a seen set's ids name states; equal keys are equal
// entries. A narrow hash (few distinct values) makes long probe sequences, full groups and
// overflow bits common.
struct Keys {
    std::vector<uint64_t> key;  // by id
    uint64_t hash_range;
};
struct KeyHash {
    const Keys* keys;
    size_t operator()(uint32_t id) const { return keys->key[id] % keys->hash_range; }
};
struct KeyEq {
    const Keys* keys;
    bool operator()(uint32_t a, uint32_t b) const { return keys->key[a] == keys->key[b]; }
};
using Set = IdHashSet<KeyHash, KeyEq>;

// A random stream of keys, many repeated, stored by find + insert_at (the seen set's single
// probe) or by insert, growing by place_into in slices as the seen set does: every answer agrees
// with an unordered_set of the keys held, through several growths, for a wide and a narrow hash.
TEST(IdHashSet, AgreesWithAPlainSet) {
    for (const uint64_t hash_range : {uint64_t{1} << 62, uint64_t{97}}) {
        SCOPED_TRACE(hash_range);
        Rng r(hash_range);
        Keys keys{{}, hash_range};
        Set set(KeyHash{&keys}, KeyEq{&keys});
        std::unordered_set<uint64_t> held;
        const int steps = hash_range < 1000 ? 3000 : 60000;
        for (int step = 0; step < steps; ++step) {
            const uint64_t key = r.below(static_cast<uint64_t>(steps));
            const auto id = static_cast<uint32_t>(keys.key.size());
            keys.key.push_back(key);
            const bool was_held = held.contains(key);
            if (set.full()) {
                Set grown(set.max_load() + 1, set.hash_function(), set.key_eq());
                EXPECT_EQ(grown.group_count(), 2 * set.group_count() + (set.group_count() == 0));
                size_t next = 0;
                while ((next = set.place_into(grown, next, 3)) < set.group_count()) {
                }
                ASSERT_EQ(grown.size(), set.size());
                set = std::move(grown);
            }
            if (r.chance(0.5)) {
                const Set::Lookup at = set.find(id);
                ASSERT_EQ(at.found, was_held) << "step " << step;
                if (!at.found) set.insert_at(at, id);
            } else {
                ASSERT_EQ(set.insert(id), !was_held) << "step " << step;
            }
            held.insert(key);
            ASSERT_EQ(set.size(), held.size());
            ASSERT_LE(set.size(), set.max_load());
        }
        size_t seen = 0;
        set.for_each([&](uint32_t id) {
            ++seen;
            EXPECT_TRUE(held.contains(keys.key[id]));
        });
        EXPECT_EQ(seen, held.size());
        set.clear();
        EXPECT_EQ(set.size(), 0u);
        EXPECT_FALSE(set.contains(uint32_t{0}));
    }
}

}  // namespace
}  // namespace halvex
