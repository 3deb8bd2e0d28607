// EdDSA over edwards25519 with BLAKE2b-512 as its hash: the signature scheme of the Crypto
// natives and of signed packages. It is the Ed25519 construction with SHA-512 replaced by
// BLAKE2b-512, so its keys and signatures do not interoperate with SHA-512 Ed25519.
//
// Keys: a 32-byte seed is the secret; h = BLAKE2b-512(seed), the secret scalar a is h[0..32]
// clamped (bits 0-2 and 255 cleared, bit 254 set) and the public key is A = [a]B. The 64-byte
// secret key is the seed followed by A.
//
// Signing: r = BLAKE2b-512(h[32..64] || M) mod L, R = [r]B,
//          k = BLAKE2b-512(R || A || M) mod L, S = (r + k*a) mod L; the signature is R || S.
//
// Every buffer that held secret material is wiped before the functions return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvik::eddsa {

inline constexpr size_t SEED_BYTES = 32;
inline constexpr size_t PUBLIC_KEY_BYTES = 32;
inline constexpr size_t SECRET_KEY_BYTES = 64;
inline constexpr size_t SIGNATURE_BYTES = 64;

// Derives the key pair of a seed: secret_key = seed || A, public_key = A. The caller wipes
// its seed.
void key_pair_from_seed(std::span<const uint8_t, SEED_BYTES> seed,
                        std::span<uint8_t, SECRET_KEY_BYTES> secret_key,
                        std::span<uint8_t, PUBLIC_KEY_BYTES> public_key);

// Signs message with secret_key. The public half of the key is derived again from its seed and
// must equal bytes 32..63: signing with a mismatched half would let two signatures of one
// message reveal the secret scalar, so such a key is refused (false, signature zeroed).
bool sign(std::span<uint8_t, SIGNATURE_BYTES> signature,
          std::span<const uint8_t, SECRET_KEY_BYTES> secret_key,
          std::span<const uint8_t> message);

// True when signature is a valid signature of message under public_key: R is the canonical
// encoding of [S]B - [k]A. A public key outside the prime-order subgroup (small-order and
// non-canonical encodings included) or S not below the group order fails.
bool verify(std::span<const uint8_t, SIGNATURE_BYTES> signature,
            std::span<const uint8_t, PUBLIC_KEY_BYTES> public_key,
            std::span<const uint8_t> message);

}  // namespace tarvik::eddsa
