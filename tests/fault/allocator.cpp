// The counting allocators of the fault-injection build: the replacement operator new and delete
// family (all of it, so that no default form is mixed with ours) over malloc and free, and OpenSSL's
// memory functions. The sanitizers still see every block: malloc and free are theirs.
#include "tests/fault/allocator.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace mervel::fault {
namespace {

// While this is false, allocations are neither counted nor failed.
std::atomic<bool> armed{false};
std::atomic<std::uint64_t> counted{0};
// This is the 1-based number of the allocation to fail. 0 never matches, since counting starts at
// 1.
std::atomic<std::uint64_t> failing{0};
std::atomic<bool> did_fail{false};

// One more allocation: true when it is the one to fail.
bool next_fails() {
    if (!armed.load(std::memory_order_relaxed)) return false;
    // After arm(3), the first two allocations succeed and the third returns null. Later ones
    // succeed again, so one arm injects at most one fault.
    const std::uint64_t number = counted.fetch_add(1, std::memory_order_relaxed) + 1;
    if (number != failing.load(std::memory_order_relaxed)) return false;
    did_fail.store(true, std::memory_order_relaxed);
    return true;
}

// OpenSSL's file and line arguments are ignored here, and a failure reaches OpenSSL as a null
// block.
void* crypto_malloc(std::size_t size, const char*, int) { return next_fails() ? nullptr : std::malloc(size); }
void* crypto_realloc(void* block, std::size_t size, const char*, int) {
    // On a failure realloc is not called, so the old block stays as it was, just as after a real
    // failed realloc.
    return next_fails() ? nullptr : std::realloc(block, size);
}
// Frees are never counted, so only a request for memory can be the failing one.
void crypto_free(void* block, const char*, int) { std::free(block); }

void* allocate(std::size_t size) {
    if (next_fails()) return nullptr;
    // A zero-byte request asks malloc for one byte, since a null from malloc(0) would read as a
    // failure to operator new.
    return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
    if (next_fails()) return nullptr;
    const auto align = static_cast<std::size_t>(alignment);
    void* block = nullptr;
    // posix_memalign needs an alignment of at least sizeof(void*), so smaller ones are raised: 4
    // becomes 8 where pointers are 8 bytes. A non-zero result means no block.
    if (::posix_memalign(&block, align < sizeof(void*) ? sizeof(void*) : align, size == 0 ? 1 : size) != 0)
        return nullptr;
    return block;
}

}  // namespace

// This routes OpenSSL's allocations through the same counter. It returns true when OpenSSL
// accepted the functions.
bool install() { return CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) == 1; }

void arm(std::uint64_t fail_at) {
    // The count and target are reset before arming, so each run counts from zero toward its own
    // target.
    counted.store(0);
    failing.store(fail_at);
    did_fail.store(false);
    armed.store(true);
}

std::uint64_t disarm() {
    // The count covers only the allocations made while armed.
    armed.store(false);
    return counted.load();
}

bool fired() { return did_fail.load(); }

}  // namespace mervel::fault

using mervel::fault::allocate;
using mervel::fault::allocate_aligned;

// The throwing forms turn a null block into bad_alloc, while the nothrow forms hand the null back.
void* operator new(std::size_t size) {
    if (void* block = allocate(size)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* block = allocate(size)) return block;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* block = allocate_aligned(size, alignment)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    if (void* block = allocate_aligned(size, alignment)) return block;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, alignment);
}

// Every block, plain or aligned, came from malloc or posix_memalign, so each delete form frees it
// the same way and ignores size and alignment.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
