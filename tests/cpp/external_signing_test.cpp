// Signing in two steps and with several signers: the DER ECDSA-Sig-Value reader against what OpenSSL
// writes, the bytes to be signed, signatures made by OpenSSL (DER over the message, and over the
// digest) attached after their check, the refusals of signatures that do not verify, key ids and the
// fully-specified algorithm ids, and envelopes carrying one block per signer.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <vector>

#include "cbor/decode.hpp"
#include "cbor/encode.hpp"
#include "cose/external.hpp"
#include "cose/sign1.hpp"
#include "cose/signer.hpp"
#include "cose/verify.hpp"
#include "crypto/public_key.hpp"
#include "crypto/sha2.hpp"
#include "crypto/signature.hpp"
#include "envelope/envelope.hpp"
#include "suit/vocabulary.hpp"
#include "tests/cpp/signing_support.hpp"

namespace crypto = mervel::crypto;
namespace cbor = mervel::cbor;
namespace suit = mervel::suit;

namespace {

using namespace signing_test;
using crypto::Curve;

// Paths under the shared vectors directory. p256_private and p256_public are used as a pair, and
// p256_other_private is a second P-256 key whose signatures must not verify with p256_public.
const std::string p256_private = vectors + "/pem-keys/p256-pkcs8-with-pub.suit-manifest-draft.pem";
const std::string p256_public = vectors + "/pem-keys/p256-public.suit-manifest-draft.pem";
const std::string p256_other_private = vectors + "/pem-keys/p256-sec1.mbedtls-ec_256_prv.pem";
const std::string p384_private = vectors + "/pem-keys/p384-sec1.mbedtls-ec_384_prv.pem";
const std::string p384_public = vectors + "/pem-keys/p384-public.mbedtls-ec_384_pub.pem";

// ---- OpenSSL as the external signer --------------------------------------------------------------

struct PkeyFree {
    // Deleter for unique_ptr, so every OpenSSL key loaded below is freed when its Pkey goes out of
    // scope, including when a later throw leaves the test.
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Parses the PEM text through a memory BIO with no password callback. The BIO is freed before the
// null check so it is released on both paths, and a key OpenSSL cannot read becomes an exception
// naming the path.
Pkey openssl_key(const std::string& path) {
    const std::string text = read_file(path);
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (!key) throw std::runtime_error(path + ": OpenSSL does not read the key");
    return key;
}

// DER ECDSA-Sig-Value over `message` hashed with the curve's hash (what `openssl dgst -sign` writes).
Bytes openssl_sign(const Pkey& key, const Bytes& message, bool p384) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    Bytes out;
    // Two-call pattern: the first EVP_DigestSign with a null buffer reports the largest possible
    // length, and the second writes the DER and sets length to its real size. DER signatures vary
    // in length with the leading zeros of r and s. Any failure leaves out empty, which is thrown
    // on after the context is freed.
    if (EVP_DigestSignInit(ctx, nullptr, p384 ? EVP_sha384() : EVP_sha256(), nullptr, key.get()) == 1 &&
        EVP_DigestSign(ctx, nullptr, &length, message.data(), message.size()) == 1) {
        out.resize(length);
        if (EVP_DigestSign(ctx, out.data(), &length, message.data(), message.size()) != 1) out.clear();
        out.resize(length);
    }
    EVP_MD_CTX_free(ctx);
    if (out.empty()) throw std::runtime_error("OpenSSL could not sign");
    return out;
}

// DER ECDSA-Sig-Value over a digest given as it is (what a KMS that takes digests returns).
Bytes openssl_sign_digest(const Pkey& key, const Bytes& digest) {
    // Same two-call pattern with EVP_PKEY_sign, which signs the given bytes as the digest without
    // hashing them again. Callers pass the hash that to_be_signed returns when its third argument
    // is true.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    std::size_t length = 0;
    Bytes out;
    if (EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, nullptr, &length, digest.data(), digest.size()) == 1) {
        out.resize(length);
        if (EVP_PKEY_sign(ctx, out.data(), &length, digest.data(), digest.size()) != 1) out.clear();
        out.resize(length);
    }
    EVP_PKEY_CTX_free(ctx);
    if (out.empty()) throw std::runtime_error("OpenSSL could not sign the digest");
    return out;
}

