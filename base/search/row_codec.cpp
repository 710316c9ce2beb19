// RowCodec: the layout, packing with and without interning, unpacking (from a base where little
// differs) and widening the codes.
#include "base/search/row_codec.hpp"

#include <algorithm>
#include <bit>
#include <span>
#include <utility>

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
    uint32_t bits = 0, codes = 0;
    size_t i = 0;
    for (const ExpressionNode& v : values) slot_[i++] = is_bool(v) ? bits++ : kCodeSlot + codes++;
    // The other way round, for rebuilding from what differs between two rows.
    fluent_of_bit_.resize(bits);
    fluent_of_code_.resize(codes);
    for (uint32_t f = 0; f < fluents_; ++f)
        (slot_[f] < kCodeSlot ? fluent_of_bit_[slot_[f]] : fluent_of_code_[slot_[f] - kCodeSlot]) = f;
    bit_bytes_ = (bits + 7) / 8;
    row_bytes_ = bit_bytes_ + size_t{codes} * code_bytes();
}

ExpressionNode RowCodec::value_of(uint64_t code) const {
    if (code & 1u) return ExpressionNode::make_int(wide_ ? Codes<true>::small_of(code) : Codes<false>::small_of(code));
    return (*interned_)[code >> 1];
}

// Inline for the values most rows hold (a Boolean, a small integer); the rest goes to encode_code.
// (A row's bytes may alias the codec's fields as far as the compiler knows, which it would read
// again after every write: the width is a template argument.)
template <bool kWide>
inline RowCodec::Packing RowCodec::encode(size_t fluent, const ExpressionNode& v, unsigned char* out,
                                          Interning interning) const {
    const uint32_t slot = slot_[fluent];
    if (slot < kCodeSlot) {
        if (!is_bool(v)) return Packing::Unfit;
        const auto bit = static_cast<unsigned char>(1u << (slot % 8));
        out[slot / 8] = v.bool_value() ? (out[slot / 8] | bit) : (out[slot / 8] & ~bit);
        return Packing::Fits;
    }
    if (const std::optional<uint64_t> code = Codes<kWide>::inline_code(v)) {
        Codes<kWide>::write(out + bit_bytes_, slot - kCodeSlot, *code);
        return Packing::Fits;
    }
    return encode_code(slot, v, out, interning);
}

RowCodec::Packing RowCodec::encode_code(uint32_t slot, const ExpressionNode& v, unsigned char* out,
                                        Interning interning) const {
    // An interned value's code is its index, doubled.
    std::optional<uint32_t> index;
    if (interning) {
        if (!*interning) *interning = std::make_unique<InternedValues>();
        index = (*interning)->intern(v, max_interned());
        if (!index) return wide_ ? Packing::Unfit : Packing::NeedsWideCodes;
    } else {
        if (!interned_ || !(index = interned_->find(v))) return Packing::Unknown;
    }
    const uint64_t code = uint64_t{*index} << 1;
    if (wide_)
        Codes<true>::write(out + bit_bytes_, slot - kCodeSlot, code);
    else
        Codes<false>::write(out + bit_bytes_, slot - kCodeSlot, code);
    return Packing::Fits;
}

RowCodec::Packing RowCodec::pack(const State& state, unsigned char* out, const Base& base) {
    return pack_with(state, out, base, &interned_);
}

RowCodec::Packing RowCodec::pack_known(const State& state, unsigned char* out, const Base& base) const {
    return pack_with(state, out, base, nullptr);
}

RowCodec::Packing RowCodec::pack_with(const State& state, unsigned char* out, const Base& base,
                                      Interning interning) const {
    if (state.fluent_count() != fluents_) return Packing::Unfit;
    if (all_bool_) return state.value().copy_bits(out) ? Packing::Fits : Packing::Unfit;
    return wide_ ? pack_mixed<true>(state, out, base, interning) : pack_mixed<false>(state, out, base, interning);
}

