// The PKCS#11 signer: p11-kit parses the URI and matches token information; the module itself is
// loaded with dlopen and driven through its function list. Modules are shared by path within the
// process and finalized when their last signer closes; they stay mapped (RTLD_NODELETE), as modules
// that register process-wide state do not expect to be unloaded.
#include "pkcs11/token.hpp"

#include <dlfcn.h>

#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>
#include <p11-kit/uri.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "crypto/public_key.hpp"
#include "crypto/secret.hpp"
#include "crypto/sha2.hpp"
#include "crypto/signature.hpp"

namespace mervel::pkcs11 {
namespace {

// One loaded module's function list, shared through shared_ptr by every signer opened on the same
// path; destroying the last owner finalizes the library only when this process initialized it.
struct Module {
    CK_FUNCTION_LIST_PTR functions = nullptr;
    bool finalize = false;  // this process's C_Initialize succeeded here
    ~Module() {
        if (finalize) functions->C_Finalize(nullptr);
    }
};

// Function-local statics, so the mutex and the map are constructed on first use whatever the
// static initialization order across files.
std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}
// Holds weak_ptrs so the registry never keeps a module alive: after the last signer closes, lock()
// gives null and the next open loads and initializes it again, while the expired entry stays in
// the map.
std::map<std::string, std::weak_ptr<Module>>& registry() {
    static std::map<std::string, std::weak_ptr<Module>> modules;
    return modules;
}

struct UriDeleter {
    void operator()(P11KitUri* uri) const { p11_kit_uri_free(uri); }
};
using Uri = std::unique_ptr<P11KitUri, UriDeleter>;

// Gives the symbolic name followed by p11-kit's message in parentheses.
std::string describe(CK_RV rv) {
    return return_code_name(rv) + " (" + p11_kit_strerror(rv) + ")";
}

// Copies NUL-terminated secret text into a wiping buffer (the terminator kept for the C calls).
crypto::SecretBytes secret_copy(std::string_view text) {
    // Built with room for the NUL; afterwards size() counts only the text, which C_Login takes as
    // the PIN length, while p11_kit_uri_parse reads data() as a C string.
    crypto::SecretBytes out(text.size() + 1);
    for (char c : text) out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
    out.resize(text.size());  // the terminator stays in the capacity
    return out;
}

// ECDSA curves by the DER OID of CKA_EC_PARAMS (namedCurve).
std::optional<crypto::Curve> curve_of(std::span<const std::uint8_t> params) {
    static constexpr std::uint8_t p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    static constexpr std::uint8_t p384[] = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
    // Whole-buffer comparison: the parameters must equal one of these encodings exactly, so any
    // other curve or an explicit-parameters encoding gives nullopt and open() rejects the key.
    if (std::ranges::equal(params, p256)) return crypto::Curve::P256;
    if (std::ranges::equal(params, p384)) return crypto::Curve::P384;
    return std::nullopt;
}

}  // namespace

// Everything one signer owns; open() fills it step by step, and each early return destroys it,
// closing any session already opened.
struct TokenSigner::State {
    std::string uri;  // without its PIN
    std::shared_ptr<Module> module;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    crypto::Curve curve = crypto::Curve::P256;
    // The uncompressed EC point of the matching public key object, left empty when none is found
    // beside the private key.
    std::optional<std::vector<std::uint8_t>> public_point;
    mutable std::mutex mutex;  // a session does one operation at a time

    CK_FUNCTION_LIST_PTR f() const { return module->functions; }
    // Error text is the redacted URI, the PKCS#11 function name and the decoded return code, so no
    // PIN reaches an error message.
    std::unexpected<crypto::Error> failure(std::string_view function, CK_RV rv) const {
        return std::unexpected(crypto::Error::signer(uri + ": " + std::string(function) + ": " + describe(rv)));
    }
    std::unexpected<crypto::Error> failure(std::string_view why) const {
        return std::unexpected(crypto::Error::signer(uri + ": " + std::string(why)));
    }

