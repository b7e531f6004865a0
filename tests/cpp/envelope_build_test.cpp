// Envelope assembly: the tag-107 envelope around the digest of the bstr-wrapped manifest, signed
// through COSE when a Signer is lent; and the SHA-256 hex of test support.
#include "envelope/envelope.hpp"

#include <gtest/gtest.h>

#include <string>

#include "envelope/envelope.hpp"
#include "crypto/sha2.hpp"
#include "suit/encode.hpp"
#include "cose/signer.hpp"
#include "tests/cpp/signing_support.hpp"

namespace {

using namespace signing_test;
using mervel::SuitManifest;

// version 1, sequence number 1, one component h'00', empty shared sequence.
SuitManifest minimal() {
    SuitManifest manifest;
    manifest.version = 1;
    manifest.sequence_number = 1;
    manifest.common.components = {{Bytes{0x00}}};
    return manifest;
}

// A manifest with an image digest named `algorithm` in a payload-installation sequence.
SuitManifest with_image_digest(std::string algorithm) {
    SuitManifest manifest = minimal();
    mervel::cmd::DirectiveOverrideParameters override;
    // The digest is 32 bytes of ab whatever the algorithm name, so only the name decides whether
    // encoding succeeds.
    override.parameters.push_back(mervel::param::ImageDigest{mervel::SuitDigest{std::move(algorithm), Bytes(32, 0xab)}});
    override.parameters.push_back(mervel::param::ImageSize{1024});
    manifest.sequences.push_back({mervel::SuitSequenceKind::PayloadInstallation, {{override}, {mervel::cmd::DirectiveWrite{15}}}});
    manifest.set_version = std::vector<std::int64_t>{1, 0, -2};
    return manifest;
}

// Without a signer the result is the unsigned envelope, the same 63 bytes as the encoder's worked
// example.
TEST(BuildEnvelope, MinimalManifestGivesTheWorkedExample) {
    auto envelope = mervel::build_envelope(minimal(), nullptr);
    ASSERT_TRUE(envelope.has_value()) << envelope.error().to_string();
    EXPECT_EQ(to_hex(*envelope), "d86ba2025827815824822f5820"
                                 "3ab8bdff4cc24c54a6563b833c3a1c3ec50077a63d63c65a3d6b677e9d158395"
                                 "0350a30101020103" "49a20281814100044180");
}

TEST(BuildEnvelope, WrapperDigestsTheBstrWrappedManifestHeadIncluded) {
    // The envelope digest is SHA-256 over the whole bstr-wrapped manifest, head included, even
    // when the image digest inside names sha512.
    for (const SuitManifest& manifest : {minimal(), with_image_digest("sha256"), with_image_digest("sha512")}) {
        const Bytes wrapped = *mervel::try_encode_manifest(manifest);
        auto envelope = mervel::build_envelope(manifest, nullptr);
        ASSERT_TRUE(envelope.has_value());
        const auto digest = mervel::crypto::sha256(wrapped);
        EXPECT_EQ(to_hex(*envelope), "d86ba2025827815824822f5820" + to_hex(Bytes(digest.begin(), digest.end())) + "03" + to_hex(wrapped));
        // Building twice gives equal bytes.
        EXPECT_EQ(*mervel::build_envelope(manifest, nullptr), *envelope);
    }
}

// The manifest fails to encode before anything is hashed, so the result is the encoder's
// UnsupportedAlgorithm error and its message.
TEST(BuildEnvelope, UnsupportedDigestFailsBeforeHashing) {
    auto envelope = mervel::build_envelope(with_image_digest("sha1"), nullptr);
    ASSERT_FALSE(envelope.has_value());
    EXPECT_EQ(envelope.error().kind(), mervel::Error::Kind::UnsupportedAlgorithm);
    EXPECT_EQ(envelope.error().to_string(), "Unsupported COSE algorithm: sha1 for image-digest");
    // With a signer lent the same encoding failure comes back, and exact name matching rejects
    // SHA-256 as well.
    auto signer = cose::KeySigner::from_pem(read_file(vectors + "/pem-keys/p256-sec1.mbedtls-ec_256_prv.pem"));
    ASSERT_TRUE(signer.has_value());
    EXPECT_EQ(mervel::build_envelope(with_image_digest("SHA-256"), &*signer).error().to_string(),
              "Unsupported COSE algorithm: SHA-256 for image-digest");
}

// Signing during assembly must give the same bytes as signing the finished unsigned envelope
// afterwards.
TEST(BuildEnvelope, WithASignerTheResultIsTheSignedUnsignedEnvelope) {
    struct Case {
        std::string key_file;
        std::string entry_head;
    };
    // entry_head is key 2 and the wrapper's byte-string head: 58 73 for 115 bytes with the P-256
    // key, 58 94 for 148 with the P-384 key.
    for (const auto& c : std::vector<Case>{{"p256-sec1.mbedtls-ec_256_prv.pem", "025873"}, {"p384-sec1.mbedtls-ec_384_prv.pem", "025894"}}) {
        auto signer = cose::KeySigner::from_pem(read_file(vectors + "/pem-keys/" + c.key_file));
        ASSERT_TRUE(signer.has_value());
        const SuitManifest manifest = with_image_digest("sha384");
        const Bytes unsigned_envelope = *mervel::build_envelope(manifest, nullptr);
        auto signed_envelope = mervel::build_envelope(manifest, &*signer);
        ASSERT_TRUE(signed_envelope.has_value());
        EXPECT_EQ(*signed_envelope, *mervel::sign_envelope(unsigned_envelope, *signer));
        // The first six bytes are the tag (d8 6b), the map head a2 and that entry head.
        EXPECT_EQ(to_hex(Bytes(signed_envelope->begin(), signed_envelope->begin() + 6)), "d86ba2" + c.entry_head);
        // A second build with the same signer gives the same bytes, so signing here is repeatable.
        EXPECT_EQ(*mervel::build_envelope(manifest, &*signer), *signed_envelope);
    }
}

// Lowercase hex of SHA-256 for the empty input, for "abc" and for the bstr-wrapped minimal
// manifest, whose value is the digest in the envelope example.
TEST(Sha256Hex, LowercaseHexOfTheDigest) {
    EXPECT_EQ(signing_test::sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const Bytes abc = {'a', 'b', 'c'};
    EXPECT_EQ(signing_test::sha256_hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(signing_test::sha256_hex(from_hex("50a30101020103" "49a20281814100044180")),
              "3ab8bdff4cc24c54a6563b833c3a1c3ec50077a63d63c65a3d6b677e9d158395");
}

}  // namespace