template <bool kWide>
RowCodec::Packing RowCodec::pack_mixed(const State& state, unsigned char* out, const Base& base,
                                       Interning interning) const {
    Packing result = Packing::Fits;
    if (base.values) {
        // From the base row: only what may differ from it is encoded again.
        std::memcpy(out, base.row.data(), row_bytes_);
        state.value().for_each_possibly_changed(*base.values, [&](size_t first, const ExpressionNode* nodes, size_t n) {
            for (size_t k = 0; k < n && result == Packing::Fits; ++k)
                result = encode<kWide>(first + k, nodes[k], out, interning);
        });
        return result;
    }
    std::memset(out, 0, bit_bytes_);
    size_t i = 0;
    for (const ExpressionNode& v : state.value()) {
        result = encode<kWide>(i++, v, out, interning);
        if (result != Packing::Fits) return result;
    }
    return Packing::Fits;
}

State::Values RowCodec::unpack_mixed(const unsigned char* r, const Base& base) const {
    if (base.values) {
        std::optional<State::Values> near = wide_ ? values_from_base<true>(r, base) : values_from_base<false>(r, base);
        if (near) return std::move(*near);
    }
    std::vector<ExpressionNode> values;
    values.reserve(fluents_);
    for (size_t i = 0; i < fluents_; ++i) {
        const uint32_t slot = slot_[i];
        if (slot < kCodeSlot)
            values.push_back(State::Values::bool_node((r[slot / 8] >> (slot % 8)) & 1));
        else
            values.push_back(value_of(read_code(r, slot - kCodeSlot)));
    }
    return State::Values(std::span<const ExpressionNode>(values));
}

template <bool kWide>
std::optional<State::Values> RowCodec::values_from_base(const unsigned char* r, const Base& base) const {
    const unsigned char* b = base.row.data();
    const auto code_at = [&](const unsigned char* row, size_t k) { return Codes<kWide>::read(row + bit_bytes_, k); };
    // A state far from the base is built afresh: each value written costs a copied path of nodes.
    const size_t most = fluents_ / 16 + 4;
    size_t differing = 0;
    for (size_t byte = 0; byte < bit_bytes_ && differing <= most; ++byte)
        differing += static_cast<size_t>(std::popcount(static_cast<unsigned>(r[byte] ^ b[byte])));
    for (size_t k = 0; k < fluent_of_code_.size() && differing <= most; ++k)
        differing += code_at(r, k) != code_at(b, k);
    if (differing > most) return std::nullopt;

    State::Values values = *base.values;
    for (size_t byte = 0; byte < bit_bytes_; ++byte)
        for (unsigned diff = r[byte] ^ b[byte]; diff != 0; diff &= diff - 1) {
            const auto bit = static_cast<unsigned>(std::countr_zero(diff));
            values.assign(fluent_of_bit_[byte * 8 + bit], State::Values::bool_node((r[byte] >> bit) & 1));
        }
    for (size_t k = 0; k < fluent_of_code_.size(); ++k)
        if (const uint64_t code = code_at(r, k); code != code_at(b, k))
            values.assign(fluent_of_code_[k], value_of(code));
    return values;
}

void RowCodec::widen_row(const unsigned char* narrow, unsigned char* wide) const {
    std::memcpy(wide, narrow, bit_bytes_);
    // A small integer interned for want of a narrow code is inline in a wide one: one code per
    // value, as ever.
    for (size_t k = 0; k < fluent_of_code_.size(); ++k) {
        const uint64_t code = Codes<false>::read(narrow + bit_bytes_, k);
        const uint64_t widened = (code & 1u) ? (static_cast<uint64_t>(Codes<false>::small_of(code)) << 1) | 1u
                                             : Codes<true>::inline_code((*interned_)[code >> 1]).value_or(code);
        Codes<true>::write(wide + bit_bytes_, k, widened);
    }
}

void RowCodec::finish_widening() noexcept {
    wide_ = true;
    row_bytes_ = wide_row_bytes();
    ++layout_version_;
}

void RowCodec::hand_over(ReleaseQueue& queue) noexcept {
    if (!interned_) return;
    interned_->hand_over(queue);
    interned_.reset();
}

void RowCodec::clear() noexcept {
    if (interned_) interned_->clear();
}

}  // namespace halvex
