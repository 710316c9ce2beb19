// The row codec, against the plain values it was given: over random states of every layout,
// packed from nothing or from a base, a row unpacks to the values it was packed from, two rows are
// equal exactly when their values are, a lookup packs what interning packs (or answers that a
// value was never met), and all of that holds across the widening of the codes.
#include "base/search/row_codec.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../random.hpp"
#include "../search_fixtures.hpp"
#include "random_states.hpp"

namespace halvex {
namespace {

using namespace halvex::testing;
using Packing = RowCodec::Packing;

// Rows held as a store holds them: when a value outgrows its column, every row held is rewritten
// in the widened layout, then the state is packed again.
struct HeldRows {
    RowCodec& codec;
    std::vector<std::vector<unsigned char>> rows;
    RowCodec::PackingBase base;

    Packing pack(const State& s, std::vector<unsigned char>& out) {
        out.assign(std::max<size_t>(1, codec.row_bytes()), 0);
        Packing packing = codec.pack(s, out.data(), base);
        while (packing == Packing::NeedsWiderCodes) {
            const uint32_t version = codec.layout_version();
            const size_t narrower = codec.row_bytes();
            RowCodec::Widening plan = codec.plan_widening();
            for (std::vector<unsigned char>& r : rows) {
                std::vector<unsigned char> wide(std::max<size_t>(1, plan.row_bytes()));
                codec.widen_row(plan, r.data(), wide.data());
                r = std::move(wide);
            }
            codec.finish_widening(std::move(plan));
            EXPECT_NE(codec.layout_version(), version);
            EXPECT_GT(codec.row_bytes(), narrower);
            base = RowCodec::PackingBase{};
            out.assign(std::max<size_t>(1, codec.row_bytes()), 0);
            packing = codec.pack(s, out.data(), base);
        }
        return packing;
    }
};

TEST(RowCodec, RowsSayTheValuesExactly) {
    for (uint64_t seed = 0; seed < 30; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        Rng rng(seed);
        const RandomLayout layout(seed, rng);
        if (layout.temporal) continue;  // temporal states are never packed
        const State first = layout.random_state(rng);
        if (!RowCodec::packs(false, first)) {
            EXPECT_GT(first.fluent_count(), State::Values::kFlatFluents);
            continue;
        }
        // A third of the seeds leave room for two interned values in 2-byte codes.
        RowCodec codec(seed % 3 == 0 ? 2 : size_t{1} << 15);
        codec.lay_out(first);

        std::vector<State> plain;  // the states packed, by position
        HeldRows held{codec, {}, {}};
        std::vector<std::vector<unsigned char>>& rows = held.rows;  // their rows
        RowCodec::PackingBase& base = held.base;
        for (int step = 0; step < 300; ++step) {
            // Mostly a successor of an earlier state, a few values changed; now and then one afresh.
            State s = plain.empty() || rng.chance(0.1) ? layout.random_state(rng)
                                                       : plain[rng.below(plain.size())].clone_for_child();
            const State fresh = layout.random_state(rng);
            for (size_t i = 0; i < s.fluent_count(); ++i)
                if (rng.chance(0.15)) s.set_value(i, fresh.fluent_value(i));
            if (s.fluent_count() > 0 && rng.chance(0.02)) s.set_value(0, N::make_int(99));  // a number where a Bool was

            // Looked up before it is interned: Unknown only when some value was never met.
            std::vector<unsigned char> looked(std::max<size_t>(1, codec.row_bytes()), 0);
            const Packing lookup = codec.pack_known(s, looked.data(), base);

            std::vector<unsigned char> row;
            const Packing packing = held.pack(s, row);
            ASSERT_NE(packing, Packing::NeedsWiderCodes);
            ASSERT_NE(packing, Packing::Unknown);
            if (packing == Packing::Unfit) {
                ASSERT_NE(lookup, Packing::Fits);
                continue;
            }
            if (lookup == Packing::Fits && looked.size() == row.size()) {
                ASSERT_EQ(looked, row);
            }
            ASSERT_TRUE(codec.unpack(row.data(), base) == s.value());
            // The next one is packed and unpacked from this one's row and values, as after an expansion.
            if (rng.chance(0.5)) codec.note_base(base, row.data(), s.value());

            // Equal rows exactly when equal values, against every row held.
            for (size_t k = 0; k < plain.size(); ++k)
                ASSERT_EQ(std::memcmp(rows[k].data(), row.data(), codec.row_bytes()) == 0,
                          plain[k].value() == s.value())
                    << "step " << step << " against " << k;
            plain.push_back(std::move(s));
            rows.push_back(std::move(row));
        }
        // Every row still unpacks to its values, in the layout now in force.
        for (size_t k = 0; k < plain.size(); ++k)
            ASSERT_TRUE(codec.unpack(rows[k].data(), RowCodec::PackingBase{}) == plain[k].value());
        if (seed % 3 == 0 && seed % 2 == 1) {
            // Mixed values outgrew two narrow codes, one column at a time and more than once.
            EXPECT_GE(codec.layout_version(), 3u);
        }
    }
}

// Which columns widen, and to what: a fluent whose values outrun its 2-byte codes widens alone
// (to 4 bytes, or to 8 for an integer beyond 4 bytes' inline range), the others keep 2 bytes; a
// fluent that shared the narrow indexes widens with it. Rows: a Boolean, then fluents a, b and c,
// with room for 16 interned values in 2-byte codes, so that a column that has interned two
// integers widens for a third. Every row held reads back after each case.
TEST(RowCodec, OnlyTheColumnsThatNeedItWiden) {
    constexpr int64_t k40 = int64_t{1} << 40;
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, int64_t>> a_and_b;  // c stays 0
        size_t row_bytes;                                  // 1 byte of bits, then the codes
        uint32_t widenings;
    };
    const Case cases[] = {
        {"a meets a third new integer", {{16384, 0}, {16385, 0}, {16386, 0}, {16385, 0}}, 1 + 4 + 2 + 2, 1},
        {"a meets an integer beyond 4 bytes", {{16384, 0}, {16385, 0}, {k40, 0}}, 1 + 8 + 2 + 2, 1},
        {"a widens twice", {{16384, 0}, {16385, 0}, {16386, 0}, {k40, 0}, {16384, 0}}, 1 + 8 + 2 + 2, 2},
        {"a and b both grow", {{16384, 20000}, {16385, 20001}, {16386, 20002}}, 1 + 4 + 4 + 2, 1},
        {"b reuses what a interned", {{16384, 0}, {16385, 16384}, {16386, 16385}, {16387, 16384}},
         1 + 4 + 2 + 2, 1},
        {"small numbers never widen", {{16383, -16384}, {-16384, 16383}, {0, 0}}, 1 + 2 + 2 + 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto state = [](int64_t a, int64_t b) {
            const N values[] = {N::make_bool(true), N::make_int(a), N::make_int(b), N::make_int(0)};
            return State(std::span<const N>(values), std::nullopt);
        };
        RowCodec codec(16);
        codec.lay_out(state(0, 0));
        HeldRows held{codec, {}, {}};
        std::vector<State> plain;
        for (const auto& [a, b] : c.a_and_b) {
            plain.push_back(state(a, b));
            std::vector<unsigned char> row;
            ASSERT_EQ(held.pack(plain.back(), row), Packing::Fits);
            held.rows.push_back(std::move(row));
        }
        EXPECT_EQ(codec.row_bytes(), c.row_bytes);
        EXPECT_EQ(codec.layout_version(), c.widenings);
        for (size_t k = 0; k < plain.size(); ++k) {
            ASSERT_TRUE(codec.unpack(held.rows[k].data(), RowCodec::PackingBase{}) == plain[k].value());
            std::vector<unsigned char> looked(codec.row_bytes());
            ASSERT_EQ(codec.pack_known(plain[k], looked.data(), RowCodec::PackingBase{}), Packing::Fits);
            ASSERT_EQ(looked, held.rows[k]);
        }
    }
}

}  // namespace
}  // namespace halvex
