// libcrypto loaded when a run first calls it, for the `mervel` command: every OpenSSL function the
// crypto library calls is defined here and forwards to the shared library, opened (and each function
// looked up) on the first call. A run that never signs or verifies never maps libcrypto, whose
// ~21,000 relocations of its tables were most of a position-independent command's start-up.
// The command's own code is unchanged: it declares and calls the functions as OpenSSL's headers
// declare them. These definitions are not exported (the executable is linked without
// --export-dynamic), so libcrypto's calls to its own functions never reach them.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#ifndef MERVEL_LIBCRYPTO_SONAME
#error "MERVEL_LIBCRYPTO_SONAME must name the shared libcrypto (e.g. libcrypto.so.3)"
#endif

namespace {

// Without libcrypto a run that signs cannot go on; the installation is broken, like a program whose
// shared library is missing, and the run ends the way the dynamic loader would end it.
[[noreturn]] void unavailable(const char* what) {
    const char* reason = dlerror();
    std::fprintf(stderr, "mervel: cannot load %s: %s\n", what, reason != nullptr ? reason : "not found");
    std::fflush(nullptr);
    std::_Exit(127);
}

void* library() {
    // Opened once; C++ makes the first call's initialisation thread-safe. Never closed.
    static void* const handle = [] {
        void* opened = dlopen(MERVEL_LIBCRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (opened == nullptr) unavailable(MERVEL_LIBCRYPTO_SONAME);
        return opened;
    }();
    return handle;
}

template <typename Function>
Function resolve(const char* name) {
    void* address = dlsym(library(), name);
    if (address == nullptr) unavailable(name);
    return reinterpret_cast<Function>(address);
}

}  // namespace

// One definition per function: the signature as OpenSSL declares it, the call forwarded to the
// function of the same name in libcrypto, looked up once.
#define MERVEL_FORWARD(result, name, parameters, arguments)                          \
    result name parameters {                                                         \
        static const auto forward = resolve<decltype(&::name)>(#name);              \
        return forward arguments;                                                    \
    }

extern "C" {

MERVEL_FORWARD(int, OPENSSL_init_crypto, (uint64_t opts, const OPENSSL_INIT_SETTINGS* settings), (opts, settings))
MERVEL_FORWARD(OSSL_LIB_CTX*, OSSL_LIB_CTX_get0_global_default, (void), ())
MERVEL_FORWARD(void, OPENSSL_cleanse, (void* ptr, size_t len), (ptr, len))
MERVEL_FORWARD(unsigned long, ERR_get_error, (void), ())
MERVEL_FORWARD(void, ERR_clear_error, (void), ())
MERVEL_FORWARD(void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))

MERVEL_FORWARD(BN_CTX*, BN_CTX_new, (void), ())
MERVEL_FORWARD(BN_CTX*, BN_CTX_secure_new, (void), ())
MERVEL_FORWARD(void, BN_CTX_free, (BN_CTX* c), (c))
MERVEL_FORWARD(void, BN_CTX_start, (BN_CTX* ctx), (ctx))
MERVEL_FORWARD(void, BN_CTX_end, (BN_CTX* ctx), (ctx))
MERVEL_FORWARD(BIGNUM*, BN_CTX_get, (BN_CTX* ctx), (ctx))
MERVEL_FORWARD(BIGNUM*, BN_new, (void), ())
MERVEL_FORWARD(BIGNUM*, BN_secure_new, (void), ())
MERVEL_FORWARD(void, BN_clear_free, (BIGNUM* a), (a))
MERVEL_FORWARD(BIGNUM*, BN_dup, (const BIGNUM* a), (a))
MERVEL_FORWARD(const BIGNUM*, BN_value_one, (void), ())
MERVEL_FORWARD(void, BN_set_flags, (BIGNUM* b, int n), (b, n))
MERVEL_FORWARD(int, BN_set_word, (BIGNUM* a, BN_ULONG w), (a, w))
MERVEL_FORWARD(int, BN_is_zero, (const BIGNUM* a), (a))
MERVEL_FORWARD(int, BN_cmp, (const BIGNUM* a, const BIGNUM* b), (a, b))
MERVEL_FORWARD(int, BN_add, (BIGNUM* r, const BIGNUM* a, const BIGNUM* b), (r, a, b))
MERVEL_FORWARD(int, BN_sub, (BIGNUM* r, const BIGNUM* a, const BIGNUM* b), (r, a, b))
MERVEL_FORWARD(int, BN_nnmod, (BIGNUM* r, const BIGNUM* m, const BIGNUM* d, BN_CTX* ctx), (r, m, d, ctx))
MERVEL_FORWARD(int, BN_mod_add_quick, (BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m), (r, a, b, m))
MERVEL_FORWARD(int, BN_mod_mul, (BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx),
               (r, a, b, m, ctx))
MERVEL_FORWARD(BIGNUM*, BN_mod_inverse, (BIGNUM* ret, const BIGNUM* a, const BIGNUM* n, BN_CTX* ctx),
               (ret, a, n, ctx))
MERVEL_FORWARD(BIGNUM*, BN_bin2bn, (const unsigned char* s, int len, BIGNUM* ret), (s, len, ret))
MERVEL_FORWARD(BIGNUM*, BN_lebin2bn, (const unsigned char* s, int len, BIGNUM* ret), (s, len, ret))
MERVEL_FORWARD(int, BN_bn2binpad, (const BIGNUM* a, unsigned char* to, int tolen), (a, to, tolen))
MERVEL_FORWARD(int, BN_bn2lebinpad, (const BIGNUM* a, unsigned char* to, int tolen), (a, to, tolen))

MERVEL_FORWARD(EC_GROUP*, EC_GROUP_new_by_curve_name, (int nid), (nid))
MERVEL_FORWARD(void, EC_GROUP_free, (EC_GROUP* group), (group))
MERVEL_FORWARD(const BIGNUM*, EC_GROUP_get0_order, (const EC_GROUP* group), (group))
MERVEL_FORWARD(EC_POINT*, EC_POINT_new, (const EC_GROUP* group), (group))
MERVEL_FORWARD(void, EC_POINT_clear_free, (EC_POINT* point), (point))
MERVEL_FORWARD(int, EC_POINT_mul,
               (const EC_GROUP* group, EC_POINT* r, const BIGNUM* n, const EC_POINT* q, const BIGNUM* m, BN_CTX* ctx),
               (group, r, n, q, m, ctx))
MERVEL_FORWARD(int, EC_POINT_get_affine_coordinates,
               (const EC_GROUP* group, const EC_POINT* p, BIGNUM* x, BIGNUM* y, BN_CTX* ctx), (group, p, x, y, ctx))
MERVEL_FORWARD(int, EC_POINT_is_at_infinity, (const EC_GROUP* group, const EC_POINT* p), (group, p))
MERVEL_FORWARD(int, EC_POINT_is_on_curve, (const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx),
               (group, point, ctx))
MERVEL_FORWARD(int, EC_POINT_oct2point,
               (const EC_GROUP* group, EC_POINT* p, const unsigned char* buf, size_t len, BN_CTX* ctx),
               (group, p, buf, len, ctx))
MERVEL_FORWARD(size_t, EC_POINT_point2oct,
               (const EC_GROUP* group, const EC_POINT* p, point_conversion_form_t form, unsigned char* buf,
                size_t len, BN_CTX* ctx),
               (group, p, form, buf, len, ctx))

}  // extern "C"
