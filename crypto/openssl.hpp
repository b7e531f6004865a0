// The adapter to OpenSSL's libcrypto: owners (unique_ptr with the matching free function) for every
// OpenSSL object the crypto library holds, and the one place that reads and clears OpenSSL's error
// queue, which also turns OpenSSL's allocation failures into std::bad_alloc.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace mervel::crypto::detail {

struct BnClearFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct BnMontCtxFree {
    void operator()(BN_MONT_CTX* ctx) const { BN_MONT_CTX_free(ctx); }
};
struct EcGroupFree {
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct EcPointClearFree {
    void operator()(EC_POINT* point) const { EC_POINT_clear_free(point); }
};
struct EvpMacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct EvpMacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct EvpPkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct EcdsaSigFree {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};

using Bignum = std::unique_ptr<BIGNUM, BnClearFree>;  // every BIGNUM is cleared on release
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using BnMontCtx = std::unique_ptr<BN_MONT_CTX, BnMontCtxFree>;
using EcGroup = std::unique_ptr<EC_GROUP, EcGroupFree>;
using EcPoint = std::unique_ptr<EC_POINT, EcPointClearFree>;
using EvpMac = std::unique_ptr<EVP_MAC, EvpMacFree>;
using EvpMacCtx = std::unique_ptr<EVP_MAC_CTX, EvpMacCtxFree>;
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using EvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, EcdsaSigFree>;

// Reads OpenSSL's error queue after a failed call and empties it: the text of the earliest queued
// error ("crypto error" when the queue was empty).
std::string take_openssl_error();

// A failed OpenSSL call that cannot fail on the input it was given (checked before, or the library's
// own constants): OpenSSL ran out of memory, or could not get another resource it needs. Empties the
// error queue and throws std::bad_alloc when the queue names an allocation failure or is empty (some
// allocations fail without a queued error), otherwise std::runtime_error "crypto library failure:
// {what}: {OpenSSL's error}". It never returns.
[[noreturn]] void openssl_failed(std::string_view what);

// After a failed OpenSSL call whose failure may be the input's fault: empties the error queue, and
// throws std::bad_alloc when it named an allocation failure (the input is then not to blame).
void take_openssl_error_or_throw();

}  // namespace mervel::crypto::detail
