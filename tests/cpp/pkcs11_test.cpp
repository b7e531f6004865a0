// The PKCS#11 signer against a real token: SoftHSM2 with a private token folder and configuration
// (SOFTHSM2_CONF), P-256 and P-384 key pairs made by pkcs11-tool (OpenSC). Signatures are checked with
// the public keys pkcs11-tool lists; every refusal names the URI without its PIN, and the function
// and return code where the token refused.
#include "pkcs11/token.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cbor/decode.hpp"
#include "cose/signer.hpp"
#include "cose/verify.hpp"
#include "crypto/public_key.hpp"
#include "envelope/envelope.hpp"
#include "suit/vocabulary.hpp"
#include "tests/cpp/signing_support.hpp"

namespace crypto = mervel::crypto;
namespace fs = std::filesystem;
namespace pkcs11 = mervel::pkcs11;

namespace {

using namespace signing_test;

// Shared library path of SoftHSM2; the suite stops at once if it is not installed there, and every
// URI built below names it as module-path.
const std::string softhsm = "/usr/lib/softhsm/libsofthsm2.so";
// User PIN of both tokens; the tests check that no signer URI or refusal message ever contains it.
const std::string pin = "pin-7391";

// Runs a shell command with its output discarded and throws, quoting the command, when it exits
// non-zero, so a failed setup step stops the suite.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Collects all standard output of a command through a pipe, then throws if its exit status is
// non-zero; output read before the failure is dropped.
std::string output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("failed: " + command);
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    return out;
}

// One token folder for the test program: token "release" with fw256 (id 01) and fw384 (id 02), and
// token "spare" with no keys; the public keys as pkcs11-tool lists them.
class Token : public ::testing::Test {
protected:
    // Suite-wide state, set once in SetUpTestSuite and shared by every test of the fixture.
    static inline fs::path dir;
    // Indexed by the Case::key fields below: 0 is fw256, 1 is fw384, in the order the loop in
    // SetUpTestSuite pushes them.
    static inline std::vector<crypto::PublicKey> exported;  // fw256, fw384

    // Builds the token folder once for all tests; a failed ASSERT here returns from this function
    // early, leaving the rest of the setup undone.
    static void SetUpTestSuite() {
        ASSERT_TRUE(fs::exists(softhsm)) << softhsm << " is missing: run scripts/install-deps.sh --test";
        // mkdtemp rewrites the XXXXXX in place, so the array then holds the created directory's
        // path.
        char pattern[] = "/tmp/mervel-softhsm-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::create_directory(dir / "tokens");
        // The configuration points SoftHSM2 at the private tokens folder; SOFTHSM2_CONF must be
        // set before any token is made so the host's own tokens stay untouched.
        std::ofstream(dir / "softhsm2.conf") << "directories.tokendir = " << (dir / "tokens").string()
                                             << "\nobjectstore.backend = file\nlog.level = ERROR\n";
        ::setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
        ::unsetenv("MERVEL_PKCS11_MODULE");
        ::unsetenv("MERVEL_PKCS11_PIN");
        // Every pkcs11-tool call below addresses the "release" token only.
        const std::string tool = "pkcs11-tool --module " + softhsm + " --token-label release ";
        // Two tokens with one PIN: "spare" makes a URI without token= match two tokens, and gives
        // a token with no key.
        run("softhsm2-util --init-token --free --label release --pin " + pin + " --so-pin so-pin-1");
        run("softhsm2-util --init-token --free --label spare --pin " + pin + " --so-pin so-pin-1");
        // The ids 01 and 02 are what the id=%02 URI case selects, here fw384.
        run(tool + "--login --pin " + pin + " --keypairgen --key-type EC:prime256v1 --label fw256 --id 01");
        run(tool + "--login --pin " + pin + " --keypairgen --key-type EC:secp384r1 --label fw384 --id 02");
        // The public points as pkcs11-tool lists them (EC_POINT: the point, in a DER OCTET STRING or not).
        const std::string listing = output(tool + "--list-objects --type pubkey");
        // For each label the code looks backward from its label line to the nearest preceding
        // EC_POINT line and takes the hex after the nine characters of "EC_POINT:"; from_hex skips
        // the spaces.
        for (const char* label : {"fw256", "fw384"}) {
            const auto at = listing.find(std::string("label:      ") + label);
            ASSERT_NE(at, std::string::npos) << listing;
            const auto point_at = listing.rfind("EC_POINT:", at);
            const auto line_end = listing.find('\n', point_at);
            Bytes point = from_hex(listing.substr(point_at + 9, line_end - point_at - 9));
            const bool p256 = label == std::string("fw256");
            // Guards the two-byte erase below against a short or empty listing value.
            ASSERT_GT(point.size(), 2u) << listing;
            // An uncompressed point is 1 + 2×32 = 65 bytes on P-256 and 1 + 2×48 = 97 on P-384;
            // any other size is taken as wrapped in a DER OCTET STRING, whose tag and one-byte
            // length (both lengths are under 128) make the two bytes removed.
            if (point.size() != (p256 ? 65u : 97u)) point.erase(point.begin(), point.begin() + 2);  // DER OCTET STRING
            auto key = crypto::PublicKey::from_point(p256 ? crypto::Curve::P256 : crypto::Curve::P384, point);
            ASSERT_TRUE(key) << label;
            exported.push_back(*key);
        }
        // PIN file for the pin-source cases, with a trailing line break that those cases must
        // still accept.
        std::ofstream(dir / "pin") << pin << "\n";
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }

