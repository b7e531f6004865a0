// Secret material: wiping, a byte buffer whose capacity is fixed when it is made (so it never
// reallocates and leaves no unwiped copy behind) and that is overwritten when it is released, and the
// one reader of secret files (PEM keys) into such buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mervel::crypto {

// Overwrites memory that held secret material (OPENSSL_cleanse).
void wipe(void* data, std::size_t size);
void wipe(std::string& text);  // the whole capacity, then clears
void wipe(std::vector<std::uint8_t>& bytes);

// Overwrites the stack below the caller's frame (32 KiB): what the calls it made (ours, OpenSSL's,
// nettle's) left there of a secret in their frames once they returned. The libraries' scratch on the
// stack is out of our reach otherwise.
void wipe_stack() noexcept;

// Wipes the stack below the frame it lives in when it goes out of scope, on every path out of a
// function that handles a private key.
class StackWipe {
public:
    StackWipe() = default;
    StackWipe(const StackWipe&) = delete;
    StackWipe& operator=(const StackWipe&) = delete;
    ~StackWipe() { wipe_stack(); }
};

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

    // The room after the content, and the bytes of it that were filled (appended to the content).
    std::span<std::uint8_t> spare() { return {data_ + size_, capacity_ - size_}; }
    void commit(std::size_t count) {
        if (count > capacity_ - size_) std::abort();
        size_ += count;
    }

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::span<const std::uint8_t> view() const { return {data_, size_}; }
    std::span<std::uint8_t> span() { return {data_, size_}; }
    std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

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

// The whole file at `path` as text, into secret buffers only: sized from the file's length, a larger
// buffer when the file turns out longer (the smaller one wiped as it goes), wiped on every failure.
// Failures are the texts of read_text_file (io/files.hpp): "{system error} (os error {n})" or
// "stream did not contain valid UTF-8".
std::expected<SecretBytes, std::string> read_secret_file(const std::filesystem::path& path);

}  // namespace mervel::crypto
