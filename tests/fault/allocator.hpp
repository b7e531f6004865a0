// Fault injection for the test build (MERVEL_FAULT_INJECTION): every allocation of C++ (the
// replacement operator new family) and of OpenSSL (CRYPTO_set_mem_functions) is counted while the
// counter is armed, and the Nth one fails: operator new throws std::bad_alloc (the nothrow forms
// return nullptr), OpenSSL's malloc and realloc return NULL. Only that one allocation fails; the
// ones after it succeed again, so the failure path itself runs as it would.
#pragma once

#include <cstdint>

namespace mervel::fault {

// Installs OpenSSL's counting allocator; call first in main, before OpenSSL allocates anything.
// False when OpenSSL had already allocated (the counter then misses OpenSSL).
bool install();

// Counts from zero; allocation number `fail_at` (1-based) fails, none when 0.
void arm(std::uint64_t fail_at);
// Stops counting; the number of allocations counted since arm().
std::uint64_t disarm();
// Whether the armed allocation failed.
bool fired();

}  // namespace mervel::fault
