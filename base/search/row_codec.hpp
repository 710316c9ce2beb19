// RowCodec: how a state's fluent values become a row of bytes and back, for the packed stores of
// a search (StateTree, SlotPool). A row holds the Booleans as bits, then every other value as a
// code: integers from -16384 to 16383 inline, anything else interned per search (InternedValues);
// 2 bytes a code until 32768 values are interned, then 8, which hold any integer from -2^62 to
// 2^62 - 1 inline, so that a search whose numbers keep growing stops interning them.
//
// Invariants that matter most:
// - Two rows of one codec are equal byte for byte exactly when the values are equal: a value has
//   one code (interning is by node equality, a small integer is never interned, and widening turns
//   the interned integers that 8 bytes hold into inline codes), and unused bits are clear.
// - Only pack() writes the codec (it interns); every const method reads it alone, so lookups from
//   several places cannot disturb each other. A row is written into memory the caller owns.
// - The layout is fixed by the first state: a later state whose values do not fit it (another
//   fluent count, a number where a Boolean was, a value without a code past 2^31 interned) packs
//   as Unfit, and its owner keeps it whole.
#pragma once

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
        Unfit,            // the values do not fit the layout
        Unknown,          // a lookup met a value without a code: no row holds it
        NeedsWideCodes,   // the 2-byte codes are used up: widen, then pack again
    };

    // The values of a state rebuilt from its row, beside that row: the next rows packed (its
    // successors') start from it and re-encode only the chunks of values generation wrote, and the
    // next state rebuilt is made from it by writing what differs (mixed layouts only).
    struct Base {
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

    // Lays rows out after the first state: a bit per Boolean, a code per other value.
    void lay_out(const State& first);
    size_t fluents() const noexcept { return fluents_; }
    size_t row_bytes() const noexcept { return row_bytes_; }
    bool all_bool() const noexcept { return all_bool_; }

    // Most states of an all-Boolean task are a flat row of bits, copied as is.
    bool copy_flat(const State& state, unsigned char* out) const {
        return all_bool_ && state.value().copy_flat_bits(out, fluents_);
    }
    // Writes the row of `state` into `out`, interning the values met for the first time; from
    // `base` (when its values are set) only what may differ from it is encoded again.
    Packing pack(const State& state, unsigned char* out, const Base& base);
    // The same without interning: a value never met packs as Unknown.
    Packing pack_known(const State& state, unsigned char* out, const Base& base) const;
    // The values of a row, from `base` where little differs.
    State::Values unpack(const unsigned char* row, const Base& base) const {
        if (all_bool_) return State::Values::from_bits(fluents_, row);
        return unpack_mixed(row, base);
    }
    // Notes `values` and their row as the base (mixed layouts; all-Boolean rows need none).
    void note_base(Base& base, const unsigned char* row, const State::Values& values) const {
        if (all_bool_) return;
        base.row.assign(row, row + row_bytes_);
        base.values = values;
    }

    // Widening: the caller rewrites each row it holds with widen_row (which reads the narrow
    // layout) into rows of wide_row_bytes(), then calls finish_widening.
    size_t wide_row_bytes() const noexcept { return bit_bytes_ + fluent_of_code_.size() * sizeof(uint64_t); }
    void widen_row(const unsigned char* narrow, unsigned char* wide) const;
    void finish_widening() noexcept;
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
    // The codes of one width, read and written after a row's Boolean bytes (unaligned). A small
    // integer is its own code, odd; an interned value's index is doubled.
    template <bool kWide>
    struct Codes {
        using Code = std::conditional_t<kWide, uint64_t, uint16_t>;
        // Integers from -kInlineBound to kInlineBound - 1 are their own codes.
        static constexpr int64_t kInlineBound = kWide ? int64_t{1} << 62 : int64_t{1} << 14;

        static uint64_t read(const unsigned char* codes, size_t k) noexcept {
            Code code;
            std::memcpy(&code, codes + k * sizeof code, sizeof code);
            return code;
        }
        static void write(unsigned char* codes, size_t k, uint64_t code) noexcept {
            const auto c = static_cast<Code>(code);
            std::memcpy(codes + k * sizeof c, &c, sizeof c);
        }
        // The integer an odd code holds.
        static int64_t small_of(uint64_t code) noexcept {
            return static_cast<int64_t>(static_cast<std::make_signed_t<Code>>(static_cast<Code>(code))) >> 1;
        }
        // The code of a small integer, which is never interned (none for any other value).
        static std::optional<uint64_t> inline_code(const ExpressionNode& value) noexcept {
            if (value.kind() != NodeKind::Int || !value.int_is_small()) return std::nullopt;
            const int64_t v = value.small_int();
            if (v < -kInlineBound || v >= kInlineBound) return std::nullopt;
            return static_cast<Code>((static_cast<uint64_t>(v) << 1) | 1u);
        }
    };
    size_t code_bytes() const noexcept { return wide_ ? sizeof(uint64_t) : sizeof(uint16_t); }
    size_t max_interned() const noexcept { return wide_ ? size_t{1} << 31 : max_narrow_interned_; }
    uint64_t read_code(const unsigned char* row, size_t k) const noexcept {
        return wide_ ? Codes<true>::read(row + bit_bytes_, k) : Codes<false>::read(row + bit_bytes_, k);
    }
    ExpressionNode value_of(uint64_t code) const;
    State::Values unpack_mixed(const unsigned char* row, const Base& base) const;

    // The interned values as pack() hands them down, to be made when a first value needs them;
    // null for a lookup, which writes nothing.
    using Interning = std::unique_ptr<InternedValues>*;
    // Packs with `interning`, or by lookup alone. The
    // width is a template argument, so the loops over a row's values test it once, not per value.
    Packing pack_with(const State& state, unsigned char* out, const Base& base, Interning interning) const;
    template <bool kWide>
    Packing pack_mixed(const State& state, unsigned char* out, const Base& base, Interning interning) const;
    template <bool kWide>
    Packing encode(size_t fluent, const ExpressionNode& value, unsigned char* out, Interning interning) const;
    Packing encode_code(uint32_t slot, const ExpressionNode& value, unsigned char* out,
                        Interning interning) const;
    // Mixed layout: the values of a row made from the base by writing what differs between the two
    // rows; none without a base, or when too much differs.
    template <bool kWide>
    std::optional<State::Values> values_from_base(const unsigned char* row, const Base& base) const;

    static constexpr uint32_t kCodeSlot = uint32_t{1} << 31;
    size_t fluents_ = 0;
    bool all_bool_ = false;
    std::vector<uint32_t> slot_;  // mixed layout, per fluent: its bit, or kCodeSlot + its code's index
    std::vector<uint32_t> fluent_of_bit_, fluent_of_code_;  // mixed layout: the fluent of each bit and code
    size_t bit_bytes_ = 0;  // the Booleans' bytes; code_bytes() per code follow them
    size_t row_bytes_ = 0;
    bool wide_ = false;
    size_t max_narrow_interned_;
    uint32_t layout_version_ = 0;
    std::unique_ptr<InternedValues> interned_;  // made when a first value needs it
};

}  // namespace halvex
