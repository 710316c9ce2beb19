// RowCodec: how a state's fluent values become a row of bytes and back, for the packed stores of
// a search (StateTree, SlotPool). A row holds the Booleans as bits, then every other value as a
// code in its fluent's column: integers within the column's inline range as themselves, anything
// else interned per search (InternedValues). Each column has its own width, 2 bytes at first; a
// column widens only when a value it meets has no code of its width (its index is past the 32768
// that 2 bytes hold, or it is one more integer beyond the inline range of a column that has
// interned 4096 values): to 4 bytes (integers from -2^30 to 2^30 - 1 inline, and any interned
// index), or to 8 for an integer beyond that (from -2^62 to 2^62 - 1 inline, so that a fluent
// whose numbers keep growing stops interning them).
//
// Invariants that matter most:
// - Two rows of one layout are equal byte for byte exactly when the values are equal: in a column
//   a value has one code (interning is by node equality, an integer is inline wherever its column's
//   width holds it and interned only where it does not, and widening turns the interned integers
//   that the new width holds into inline codes), and unused bits are clear. The interned values are
//   shared by every column, whatever its width: an index that a narrow column cannot hold names a
//   value that no row holds in that column.
// - pack() writes the codec (it interns, and notes which columns a value outgrew); a lookup
//   (pack_known) and every other const method read it alone, so lookups from several places
//   cannot disturb each other. A row is written into memory the caller owns.
// - Widening changes the layout (layout_version()): rows packed before it are not rows of the new
//   layout until widen_row rewrote them, and their keys change.
// - The layout is fixed by the first state: a later state whose values do not fit it (another
//   fluent count, a number where a Boolean was, a value without a code past 2^31 interned) packs
//   as Unfit, and its owner keeps it whole.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/hash.hpp"
#include "base/search/interned_values.hpp"
#include "base/search/release_queue.hpp"
#include "base/state/search_state.hpp"

namespace halvex {

class RowCodec {
public:
    enum class Packing {
        Fits,
        Unfit,             // the values do not fit the layout
        Unknown,           // a lookup met a value without a code: no row holds it
        NeedsWiderCodes,   // a value has no code in its column's width: widen, then pack again
    };

    // The values of the state last rebuilt for expansion, beside its row: the next rows packed (its
    // successors') start from it and re-encode only the chunks of values generation wrote, and the
    // next state rebuilt is made from it by writing what differs (mixed layouts only).
    struct PackingBase {
        std::optional<State::Values> values;
        std::vector<unsigned char> row;
    };

    // `max_narrow_interned` lowers the number of interned values that 2-byte codes hold (a test
    // sees the codes widen without interning 32768 values).
    explicit RowCodec(size_t max_narrow_interned = size_t{1} << 15);
    RowCodec(RowCodec&&) noexcept;
    RowCodec& operator=(RowCodec&&) noexcept;
    ~RowCodec();

    // Whether a search's states are worth packing, given its first state: not in a temporal task
    // (a network says what no row can), nor beyond a thousand Booleans, whose states share their
    // unchanged chunks of bits and cost less whole than as rows of every bit.
    static bool packs(bool temporal, const State& first);

    // Lays rows out after the first state: a bit per Boolean, a 2-byte code per other value.
    void lay_out(const State& first);
    size_t row_bytes() const noexcept { return row_bytes_; }
    bool all_bool() const noexcept { return all_bool_; }

