// Signed envelopes per second (build_envelope of a small manifest; sign_envelope of an encoded one;
// Signer::sign alone) against OpenSSL's own ECDSA (EVP_DigestSignInit + EVP_DigestSign, random
// nonces) with the same key over the same Sig_structure, and against nettle's ecc_ecdsa_sign (the
// hash and one signature with a fixed nonce: the cost does not depend on the key or the nonce), in
// the same run; P-256 and P-384. Rates are per second of processor time, best of many short rounds
// taken in turn.
//   sign_bench [seconds-per-round] [rounds]
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>
#include <nettle/sha2.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cose/sign1.hpp"
#include "envelope/envelope.hpp"
#include "crypto/sha2.hpp"
#include "envelope/envelope.hpp"
#include "cose/signer.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A small manifest: one component, a shared sequence and an installation sequence.
mervel::SuitManifest small_manifest() {
    mervel::SuitManifest manifest;
    manifest.version = 1;
    manifest.sequence_number = 7;
    manifest.common.components = {{Bytes{0x00}}};
    manifest.common.shared_sequence = {{mervel::cmd::DirectiveSetComponentIndex{0}}};
    mervel::cmd::DirectiveOverrideParameters parameters;
    parameters.parameters.push_back(mervel::param::ImageDigest{mervel::SuitDigest{"sha256", Bytes(32, 0xab)}});
    parameters.parameters.push_back(mervel::param::ImageSize{1024});
    manifest.sequences.push_back(
        {mervel::SuitSequenceKind::PayloadInstallation, {{parameters}, {mervel::cmd::DirectiveWrite{15}}}});
    return manifest;
}

// The unsigned envelope of the minimal manifest {1: 1, 2: 1, 3: << {2: [[h'00']], 4: << [] >>} >>}.
Bytes unsigned_envelope() {
    const Bytes manifest = {0x50, 0xa3, 0x01, 0x01, 0x02, 0x01, 0x03, 0x49, 0xa2,
                            0x02, 0x81, 0x81, 0x41, 0x00, 0x04, 0x41, 0x80};
    const auto digest = mervel::crypto::sha256(manifest);
    Bytes out = {0xd8, 0x6b, 0xa2, 0x02, 0x58, 0x27, 0x81, 0x58, 0x24, 0x82, 0x2f, 0x58, 0x20};
    out.insert(out.end(), digest.begin(), digest.end());
    out.push_back(0x03);
    out.insert(out.end(), manifest.begin(), manifest.end());
    return out;
}

// Processor time of this process, in seconds: the machine is shared, so wall time would count the
// other processes' turns too.
double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Operations per processor second of `op`: the best of `rounds` rounds of about `seconds` each.
double rate(const std::function<void()>& op, double seconds, int rounds) {
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        std::size_t count = 0;
        const double start = cpu_seconds();
        double elapsed = 0;
        do {
            for (int i = 0; i < 16; ++i) op();
            count += 16;
            elapsed = cpu_seconds() - start;
        } while (elapsed < seconds);
        best = std::max(best, static_cast<double>(count) / elapsed);
    }
    return best;
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> openssl_key(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key == nullptr) std::abort();
    return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

// One DER signature by OpenSSL over `message`, with a fresh digest context as a caller would use.
void openssl_sign(EVP_PKEY* key, const EVP_MD* md, const Bytes& message) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned char signature[160];
    std::size_t length = sizeof signature;
    if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length, message.data(), message.size()) != 1)
        std::abort();
}

