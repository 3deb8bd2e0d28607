#include "lib/mathcrypto/crypto_primitives.h"

#include <argon2.h>
#include <sodium.h>

#include <cstring>

namespace tarvik {

namespace {

void ensure_sodium() {
    static const int ready = sodium_init();
    (void)ready;
}

// libsodium reads and writes through its pointers even for empty texts in some builds; a
// one-byte stand-in keeps every pointer valid.
const uint8_t* nonnull(const uint8_t* p) {
    static const uint8_t empty = 0;
    return p ? p : &empty;
}

}  // namespace

void x25519(uint8_t out[X25519_BYTES], const uint8_t secret[X25519_BYTES],
            const uint8_t point[X25519_BYTES]) {
    ensure_sodium();
    // libsodium fails, leaving out unwritten, exactly when the result is the all-zero value.
    if (crypto_scalarmult_curve25519(out, secret, point) != 0) memset(out, 0, X25519_BYTES);
}

void x25519_public(uint8_t out[X25519_BYTES], const uint8_t secret[X25519_BYTES]) {
    ensure_sodium();
    if (crypto_scalarmult_curve25519_base(out, secret) != 0) memset(out, 0, X25519_BYTES);
}

void aead_lock(uint8_t* cipher, uint8_t tag[AEAD_TAG_BYTES], const uint8_t key[AEAD_KEY_BYTES],
               const uint8_t nonce[AEAD_NONCE_BYTES], const uint8_t* plain, size_t n,
               const uint8_t* ad, size_t ad_len) {
    ensure_sodium();
    uint8_t scratch = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(n ? cipher : &scratch, tag, nullptr,
                                                        nonnull(plain), n, ad_len ? ad : nullptr,
                                                        ad_len, nullptr, nonce, key);
}

bool aead_unlock(uint8_t* plain, const uint8_t tag[AEAD_TAG_BYTES], const uint8_t key[AEAD_KEY_BYTES],
                 const uint8_t nonce[AEAD_NONCE_BYTES], const uint8_t* cipher, size_t n,
                 const uint8_t* ad, size_t ad_len) {
    ensure_sodium();
    uint8_t scratch = 0;
    const int r = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
        n ? plain : &scratch, nullptr, nonnull(cipher), n, tag, ad_len ? ad : nullptr, ad_len, nonce, key);
    if (r != 0) {
        if (n) sodium_memzero(plain, n);
        return false;
    }
    return true;
}

Argon2Result argon2id(uint8_t* out, size_t hash_len, const uint8_t* password, size_t password_len,
                      const uint8_t* salt, size_t salt_len, uint32_t passes, uint32_t blocks) {
    const int r = argon2id_hash_raw(passes, blocks, 1, password_len ? password : nullptr,
                                    password_len, salt, salt_len, out, hash_len);
    if (r == ARGON2_OK) return Argon2Result::Ok;
    if (r == ARGON2_MEMORY_ALLOCATION_ERROR) return Argon2Result::OutOfMemory;
    return Argon2Result::Failed;
}

bool constant_time_equal(const uint8_t* a, const uint8_t* b, size_t n) {
    // libsodium folds every byte pair into one accumulator, with no early exit.
    return n == 0 || sodium_memcmp(a, b, n) == 0;
}

}  // namespace tarvik
