// PlanPath: appends share the tail and leave every earlier version intact, through copies, moves
// and in-place growth (the sanitizer build catches a node freed too early or never).
#include <gtest/gtest.h>

#include <iterator>
#include <utility>
#include <vector>

#include "base/state/plan_path.hpp"

using namespace halvex;

namespace {

std::vector<PlanStep> steps(PlanPathView p) { return {p.begin(), p.end()}; }

}  // namespace

TEST(PlanPath, AppendsShareTheTailAndKeepEveryVersion) {
    const PlanStep a{Action{1}, 0, 0};
    const PlanStep b{Action{uint64_t{1} << 40}, 2, 3};  // a wide node in the middle of the chain
    const PlanStep c{Action{3}, 4, 5};
    const PlanPath empty;
    PlanPath ab = empty.append(a).append(b);
    PlanPath abc = ab.append(c);
    const PlanPath aba = ab.view().append(a);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(steps(ab.view()), (std::vector<PlanStep>{b, a}));
    EXPECT_EQ(steps(abc.view()), (std::vector<PlanStep>{c, b, a}));
    EXPECT_EQ(steps(aba.view()), (std::vector<PlanStep>{a, b, a}));
    // Both branches continue from ab's very nodes.
    EXPECT_EQ(std::next(abc.begin()), ab.begin());
    EXPECT_EQ(std::next(aba.begin()), ab.begin());

    PlanPath copy = abc;
    EXPECT_TRUE(copy.same_nodes(abc.view()));
    const PlanPath& alias = copy;
    copy = alias;  // self-assignment keeps the chain alive
    PlanPath moved = std::move(copy);
    EXPECT_TRUE(copy.empty());
    moved.push_front(b);  // in place, on a shared chain: abc is untouched
    EXPECT_EQ(steps(moved.view()), (std::vector<PlanStep>{b, c, b, a}));
    EXPECT_EQ(steps(abc.view()), (std::vector<PlanStep>{c, b, a}));

    // Dropping handles frees only the nodes no one else holds.
    abc = PlanPath();
    ab = std::move(moved);
    EXPECT_EQ(ab.size(), 4u);
    EXPECT_EQ(ab.front(), b);
    EXPECT_EQ(steps(aba.view()), (std::vector<PlanStep>{a, b, a}));
    PlanPath shared(aba.view());
    EXPECT_TRUE(shared.same_nodes(aba.view()));
}
