// The row codec, against the plain values it was given: over random states of every layout,
// packed from nothing or from a base, a row unpacks to the values it was packed from, two rows are
// equal exactly when their values are, a lookup packs what interning packs (or answers that a
// value was never met), and all of that holds across the widening of the codes.
#include "base/search/row_codec.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../random.hpp"
#include "../search_fixtures.hpp"
#include "random_states.hpp"

namespace halvex {
namespace {

using namespace halvex::testing;
using Packing = RowCodec::Packing;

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

        std::vector<State> plain;                       // the states packed, by position
        std::vector<std::vector<unsigned char>> rows;   // their rows
        RowCodec::Base base;
        const auto row_of = [&](const State& s, std::vector<unsigned char>& out) {
            out.assign(std::max<size_t>(1, codec.row_bytes()), 0);
            Packing packing = codec.pack(s, out.data(), base);
            if (packing == Packing::NeedsWideCodes) {
                // As a store does: every row held is rewritten, then the state is packed again.
                const uint32_t version = codec.layout_version();
                for (std::vector<unsigned char>& r : rows) {
                    std::vector<unsigned char> wide(std::max<size_t>(1, codec.wide_row_bytes()));
                    codec.widen_row(r.data(), wide.data());
                    r = std::move(wide);
                }
                codec.finish_widening();
                EXPECT_NE(codec.layout_version(), version);
                base = RowCodec::Base{};
                out.assign(std::max<size_t>(1, codec.row_bytes()), 0);
                packing = codec.pack(s, out.data(), base);
            }
            return packing;
        };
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
            const Packing packing = row_of(s, row);
            ASSERT_NE(packing, Packing::NeedsWideCodes);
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
            ASSERT_TRUE(codec.unpack(rows[k].data(), RowCodec::Base{}) == plain[k].value());
        if (seed % 3 == 0 && seed % 2 == 1) {
            EXPECT_GT(codec.layout_version(), 0u);  // mixed values outgrew two narrow codes
        }
    }
}

}  // namespace
}  // namespace halvex
