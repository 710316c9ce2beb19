// The Fx hash and the strong finaliser against fixed values: table iteration orders follow these
// functions, so any change to them shows here first. FxHash over each kind of key gives exactly the
// word stream that kind feeds, and text lookups need no string.
#include "base/hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/records/records.hpp"

namespace halvex {
namespace {

struct PairKey {
    uint64_t first;
    uint32_t second;
    void hash(FxHasher& h) const {
        h.write_u64(first);
        h.write_u64(second);
    }
};

TEST(FxHash, EveryKeyKindGivesItsFixedWordStream) {
    // Words: 7 | 3, 5 | 2, 3, 5, 8, 13 | the text's 8-, 4-, 2- and 1-byte words, then 0xff | 0xff.
    EXPECT_EQ(FxHash{}(uint64_t{7}), 0x3a69'4c02'11ee'4a13u);
    EXPECT_EQ(FxHash{}(7), 0x3a69'4c02'11ee'4a13u);  // any integer type is one 64-bit word
    EXPECT_EQ(FxHash{}(Action{7}), 0x3a69'4c02'11ee'4a13u);
    EXPECT_EQ(FxHash{}(PairKey{3, 5}), 0x3359'f8a5'6215'2317u);
    EXPECT_EQ(FxHash{}(std::vector<PairKey>{{3, 5}, {8, 13}}), 0x0644'08ac'1be6'3681u);  // length first
    EXPECT_EQ(FxHash{}(std::string_view("fifteen bytes!!")), 0x4aa0'b6e3'49f7'5946u);
    EXPECT_EQ(FxHash{}(std::string("fifteen bytes!!")), 0x4aa0'b6e3'49f7'5946u);
    EXPECT_EQ(FxHash{}(std::string_view()), 0x2b44'f56f'fae8'8a6bu);
    EXPECT_NE(FxHash{}(PairKey{3, 5}), FxHash{}(PairKey{5, 3}));
}

TEST(FxHash, TextKeysAreFoundByView) {
    boost::unordered_flat_map<std::string, int, FxHash, std::equal_to<>> map;
    map["open"] = 1;
    map["closed"] = 2;
    EXPECT_EQ(map.find(std::string_view("open"))->second, 1);
    EXPECT_EQ(map.find("closed")->second, 2);
    EXPECT_EQ(map.find(std::string_view("ope")), map.end());
}

TEST(Mix64, FixedValues) {
    EXPECT_EQ(mix64(0), 0u);
    EXPECT_EQ(mix64(1), 0x5692'161d'100b'05e5u);
    EXPECT_EQ(mix64(0x0123'4567'89ab'cdefu), 0xb2c0'58e4'ebb5'112cu);
}

}  // namespace
}  // namespace halvex