    // The value of one attribute of `object`; nullopt with the failure in `rv`.
    std::optional<std::vector<std::uint8_t>> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_RV& rv) const {
        // Two-call pattern: a null pValue first asks only for the length, then a buffer of that
        // length is filled.
        CK_ATTRIBUTE query{type, nullptr, 0};
        rv = f()->C_GetAttributeValue(session, object, &query, 1);
        // A length of CK_UNAVAILABLE_INFORMATION marks an attribute that cannot be read; it yields
        // nullopt while rv stays CKR_OK.
        if (rv != CKR_OK || query.ulValueLen == CK_UNAVAILABLE_INFORMATION) return std::nullopt;
        std::vector<std::uint8_t> value(query.ulValueLen);
        query.pValue = value.data();
        rv = f()->C_GetAttributeValue(session, object, &query, 1);
        if (rv != CKR_OK) return std::nullopt;
        // The second call can report fewer bytes than the first, so the vector is cut to the
        // reported length.
        value.resize(query.ulValueLen);
        return value;
    }

    // Up to `limit` objects matching `attributes`; the failing function's name in `function`.
    std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE>& attributes, CK_ULONG limit, CK_RV& rv,
                                       const char*& function) const {
        // The buffer is sized to `limit`, so C_FindObjects returns at most that many handles and
        // count says how many it filled.
        std::vector<CK_OBJECT_HANDLE> found(limit);
        CK_ULONG count = 0;
        function = "C_FindObjectsInit";
        rv = f()->C_FindObjectsInit(session, attributes.data(), static_cast<CK_ULONG>(attributes.size()));
        if (rv != CKR_OK) return {};
        function = "C_FindObjects";
        rv = f()->C_FindObjects(session, found.data(), limit, &count);
        // Final runs whatever C_FindObjects returned, so a failed search does not leave the
        // session's find operation active.
        const CK_RV final_rv = f()->C_FindObjectsFinal(session);
        // A C_FindObjects failure takes precedence; a Final failure is reported only when the
        // search itself succeeded.
        if (rv == CKR_OK && final_rv != CKR_OK) {
            function = "C_FindObjectsFinal";
            rv = final_rv;
        }
        if (rv != CKR_OK) return {};
        found.resize(count);
        return found;
    }

    // Members are destroyed after this body, so module, and with it the function list, is still
    // alive when the session closes.
    ~State() {
        if (session != CK_INVALID_HANDLE) f()->C_CloseSession(session);
    }
};

// Drops every pin-value item from the path, split on semicolons, and from the query, split on
// ampersands, keeping the rest in order: pkcs11:token=A;pin-value=1234?module-path=/m.so becomes
// pkcs11:token=A?module-path=/m.so.
std::string redacted(std::string_view uri) {
    const auto query_at = uri.find('?');
    auto keep = [](std::string_view part, char separator) {
        std::string out;
        std::size_t start = 0;
        // The <= makes the loop run once on an empty part and once for the empty item after a
        // trailing separator, which is kept: a; stays a;.
        while (start <= part.size()) {
            auto end = part.find(separator, start);
            if (end == std::string_view::npos) end = part.size();
            const auto item = part.substr(start, end - start);
            // Both the key=value form and a bare pin-value item are dropped.
            if (!item.starts_with("pin-value=") && item != "pin-value") {
                if (!out.empty()) out += separator;
                out += item;
            }
            start = end + 1;
        }
        return out;
    };
    std::string_view path = uri.substr(0, query_at);
    std::string out;
    // The scheme is split off so a pin-value directly after pkcs11: is still seen as an item of
    // its own.
    if (path.starts_with("pkcs11:")) {
        out = "pkcs11:";
        path.remove_prefix(7);
    }
    out += keep(path, ';');
    if (query_at != std::string_view::npos) {
        const auto query = keep(uri.substr(query_at + 1), '&');
        // A query that held only pin-value items leaves no question mark behind.
        if (!query.empty()) out += "?" + query;
    }
    return out;
}

