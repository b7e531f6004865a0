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
// own constants): OpenSSL could not get memory. Its error queue does not always say so (OpenSSL 3.0
// reports many such failures as internal or initialisation errors, or queues nothing), so the queue
// is emptied and std::bad_alloc thrown whatever it holds. It never returns.
[[noreturn]] void openssl_failed(std::string_view what);

// OpenSSL's own initialisation and its default library context, made once: std::bad_alloc when they
// could not be made (OpenSSL then stays unusable in this process: nothing else may call it, since
// OpenSSL 3.0 dereferences the missing context's lock). Every entry point of this library that
// reaches OpenSSL calls it first.
void require_openssl();

// After a failed OpenSSL call whose failure may be the input's fault: empties the error queue, and
// throws std::bad_alloc when it named an allocation failure (the input is then not to blame).
void take_openssl_error_or_throw();

}  // namespace mervel::crypto::detail
