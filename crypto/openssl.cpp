// OpenSSL error-queue handling and internal faults for the crypto library.
#include "crypto/openssl.hpp"

#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

namespace mervel::crypto::detail {

std::string take_openssl_error() {
    const unsigned long code = ERR_get_error();
    std::string text = "crypto error";
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

void internal_fault(std::string_view what) {
    const std::string detail = take_openssl_error();
    std::fprintf(stderr, "mervel: internal fault: %.*s (%s)\n", static_cast<int>(what.size()), what.data(),
                 detail.c_str());
    std::abort();
}

}  // namespace mervel::crypto::detail