std::string return_code_name(unsigned long code) {
#define MERVEL_CKR(name) {name, #name}
    static const std::map<unsigned long, const char*> names = {
        MERVEL_CKR(CKR_OK), MERVEL_CKR(CKR_CANCEL), MERVEL_CKR(CKR_HOST_MEMORY), MERVEL_CKR(CKR_SLOT_ID_INVALID),
        MERVEL_CKR(CKR_GENERAL_ERROR), MERVEL_CKR(CKR_FUNCTION_FAILED), MERVEL_CKR(CKR_ARGUMENTS_BAD),
        MERVEL_CKR(CKR_NO_EVENT), MERVEL_CKR(CKR_NEED_TO_CREATE_THREADS), MERVEL_CKR(CKR_CANT_LOCK),
        MERVEL_CKR(CKR_ATTRIBUTE_READ_ONLY), MERVEL_CKR(CKR_ATTRIBUTE_SENSITIVE),
        MERVEL_CKR(CKR_ATTRIBUTE_TYPE_INVALID), MERVEL_CKR(CKR_ATTRIBUTE_VALUE_INVALID),
        MERVEL_CKR(CKR_ACTION_PROHIBITED), MERVEL_CKR(CKR_DATA_INVALID), MERVEL_CKR(CKR_DATA_LEN_RANGE),
        MERVEL_CKR(CKR_DEVICE_ERROR), MERVEL_CKR(CKR_DEVICE_MEMORY), MERVEL_CKR(CKR_DEVICE_REMOVED),
        MERVEL_CKR(CKR_FUNCTION_CANCELED), MERVEL_CKR(CKR_FUNCTION_NOT_PARALLEL),
        MERVEL_CKR(CKR_FUNCTION_NOT_SUPPORTED), MERVEL_CKR(CKR_KEY_HANDLE_INVALID), MERVEL_CKR(CKR_KEY_SIZE_RANGE),
        MERVEL_CKR(CKR_KEY_TYPE_INCONSISTENT), MERVEL_CKR(CKR_KEY_FUNCTION_NOT_PERMITTED),
        MERVEL_CKR(CKR_MECHANISM_INVALID), MERVEL_CKR(CKR_MECHANISM_PARAM_INVALID),
        MERVEL_CKR(CKR_OBJECT_HANDLE_INVALID), MERVEL_CKR(CKR_OPERATION_ACTIVE),
        MERVEL_CKR(CKR_OPERATION_NOT_INITIALIZED), MERVEL_CKR(CKR_PIN_INCORRECT), MERVEL_CKR(CKR_PIN_INVALID),
        MERVEL_CKR(CKR_PIN_LEN_RANGE), MERVEL_CKR(CKR_PIN_EXPIRED), MERVEL_CKR(CKR_PIN_LOCKED),
        MERVEL_CKR(CKR_SESSION_CLOSED), MERVEL_CKR(CKR_SESSION_COUNT), MERVEL_CKR(CKR_SESSION_HANDLE_INVALID),
        MERVEL_CKR(CKR_SESSION_PARALLEL_NOT_SUPPORTED), MERVEL_CKR(CKR_SESSION_READ_ONLY),
        MERVEL_CKR(CKR_SESSION_EXISTS), MERVEL_CKR(CKR_SIGNATURE_INVALID), MERVEL_CKR(CKR_SIGNATURE_LEN_RANGE),
        MERVEL_CKR(CKR_TEMPLATE_INCOMPLETE), MERVEL_CKR(CKR_TEMPLATE_INCONSISTENT),
        MERVEL_CKR(CKR_TOKEN_NOT_PRESENT), MERVEL_CKR(CKR_TOKEN_NOT_RECOGNIZED),
        MERVEL_CKR(CKR_TOKEN_WRITE_PROTECTED), MERVEL_CKR(CKR_USER_ALREADY_LOGGED_IN),
        MERVEL_CKR(CKR_USER_NOT_LOGGED_IN), MERVEL_CKR(CKR_USER_PIN_NOT_INITIALIZED),
        MERVEL_CKR(CKR_USER_TYPE_INVALID), MERVEL_CKR(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
        MERVEL_CKR(CKR_USER_TOO_MANY_TYPES), MERVEL_CKR(CKR_DOMAIN_PARAMS_INVALID),
        MERVEL_CKR(CKR_CURVE_NOT_SUPPORTED), MERVEL_CKR(CKR_BUFFER_TOO_SMALL),
        MERVEL_CKR(CKR_INFORMATION_SENSITIVE), MERVEL_CKR(CKR_CRYPTOKI_NOT_INITIALIZED),
        MERVEL_CKR(CKR_CRYPTOKI_ALREADY_INITIALIZED), MERVEL_CKR(CKR_MUTEX_BAD), MERVEL_CKR(CKR_MUTEX_NOT_LOCKED),
        MERVEL_CKR(CKR_FIPS_SELF_TEST_FAILED), MERVEL_CKR(CKR_LIBRARY_LOAD_FAILED), MERVEL_CKR(CKR_PIN_TOO_WEAK),
        MERVEL_CKR(CKR_PUBLIC_KEY_INVALID), MERVEL_CKR(CKR_FUNCTION_REJECTED),
    };
#undef MERVEL_CKR
    // Codes missing from the table come out in lower-case hex: 0x80000001 gives CKR_0x80000001.
    if (auto it = names.find(code); it != names.end()) return it->second;
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    do {
        hex.insert(hex.begin(), digits[code & 0xf]);
        code >>= 4;
    } while (code != 0);
    return "CKR_0x" + hex;
}

// Parses the URI, resolves the PIN and module, loads or reuses the module, picks exactly one
// initialized token and one private EC key, logs in, reads the curve and, if found, the public
// point; each failure returns an error naming the redacted URI.
std::expected<std::unique_ptr<TokenSigner>, crypto::Error> TokenSigner::open(std::string_view uri_text) {
    auto state = std::make_unique<State>();
    // Redacted first, so every message built by fail or failure lacks the PIN.
    state->uri = redacted(uri_text);
    auto fail = [&](std::string why) { return std::unexpected(crypto::Error::signer(state->uri + ": " + why)); };

    // The URI, parsed from a wiping copy (it may hold the PIN).
    Uri uri(p11_kit_uri_new());
    if (!uri) return fail("out of memory");
    {
        // The copy lives only in this block, so the PIN-bearing text is wiped as soon as parsing
        // ends.
        auto text = secret_copy(uri_text);
        const int parsed = p11_kit_uri_parse(reinterpret_cast<const char*>(text.data()), P11_KIT_URI_FOR_ANY, uri.get());
        if (parsed != P11_KIT_URI_OK) return fail(std::string("not a PKCS#11 URI: ") + p11_kit_uri_message(parsed));
    }
    // The PIN is copied out and p11-kit's own copy wiped at once, whatever happens next.
    std::optional<crypto::SecretBytes> pin;
    if (const char* value = p11_kit_uri_get_pin_value(uri.get())) {
        pin = secret_copy(value);
        // Wipes p11-kit's stored PIN in place through the returned pointer, so only the wiping
        // copy remains.
        crypto::wipe(const_cast<char*>(value), std::strlen(value));
    }
    // Checked after the PIN is taken out, so even a rejected URI leaves no plain PIN in p11-kit's
    // memory.
    if (p11_kit_uri_any_unrecognized(uri.get())) return fail("the URI has an attribute this signer does not know");
    // PIN order: pin-value in the URI, then the pin-source file, then MERVEL_PKCS11_PIN; with none
    // of them no login is done.
    if (!pin) {
        if (const char* source = p11_kit_uri_get_pin_source(uri.get())) {
            std::string_view path = source;
            if (path.starts_with("file://")) path.remove_prefix(7);
            else if (path.starts_with("file:")) path.remove_prefix(5);
            auto read = crypto::read_secret_file(std::string(path));
            if (!read) return fail("cannot read the pin-source " + std::string(path) + ": " + read.error());
            std::string_view text = read->text();
            // One trailing newline, then one carriage return, is removed, so a file ending in CR
            // LF gives just the PIN; other whitespace is kept.
            if (text.ends_with('\n')) text.remove_suffix(1);
            if (text.ends_with('\r')) text.remove_suffix(1);
            pin = secret_copy(text);
        } else if (const char* env = std::getenv("MERVEL_PKCS11_PIN")) {
            pin = secret_copy(env);
        }
    }

    // The module, shared by path.
    std::string path;
    // module-path in the URI wins over MERVEL_PKCS11_MODULE.
    if (const char* module_path = p11_kit_uri_get_module_path(uri.get())) path = module_path;
    else if (const char* env = std::getenv("MERVEL_PKCS11_MODULE")) path = env;
    if (path.empty()) return fail("no PKCS#11 module: give module-path= in the URI or set MERVEL_PKCS11_MODULE");
    {
        // The lock covers lookup, dlopen and C_Initialize, so two signers opening one path at once
        // load and initialize it only once.
        std::lock_guard lock(registry_mutex());
        // operator[] inserts an empty weak_ptr for a new path; lock() on it gives null and takes
        // the load branch.
        auto& slot = registry()[path];
        state->module = slot.lock();
        if (!state->module) {
            // RTLD_NOW resolves every symbol at load, so a module with unresolved symbols fails
            // here rather than in a later call.
            void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
            if (handle == nullptr) {
                const char* why = dlerror();
                return fail("cannot load the module " + path + ": " + (why ? why : "dlopen failed"));
            }
            auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
            if (get_list == nullptr) {
                dlclose(handle);
                return fail(path + " is not a PKCS#11 module (it has no C_GetFunctionList)");
            }
            auto module = std::make_shared<Module>();
            CK_RV rv = get_list(&module->functions);
            if (rv != CKR_OK || module->functions == nullptr) {
                dlclose(handle);
                return fail("C_GetFunctionList: " + describe(rv == CKR_OK ? CKR_GENERAL_ERROR : rv));
            }
            // CKF_OS_LOCKING_OK with no mutex callbacks lets the module use native locking, as
            // signers on different threads share it.
            CK_C_INITIALIZE_ARGS args{};
            args.flags = CKF_OS_LOCKING_OK;
            rv = module->functions->C_Initialize(&args);
            // Already initialized elsewhere in the process is accepted, but finalize then stays
            // false, so this code never finalizes a library it did not initialize.
            if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
                dlclose(handle);
                return fail("C_Initialize: " + describe(rv));
            }
            module->finalize = rv == CKR_OK;
            dlclose(handle);  // RTLD_NODELETE: stays mapped; the function list stays valid
            // Registered only after every step succeeded, so a failed load leaves the slot empty
            // for the next attempt.
            slot = module;
            state->module = std::move(module);
        }
    }
    CK_FUNCTION_LIST_PTR f = state->f();

    // The one initialized token the URI names.
    CK_ULONG count = 0;
    // Two-call pattern with tokenPresent true: first the count, then the list of slots holding a
    // token.
    CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) return state->failure("C_GetSlotList", rv);
    std::vector<CK_SLOT_ID> slots(count);
    rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK) return state->failure("C_GetSlotList", rv);
    // The second call may return fewer slots than the first counted.
    slots.resize(count);
    const CK_SLOT_ID wanted_slot = p11_kit_uri_get_slot_id(uri.get());
    std::vector<CK_SLOT_ID> matching;
    for (CK_SLOT_ID slot : slots) {
        // (CK_SLOT_ID)-1 is treated as no slot-id in the URI, so every slot is checked.
        if (wanted_slot != static_cast<CK_SLOT_ID>(-1) && slot != wanted_slot) continue;
        CK_SLOT_INFO slot_info{};
        // A slot whose info cannot be read is skipped, while a token-info failure below aborts the
        // whole open.
        if (f->C_GetSlotInfo(slot, &slot_info) != CKR_OK || !p11_kit_uri_match_slot_info(uri.get(), &slot_info))
            continue;
        CK_TOKEN_INFO info{};
        rv = f->C_GetTokenInfo(slot, &info);
        if (rv != CKR_OK) return state->failure("C_GetTokenInfo", rv);
        // Uninitialized tokens never count as matches, even when the URI names no token
        // attributes.
        if ((info.flags & CKF_TOKEN_INITIALIZED) && p11_kit_uri_match_token_info(uri.get(), &info))
            matching.push_back(slot);
    }
    if (matching.empty()) return fail("no token matches the URI (" + std::to_string(slots.size()) + " present)");
    // Exactly one token must match; the message gives the count so the URI can be narrowed.
    if (matching.size() > 1)
        return fail(std::to_string(matching.size()) + " tokens match the URI; name one with token= or serial=");

    // Opened as a serial session without CKF_RW_SESSION.
    rv = f->C_OpenSession(matching.front(), CKF_SERIAL_SESSION, nullptr, nullptr, &state->session);
    if (rv != CKR_OK) {
        // Reset so ~State does not close a handle the failed call may have written.
        state->session = CK_INVALID_HANDLE;
        return state->failure("C_OpenSession", rv);
    }
    if (pin) {
        rv = f->C_Login(state->session, CKU_USER, pin->data(), static_cast<CK_ULONG>(pin->size()));
        // Dropping the optional wipes the PIN right after use, whether login succeeded or not.
        pin.reset();  // wiped
        // A user already logged in on this token counts as success.
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return state->failure("C_Login", rv);
    }

    // The one private EC key the URI names.
    CK_ULONG attribute_count = 0;
    CK_ATTRIBUTE_PTR named = p11_kit_uri_get_attributes(uri.get(), &attribute_count);
    CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
    CK_KEY_TYPE ec = CKK_EC;
    // These entries point at private_class and ec, locals that must outlive every find() call
    // below.
    std::vector<CK_ATTRIBUTE> search{{CKA_CLASS, &private_class, sizeof private_class}, {CKA_KEY_TYPE, &ec, sizeof ec}};
    for (CK_ULONG i = 0; i < attribute_count; ++i) {
        // A class given in the URI only confirms the search: anything but private key, or a value
        // of the wrong length that leaves given at zero, is refused, and the class is never added
        // a second time.
        if (named[i].type == CKA_CLASS) {
            CK_OBJECT_CLASS given{};
            if (named[i].ulValueLen == sizeof given) std::memcpy(&given, named[i].pValue, sizeof given);
            if (given != CKO_PRIVATE_KEY) return fail("the URI names an object that is not a private key (type=)");
            continue;
        }
        // Other named attributes narrow the search; their values point into uri, which lives until
        // open() returns.
        search.push_back(named[i]);
    }
    const char* function = "";
    // A limit of 2 is enough to tell one match from several without listing them all.
    auto keys = state->find(search, 2, rv, function);
    if (rv != CKR_OK) return state->failure(function, rv);
    if (keys.empty())
        return fail(std::string("no private EC key matches the URI") +
                    (pin ? "" : " (no PIN was given: a token shows its private keys after login)"));
    if (keys.size() > 1) return fail("several private EC keys match the URI; name one with object= or id=");
    state->key = keys.front();

    auto params = state->attribute(state->key, CKA_EC_PARAMS, rv);
    if (!params) return state->failure("C_GetAttributeValue(CKA_EC_PARAMS)", rv);
    // The curve decides the hash and the signature length that sign() uses.
    const auto curve = curve_of(*params);
    // Reported as invalid_key, not as a signer error.
    if (!curve) return std::unexpected(crypto::Error::invalid_key(state->uri + ": the key is not on P-256 or P-384"));
    state->curve = *curve;

    // The public half, when the token holds it beside the private key (same CKA_ID).
    if (auto id = state->attribute(state->key, CKA_ID, rv)) {
        CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY;
        std::vector<CK_ATTRIBUTE> public_search{{CKA_CLASS, &public_class, sizeof public_class},
                                                {CKA_KEY_TYPE, &ec, sizeof ec},
                                                {CKA_ID, id->data(), static_cast<CK_ULONG>(id->size())}};
        auto publics = state->find(public_search, 1, rv, function);
        if (rv == CKR_OK && publics.size() == 1) {
            if (auto point = state->attribute(publics.front(), CKA_EC_POINT, rv)) {
                // Uncompressed point length: with a 32-byte coordinate size it is 65, and the
                // DER-wrapped form is 67 bytes starting 04 41.
                const std::size_t size = 1 + 2 * crypto::curve_size(*curve);
                if (point->size() == size + 2 && (*point)[0] == 0x04 && (*point)[1] == size)
                    point->erase(point->begin(), point->begin() + 2);  // DER OCTET STRING around the point
                // Only an unwrapped uncompressed point of exactly that length is kept; anything
                // else leaves public_point empty.
                if (point->size() == size && (*point)[0] == 0x04) state->public_point = std::move(*point);
            }
        }
    }
    return std::unique_ptr<TokenSigner>(new TokenSigner(std::move(state)));
}