// OpenSSL's DER of (r, s) given as big-endian magnitudes.
Bytes openssl_der(const Bytes& r, const Bytes& s) {
    // ECDSA_SIG_set0 takes ownership of both big numbers, so freeing sig frees them as well.
    // BN_bin2bn drops leading zero bytes, and DER encoding adds a sign octet where the top bit is
    // set, which gives the varied shapes the reader test needs.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                   BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// OpenSSL's reading of a DER signature as r || s padded to `size` bytes each.
Bytes openssl_raw(const Bytes& der, std::size_t size) {
    // d2i advances p past what it read. BN_bn2binpad left-pads each number with zeros to size
    // bytes, giving the fixed-width r || s, for example 64 bytes for P-256, that the DER reader's
    // output must match.
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (sig == nullptr) throw std::runtime_error("OpenSSL does not read its own signature");
    Bytes out(2 * size);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), static_cast<int>(size));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + size, static_cast<int>(size));
    ECDSA_SIG_free(sig);
    return out;
}

crypto::PublicKey public_key(const std::string& path) { return *crypto::PublicKey::from_pem(read_file(path)); }

// Turns a key that does not load into an exception naming the path, then moves the signer out of
// the returned result.
cose::KeySigner load(const std::string& path) {
    auto signer = cose::KeySigner::from_pem(read_file(path));
    if (!signer) throw std::runtime_error(path + ": the key does not load");
    return std::move(*signer);
}

// ---- envelopes -----------------------------------------------------------------------------------

Bytes bstr(const Bytes& content) { return *cbor::encode(cbor::bytes(content)); }
const Bytes manifest = from_hex("50a30101020103" "49a20281814100044180");
// The digest is SHA-256 over exactly the manifest constant behind fixed header bytes. Both the
// envelope's digest and the payload that every block signs derive from this function.
Bytes suit_digest() {
    const auto hash = crypto::sha256(manifest);
    return cat({{0x82, 0x2f, 0x58, 0x20}, Bytes(hash.begin(), hash.end())});
}
// Hand-assembled envelope carrying suit_digest inside its authentication wrapper, with the
// manifest after it. to_be_signed reads from it and sign_envelope attaches blocks to it.
Bytes unsigned_envelope() {
    return cat({{0xd8, 0x6b, 0xa2, 0x02}, bstr(cat({{0x81}, bstr(suit_digest())})), {0x03}, manifest});
}

// The blocks of an envelope's wrapper after the digest, each the encoded COSE_Sign1.
std::vector<Bytes> blocks_of(const Bytes& envelope) {
    // Item 0 of the wrapper array is the digest, so the loop starts at 1 and copies out each later
    // byte string as one encoded block.
    auto authentication = mervel::extract_authentication(envelope);
    auto decoded = cbor::decode_first(*authentication);
    std::vector<Bytes> out;
    const auto& items = decoded->item.get_if<cbor::Array>()->items;
    for (std::size_t i = 1; i < items.size(); ++i) out.push_back(items[i].get_if<cbor::ByteString>()->bytes);
    return out;
}

// Every block signs over suit_digest(), so the same detached payload is passed for each check. The
// keys are offered as a list, and the result names the index of the one that verified.
cose::Sign1Check check(const Bytes& block, const std::vector<crypto::PublicKey>& keys) {
    return cose::verify_sign1(block, suit_digest(), keys);
}

// ---- the DER reader ------------------------------------------------------------------------------

