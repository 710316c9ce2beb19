// The state store of the informed searches: dense ids in storing order, states that stay where
// they are while the store grows and shrinks, ids given back, the bound on the number of ids, and
// contents released while the id stays taken.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <vector>

#include "base/search/state_store.hpp"
#include "../search_fixtures.hpp"

namespace halvex {
namespace {

using namespace halvex::testing;

TEST(StateStore, IdsAreDenseAndStatesNeverMove) {
    StateStore store;
    std::vector<const State*> addresses;
    // Across several 1024-state blocks, giving back now and then as duplicates do.
    for (int64_t v = 0; v < 5000; ++v) {
        const StateId id = store.add(make_state(v));
        ASSERT_EQ(id, addresses.size());
        if (v % 3 == 2) {
            store.give_back(id);  // the next state takes the same id
            continue;
        }
        addresses.push_back(&store[id]);
    }
    ASSERT_EQ(store.size(), addresses.size());
    for (StateId id = 0; id < addresses.size(); ++id) {
        ASSERT_EQ(&store[id], addresses[id]);
        // Every third value was given back, so id k holds the k-th value kept.
        ASSERT_EQ(CounterSpace::value(store[id]), static_cast<int64_t>(id + id / 2));
    }

    // Releasing one state's contents leaves every other state as it was, and the id taken.
    store.release_contents(7);
    EXPECT_EQ(store.size(), addresses.size());
    EXPECT_EQ(CounterSpace::value(store[6]), 9);
    EXPECT_EQ(CounterSpace::value(store[8]), 12);
    EXPECT_EQ(store.add(make_state(-1)), addresses.size());

    // The release queue's way: newest first, down to nothing.
    while (!store.empty()) store.drop_one();
    EXPECT_EQ(store.add(make_state(0)), 0u);
}

TEST(StateStore, NoIdLeftIsAMemoryError) {
    // The full 32-bit bound cannot be stored in a test; a lowered one takes the same path.
    StateStore store(3);
    for (int64_t v = 0; v < 3; ++v) store.add(make_state(v));
    EXPECT_THROW(store.add(make_state(3)), std::bad_alloc);
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(CounterSpace::value(store[2]), 2);
    // A given-back id is free again.
    store.give_back(2);
    EXPECT_EQ(store.add(make_state(4)), 2u);
}

}  // namespace
}  // namespace halvex
