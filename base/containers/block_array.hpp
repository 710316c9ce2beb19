// BlockArray: a growable array in fixed blocks (of 1024 elements unless the type says otherwise)
// found through a table, the storage of the binary-heap open lists, of whole states (WholeStates),
// of kept paths and of the multi-queue search's expanded bits.
//
// Invariants that matter most:
// - Growing never copies or moves an element nor holds twice the room (a doubling vector does
//   both, and an open list or a store of states can hold most of a search's states): an element stays
//   at its address until it is popped.
// - Popping frees a block once the one after it is empty too, so a size that goes up and down
//   across a block boundary does not allocate each time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace halvex {

// Blocks of 2^kShift elements.
template <class T, size_t kShift = 10>
class BlockArray {
    static constexpr size_t kBlock = size_t{1} << kShift;

public:
    BlockArray() = default;
    BlockArray(BlockArray&& o) noexcept : blocks_(std::move(o.blocks_)), size_(std::exchange(o.size_, 0)) {
        o.blocks_.clear();
    }
    BlockArray& operator=(BlockArray&& o) noexcept {
        BlockArray taken(std::move(o));
        std::swap(blocks_, taken.blocks_);
        std::swap(size_, taken.size_);
        return *this;
    }
    ~BlockArray() {
        while (size_ > 0) pop_back();
        for (T* b : blocks_) std::allocator<T>().deallocate(b, kBlock);
    }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](size_t i) noexcept { return blocks_[i >> kShift][i & (kBlock - 1)]; }
    const T& operator[](size_t i) const noexcept { return blocks_[i >> kShift][i & (kBlock - 1)]; }
    T& front() noexcept { return (*this)[0]; }
    const T& front() const noexcept { return (*this)[0]; }
    T& back() noexcept { return (*this)[size_ - 1]; }

    void reserve(size_t n) {
        while (blocks_.size() * kBlock < n) add_block();
    }
    void push_back(T value) {
        if (size_ == blocks_.size() * kBlock) add_block();
        ::new (static_cast<void*>(&(*this)[size_])) T(std::move(value));
        ++size_;
    }
    void pop_back() noexcept {
        --size_;
        (*this)[size_].~T();
        if (size_ + 2 * kBlock <= blocks_.size() * kBlock) {
            std::allocator<T>().deallocate(blocks_.back(), kBlock);
            blocks_.pop_back();
        }
    }

private:
    // The table has room before the block is made, so a failure leaves both as they were.
    void add_block() {
        if (blocks_.size() == blocks_.capacity()) blocks_.reserve(std::max<size_t>(8, 2 * blocks_.size()));
        blocks_.push_back(std::allocator<T>().allocate(kBlock));
    }

    std::vector<T*> blocks_;
    size_t size_ = 0;
};

}  // namespace halvex