    // The default query names the SoftHSM2 module; an empty query gives a URI with no "?" at all,
    // as the refusal tests expect for their shown URIs.
    static std::string uri(const std::string& attributes, const std::string& query = "module-path=" + softhsm) {
        return "pkcs11:" + attributes + (query.empty() ? "" : "?" + query);
    }
};

// Each case opens the signer through one way of naming key, module and PIN, then checks the key
// found against the exported public keys.
TEST_F(Token, SignsWithP256AndP384KeysNamedEveryWay) {
    // A null module_env or pin_env leaves that variable unset; key indexes exported and also picks
    // the expected algorithm.
    struct Case {
        const char* name;
        std::string uri;
        const char* module_env;
        const char* pin_env;
        std::size_t key;
    } cases[] = {
        {"object= and pin-value=", uri("token=release;object=fw256", "module-path=" + softhsm + "&pin-value=" + pin), nullptr, nullptr, 0},
        {"id= and pin-source=", uri("token=release;id=%02", "module-path=" + softhsm + "&pin-source=" + (dir / "pin").string()), nullptr, nullptr, 1},
        {"pin-source as a file: URI", uri("token=release;object=fw384", "module-path=" + softhsm + "&pin-source=file://" + (dir / "pin").string()), nullptr, nullptr, 1},
        {"module and PIN from the environment", uri("token=release;object=fw256;type=private", ""), softhsm.c_str(), pin.c_str(), 0},
        {"attributes in another order", uri("object=fw384;token=release", "module-path=" + softhsm + "&pin-value=" + pin), nullptr, nullptr, 1},
    };
    const Bytes message = {'S', 'i', 'g'};
    for (const auto& c : cases) {
        // The variables are set only around open and removed right after, so no other case or test
        // sees them.
        if (c.module_env) ::setenv("MERVEL_PKCS11_MODULE", c.module_env, 1);
        if (c.pin_env) ::setenv("MERVEL_PKCS11_PIN", c.pin_env, 1);
        auto signer = pkcs11::TokenSigner::open(c.uri);
        ::unsetenv("MERVEL_PKCS11_MODULE");
        ::unsetenv("MERVEL_PKCS11_PIN");
        // On failure the error text is printed with the case name.
        ASSERT_TRUE(signer) << c.name << ": " << signer.error().to_string();
        const auto& key = exported[c.key];
        EXPECT_EQ((*signer)->curve(), key.curve()) << c.name;
        EXPECT_EQ((*signer)->algorithm(), c.key == 0 ? mervel::suit::cose::es256 : mervel::suit::cose::es384) << c.name;
        ASSERT_TRUE((*signer)->public_point()) << c.name;
        // The point the signer reports must equal the one pkcs11-tool listed, proving the right
        // object was chosen.
        EXPECT_TRUE(std::ranges::equal(*(*signer)->public_point(), key.point())) << c.name;
        // The signer's own URI must drop pin-value even when the PIN came in the URI.
        EXPECT_EQ((*signer)->uri().find(pin), std::string::npos) << c.name;
        // Two signatures of one message: both verify, and they differ (the token's nonces).
        auto first = (*signer)->sign(message);
        // ECDSA draws a fresh nonce per signature, so two signatures of one message should differ
        // yet both verify.
        auto second = (*signer)->sign(message);
        ASSERT_TRUE(first && second) << c.name;
        EXPECT_TRUE(crypto::verify_ecdsa(key, message, *first)) << c.name;
        EXPECT_TRUE(crypto::verify_ecdsa(key, message, *second)) << c.name;
        EXPECT_NE(*first, *second) << c.name;
        // A message differing only in letter case must not verify, so verify_ecdsa is not
        // accepting anything.
        EXPECT_FALSE(crypto::verify_ecdsa(key, Bytes{'s', 'i', 'g'}, *first)) << c.name;
    }
}