    // Most states of an all-Boolean task are a flat row of bits, copied as is.
    bool copy_flat(const State& state, unsigned char* out) const {
        return all_bool_ && state.value().copy_flat_bits(out, fluents_);
    }
    // Writes the row of `state` into `out`, interning the values met for the first time; from
    // `base` (when its values are set) only what may differ from it is encoded again. On
    // NeedsWiderCodes the codec has noted the columns to widen (plan_widening).
    Packing pack(const State& state, unsigned char* out, const PackingBase& base);
    // The same without interning: a value never met packs as Unknown.
    Packing pack_known(const State& state, unsigned char* out, const PackingBase& base) const;
    // The values of a row, from `base` where little differs.
    State::Values unpack(const unsigned char* row, const PackingBase& base) const {
        if (all_bool_) return State::Values::from_bits(fluents_, row);
        return unpack_mixed(row, base);
    }
    // Notes `values` and their row as the base (mixed layouts; all-Boolean rows need none).
    void note_base(PackingBase& base, const unsigned char* row, const State::Values& values) const {
        if (all_bool_) return;
        base.row.assign(row, row + row_bytes_);
        base.values = values;
    }

    // Widening, after pack() answered NeedsWiderCodes: plan_widening() gives the layout with the
    // columns that need it widened; the caller rewrites each row it holds with widen_row (from the
    // layout in force into the planned one), then adopts the plan with finish_widening. Until then
    // the codec packs and reads rows of the layout in force.
    class Widening;
    Widening plan_widening() const;
    void widen_row(const Widening& plan, const unsigned char* from, unsigned char* to) const;
    void finish_widening(Widening&& plan) noexcept;
    // Changes at each widening: rows packed before it are not rows of the layout any more.
    uint32_t layout_version() const noexcept { return layout_version_; }

    // The 32-bit hash of a row, which seen sets read instead of the row.
    uint32_t key(const unsigned char* row) const noexcept { return key_of(row, row_bytes_); }
    static uint32_t key_of(const unsigned char* row, size_t bytes) noexcept {
        FxHasher h;
        h.write_bytes(row, bytes);
        const uint64_t full = h.finish();
        return static_cast<uint32_t>(full ^ (full >> 32));
    }

    // The interned values go to the release queue, a slice at a time; the layout stays.
    void hand_over(ReleaseQueue& queue) noexcept;
    // Forgets the interned values, keeping their room; the layout stays.
    void clear() noexcept;

private:
    // The codes of one width in bytes, read and written unaligned. A small integer is its own code,
    // odd; an interned value's index is doubled.
    template <size_t kBytes>
    struct Codes {
        using Code = std::conditional_t<kBytes == 2, uint16_t, std::conditional_t<kBytes == 4, uint32_t, uint64_t>>;
        // Integers from -kInlineBound to kInlineBound - 1 are their own codes.
        static constexpr int64_t kInlineBound = int64_t{1} << (kBytes * 8 - 2);

        static uint64_t read(const unsigned char* at) noexcept {
            Code code;
            std::memcpy(&code, at, sizeof code);
            return code;
        }
        static void write(unsigned char* at, uint64_t code) noexcept {
            const auto c = static_cast<Code>(code);
            std::memcpy(at, &c, sizeof c);
        }
        // The integer an odd code holds.
        static int64_t small_of(uint64_t code) noexcept {
            return static_cast<int64_t>(static_cast<std::make_signed_t<Code>>(static_cast<Code>(code))) >> 1;
        }
        static bool holds_inline(int64_t v) noexcept { return v >= -kInlineBound && v < kInlineBound; }
        // The code of a small integer, which is never interned (none for any other value).
        static std::optional<uint64_t> inline_code(const ExpressionNode& value) noexcept {
            if (value.kind() != NodeKind::Int || !value.int_is_small()) return std::nullopt;
            const int64_t v = value.small_int();
            if (!holds_inline(v)) return std::nullopt;
            return static_cast<Code>((static_cast<uint64_t>(v) << 1) | 1u);
        }
    };
    // A column's width as a class: 0 for 2 bytes, 1 for 4, 2 for 8.
    static constexpr size_t width_bytes(unsigned width) noexcept { return size_t{2} << width; }
    template <class Visit>
    static decltype(auto) with_width(unsigned width, Visit&& visit) {
        if (width == 0) return visit(Codes<2>{});
        if (width == 1) return visit(Codes<4>{});
        return visit(Codes<8>{});
    }