TEST(DerSignature, ReadsEveryShapeOpenSslWrites) {
    for (Curve curve : {Curve::P256, Curve::P384}) {
        // curve_size gives the byte width of r and s: 32 for P-256 and 48 for P-384, the width the
        // P-384 cases below rely on.
        const std::size_t size = crypto::curve_size(curve);
        // Magnitudes with the top bit set (a sign octet in DER), short ones (leading zeros), 1, all-ones.
        std::vector<Bytes> values = {Bytes(size, 0xff), Bytes{0x01}, Bytes{0x7f}, Bytes{0x80}, cat({{0x00, 0x00, 0x01}, Bytes(size - 3, 0x42)})};
        // Forty random magnitudes cycle through every shift of the top byte. Some DER integers
        // need a sign octet and some are a byte shorter; a shift of 8 zeroes the top byte
        // entirely.
        for (int i = 0; i < 40; ++i) {
            Bytes random(size);
            RAND_bytes(random.data(), static_cast<int>(size));
            random[0] = static_cast<std::uint8_t>(random[0] >> (i % 9));  // 0 to 8 leading zero bits
            values.push_back(random);
        }
        for (const auto& r : values) {
            // Each r is paired with only three s values: all-ones, the single byte 1 and the last
            // random value. 45 values therefore give 135 DER inputs per curve rather than 2025.
            for (const auto& s : {values[0], values[1], values.back()}) {
                const Bytes der = openssl_der(r, s);
                // The reader must agree byte for byte with OpenSSL's own parse padded to the curve
                // width, and the DER is printed in hex on any failure.
                const auto read = crypto::ecdsa_signature_from_der(curve, der);
                ASSERT_TRUE(read) << to_hex(der);
                EXPECT_EQ(*read, openssl_raw(der, size)) << to_hex(der);
            }
        }
    }
}

TEST(DerSignature, RefusesWhatIsNotStrictDer) {
    // A minimal valid INTEGER holding 1. Each case below is built from it and well-formed pieces,
    // and breaks one DER or range rule that the reader must refuse.
    const Bytes one = {0x02, 0x01, 0x01};
    struct Case {
        const char* name;
        Bytes der;
    } cases[] = {
        {"empty", {}},
        {"a SET", tlv(0x31, cat({one, one}))},
        {"one integer", tlv(0x30, one)},
        {"three integers", tlv(0x30, cat({one, one, one}))},
        {"trailing byte after the sequence", cat({tlv(0x30, cat({one, one})), {0x00}})},
        {"long length form where the short fits", cat({{0x30, 0x81, 0x06}, one, one})},
        {"indefinite length", cat({{0x30, 0x80}, one, one, {0x00, 0x00}})},
        {"zero-length integer", tlv(0x30, cat({{0x02, 0x00}, one}))},
        {"negative r", tlv(0x30, cat({{0x02, 0x01, 0x80}, one}))},
        {"zero r", tlv(0x30, cat({{0x02, 0x01, 0x00}, one}))},
        {"non-minimal r", tlv(0x30, cat({{0x02, 0x02, 0x00, 0x01}, one}))},
        {"r longer than the order", tlv(0x30, cat({tlv(0x02, cat({{0x01}, Bytes(32, 0)})), one}))},
        {"r of 33 bytes with its sign octet and a high zero", tlv(0x30, cat({tlv(0x02, cat({{0x00, 0x00}, Bytes(32, 0xff)})), one}))},
        {"an OCTET STRING for s", tlv(0x30, cat({one, {0x04, 0x01, 0x01}}))},
    };
    for (const auto& c : cases) EXPECT_FALSE(crypto::ecdsa_signature_from_der(Curve::P256, c.der)) << c.name;
    // Every proper prefix of a valid signature is refused.
    const Bytes der = openssl_der(Bytes(32, 0xff), Bytes(32, 0x11));
    // n runs from 0 up to one less than the full size, so cuts inside a length, a tag or an
    // integer's value are all covered.
    for (std::size_t n = 0; n < der.size(); ++n)
        EXPECT_FALSE(crypto::ecdsa_signature_from_der(Curve::P256, Bytes(der.begin(), der.begin() + n))) << n;
    // 49 bytes are too many for P-384 but the same value as 48 is read.
    EXPECT_TRUE(crypto::ecdsa_signature_from_der(Curve::P384, openssl_der(Bytes(48, 0xff), Bytes{1})));
    // Here the magnitude itself needs 49 bytes, so no padding to 48 can hold it.
    EXPECT_FALSE(crypto::ecdsa_signature_from_der(Curve::P384, openssl_der(Bytes(49, 0xff), Bytes{1})));
}

