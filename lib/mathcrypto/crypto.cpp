// The Crypto module (module 28): encryption, message authentication, signatures, key agreement
// and password hashing.
//
// Encryption is XChaCha20-Poly1305 (32-byte key, 24-byte random nonce, 16-byte tag),
// signatures EdDSA over edwards25519 with BLAKE2b-512 (lib/mathcrypto/eddsa.h; not
// interchangeable with SHA-512 Ed25519), key agreement X25519, password hashing Argon2id.
// Keys, signatures and tags travel as hex text (lower case out, either case in). Secret
// material copied into the natives' own buffers is wiped before they return, and tags are
// compared in constant time.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include <sodium.h>

#include "lib/mathcrypto/crypto_hmac.h"
#include "lib/mathcrypto/crypto_primitives.h"
#include "lib/mathcrypto/eddsa.h"
#include "lib/mathcrypto/hash_digest.h"
#include "lib/mathcrypto/util_encoding.h"
#include "platform/platform.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr const char* INPUT_TYPE_TEXT = "Crypto input must be a string or block";
constexpr u64 MAX_CIPHER_BYTES = 0x10000000;
constexpr u64 MAX_HMAC_INPUT = 0x40000000;
constexpr u64 MAX_SIGNED_MESSAGE = 0x10000000;
constexpr u64 MAX_ARGON2_INPUT = 0x10000000;
constexpr i64 MAX_RANDOM_BYTES = 0x4000000;
constexpr u32 ARGON2_DEFAULT_PASSES = 3;
// More passes than this would keep a call busy for hours; such counts are refused.
constexpr i64 ARGON2_MAX_PASSES = 0xFFFF;
constexpr u32 ARGON2_DEFAULT_BLOCKS = 65536;
constexpr u32 ARGON2_MIN_BLOCKS = 8;
constexpr u32 ARGON2_MAX_BLOCKS = 0x100000;


// A byte argument of any element size. A value that is neither string nor block raises
// error 3 with the module's text and gives nullopt.
std::optional<std::string_view> crypto_bytes(const Value* args, u32 argc, u32 i) {
    auto bytes = arg_bytes(args, argc, i);
    if (!bytes) raise_type_error(ERR_INVALID_ARGUMENTS, INPUT_TYPE_TEXT, arg(args, argc, i));
    return bytes;
}

// A key or nonce: a string of exactly n bytes, or a block of n elements of one byte.
enum class Exact { Ok, WrongType, WrongSize };
Exact exact_bytes(const Value* args, u32 argc, u32 i, size_t n, std::string_view* out) {
    const Value v = arg(args, argc, i);
    if (!is_string(v) && !is_block(v)) return Exact::WrongType;
    if (is_block(v) && block_element_size(v) != 1) return Exact::WrongSize;
    *out = *arg_bytes(args, argc, i);
    return out->size() == n && out->data() != nullptr ? Exact::Ok : Exact::WrongSize;
}

// Raises the error for a key or nonce that is not Ok.
Value exact_error(Exact e, Value got) {
    if (e == Exact::WrongType) {
        raise_type_error(ERR_INVALID_ARGUMENTS, INPUT_TYPE_TEXT, got);
        return NULL_VALUE;
    }
    return native_raise_code(ERR_INVALID_ARGUMENTS);
}

// A text of at least n bytes: a string, or a block of one-byte elements.
bool text_of_at_least(const Value* args, u32 argc, u32 i, u64 n, std::string_view* out) {
    const Value v = arg(args, argc, i);
    if (is_block(v) && block_element_size(v) != 1) return false;
    auto bytes = arg_bytes(args, argc, i);
    if (!bytes || bytes->size() < n) return false;
    *out = *bytes;
    return true;
}

// Hex text of exactly n bytes (2n digits of either case, the text read up to its first zero
// byte) decoded into out.
bool hex_argument(const Value* args, u32 argc, u32 i, u8* out, size_t n) {
    const auto text = arg_string(args, argc, i);
    if (!text) return false;
    const size_t len = strnlen(text->data(), text->size());
    return len == 2 * n && hex_decode(text->data(), len, out);
}

// The low 32 bits of an int argument, read unsigned.
u32 low32(Value v) { return u32(u64(int_of(v))); }

Value hex_string(const u8* bytes, size_t n) {
    char text[2 * 64 + 1];
    hex_lower(bytes, n, text);
    Value s = new_string_from(std::string_view(text, 2 * n));
    sodium_memzero(text, sizeof text);  // the text may spell a secret
    return s;
}

// obj[name] = value (takes over value).
void put(Value obj, const char* name, Value value) { set_member(obj, new_string(name), value); }

