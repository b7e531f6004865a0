// OpenSSL's error queue for the crypto library, read and emptied in one place; OpenSSL's set-up made
// once; OpenSSL's allocation failures turned into std::bad_alloc.
#include "crypto/openssl.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <new>

namespace mervel::crypto::detail {
namespace {

// The queue, emptied without allocating: its earliest entry (0 when it was empty) and whether one of
// its entries is an allocation failure (the failing call's own entry may be a consequence queued
// after it).
struct Queue {
    unsigned long first = 0;
    bool allocation = false;
};

Queue take_queue() {
    Queue queue;
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        if (queue.first == 0) queue.first = code;
        if (ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE) queue.allocation = true;
    }
    ERR_clear_error();
    return queue;
}

}  // namespace

std::string take_openssl_error() {
    const Queue queue = take_queue();
    if (queue.first == 0) return "crypto error";
    char buffer[256];
    ERR_error_string_n(queue.first, buffer, sizeof buffer);
    return buffer;
}

void openssl_failed(std::string_view) {
    (void)take_queue();
    throw std::bad_alloc();
}

void require_openssl() {
    static const bool ready =
        OPENSSL_init_crypto(0, nullptr) == 1 && OSSL_LIB_CTX_get0_global_default() != nullptr;
    if (!ready) {
        ERR_clear_error();
        throw std::bad_alloc();
    }
}

void take_openssl_error_or_throw() {
    if (take_queue().allocation) throw std::bad_alloc();
}

}  // namespace mervel::crypto::detail