// ---- two steps -----------------------------------------------------------------------------------

TEST(TwoStepSigning, ToBeSignedIsTheSigStructureOfTheBlockSigningWouldAdd) {
    const Bytes envelope = unsigned_envelope();
    for (std::int64_t alg : {suit::cose::es256, suit::cose::esp256, suit::cose::es384, suit::cose::esp384}) {
        // to_be_signed must return exactly the Sig_structure that signing would cover: the
        // protected header for alg over suit_digest as payload.
        const Bytes expected = cose::sig_structure(cose::protected_header(alg), suit_digest());
        EXPECT_EQ(*mervel::to_be_signed(envelope, alg), expected) << alg;
        const bool p384 = alg == suit::cose::es384 || alg == suit::cose::esp384;
        Bytes hash;
        if (p384) {
            const auto h = crypto::sha384(expected);
            hash.assign(h.begin(), h.end());
        } else {
            const auto h = crypto::sha256(expected);
            hash.assign(h.begin(), h.end());
        }
        // With the third argument true it returns the curve's hash of those same bytes instead.
        // That is SHA-384 for the two 384 ids and SHA-256 otherwise, for signers that take a
        // digest.
        EXPECT_EQ(*mervel::to_be_signed(envelope, alg, true), hash) << alg;
    }
    // -8 is not among the four ids above and is refused as InvalidKey. An input with no
    // authentication wrapper gets the exact invalid_envelope text.
    EXPECT_EQ(mervel::to_be_signed(envelope, -8).error().kind(), crypto::Error::Kind::InvalidKey);
    EXPECT_EQ(mervel::to_be_signed(Bytes{0xa0}, suit::cose::es256).error(),
              crypto::Error::invalid_envelope("missing suit-authentication-wrapper (key 2)"));
}

