// PackedRows: writing rows (with widening), the copies kept beside them, rebuilding, hand-over.
#include "base/search/packed_rows.hpp"

#include <algorithm>
#include <utility>

#include "base/errors.hpp"
#include "base/time_limit.hpp"

namespace halvex {

void g_is_not_a_step_count() { internal_failure("a stored state's g is not a count of plan steps"); }

State rebuilt_from_copy(const State& kept) {
    State made = kept.clone_for_child();
    made.set_path(PlanPath());
    return made;
}

template <bool kKeyed>
void PackedRows<kKeyed>::lay_out(const State& first, size_t header_bytes) {
    codec_.lay_out(first);
    header_bytes_ = header_bytes;
    record_bytes_ = header_bytes_ + codec_.row_bytes();
    records_.block_bytes = std::max<size_t>(1, records_per_block_ * record_bytes_);
}

template <bool kKeyed>
std::unique_ptr<unsigned char[]> PackedRows<kKeyed>::make_block(size_t record_bytes) const {
    // Not cleared: every byte of a record is written before it is read.
    return std::make_unique_for_overwrite<unsigned char[]>(std::max<size_t>(1, records_per_block_ * record_bytes));
}

template <bool kKeyed>
void PackedRows<kKeyed>::new_block() {
    records_.blocks.push_back(make_block(record_bytes_));
}

template <bool kKeyed>
void PackedRows<kKeyed>::mark_slow(StateId id, bool unfit) {
    if (unfit_.bits.size() <= id) unfit_.bits.resize(size_t{id} + 1, false);
    unfit_.bits[id] = unfit;
}

template <bool kKeyed>
bool PackedRows<kKeyed>::write_slow(StateId id, const State& state, size_t count, std::span<const StateId> free) {
    using Packing = RowCodec::Packing;
    // A packed store serves tasks without time only: no state of theirs has a network.
    HALVEX_ASSERT(!cut_short_ && !state.stn());
    Packing packing = codec_.pack(state, record(id) + header_bytes_, base_);
    // Each widening widens a column that a value outgrew (a state may outgrow several).
    while (packing == Packing::NeedsWiderCodes) {
        widen(count, free);
        packing = codec_.pack(state, record(id) + header_bytes_, base_);
    }
    const bool fits = packing == Packing::Fits;
    if (!fits) [[unlikely]]
        std::memset(record(id) + header_bytes_, 0, codec_.row_bytes());
    mark(id, !fits);
    if constexpr (kKeyed) write_key(record(id), fits ? codec_.key(row(id)) : 0);
    if (!fits || !state.only_values()) keep_copy(id, state);
    return fits;
}

template <bool kKeyed>
void PackedRows<kKeyed>::keep_copy(StateId id, const State& state) { copies_.emplace(id, state.clone_for_child()); }

template <bool kKeyed>
void PackedRows<kKeyed>::widen(size_t count, std::span<const StateId> free) {
    RowCodec::Widening plan = codec_.plan_widening();
    const size_t old_record = record_bytes_;
    const size_t new_row = plan.row_bytes();
    const size_t new_record = header_bytes_ + new_row;
    std::vector<bool> free_slot;
    if (!free.empty()) {
        free_slot.assign(count, false);
        for (const StateId id : free) free_slot[id] = true;
    }
    // Block by block, each old one freed once its records are rewritten; a limit that passes, or
    // memory that runs out, leaves blocks of both layouts, whose headers still read.
    cut_short_ = true;
    widened_record_bytes_ = new_record;
    records_.widened_block_bytes = std::max<size_t>(1, records_per_block_ * new_record);
    for (size_t b = 0; b < records_.blocks.size(); ++b) {
        if (b > 0) check_search_time_limit();  // the first block always gets done
        std::unique_ptr<unsigned char[]> fresh = make_block(new_record);
        const unsigned char* old_bytes = records_.blocks[b].get();
        const size_t first = b << block_shift_;
        const size_t last = std::min(count, first + records_per_block_);
        for (size_t id = first; id < last; ++id) {
            const unsigned char* from = old_bytes + (id - first) * old_record;
            unsigned char* to = fresh.get() + (id - first) * new_record;
            std::memcpy(to, from, header_bytes_);
            // A row that does not fit holds zeros, and a free slot's is never read again.
            if (!fits(static_cast<StateId>(id)) || (!free_slot.empty() && free_slot[id])) {
                std::memset(to + header_bytes_, 0, new_row);
                continue;
            }
            codec_.widen_row(plan, from + header_bytes_, to + header_bytes_);
            if constexpr (kKeyed) write_key(to, RowCodec::key_of(to + header_bytes_, new_row));  // the key a seen set finds the row by
        }
        records_.blocks[b] = std::move(fresh);
        records_.widened = b + 1;
    }
    codec_.finish_widening(std::move(plan));
    record_bytes_ = new_record;
    records_.block_bytes = records_.widened_block_bytes;
    records_.widened = 0;
    cut_short_ = false;
    base_ = RowCodec::PackingBase{};
}

template <bool kKeyed>
void PackedRows<kKeyed>::hand_over(ReleaseQueue& queue) noexcept {
    queue.destroy_soon(records_);
    records_.blocks.clear();
    records_.widened = 0;
    queue.destroy_soon(unfit_);
    unfit_.bits.clear();
    // Each part that holds nodes paced on its own: a map of copies or a table of values freed in
    // one piece would hold the lock for as long as they take.
    if (!copies_.empty()) queue.defer(copies_);
    codec_.hand_over(queue);
    base_ = RowCodec::PackingBase{};
}

template <bool kKeyed>
void PackedRows<kKeyed>::clear() noexcept {
    // The first block serves the next states (every byte of a record is written before it is
    // read), unless a widening cut short left it in another layout.
    if (records_.blocks.size() > 1) records_.blocks.resize(1);
    if (records_.widened > 0) records_.blocks.clear();
    records_.widened = 0;
    unfit_.bits.clear();
    copies_.clear();
    codec_.clear();
    base_ = RowCodec::PackingBase{};
}

template class PackedRows<true>;
template class PackedRows<false>;

}  // namespace halvex