// A new block of n one-byte elements with storage. Error 8 when it cannot be had.
Value byte_block(u32 n) {
    Value b = new_block(n, 1);
    if (is_block(b) && block_data(b) != nullptr) return b;
    release_value(b);
    return native_raise_code(ERR_OUT_OF_MEMORY);
}

bool fill_random(u8* p, size_t n) {
    if (n == 0 || platform_random_bytes(p, n)) return true;
    raise_code(ERR_RUNTIME);
    return false;
}

// ---- Encryption ----------------------------------------------------------------------------

Value crypto_encrypt(Value* args, u32 argc) {
    if (argc != 3 || !is_int(args[1])) return native_raise_code(ERR_INVALID_ARGUMENTS);
    const u32 n = low32(args[1]);
    if (n > MAX_CIPHER_BYTES) return native_raise_code(ERR_OUT_OF_MEMORY);
    std::string_view key, plain;
    const Exact k = exact_bytes(args, argc, 2, AEAD_KEY_BYTES, &key);
    if (k != Exact::Ok) return exact_error(k, args[2]);
    if (!text_of_at_least(args, argc, 0, n, &plain)) return native_raise_code(ERR_INVALID_ARGUMENTS);
    Value cipher = byte_block(n);
    if (cipher == NULL_VALUE) return NULL_VALUE;
    Value nonce = byte_block(AEAD_NONCE_BYTES);
    if (nonce == NULL_VALUE || !fill_random(block_data(nonce), AEAD_NONCE_BYTES)) {
        release_value(cipher);
        release_value(nonce);
        return NULL_VALUE;
    }
    u8 tag[AEAD_TAG_BYTES];
    aead_lock(block_data(cipher), tag, data_of(key), block_data(nonce), data_of(plain), n);
    Value result = new_object();
    put(result, "Ok", TRUE_VALUE);
    put(result, "Cipher", cipher);
    put(result, "Nonce", nonce);
    put(result, "Tag", hex_string(tag, sizeof tag));
    return result;
}

Value crypto_decrypt(Value* args, u32 argc) {
    if (argc != 5 || !is_int(args[1]) || !is_string(args[4])) return native_raise_code(ERR_INVALID_ARGUMENTS);
    const u32 n = low32(args[1]);
    if (n > MAX_CIPHER_BYTES) return native_raise_code(ERR_RUNTIME);
    std::string_view key, nonce, cipher;
    const Exact k = exact_bytes(args, argc, 2, AEAD_KEY_BYTES, &key);
    if (k != Exact::Ok) return exact_error(k, args[2]);
    const Exact v = exact_bytes(args, argc, 3, AEAD_NONCE_BYTES, &nonce);
    if (v != Exact::Ok) return exact_error(v, args[3]);
    if (!text_of_at_least(args, argc, 0, n, &cipher)) return native_raise_code(ERR_INVALID_ARGUMENTS);
    u8 tag[AEAD_TAG_BYTES];
    if (!hex_argument(args, argc, 4, tag, sizeof tag)) return native_raise_code(ERR_INVALID_ARGUMENTS);
    Value plain = byte_block(n);
    if (plain == NULL_VALUE) return NULL_VALUE;
    const bool ok = aead_unlock(block_data(plain), tag, data_of(key), data_of(nonce), data_of(cipher), n);
    Value result = new_object();
    put(result, "Ok", make_bool(ok));
    put(result, "Plain", plain);
    return result;
}

Value crypto_random_bytes(Value* args, u32 argc) {
    if (argc != 1 || !is_int(args[0])) return native_raise_code(ERR_INVALID_ARGUMENTS);
    const i64 n = int_of(args[0]);
    if (n < 1 || n > MAX_RANDOM_BYTES) return native_raise_code(ERR_INVALID_ARGUMENTS);
    Value block = byte_block(u32(n));
    if (block == NULL_VALUE) return NULL_VALUE;
    if (!fill_random(block_data(block), size_t(n))) {
        release_value(block);
        return NULL_VALUE;
    }
    return block;
}

// ---- Message authentication ----------------------------------------------------------------

Value hmac_native(Value* args, u32 argc, HmacHash hash) {
    if (argc != 2) return native_raise_code(ERR_INVALID_ARGUMENTS);
    const auto key = crypto_bytes(args, argc, 0);
    if (!key) return NULL_VALUE;
    const auto message = crypto_bytes(args, argc, 1);
    if (!message) return NULL_VALUE;
    if (key->size() > MAX_HMAC_INPUT || message->size() > MAX_HMAC_INPUT) return native_raise_code(ERR_RUNTIME);
    u8 mac[64];
    hmac(hash, data_of(*key), key->size(), data_of(*message), message->size(), mac);
    Value result = hex_string(mac, hmac_digest_bytes(hash));
    sodium_memzero(mac, sizeof mac);
    return result;
}