TEST(TwoStepSigning, OpenSslSignaturesAreAttachedAndVerify) {
    // Covers both curves, DER and raw r || s, and signing over the message or over its digest.
    // ExternalSignature must therefore accept both signature shapes and both ways of producing
    // them.
    struct Case {
        const char* name;
        std::string private_key, public_key;
        std::int64_t alg;
        bool p384, over_digest, raw;
    } cases[] = {
        {"ES256 DER", p256_private, p256_public, suit::cose::es256, false, false, false},
        {"ES256 raw r||s", p256_private, p256_public, suit::cose::es256, false, false, true},
        {"ESP256 DER over the digest", p256_private, p256_public, suit::cose::esp256, false, true, false},
        {"ES384 DER", p384_private, p384_public, suit::cose::es384, true, false, false},
        {"ESP384 raw over the digest", p384_private, p384_public, suit::cose::esp384, true, true, true},
    };
    for (const auto& c : cases) {
        const Bytes envelope = unsigned_envelope();
        const Pkey key = openssl_key(c.private_key);
        // With over_digest the signer gets to_be_signed's hash and signs it as given. Otherwise
        // OpenSSL hashes the Sig_structure with the curve's hash itself, and both must give a
        // signature that verifies for the same alg.
        Bytes signature = c.over_digest ? openssl_sign_digest(key, *mervel::to_be_signed(envelope, c.alg, true))
                                        : openssl_sign(key, *mervel::to_be_signed(envelope, c.alg), c.p384);
        if (c.raw) signature = openssl_raw(signature, c.p384 ? 48 : 32);
        // make takes the alg, the signer's public key, the signature and a key id. The key id
        // bytes reappear under label 4 in the unprotected map checked below.
        auto external = cose::ExternalSignature::make(c.alg, public_key(c.public_key), signature, {0x6b, 0x31});
        ASSERT_TRUE(external) << c.name;
        auto signed_envelope = mervel::sign_envelope(envelope, *external);
        // sign_envelope checks the signature before attaching it, as the refusal test shows, so
        // success here already means it verified.
        ASSERT_TRUE(signed_envelope) << c.name << ": " << signed_envelope.error().to_string();
        const auto blocks = blocks_of(*signed_envelope);
        ASSERT_EQ(blocks.size(), 1u) << c.name;
        const auto result = check(blocks[0], {public_key(c.public_key)});
        EXPECT_EQ(result.outcome, cose::Sign1Check::Outcome::Verified) << c.name << ": " << result.reason;
        // The block is [<<{1: alg}>>, {4: kid}, nil, r || s].
        auto block = cbor::decode_first(blocks[0]);
        const auto& items = block->item.get_if<cbor::Tag>()->content->get_if<cbor::Array>()->items;
        EXPECT_EQ(items[0].get_if<cbor::ByteString>()->bytes, cose::protected_header(c.alg)) << c.name;
        EXPECT_EQ(items[1], cbor::Item(cbor::Map{{{cbor::integer(4), cbor::bytes(Bytes{0x6b, 0x31})}}})) << c.name;
        // Whatever shape came in, the stored signature has a fixed width of twice the curve size:
        // 64 bytes for P-256 and 96 for P-384.
        EXPECT_EQ(items[3].get_if<cbor::ByteString>()->bytes.size(), c.p384 ? 96u : 64u) << c.name;
    }
}

