// The Crypto module's primitives on byte buffers: X25519 key agreement, XChaCha20-Poly1305
// authenticated encryption, Argon2id password hashing and a constant-time comparison. Thin
// wrappers over libsodium and libargon2 that settle their edge cases the way the natives need.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik {

inline constexpr size_t AEAD_KEY_BYTES = 32;
inline constexpr size_t AEAD_NONCE_BYTES = 24;
inline constexpr size_t AEAD_TAG_BYTES = 16;
inline constexpr size_t X25519_BYTES = 32;

// out = X25519(secret, point): the raw shared value, the secret clamped as X25519 defines. A
// point of small order yields 32 zero bytes (libsodium refuses such points; the value that
// X25519 gives for them is zero).
void x25519(uint8_t out[X25519_BYTES], const uint8_t secret[X25519_BYTES],
            const uint8_t point[X25519_BYTES]);
// The public key of a secret: X25519 with the base point 9.
void x25519_public(uint8_t out[X25519_BYTES], const uint8_t secret[X25519_BYTES]);

// XChaCha20-Poly1305: encrypts n bytes of plain into cipher (the same length) and writes the
// 16-byte tag. ad may be null when ad_len is 0.
void aead_lock(uint8_t* cipher, uint8_t tag[AEAD_TAG_BYTES], const uint8_t key[AEAD_KEY_BYTES],
               const uint8_t nonce[AEAD_NONCE_BYTES], const uint8_t* plain, size_t n,
               const uint8_t* ad = nullptr, size_t ad_len = 0);
// Decrypts when the tag is authentic (true); otherwise writes zeros to all n bytes of plain.
bool aead_unlock(uint8_t* plain, const uint8_t tag[AEAD_TAG_BYTES], const uint8_t key[AEAD_KEY_BYTES],
                 const uint8_t nonce[AEAD_NONCE_BYTES], const uint8_t* cipher, size_t n,
                 const uint8_t* ad = nullptr, size_t ad_len = 0);

enum class Argon2Result { Ok, OutOfMemory, Failed };

// Argon2id, version 1.3, one lane, no secret and no associated data: hash_len bytes into out.
// passes >= 1, blocks >= 8 (1 KiB each), salt of at least 8 bytes.
Argon2Result argon2id(uint8_t* out, size_t hash_len, const uint8_t* password, size_t password_len,
                      const uint8_t* salt, size_t salt_len, uint32_t passes, uint32_t blocks);

// True when the n bytes of a and b are equal; the time depends only on n.
bool constant_time_equal(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace tarvik
