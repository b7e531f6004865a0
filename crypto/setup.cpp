// OpenSSL's set-up ahead of first use: every path of this library that fetches from OpenSSL, run
// once on constants.
#include "crypto/setup.hpp"

#include <openssl/err.h>

#include <cstdint>
#include <vector>

#include "crypto/ecdsa.hpp"
#include "crypto/openssl.hpp"
#include "crypto/public_key.hpp"
#include "crypto/sha2.hpp"

namespace mervel::crypto {

bool prepare_openssl() noexcept {
    try {
        for (const Curve curve : {Curve::P256, Curve::P384}) {
            // The process's curve group, scalar multiplication (G = 1×G), a public key and a
            // verification (with its digest).
            const auto& group = detail::CurveGroup::get(curve);
            const auto generator = detail::public_point(group, BN_value_one(), false);
            const auto key = PublicKey::from_point(curve, generator);
            if (!key) return false;
            const std::vector<std::uint8_t> signature(2 * group.size, 1);
            (void)verify_ecdsa(*key, {}, signature);
        }
        (void)sha256({});
        (void)sha384({});
        (void)sha512({});
        return true;
    } catch (...) {
        ERR_clear_error();
        return false;
    }
}

}  // namespace mervel::crypto