    // A fluent's slot: its bit (below kCodeSlot), or kCodeSlot + its column's width class (shifted
    // by kWidthShift) + the byte offset of its code in the row.
    static constexpr uint32_t kCodeSlot = uint32_t{1} << 31;
    static constexpr unsigned kWidthShift = 29;
    static constexpr uint32_t kOffsetMask = (uint32_t{1} << kWidthShift) - 1;
    static unsigned width_of(uint32_t slot) noexcept { return (slot >> kWidthShift) & 3u; }
    static uint32_t offset_of(uint32_t slot) noexcept { return slot & kOffsetMask; }
    // How many interned values a column of the width names by index.
    size_t indexes_held(unsigned width) const noexcept { return width == 0 ? max_narrow_interned_ : kMaxInterned; }
    static constexpr size_t kMaxInterned = size_t{1} << 31;
    // How many values a 2-byte column interns before a new integer beyond its inline range widens
    // it: an eighth of the narrow indexes.
    size_t growing_after() const noexcept { return std::max<size_t>(1, max_narrow_interned_ / 8); }

    uint64_t read_code(const unsigned char* row, uint32_t slot) const noexcept {
        return with_width(width_of(slot), [&](auto codes) { return codes.read(row + offset_of(slot)); });
    }
    ExpressionNode value_of(uint64_t code, unsigned width) const;
    State::Values unpack_mixed(const unsigned char* row, const PackingBase& base) const;

    // What pack() writes besides the row: the interned values (made when a first value needs them)
    // and the widths a value outgrew; null for a lookup, which writes nothing.
    struct Interning {
        std::unique_ptr<InternedValues>* values;
        std::vector<uint32_t>* introduced;  // per fluent, the values it interned first
        std::optional<std::pair<uint32_t, unsigned>>* outgrown;  // a fluent and the width it needs
    };
    Packing pack_with(const State& state, unsigned char* out, const PackingBase& base, const Interning* interning) const;
    Packing encode(size_t fluent, const ExpressionNode& value, unsigned char* out, const Interning* interning) const;
    Packing encode_code(size_t fluent, uint32_t slot, const ExpressionNode& value, unsigned char* out,
                        const Interning* interning) const;
    // Mixed layout: the values of a row made from the base by writing what differs between the two
    // rows; none without a base, or when too much differs.
    std::optional<State::Values> values_from_base(const unsigned char* row, const PackingBase& base) const;

    size_t fluents_ = 0;
    bool all_bool_ = false;
    std::vector<uint32_t> slot_;  // mixed layout, per fluent
    std::vector<uint32_t> fluent_of_bit_, fluent_of_code_;  // mixed layout: the fluent of each bit and code
    size_t bit_bytes_ = 0;  // the Booleans' bytes; the codes follow them
    size_t row_bytes_ = 0;
    size_t max_narrow_interned_;
    uint32_t layout_version_ = 0;
    std::unique_ptr<InternedValues> interned_;  // made when a first value needs it
    std::vector<uint32_t> introduced_;          // mixed layout, per fluent: values it interned first
    std::optional<std::pair<uint32_t, unsigned>> outgrown_;  // noted by the last pack that needed it
};

// A layout with some columns widened, and how a row of the layout in force becomes one of it: runs
// of bytes copied as they are, and the codes of the widened columns rewritten.
class RowCodec::Widening {
public:
    size_t row_bytes() const noexcept { return row_bytes_; }

private:
    friend class RowCodec;
    // Bytes at `from` in a row of the layout in force, written at `to` in a row of the new one.
    struct Run {
        uint32_t from, to;
        uint32_t bytes;                   // copied as they are, when `rewritten` is false
        bool rewritten;                   // else one code, from width `from_width` to `to_width`
        uint8_t from_width, to_width;
    };
    std::vector<uint32_t> slot_;
    std::vector<Run> runs_;
    size_t row_bytes_ = 0;
};

}  // namespace halvex