Value crypto_hmac_sha256(Value* args, u32 argc) { return hmac_native(args, argc, HmacHash::Sha256); }
Value crypto_hmac_sha1(Value* args, u32 argc) { return hmac_native(args, argc, HmacHash::Sha1); }
Value crypto_hmac_sha512(Value* args, u32 argc) { return hmac_native(args, argc, HmacHash::Sha512); }

// ---- Signatures ----------------------------------------------------------------------------

Value key_pair_object(const u8* public_key, size_t public_len, const u8* secret_key, size_t secret_len) {
    Value result = new_object();
    put(result, "PublicKey", hex_string(public_key, public_len));
    put(result, "SecretKey", hex_string(secret_key, secret_len));
    return result;
}

Value crypto_ed25519_key_pair(Value*, u32) {
    u8 seed[eddsa::SEED_BYTES];
    if (!fill_random(seed, sizeof seed)) return NULL_VALUE;
    u8 secret[eddsa::SECRET_KEY_BYTES], pub[eddsa::PUBLIC_KEY_BYTES];
    eddsa::key_pair_from_seed(seed, secret, pub);
    Value result = key_pair_object(pub, sizeof pub, secret, sizeof secret);
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(secret, sizeof secret);
    return result;
}

Value crypto_ed25519_sign(Value* args, u32 argc) {
    if (!is_string(arg(args, argc, 0))) return native_raise_code(ERR_INVALID_ARGUMENTS);
    u8 secret[eddsa::SECRET_KEY_BYTES];
    if (!hex_argument(args, argc, 0, secret, sizeof secret)) {
        sodium_memzero(secret, sizeof secret);
        return native_raise_code(ERR_INVALID_ARGUMENTS);
    }
    const auto message = crypto_bytes(args, argc, 1);
    if (!message || message->size() > MAX_SIGNED_MESSAGE) {
        sodium_memzero(secret, sizeof secret);
        return message ? native_raise_code(ERR_INVALID_ARGUMENTS) : NULL_VALUE;
    }
    u8 signature[eddsa::SIGNATURE_BYTES];
    // A key whose public half does not belong to its seed is refused: signing with it would
    // expose the secret scalar.
    const bool signed_ok = eddsa::sign(signature, secret, {data_of(*message), message->size()});
    sodium_memzero(secret, sizeof secret);
    if (!signed_ok) return native_raise_code(ERR_INVALID_ARGUMENTS);
    return hex_string(signature, sizeof signature);
}

Value crypto_ed25519_verify(Value* args, u32 argc) {
    u8 signature[eddsa::SIGNATURE_BYTES], pub[eddsa::PUBLIC_KEY_BYTES];
    if (!hex_argument(args, argc, 0, signature, sizeof signature)) return FALSE_VALUE;
    if (!hex_argument(args, argc, 1, pub, sizeof pub)) return FALSE_VALUE;
    const auto message = crypto_bytes(args, argc, 2);
    if (!message) return NULL_VALUE;
    if (message->size() > MAX_SIGNED_MESSAGE) return FALSE_VALUE;
    return make_bool(eddsa::verify(signature, pub, {data_of(*message), message->size()}));
}

// ---- Key agreement -------------------------------------------------------------------------

Value crypto_x25519_key_pair(Value*, u32) {
    u8 secret[X25519_BYTES], pub[X25519_BYTES];
    if (!fill_random(secret, sizeof secret)) return NULL_VALUE;
    x25519_public(pub, secret);  // the secret stays as drawn; X25519 clamps it itself
    Value result = key_pair_object(pub, sizeof pub, secret, sizeof secret);
    sodium_memzero(secret, sizeof secret);
    return result;
}

Value crypto_x25519_shared(Value* args, u32 argc) {
    u8 secret[X25519_BYTES], peer[X25519_BYTES], shared[X25519_BYTES];
    if (!hex_argument(args, argc, 0, secret, sizeof secret) || !hex_argument(args, argc, 1, peer, sizeof peer)) {
        sodium_memzero(secret, sizeof secret);
        return native_raise_code(ERR_INVALID_ARGUMENTS);
    }
    x25519(shared, secret, peer);
    Value result = hex_string(shared, sizeof shared);
    sodium_memzero(secret, sizeof secret);
    sodium_memzero(shared, sizeof shared);
    return result;
}

// ---- Password hashing ----------------------------------------------------------------------

