// A byte buffer for secret material (decoded key bodies, private scalars, nonce state): its capacity
// is fixed when it is made, so it never reallocates and leaves no unwiped copy behind, and it is
// overwritten (OPENSSL_cleanse) when it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>

#include "signing/sha2.hpp"

namespace mervel::signing::detail {

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t capacity)
        : data_(capacity ? new std::uint8_t[capacity]() : nullptr), capacity_(capacity) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)),
          size_(std::exchange(other.size_, 0)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            capacity_ = std::exchange(other.capacity_, 0);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~SecretBytes() { release(); }

    // Appends one byte; the capacity given at construction is never exceeded.
    void push_back(std::uint8_t byte) {
        if (size_ == capacity_) std::abort();
        data_[size_++] = byte;
    }
    // Makes the buffer `size` bytes long (at most the capacity), new bytes zero.
    void resize(std::size_t size) {
        if (size > capacity_) std::abort();
        for (std::size_t i = size_; i < size; ++i) data_[i] = 0;
        size_ = size;
    }

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<const std::uint8_t> view() const { return {data_, size_}; }
    std::span<std::uint8_t> span() { return {data_, size_}; }

private:
    void release() {
        wipe(data_, capacity_);
        delete[] data_;
        data_ = nullptr;
        capacity_ = size_ = 0;
    }
    std::uint8_t* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

}  // namespace mervel::signing::detail