// One signature by nettle's low-level ECDSA over `message` (hashed with the curve's hash), with fixed
// scalars in place of the key and the nonce.
class NettleSigner {
public:
    explicit NettleSigner(bool p256)
        : curve_(p256 ? nettle_get_secp_256r1() : nettle_get_secp_384r1()), p256_(p256),
          limbs_(static_cast<std::size_t>(ecc_size(curve_))), key_(limbs_), nonce_(limbs_), r_(limbs_), s_(limbs_),
          scratch_(static_cast<std::size_t>(ecc_ecdsa_sign_itch(curve_))) {
        for (std::size_t i = 0; i < limbs_; ++i) {
            key_[i] = 0x0123456789abcdefULL * (i + 1);
            nonce_[i] = 0x0fedcba987654321ULL * (i + 3);
        }
        key_[limbs_ - 1] >>= 8;  // below the order
        nonce_[limbs_ - 1] >>= 8;
    }
    void sign(const Bytes& message) {
        std::uint8_t digest[48];
        const std::size_t size = p256_ ? 32 : 48;
        if (p256_) {
            sha256_ctx ctx;
            sha256_init(&ctx);
            sha256_update(&ctx, message.size(), message.data());
            sha256_digest(&ctx, size, digest);
        } else {
            sha512_ctx ctx;
            sha384_init(&ctx);
            sha512_update(&ctx, message.size(), message.data());
            sha384_digest(&ctx, size, digest);
        }
        ecc_ecdsa_sign(curve_, key_.data(), nonce_.data(), size, digest, r_.data(), s_.data(), scratch_.data());
    }

private:
    const ecc_curve* curve_;
    bool p256_;
    std::size_t limbs_;
    std::vector<mp_limb_t> key_, nonce_, r_, s_, scratch_;
};

// A fresh key made by OpenSSL for this run, written as PKCS#8 PEM (64-character lines).
std::string generated_pem(const char* curve) {
    EVP_PKEY* key = EVP_EC_gen(curve);
    if (key == nullptr) std::abort();
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

}  // namespace

int main(int argc, char** argv) {
    // Many short rounds taking turns: other processes on a shared machine only ever slow a round
    // down, so the best round of each contender is the fairest figure.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.2;
    const int rounds = 1;
    const int passes = argc > 2 ? std::atoi(argv[2]) : 10;
    const Bytes envelope = unsigned_envelope();
    volatile std::size_t sink = 0;

    const mervel::SuitManifest manifest = small_manifest();
    std::printf("%-6s %16s %16s %16s %16s %9s %9s %9s %16s\n", "curve", "build_envelope/s", "sign_envelope/s",
                "Signer::sign/s", "EVP_DigestSign/s", "build/evp", "env/evp", "sign/evp", "nettle sign/s");
    for (const std::string& pem : {generated_pem("P-256"), generated_pem("P-384")}) {
        auto signer = mervel::cose::KeySigner::from_pem(pem);
        if (!signer) std::abort();
        const bool p256 = signer->curve() == mervel::crypto::Curve::P256;
        const Bytes header = p256 ? Bytes{0xa1, 0x01, 0x26} : Bytes{0xa1, 0x01, 0x38, 0x22};
        const Bytes digest(envelope.begin() + 9, envelope.begin() + 9 + 36);
        const Bytes message = mervel::cose::sig_structure(header, digest);
        auto key = openssl_key(pem);
        const EVP_MD* md = p256 ? EVP_sha256() : EVP_sha384();

        NettleSigner nettle(p256);
        double builds = 0, envelopes = 0, signs = 0, openssl = 0, nettle_signs = 0;
        // Interleaved rounds, so that drifts in machine load touch all alike.
        for (int pass = 0; pass < passes; ++pass) {
            const auto build = [&] { sink = sink + mervel::build_envelope(manifest, &*signer)->size(); };
            const auto sign = [&] { sink = sink + mervel::sign_envelope(envelope, *signer)->size(); };
            builds = std::max(builds, rate(build, seconds, rounds));
            envelopes = std::max(envelopes, rate(sign, seconds, rounds));
            signs = std::max(signs, rate([&] { sink = sink + signer->key().sign(message).size(); }, seconds, rounds));
            openssl = std::max(openssl, rate([&] { openssl_sign(key.get(), md, message); }, seconds, rounds));
            nettle_signs = std::max(nettle_signs, rate([&] { nettle.sign(message); }, seconds, rounds));
        }
        std::printf("%-6s %16.0f %16.0f %16.0f %16.0f %9.2f %9.2f %9.2f %16.0f\n", p256 ? "P-256" : "P-384", builds,
                    envelopes, signs, openssl, builds / openssl, envelopes / openssl, signs / openssl, nettle_signs);
    }
    return sink == 0 ? 1 : 0;
}