TEST(TwoStepSigning, SignaturesThatDoNotVerifyAreRefused) {
    const Bytes envelope = unsigned_envelope();
    const Bytes tbs = *mervel::to_be_signed(envelope, suit::cose::es256);
    const Bytes good = openssl_sign(openssl_key(p256_private), tbs, false);
    Bytes altered = good;
    // Flips a bit within the last integer of the DER, which keeps it readable but makes it wrong.
    altered[altered.size() - 5] ^= 0x01;
    Bytes raw_altered = openssl_raw(good, 32);
    // Byte 40 of r || s lies in s (bytes 32 to 63). Flipping its top bit keeps the length at 64,
    // so the error is about verification, not shape.
    raw_altered[40] ^= 0x80;
    const auto does_not_verify =
        crypto::Error::invalid_signature("signature does not verify with the public key over the bytes to be signed");
    // Reading and verifying fail with different messages, so each case pins which stage refused
    // it.
    const auto unreadable = crypto::Error::invalid_signature("signature is neither DER nor r || s of 64 bytes");
    // The ES256 signature attached as ESP256 fails because the protected header, and with it the
    // Sig_structure, differs by alg even on the same curve.
    struct Case {
        const char* name;
        std::int64_t alg;
        Bytes signature;
        crypto::Error error;
    } cases[] = {
        {"another key's signature", suit::cose::es256, openssl_sign(openssl_key(p256_other_private), tbs, false), does_not_verify},
        {"made for ES256, attached as ESP256", suit::cose::esp256, good, does_not_verify},
        {"a byte of the DER altered", suit::cose::es256, altered, does_not_verify},
        {"a bit of r || s altered", suit::cose::es256, raw_altered, does_not_verify},
        {"DER truncated", suit::cose::es256, Bytes(good.begin(), good.end() - 1), unreadable},
        {"r || s truncated", suit::cose::es256, Bytes(raw_altered.begin(), raw_altered.end() - 1), unreadable},
        {"empty", suit::cose::es256, {}, unreadable},
        {"over the envelope digest, not the Sig_structure", suit::cose::es256,
         openssl_sign(openssl_key(p256_private), suit_digest(), false), does_not_verify},
    };
    for (const auto& c : cases) {
        // make accepts every case here, since the key's curve matches the alg. The refusal comes
        // only from sign_envelope.
        auto external = cose::ExternalSignature::make(c.alg, public_key(p256_public), c.signature);
        ASSERT_TRUE(external) << c.name;
        auto result = mervel::sign_envelope(envelope, *external);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
    // An algorithm on the other curve than the key, or not signed here, is refused before any check.
    EXPECT_EQ(cose::ExternalSignature::make(suit::cose::es384, public_key(p256_public), good).error(),
              crypto::Error::invalid_key("the public key is on P-256, the algorithm needs P-384"));
    EXPECT_EQ(cose::ExternalSignature::make(-8, public_key(p256_public), good).error().kind(),
              crypto::Error::Kind::InvalidKey);
}

// ---- key ids, algorithm ids, several signers ----------------------------------------------------

TEST(SeveralSigners, OneBlockPerSignerInOrderEachVerifiedByItsOwnKeyOnly) {
    const auto p256 = load(p256_private);
    const auto p384 = load(p384_private);
    // Going by the expectations below, an empty key id leaves the unprotected map empty. A true
    // flag selects the ESP ids and false the ES id.
    const cose::ConfiguredSigner first(p256, {}, false);
    const cose::ConfiguredSigner second(p384, {'r', 'e', 'l'}, true);
    const cose::ConfiguredSigner third(p256, {0x00, 0xff}, true);
    // The same P-256 signer appears twice with different settings, and the blocks come out in the
    // order of this array.
    const cose::Signer* signers[] = {&first, &second, &third};
    // The manifest is given with its SHA-256, the same digest suit_digest rebuilds, so check can
    // verify every block over it.
    mervel::EncodedManifest encoded{manifest, crypto::sha256(manifest)};
    auto envelope = mervel::assemble_envelope(encoded, signers);
    ASSERT_TRUE(envelope);
    const auto blocks = blocks_of(*envelope);
    ASSERT_EQ(blocks.size(), 3u);
    const std::vector<crypto::PublicKey> both = {public_key(p256_public), public_key(p384_public)};
    struct Expected {
        const char* algorithm;
        std::size_t key;
        Bytes header;
        cbor::Item unprotected;
    } expected[] = {
        {"ES256", 0, {0xa1, 0x01, 0x26}, cbor::Item(cbor::Map{})},
        {"ESP384", 1, {0xa1, 0x01, 0x38, 0x32}, cbor::Item(cbor::Map{{{cbor::integer(4), cbor::bytes(Bytes{'r', 'e', 'l'})}}})},
        {"ESP256", 0, {0xa1, 0x01, 0x28}, cbor::Item(cbor::Map{{{cbor::integer(4), cbor::bytes(Bytes{0x00, 0xff})}}})},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        // Both public keys are offered to every block. result.key is the index that verified: 0
        // for the P-256 blocks and 1 for the P-384 block.
        const auto result = check(blocks[i], both);
        EXPECT_EQ(result.outcome, cose::Sign1Check::Outcome::Verified) << i << ": " << result.reason;
        EXPECT_EQ(result.algorithm, expected[i].algorithm) << i;
        EXPECT_EQ(result.key, expected[i].key) << i;
        auto block = cbor::decode_first(blocks[i]);
        const auto& items = block->item.get_if<cbor::Tag>()->content->get_if<cbor::Array>()->items;
        // Headers are compared as bytes, so the exact encoding of each algorithm id is pinned, not
        // just its decoded value.
        EXPECT_EQ(items[0].get_if<cbor::ByteString>()->bytes, expected[i].header) << i;
        EXPECT_EQ(items[1], expected[i].unprotected) << i;
    }
    // A block does not verify with the other signer's key of the same curve.
    EXPECT_EQ(check(blocks[0], {public_key(vectors + "/pem-keys/p256-public.mbedtls-ec_256_pub.pem")}).outcome,
              cose::Sign1Check::Outcome::Failed);
}

}  // namespace