TokenSigner::TokenSigner(std::unique_ptr<State> state) : state_(std::move(state)) {}
TokenSigner::~TokenSigner() = default;

std::int64_t TokenSigner::algorithm() const { return cose::algorithm_for(state_->curve, false); }
crypto::Curve TokenSigner::curve() const { return state_->curve; }
const std::string& TokenSigner::uri() const { return state_->uri; }
const std::optional<std::vector<std::uint8_t>>& TokenSigner::public_point() const { return state_->public_point; }

// CKM_ECDSA signs a digest, not the message, so the hash is computed here: SHA-256 for P-256,
// SHA-384 for the other curve.
std::expected<std::vector<std::uint8_t>, crypto::Error> TokenSigner::sign(
    std::span<const std::uint8_t> to_be_signed) const {
    std::vector<std::uint8_t> hash;
    if (state_->curve == crypto::Curve::P256) {
        const auto h = crypto::sha256(to_be_signed);
        hash.assign(h.begin(), h.end());
    } else {
        const auto h = crypto::sha384(to_be_signed);
        hash.assign(h.begin(), h.end());
    }
    // The raw signature is two integers of the coordinate size side by side.
    const std::size_t size = 2 * crypto::curve_size(state_->curve);
    std::vector<std::uint8_t> signature(size);
    CK_ULONG length = static_cast<CK_ULONG>(size);
    CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
    // Taken before C_SignInit so two threads cannot interleave init and sign on the one session.
    std::lock_guard lock(state_->mutex);
    CK_FUNCTION_LIST_PTR f = state_->f();
    CK_RV rv = f->C_SignInit(state_->session, &mechanism, state_->key);
    if (rv != CKR_OK) return state_->failure("C_SignInit", rv);
    rv = f->C_Sign(state_->session, hash.data(), static_cast<CK_ULONG>(hash.size()), signature.data(), &length);
    if (rv != CKR_OK) return state_->failure("C_Sign", rv);
    // Any length other than twice the coordinate size is refused rather than returned.
    if (length != size)
        return state_->failure("C_Sign gave " + std::to_string(length) + " bytes, CKM_ECDSA on " +
                               crypto::curve_name(state_->curve) + " gives " + std::to_string(size));
    return signature;
}

}  // namespace mervel::pkcs11