// Two token signers and one PEM signer each add a COSE_Sign1 to one envelope, and each must verify
// against its own public key.
TEST_F(Token, TokenKeysAndPemKeysSignOneEnvelope) {
    auto p256 = pkcs11::TokenSigner::open(uri("token=release;object=fw256", "module-path=" + softhsm + "&pin-value=" + pin));
    auto p384 = pkcs11::TokenSigner::open(uri("token=release;object=fw384", "module-path=" + softhsm + "&pin-value=" + pin));
    auto pem = cose::KeySigner::from_pem(read_file(vectors + "/pem-keys/p256-pkcs8-with-pub.suit-manifest-draft.pem"));
    ASSERT_TRUE(p256 && p384 && pem);
    // Wraps the P-384 token signer with key id bytes 'h','s','m'; only this wrapper, not the bare
    // P-384 signer, is passed to the envelope.
    const cose::ConfiguredSigner with_kid(**p384, {'h', 's', 'm'}, true);
    // Signer order here fixes the order of the signature blocks, the keys list and the expected
    // algorithms below.
    const cose::Signer* signers[] = {p256->get(), pem.operator->(), &with_kid};
    // The manifest bytes are given as hex; assemble_envelope receives them together with their
    // SHA-256.
    const Bytes manifest = from_hex("50a30101020103" "49a20281814100044180");
    auto envelope = mervel::assemble_envelope({manifest, crypto::sha256(manifest)}, signers);
    ASSERT_TRUE(envelope);
    auto authentication = mervel::extract_authentication(*envelope);
    auto decoded = mervel::cbor::decode_first(*authentication);
    const auto& items = decoded->item.get_if<mervel::cbor::Array>()->items;
    // One digest item followed by one signature block per signer: 1 + 3 = 4.
    ASSERT_EQ(items.size(), 4u);
    const Bytes digest = items[0].get_if<mervel::cbor::ByteString>()->bytes;
    // Same order as signers, so verify_sign1's matching key index must equal the block index i.
    const std::vector<crypto::PublicKey> keys = {
        exported[0], *crypto::PublicKey::from_pem(read_file(vectors + "/pem-keys/p256-public.suit-manifest-draft.pem")),
        exported[1]};
    const char* algorithms[] = {"ES256", "ES256", "ESP384"};
    for (std::size_t i = 0; i < 3; ++i) {
        // Each block after the digest is checked against all three keys; the result names the
        // outcome, the key index that verified and the algorithm name.
        const auto check = cose::verify_sign1(items[i + 1].get_if<mervel::cbor::ByteString>()->bytes, digest, keys);
        EXPECT_EQ(check.outcome, cose::Sign1Check::Outcome::Verified) << i << ": " << check.reason;
        EXPECT_EQ(check.key, i) << i;
        EXPECT_EQ(check.algorithm, algorithms[i]) << i;
    }
}

// Finds the file of the loaded libcrypto through dladdr on one of its symbols, giving a real
// shared object that is not a PKCS#11 module; an empty string means the lookup failed.
std::string libcrypto_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&EVP_sha256), &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

