// PersistentList: appends share the tail and keep every version; releasing a long chain does not
// recurse.
#include "base/containers/persistent_list.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "tracked.hpp"

namespace halvex {
namespace {

using testing::Tracked;

template <class L>
std::vector<int> list_values(const L& list) {
    std::vector<int> out;
    for (const auto& x : list) out.push_back(x.v);
    return out;
}

TEST(PersistentList, AppendsShareTheTailAndKeepEveryVersion) {
    Tracked::live = 0;
    {
        PersistentList<Tracked> empty;
        EXPECT_TRUE(empty.empty());
        EXPECT_EQ(empty.size(), 0u);
        EXPECT_EQ(empty.begin(), empty.end());

        auto abc = empty.append(Tracked(1)).append(Tracked(2)).append(Tracked(3));
        auto left = abc.append(Tracked(10));
        auto right = abc.append(Tracked(20));

        EXPECT_TRUE(empty.empty());
        EXPECT_EQ(list_values(abc), (std::vector<int>{3, 2, 1}));
        EXPECT_EQ(list_values(left), (std::vector<int>{10, 3, 2, 1}));
        EXPECT_EQ(list_values(right), (std::vector<int>{20, 3, 2, 1}));
        EXPECT_EQ(left.size(), 4u);
        EXPECT_EQ(left.front().v, 10);
        // Shared tail: five nodes in total, not eleven.
        EXPECT_EQ(Tracked::live, 5);
        // The shared tail is one chain, not a copy.
        EXPECT_EQ(&*std::next(left.begin()), &*std::next(right.begin()));

        // Dropping the common parent handle keeps the tail alive for both children.
        abc = PersistentList<Tracked>();
        left = right;  // left's own head is freed; right keeps its nodes
        EXPECT_EQ(Tracked::live, 4);
        EXPECT_EQ(list_values(left), (std::vector<int>{20, 3, 2, 1}));
        auto moved = std::move(right);
        EXPECT_TRUE(right.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
        left = left;                 // self-assignment keeps the chain
        EXPECT_EQ(list_values(left), list_values(moved));
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(PersistentList, ReleasingAMillionNodeChainDoesNotRecurse) {
    Tracked::live = 0;
    {
        PersistentList<Tracked> list;
        for (int i = 0; i < 1'000'000; ++i) list = list.append(Tracked(i));
        auto branch = list.append(Tracked(-1));
        EXPECT_EQ(branch.size(), 1'000'001u);
        list = PersistentList<Tracked>();  // still shared by branch: nothing freed
        EXPECT_EQ(Tracked::live, 1'000'001);
    }  // last handle: the whole chain goes in one loop
    EXPECT_EQ(Tracked::live, 0);
}

}  // namespace
}  // namespace halvex
