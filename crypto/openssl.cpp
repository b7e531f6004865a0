// OpenSSL's error queue for the crypto library: read and emptied in one place, allocation failures
// turned into std::bad_alloc.
#include "crypto/openssl.hpp"

#include <openssl/err.h>

#include <new>
#include <stdexcept>

namespace mervel::crypto::detail {
namespace {

// The queue, emptied: whether it held anything, whether one of its entries is an allocation failure
// (the failing call's own entry may be a consequence queued after it), and the earliest entry's text.
struct Queue {
    bool empty = true;
    bool allocation = false;
    std::string first;
};

Queue take_queue() {
    Queue queue;
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        if (queue.empty) {
            char buffer[256];
            ERR_error_string_n(code, buffer, sizeof buffer);
            queue.first = buffer;
        }
        queue.empty = false;
        if (ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE) queue.allocation = true;
    }
    ERR_clear_error();
    return queue;
}

}  // namespace

std::string take_openssl_error() {
    Queue queue = take_queue();
    return queue.empty ? std::string("crypto error") : std::move(queue.first);
}

void openssl_failed(std::string_view what) {
    const Queue queue = take_queue();
    if (queue.empty || queue.allocation) throw std::bad_alloc();
    throw std::runtime_error("crypto library failure: " + std::string(what) + ": " + queue.first);
}

void take_openssl_error_or_throw() {
    if (take_queue().allocation) throw std::bad_alloc();
}

}  // namespace mervel::crypto::detail
