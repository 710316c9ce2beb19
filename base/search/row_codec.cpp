// RowCodec: the layout, packing with and without interning, unpacking (from a base where little
// differs) and widening columns of codes.
#include "base/search/row_codec.hpp"

#include <algorithm>
#include <bit>
#include <span>
#include <utility>

#include "base/errors.hpp"

namespace halvex {

namespace {

bool is_bool(const ExpressionNode& n) { return n.kind() == NodeKind::Bool; }

}  // namespace

RowCodec::RowCodec(size_t max_narrow_interned)
    : max_narrow_interned_(std::min(max_narrow_interned, size_t{1} << 15)) {}
RowCodec::RowCodec(RowCodec&&) noexcept = default;
RowCodec& RowCodec::operator=(RowCodec&&) noexcept = default;
RowCodec::~RowCodec() = default;

bool RowCodec::packs(bool temporal, const State& first) {
    if (temporal) return false;
    // A row's offsets must fit a slot, even with every code 8 bytes wide.
    if (first.fluent_count() >= kOffsetMask / 8) return false;
    const State::Values& values = first.value();
    return first.fluent_count() <= State::Values::kFlatFluents || !std::all_of(values.begin(), values.end(), is_bool);
}

void RowCodec::lay_out(const State& first) {
    fluents_ = first.fluent_count();
    const State::Values& values = first.value();
    all_bool_ = std::all_of(values.begin(), values.end(), is_bool);
    if (all_bool_) {
        bit_bytes_ = row_bytes_ = (fluents_ + 7) / 8;
        return;
    }
    slot_.resize(fluents_);
    introduced_.assign(fluents_, 0);
    uint32_t bits = 0, codes = 0;
    for (const ExpressionNode& v : values) is_bool(v) ? ++bits : ++codes;
    bit_bytes_ = (bits + 7) / 8;
    fluent_of_bit_.resize(bits);
    fluent_of_code_.resize(codes);
    bits = codes = 0;
    size_t i = 0;
    for (const ExpressionNode& v : values) {
        const auto f = static_cast<uint32_t>(i++);
        if (is_bool(v)) {
            fluent_of_bit_[bits] = f;
            slot_[f] = bits++;
        } else {
            fluent_of_code_[codes] = f;
            slot_[f] = kCodeSlot + static_cast<uint32_t>(bit_bytes_ + size_t{codes++} * width_bytes(0));
        }
    }
    row_bytes_ = bit_bytes_ + size_t{codes} * width_bytes(0);
}

ExpressionNode RowCodec::value_of(uint64_t code, unsigned width) const {
    if (code & 1u) return ExpressionNode::make_int(with_width(width, [&](auto codes) { return codes.small_of(code); }));
    return (*interned_)[code >> 1];
}

// Inline for the values most rows hold (a Boolean, a small integer); the rest goes to encode_code.
inline RowCodec::Packing RowCodec::encode(size_t fluent, const ExpressionNode& v, unsigned char* out,
                                          const Interning* interning) const {
    const uint32_t slot = slot_[fluent];
    if (slot < kCodeSlot) {
        if (!is_bool(v)) return Packing::Unfit;
        const auto bit = static_cast<unsigned char>(1u << (slot % 8));
        out[slot / 8] = v.bool_value() ? (out[slot / 8] | bit) : (out[slot / 8] & ~bit);
        return Packing::Fits;
    }
    const bool written = with_width(width_of(slot), [&](auto codes) {
        const std::optional<uint64_t> code = codes.inline_code(v);
        if (code) codes.write(out + offset_of(slot), *code);
        return code.has_value();
    });
    return written ? Packing::Fits : encode_code(fluent, slot, v, out, interning);
}

RowCodec::Packing RowCodec::encode_code(size_t fluent, uint32_t slot, const ExpressionNode& v, unsigned char* out,
                                        const Interning* interning) const {
    // An interned value's code is its index, doubled; a column holds the indexes its width can.
    const unsigned width = width_of(slot);
    const size_t held = indexes_held(width);
    const auto write = [&](uint32_t index) {
        with_width(width, [&](auto codes) { codes.write(out + offset_of(slot), uint64_t{index} << 1); });
        return Packing::Fits;
    };
    const bool small_int = v.kind() == NodeKind::Int && v.int_is_small();
    if (!interning) {
        // An index that the column cannot hold names a value that no row holds there.
        std::optional<uint32_t> index;
        if (!interned_ || !(index = interned_->find(v)) || *index >= held) return Packing::Unknown;
        return write(*index);
    }
    // A 4-byte column widens for an integer that 8 bytes hold inline instead of interning it: a
    // fluent whose numbers have grown that far is likely to keep growing.
    if (width == 1 && small_int) {
        *interning->outgrown = std::pair{static_cast<uint32_t>(fluent), 2u};
        return Packing::NeedsWiderCodes;
    }
    std::unique_ptr<InternedValues>& values = *interning->values;
    if (!values) values = std::make_unique<InternedValues>();
    // A 2-byte column that keeps meeting new integers beyond its inline range holds a number that
    // grows: it widens then instead of interning on, while it has few rows to rewrite (and an
    // interned value costs more than the two bytes a row that a wider code takes).
    if (width == 0 && small_int && (*interning->introduced)[fluent] >= growing_after() && !values->find(v)) {
        *interning->outgrown = std::pair{static_cast<uint32_t>(fluent), Codes<4>::holds_inline(v.small_int()) ? 1u : 2u};
        return Packing::NeedsWiderCodes;
    }
    const std::optional<InternedValues::Interned> got = values->intern(v, held);
    if (got && got->index < held) {
        if (got->added) ++(*interning->introduced)[fluent];
        return write(got->index);
    }
    if (width != 0) return Packing::Unfit;  // 2^31 values interned
    // A 2-byte column without an index for the value: the narrowest width that holds it inline, or
    // its index.
    const bool beyond_four = small_int && !Codes<4>::holds_inline(v.small_int());
    *interning->outgrown = std::pair{static_cast<uint32_t>(fluent), beyond_four ? 2u : 1u};
    return Packing::NeedsWiderCodes;
}

RowCodec::Packing RowCodec::pack(const State& state, unsigned char* out, const PackingBase& base) {
    const Interning interning{&interned_, &introduced_, &outgrown_};
    return pack_with(state, out, base, &interning);
}

RowCodec::Packing RowCodec::pack_known(const State& state, unsigned char* out, const PackingBase& base) const {
    return pack_with(state, out, base, nullptr);
}

RowCodec::Packing RowCodec::pack_with(const State& state, unsigned char* out, const PackingBase& base,
                                      const Interning* interning) const {
    if (state.fluent_count() != fluents_) return Packing::Unfit;
    if (all_bool_) return state.value().copy_bits(out) ? Packing::Fits : Packing::Unfit;
    Packing result = Packing::Fits;
    if (base.values) {
        // From the base row: only what may differ from it is encoded again.
        std::memcpy(out, base.row.data(), row_bytes_);
        state.value().for_each_possibly_changed(*base.values, [&](size_t first, const ExpressionNode* nodes, size_t n) {
            for (size_t k = 0; k < n && result == Packing::Fits; ++k) result = encode(first + k, nodes[k], out, interning);
        });
        return result;
    }
    std::memset(out, 0, bit_bytes_);
    size_t i = 0;
    for (const ExpressionNode& v : state.value()) {
        result = encode(i++, v, out, interning);
        if (result != Packing::Fits) return result;
    }
    return Packing::Fits;
}

State::Values RowCodec::unpack_mixed(const unsigned char* r, const PackingBase& base) const {
    if (base.values) {
        std::optional<State::Values> near = values_from_base(r, base);
        if (near) return std::move(*near);
    }
    std::vector<ExpressionNode> values;
    values.reserve(fluents_);
    for (size_t i = 0; i < fluents_; ++i) {
        const uint32_t slot = slot_[i];
        if (slot < kCodeSlot)
            values.push_back(State::Values::bool_node((r[slot / 8] >> (slot % 8)) & 1));
        else
            values.push_back(value_of(read_code(r, slot), width_of(slot)));
    }
    return State::Values(std::span<const ExpressionNode>(values));
}

std::optional<State::Values> RowCodec::values_from_base(const unsigned char* r, const PackingBase& base) const {
    const unsigned char* b = base.row.data();
    // A state far from the base is built afresh: each value written costs a copied path of nodes.
    const size_t most = fluents_ / 16 + 4;
    size_t differing = 0;
    for (size_t byte = 0; byte < bit_bytes_ && differing <= most; ++byte)
        differing += static_cast<size_t>(std::popcount(static_cast<unsigned>(r[byte] ^ b[byte])));
    for (size_t k = 0; k < fluent_of_code_.size() && differing <= most; ++k) {
        const uint32_t slot = slot_[fluent_of_code_[k]];
        differing += read_code(r, slot) != read_code(b, slot);
    }
    if (differing > most) return std::nullopt;

    State::Values values = *base.values;
    for (size_t byte = 0; byte < bit_bytes_; ++byte)
        for (unsigned diff = r[byte] ^ b[byte]; diff != 0; diff &= diff - 1) {
            const auto bit = static_cast<unsigned>(std::countr_zero(diff));
            values.assign(fluent_of_bit_[byte * 8 + bit], State::Values::bool_node((r[byte] >> bit) & 1));
        }
    for (const uint32_t f : fluent_of_code_) {
        const uint32_t slot = slot_[f];
        if (const uint64_t code = read_code(r, slot); code != read_code(b, slot))
            values.assign(f, value_of(code, width_of(slot)));
    }
    return values;
}

RowCodec::Widening RowCodec::plan_widening() const {
    HALVEX_ASSERT(outgrown_.has_value());
    // Besides the column that needs it, every 2-byte column that has interned many values widens
    // too: columns that grow alike then widen in one pass, not in one pass each.
    const size_t many = std::max<size_t>(1, max_narrow_interned_ / (2 * std::max<size_t>(1, fluent_of_code_.size())));
    Widening plan;
    plan.slot_ = slot_;
    plan.runs_.push_back({0, 0, static_cast<uint32_t>(bit_bytes_), false, 0, 0});
    auto offset = static_cast<uint32_t>(bit_bytes_);
    for (const uint32_t f : fluent_of_code_) {
        const uint32_t slot = slot_[f];
        const unsigned from = width_of(slot);
        unsigned to = from;
        if (f == outgrown_->first)
            to = std::max(from, outgrown_->second);
        else if (from == 0 && introduced_[f] >= many)
            to = 1;
        plan.slot_[f] = kCodeSlot + (uint32_t{to} << kWidthShift) + offset;
        Widening::Run& last = plan.runs_.back();
        if (to != from)
            plan.runs_.push_back({offset_of(slot), offset, 0, true, static_cast<uint8_t>(from), static_cast<uint8_t>(to)});
        else if (!last.rewritten && last.from + last.bytes == offset_of(slot) && last.to + last.bytes == offset)
            last.bytes += static_cast<uint32_t>(width_bytes(from));
        else
            plan.runs_.push_back({offset_of(slot), offset, static_cast<uint32_t>(width_bytes(from)), false, 0, 0});
        offset += static_cast<uint32_t>(width_bytes(to));
    }
    plan.row_bytes_ = offset;
    return plan;
}

void RowCodec::widen_row(const Widening& plan, const unsigned char* from, unsigned char* to) const {
    for (const Widening::Run& run : plan.runs_) {
        if (!run.rewritten) {
            std::memcpy(to + run.to, from + run.from, run.bytes);
            continue;
        }
        const uint64_t code = with_width(run.from_width, [&](auto codes) { return codes.read(from + run.from); });
        with_width(run.to_width, [&](auto wide) {
            // A small integer interned for want of a narrow code is inline in a wide one: one code
            // per value in a column, as ever.
            uint64_t widened;
            if (code & 1u) {
                const int64_t v = with_width(run.from_width, [&](auto codes) { return codes.small_of(code); });
                widened = (static_cast<uint64_t>(v) << 1) | 1u;
            } else {
                widened = wide.inline_code((*interned_)[code >> 1]).value_or(code);
            }
            wide.write(to + run.to, widened);
        });
    }
}

void RowCodec::finish_widening(Widening&& plan) noexcept {
    slot_ = std::move(plan.slot_);
    row_bytes_ = plan.row_bytes_;
    outgrown_.reset();
    ++layout_version_;
}

void RowCodec::hand_over(ReleaseQueue& queue) noexcept {
    if (!interned_) return;
    interned_->hand_over(queue);
    interned_.reset();
}

void RowCodec::clear() noexcept {
    if (interned_) interned_->clear();
    std::fill(introduced_.begin(), introduced_.end(), 0);
}

}  // namespace halvex