TEST_F(Token, RefusalsNameTheUriWithoutThePinAndTheFunction) {
    // A text file named like a shared object, for the case where loading itself fails.
    const std::string not_elf = (dir / "not-a-module.so").string();
    std::ofstream(not_elf) << "not a shared object";
    const std::string libcrypto = libcrypto_path();
    ASSERT_FALSE(libcrypto.empty());
    const std::string with_pin = "module-path=" + softhsm + "&pin-value=" + pin;
    struct Case {
        const char* name;
        std::string uri;
        std::string shown;     // the URI the message starts with
        std::string contains;  // the rest of the message, or a part of it
    } cases[] = {
        {"wrong PIN", uri("token=release;object=fw256", "module-path=" + softhsm + "&pin-value=0000"),
         uri("token=release;object=fw256"), ": C_Login: CKR_PIN_INCORRECT ("},
        {"missing token", uri("token=nothing;object=fw256", with_pin), uri("token=nothing;object=fw256"),
         ": no token matches the URI ("},
        {"missing object", uri("token=release;object=fw999", with_pin), uri("token=release;object=fw999"),
         ": no private EC key matches the URI"},
        {"no PIN: private keys hidden", uri("token=release;object=fw256"), uri("token=release;object=fw256"),
         ": no private EC key matches the URI (no PIN was given: a token shows its private keys after login)"},
        {"the spare token has no key", uri("token=spare", with_pin), uri("token=spare"), ": no private EC key matches"},
        {"two tokens match", uri("object=fw256", with_pin), uri("object=fw256"), ": 2 tokens match the URI"},
        {"two keys match", uri("token=release", with_pin), uri("token=release"), ": several private EC keys match the URI"},
        {"a certificate is asked for", uri("token=release;object=fw256;type=cert", with_pin),
         uri("token=release;object=fw256;type=cert"), ": the URI names an object that is not a private key"},
        {"not a PKCS#11 module", uri("token=release", "module-path=" + libcrypto + "&pin-value=" + pin),
         uri("token=release", "module-path=" + libcrypto), ": " + libcrypto + " is not a PKCS#11 module (it has no C_GetFunctionList)"},
        {"not a shared object", uri("token=release", "module-path=" + not_elf + "&pin-value=" + pin),
         uri("token=release", "module-path=" + not_elf), ": cannot load the module " + not_elf + ": "},
        {"no module", uri("token=release", "pin-value=" + pin), uri("token=release", ""),
         ": no PKCS#11 module: give module-path= in the URI or set MERVEL_PKCS11_MODULE"},
        {"missing pin-source", uri("token=release", "module-path=" + softhsm + "&pin-source=/nonexistent/pin"),
         uri("token=release", "module-path=" + softhsm + "&pin-source=/nonexistent/pin"), ": cannot read the pin-source /nonexistent/pin: "},
        {"not a URI", "file:token=release", "file:token=release", ": not a PKCS#11 URI: "},
        {"a misspelt attribute", uri("token=release;objekt=fw256", with_pin), uri("token=release;objekt=fw256"),
         ": the URI has an attribute this signer does not know"},
    };
    // Every refusal must be a Signer error whose message starts with the redacted URI and ": ",
    // contains the expected text, and holds neither the right PIN nor the wrong one, "0000".
    for (const auto& c : cases) {
        auto signer = pkcs11::TokenSigner::open(c.uri);
        ASSERT_FALSE(signer) << c.name;
        const std::string& message = signer.error().message();
        EXPECT_EQ(signer.error().kind(), crypto::Error::Kind::Signer) << c.name;
        EXPECT_TRUE(message.starts_with(c.shown + ": ")) << c.name << ": " << message;
        EXPECT_NE(message.find(c.contains), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(message.find(pin), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(message.find("0000"), std::string::npos) << c.name << ": " << message;
    }
    // A token that works again after all those (module state is clean).
    EXPECT_TRUE(pkcs11::TokenSigner::open(uri("token=release;object=fw256", with_pin)));
}

// redacted drops pin-value with or without a value, from the path or the query, and keeps every
// other attribute in its order; return_code_name falls back to "CKR_0x" and the hex code for codes
// it has no name for.
TEST(Pkcs11Names, RedactionAndReturnCodes) {
    struct Case {
        const char* uri;
        const char* shown;
    } cases[] = {
        {"pkcs11:token=a;object=b?pin-value=1234", "pkcs11:token=a;object=b"},
        {"pkcs11:token=a?module-path=/m.so&pin-value=12&pin-source=/p", "pkcs11:token=a?module-path=/m.so&pin-source=/p"},
        {"pkcs11:pin-value=9;token=a", "pkcs11:token=a"},
        {"pkcs11:token=a?pin-value", "pkcs11:token=a"},
        {"pkcs11:token=a", "pkcs11:token=a"},
    };
    for (const auto& c : cases) EXPECT_EQ(pkcs11::redacted(c.uri), c.shown) << c.uri;
    EXPECT_EQ(pkcs11::return_code_name(0xa0), "CKR_PIN_INCORRECT");
    EXPECT_EQ(pkcs11::return_code_name(0xe0), "CKR_TOKEN_NOT_PRESENT");
    EXPECT_EQ(pkcs11::return_code_name(0x80000001), "CKR_0x80000001");
}

}  // namespace