Value crypto_argon2(Value* args, u32 argc) {
    const auto password = crypto_bytes(args, argc, 0);
    if (!password) return NULL_VALUE;
    if (password->size() > MAX_ARGON2_INPUT) return native_raise_code(ERR_INVALID_ARGUMENTS);
    const auto salt = crypto_bytes(args, argc, 1);
    if (!salt) return NULL_VALUE;
    if (salt->size() < 8 || salt->size() > MAX_ARGON2_INPUT) return native_raise_code(ERR_INVALID_ARGUMENTS);
    u32 passes = ARGON2_DEFAULT_PASSES;
    if (argc > 2 && is_int(args[2])) {
        const i64 p = int_of(args[2]);
        if (p < 0 || p > ARGON2_MAX_PASSES) return native_raise_code(ERR_INVALID_ARGUMENTS);
        passes = p < 1 ? 1 : u32(p);
    }
    u32 blocks = ARGON2_DEFAULT_BLOCKS;
    if (argc > 3 && is_int(args[3])) {
        const u32 m = low32(args[3]);
        blocks = m < ARGON2_MIN_BLOCKS ? ARGON2_MIN_BLOCKS : m > ARGON2_MAX_BLOCKS ? ARGON2_MAX_BLOCKS : m;
    }
    u8 hash[32];
    const Argon2Result r = argon2id(hash, sizeof hash, data_of(*password), password->size(), data_of(*salt),
                                    salt->size(), passes, blocks);
    if (r == Argon2Result::OutOfMemory) return native_raise_code(ERR_OUT_OF_MEMORY);
    if (r != Argon2Result::Ok) return native_raise_code(ERR_INVALID_ARGUMENTS);
    Value result = hex_string(hash, sizeof hash);
    sodium_memzero(hash, sizeof hash);
    return result;
}

Value crypto_constant_time_equals(Value* args, u32 argc) {
    const auto a = crypto_bytes(args, argc, 0);
    if (!a) return NULL_VALUE;
    const auto b = crypto_bytes(args, argc, 1);
    if (!b) return NULL_VALUE;
    if (a->size() != b->size()) return FALSE_VALUE;  // the length is not secret
    return make_bool(constant_time_equal(data_of(*a), data_of(*b), a->size()));
}

constexpr NativeRow rows[] = {
    /*  0 */ native("Encrypt", 0, 3, 0, crypto_encrypt,
        sig<TYPE_OBJECT, MASK_STRING_OR_BLOCK, TYPE_INT, MASK_STRING_OR_BLOCK>),
    /*  1 */ native("Decrypt", 0, 5, 0, crypto_decrypt,
        sig<TYPE_OBJECT, MASK_STRING_OR_BLOCK, TYPE_INT, MASK_STRING_OR_BLOCK, MASK_STRING_OR_BLOCK, TYPE_STRING>),
    /*  2 */ native("RandomBytes", 0, 1, 0, crypto_random_bytes,
        sig<TYPE_BLOCK, TYPE_INT>),
    /*  3 */ native("HmacSha256", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 2, 0, crypto_hmac_sha256,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK, MASK_STRING_OR_BLOCK>),
    /*  4 */ native("HmacSha1", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 2, 0, crypto_hmac_sha1,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK, MASK_STRING_OR_BLOCK>),
    /*  5 */ native("HmacSha512", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 2, 0, crypto_hmac_sha512,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK, MASK_STRING_OR_BLOCK>),
    /*  6 */ native("Ed25519KeyPair", 0, 0, 0, crypto_ed25519_key_pair,
        sig<TYPE_OBJECT>),
    /*  7 */ native("Ed25519Sign", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 2, 0, crypto_ed25519_sign,
        sig<TYPE_STRING, TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /*  8 */ native("Ed25519Verify", NATIVE_JIT_CALLABLE, 3, 0, crypto_ed25519_verify,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING, MASK_STRING_OR_BLOCK>),
    /*  9 */ native("X25519KeyPair", 0, 0, 0, crypto_x25519_key_pair,
        sig<TYPE_OBJECT>),
    /* 10 */ native("X25519Shared", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, crypto_x25519_shared,
        sig<TYPE_STRING, TYPE_STRING, TYPE_STRING>),
    /* 11 */ native("Argon2", 0, 2, 2, crypto_argon2,
        sig<TYPE_STRING, MASK_STRING_OR_BLOCK, MASK_STRING_OR_BLOCK, TYPE_INT, TYPE_INT>),
    /* 12 */ native("ConstantTimeEquals", NATIVE_JIT_CALLABLE, 2, 0, crypto_constant_time_equals,
        sig<TYPE_BOOL, MASK_STRING_OR_BLOCK, MASK_STRING_OR_BLOCK>),
};

}  // namespace

NativeModule MODULE_CRYPTO = native_module<MODULE_NUMBER_CRYPTO, rows>("Crypto");

}  // namespace tarvik
